/* A small host program: builds a pairwise problem through the builder, reads
 * its energy, fields and magnetisation, and prices the energy ledger; then
 * anneals a square lattice to its ground state, samples it with a certificate,
 * and reads the GPU shader. */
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

  /* Anneal a 32 x 32 ferromagnetic torus: its ground energy is -2 L^2 J. */
  {
    const uint32_t L = 32;
    double e, est[4], m;
    uint32_t k, findings;
    QvSim *lat = qv_ising2d_new(L, 1.0, 0.1, 7);
    if (!lat) return fail("lattice");
    e = qv_anneal(lat, 0.1, 3.0, 60, 20);
    printf("annealed %ux%u torus: energy %g (ground %g), %llu spin updates, %g J on Q7\n", L, L, e,
           -2.0 * L * L, (unsigned long long)qv_ledger_updates(lat), qv_ledger_joules_q7(lat));
    if (e != qv_energy(lat)) return fail("anneal energy differs from the state left in the Sim");

    /* Sample it at beta 0.6, in the ordered phase, and compare with the exact magnetisation. */
    qv_set_beta(lat, 0.6);
    if (!qv_collect(lat, 200, 400, 2)) return fail("collect");
    if (!qv_samples_magnetization(lat, est)) return fail("magnetisation estimate");
    m = est[0] < 0 ? -est[0] : est[0];
    printf("sampled |m| = %.4f +- %.4f (tau %.1f), exact %.4f\n", m, est[1], est[3], qv_onsager(0.6));
    printf("certificate: beta_eff %.3f in [%.3f, %.3f], %s\n", qv_cert_beta_eff(lat), qv_cert_beta_lo(lat),
           qv_cert_beta_hi(lat), qv_cert_passed(lat) ? "passed" : "with findings");
    findings = qv_cert_findings(lat);
    for (k = 0; k < findings; ++k) {
      char text[512];
      uint64_t n_text = qv_cert_finding(lat, k, (uint8_t *)text, sizeof text - 1);
      text[n_text] = '\0';
      printf("  finding: %s\n", text);
    }
    printf("GPU layout: %u classes, row width %u; shader %llu bytes\n", qv_gpu_classes(lat), qv_gpu_k(lat),
           (unsigned long long)qv_shader_len());
    qv_free(lat);
  }
  return 0;
}
