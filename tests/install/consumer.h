/* The check every consumer runs: a two-spin problem with a known energy, the
 * empty value of a null handle, and sweeps on two workers (a program linked
 * without a working thread library fails there). Returns 0 when all hold. */
#ifndef QV_CONSUMER_H
#define QV_CONSUMER_H

#include <math.h>
#include <stdio.h>

#include "quorvel.h"

static int consumer_check(const char *who) {
  int8_t spins[2] = {1, -1};
  QvBuilder *b = qv_builder_new(2);
  QvSim *s;
  double e;
  if (!b) return 1;
  if (qv_builder_couple(b, 0, 1, 2.0) != 1 || qv_builder_bias(b, 0, 0.5) != 1) return 2;
  s = qv_builder_build(b, 1.0, 7);
  if (!s) return 3;
  if (qv_set_spins(s, spins, 2) != 1) return 4;
  e = qv_energy(s); /* -0.5 * 1 - 2 * (1 * -1) */
  qv_free(s);
  if (e != 1.5) return 5;
  if (!isnan(qv_energy(NULL))) return 6;
  s = qv_ising2d_new(64, 1.0, 0.4, 11); /* two colour classes of 2048 spins */
  if (!s) return 7;
  if (qv_sweep_par(s, 4, 2) != 4 || qv_threads_used(s) != 2) {
    qv_free(s);
    return 8;
  }
  qv_free(s);
  printf("%s: energy %.1f as expected; sweeps on 2 workers\n", who, e);
  return 0;
}

#endif
