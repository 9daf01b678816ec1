/* The C side of bench/python_bench.py: the same work as the Python package
 * does, done by a plain C host through the public header, timed in-process
 * and printed as "seconds" on one line. Not run by ctest.
 *
 * Usage:
 *   python_host build FILE        builder of the couplings in FILE (u32 n,
 *                                 u64 m, then m u32 rows, m u32 cols, m f64)
 *   python_host collect L DRAWS   qv_collect on an L x L torus, then every
 *                                 state copied out with qv_samples_state
 *   python_host reads L READS T   READS anneals of L x L tori (seeds 0..),
 *                                 spins copied out, on T threads */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quorvel.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static int build(const char *path) {
  FILE *f = fopen(path, "rb");
  uint32_t n = 0;
  uint64_t m = 0;
  if (!f || fread(&n, 4, 1, f) != 1 || fread(&m, 8, 1, f) != 1) {
    fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  uint32_t *rows = malloc(m * 4), *cols = malloc(m * 4);
  double *w = malloc(m * 8);
  if (!rows || !cols || !w || fread(rows, 4, m, f) != m || fread(cols, 4, m, f) != m ||
      fread(w, 8, m, f) != m) {
    fprintf(stderr, "cannot read the couplings of %s\n", path);
    return 1;
  }
  fclose(f);
  double t0 = now();
  QvBuilder *b = qv_builder_new(n);
  for (uint64_t k = 0; k < m; ++k) {
    if (!qv_builder_couple(b, rows[k], cols[k], w[k])) {
      fprintf(stderr, "coupling %llu refused\n", (unsigned long long)k);
      return 1;
    }
  }
  QvSim *s = qv_builder_build(b, 1.0, 0);
  double t1 = now();
  printf("%.9f %u\n", t1 - t0, qv_len(s));
  qv_free(s);
  free(rows);
  free(cols);
  free(w);
  return 0;
}

static int collect(uint32_t L, uint32_t draws) {
  QvSim *s = qv_ising2d_new(L, 1.0, 0.44, 1);
  uint32_t n = qv_len(s);
  int8_t *out = malloc((size_t)draws * n);
  double t0 = now();
  if (!qv_collect(s, 0, draws, 1)) {
    fprintf(stderr, "collect refused\n");
    return 1;
  }
  for (uint32_t k = 0; k < draws; ++k) {
    qv_samples_state(s, k, out + (size_t)k * n, n);
  }
  double t1 = now();
  long sum = 0;
  for (size_t k = 0; k < (size_t)draws * n; ++k) {
    sum += out[k];
  }
  printf("%.9f %ld\n", t1 - t0, sum);
  free(out);
  qv_free(s);
  return 0;
}

struct reads {
  uint32_t L, reads;
  uint32_t next;
  pthread_mutex_t lock;
  int8_t *states;
  double *energies;
};

static void *read_worker(void *arg) {
  struct reads *r = arg;
  for (;;) {
    pthread_mutex_lock(&r->lock);
    uint32_t k = r->next++;
    pthread_mutex_unlock(&r->lock);
    if (k >= r->reads) {
      return NULL;
    }
    QvSim *s = qv_ising2d_new(r->L, 1.0, 1.0, k);
    uint32_t n = qv_len(s);
    r->energies[k] = qv_anneal(s, 0.1, 3.0, 20, 5);
    memcpy(r->states + (size_t)k * n, qv_spins(s), n);
    qv_free(s);
  }
}

static int reads(uint32_t L, uint32_t count, uint32_t threads) {
  struct reads r = {L, count, 0, PTHREAD_MUTEX_INITIALIZER, NULL, NULL};
  r.states = malloc((size_t)count * L * L);
  r.energies = malloc(count * sizeof(double));
  pthread_t *t = malloc(threads * sizeof(pthread_t));
  double t0 = now();
  for (uint32_t i = 0; i < threads; ++i) {
    pthread_create(&t[i], NULL, read_worker, &r);
  }
  for (uint32_t i = 0; i < threads; ++i) {
    pthread_join(t[i], NULL);
  }
  double t1 = now();
  printf("%.9f %.1f\n", t1 - t0, r.energies[0]);
  free(t);
  free(r.states);
  free(r.energies);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "build") == 0) {
    return build(argv[2]);
  }
  if (argc == 4 && strcmp(argv[1], "collect") == 0) {
    return collect((uint32_t)atoi(argv[2]), (uint32_t)atoi(argv[3]));
  }
  if (argc == 5 && strcmp(argv[1], "reads") == 0) {
    return reads((uint32_t)atoi(argv[2]), (uint32_t)atoi(argv[3]), (uint32_t)atoi(argv[4]));
  }
  fprintf(stderr, "usage: python_host build FILE | collect L DRAWS | reads L READS THREADS\n");
  return 2;
}
