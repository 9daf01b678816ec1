/* A small host program: builds a pairwise problem through the builder, reads
 * its energy, fields and magnetisation, and prices the energy ledger. */
#include <stdio.h>
#include <stdlib.h>

#include "quorvel.h"

static int fail(const char *what) {
  fprintf(stderr, "example failed: %s\n", what);
  return 1;
}

int main(void) {
  /* A ferromagnetic ring of 8 spins with a small field on spin 0. */
  const uint32_t n = 8;
  QvBuilder *b = qv_builder_new(n);
  QvSim *s;
  uint32_t i;
  char name[32];
  uint64_t len;
  if (!b) return fail("builder");
  for (i = 0; i < n; ++i)
    if (!qv_builder_couple(b, i, (i + 1) % n, 1.0)) return fail("couple");
  if (!qv_builder_bias(b, 0, 0.25)) return fail("bias");
  s = qv_builder_build(b, 0.5, 42);
  if (!s) return fail("build");

  printf("spins: %u\n", qv_len(s));
  printf("energy of the random start: %g\n", qv_energy(s));
  printf("field on spin 0: %g\n", qv_field(s, 0));
  printf("magnetisation: %g\n", qv_magnetization(s));

  {
    int8_t up[8];
    for (i = 0; i < n; ++i) up[i] = 1;
    if (!qv_set_spins(s, up, n)) return fail("set_spins");
    printf("energy with all spins up: %g (expected -8.25)\n", qv_energy(s));
    if (qv_energy(s) != -8.25) return fail("energy of the aligned state");
  }

  for (i = 0; i < qv_prices_count(); ++i) {
    len = qv_prices_name(i, (uint8_t *)name, sizeof name - 1);
    name[len] = '\0';
    printf("price row %u: %s, %g J per spin update\n", i, name, qv_prices_e_sample(i));
  }
  printf("ledger: %llu updates, %g J on the Q7 model\n",
         (unsigned long long)qv_ledger_updates(s), qv_ledger_joules_q7(s));

  qv_free(s);
  return 0;
}
