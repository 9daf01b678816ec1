/* Compiled as strict C99: the public header must be valid C, and its exports
 * must link from a C program against the shared library. */
#include <math.h>
#include <stdio.h>

#include "quorvel.h"

int main(void) {
  QvBuilder *b = qv_builder_new(2);
  QvSim *s;
  int8_t spins[2] = {1, -1};
  if (!b) return 1;
  if (qv_builder_couple(b, 0, 1, 2.0) != 1) return 2;
  if (qv_builder_bias(b, 0, 0.5) != 1) return 3;
  s = qv_builder_build(b, 1.0, 7);
  if (!s) return 4;
  if (qv_set_spins(s, spins, 2) != 1) return 5;
  if (qv_energy(s) != 1.5) return 6;
  if (!isnan(qv_energy(NULL))) return 7;
  if (qv_prices_count() != 3) return 8;
  qv_free(s);
  puts("C header check passed");
  return 0;
}
