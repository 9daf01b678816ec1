/* How far the library's reported uncertainties can be trusted, measured
 * against exact answers on small systems.
 *
 * Every reported error of the sampling estimates, the certificate, BAR,
 * population annealing and thermodynamic integration is held against the
 * exact value over seeded repetitions: z = (estimate - exact) / reported error.
 * The exact values come from enumerating all 2^n states (n <= 16 here); each
 * exact ln Z is also held against qv_ln_z_exact.
 *
 * Usage: error_bars SECTION [REPS]
 *   repro     the single-run reproducers quoted in the README
 *   samples   coverage of the qv_samples_* standard errors
 *   cert      what the certificate passes and flags
 *   bar       BAR's error against its spread
 *   pa        population annealing's jackknife error, binned by rho
 *   ti        the thermodynamic-integration bracket
 *   rounding  the mean of draws that all have one non-integer energy
 *   all       every section in turn
 * REPS (optional) replaces each section's default number of repetitions.
 *
 * A run of "all" takes about two and a half minutes in a release build. Not run by
 * ctest: the figures are for reading. Only the public header is used. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel.h"

#define MAXN 16
#define MAXE 128
#define MAXDRAWS 10000

/* ---- Systems ------------------------------------------------------------ */

typedef struct {
  char name[48];
  uint32_t n, m;
  double h[MAXN];
  uint32_t ei[MAXE], ej[MAXE];
  double J[MAXE];
} System;

static uint64_t mix_state;

/* splitmix64: the couplings of the random systems, independent of the library. */
static uint64_t next_u64(void) {
  uint64_t z = (mix_state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

static double next_unit(void) { return (double)(next_u64() >> 11) * (1.0 / 9007199254740992.0); }

static double next_gauss(void) {
  double u = next_unit(), v = next_unit();
  if (u <= 0.0) u = 1e-300;
  return sqrt(-2.0 * log(u)) * cos(6.283185307179586 * v);
}

static void add_edge(System *s, uint32_t i, uint32_t j, double J) {
  s->ei[s->m] = i;
  s->ej[s->m] = j;
  s->J[s->m] = J;
  ++s->m;
}

/* L x L torus, spin x + L*y coupled to its right and lower neighbours, as
 * qv_ising2d_new builds it; kind 0: every coupling J, 1: +-1 at random,
 * 2: Gaussian. Field h on every spin. */
static System torus(uint32_t L, int kind, double J, double h, uint64_t seed) {
  System s;
  uint32_t x, y, i;
  memset(&s, 0, sizeof s);
  s.n = L * L;
  mix_state = seed;
  for (i = 0; i < s.n; ++i) s.h[i] = h;
  for (y = 0; y < L; ++y)
    for (x = 0; x < L; ++x) {
      const uint32_t v = x + L * y;
      uint32_t k;
      for (k = 0; k < 2; ++k) {
        const uint32_t w = k == 0 ? (x + 1) % L + L * y : x + L * ((y + 1) % L);
        const double c = kind == 0 ? J : kind == 1 ? (next_u64() & 1 ? 1.0 : -1.0) : next_gauss();
        add_edge(&s, v, w, c);
      }
    }
  if (kind == 0 && h == 0.0)
    snprintf(s.name, sizeof s.name, "%ux%u ferromagnet", L, L);
  else if (kind == 0)
    snprintf(s.name, sizeof s.name, "%ux%u ferromagnet h=%g", L, L, h);
  else
    snprintf(s.name, sizeof s.name, "%ux%u %s glass", L, L, kind == 1 ? "+-J" : "Gaussian");
  return s;
}

/* n spins, every pair coupled by a Gaussian of variance 1/n, no field. */
static System all_to_all(uint32_t n, uint64_t seed) {
  System s;
  uint32_t i, j;
  memset(&s, 0, sizeof s);
  s.n = n;
  mix_state = seed;
  for (i = 0; i < n; ++i)
    for (j = i + 1; j < n; ++j) add_edge(&s, i, j, next_gauss() / sqrt((double)n));
  snprintf(s.name, sizeof s.name, "%u-spin all-to-all glass", n);
  return s;
}

/* An open chain of n spins, Gaussian couplings and fields. */
static System chain(uint32_t n, uint64_t seed) {
  System s;
  uint32_t i;
  memset(&s, 0, sizeof s);
  s.n = n;
  mix_state = seed;
  for (i = 0; i < n; ++i) s.h[i] = next_gauss();
  for (i = 0; i + 1 < n; ++i) add_edge(&s, i, i + 1, next_gauss());
  snprintf(s.name, sizeof s.name, "%u-spin chain with fields", n);
  return s;
}

static QvSim *sim_new(const System *s, double beta, uint64_t seed) {
  QvBuilder *b = qv_builder_new(s->n);
  uint32_t i;
  if (!b) return NULL;
  for (i = 0; i < s->n; ++i)
    if (s->h[i] != 0.0) qv_builder_bias(b, i, s->h[i]);
  for (i = 0; i < s->m; ++i) qv_builder_couple(b, s->ei[i], s->ej[i], s->J[i]);
  return qv_builder_build(b, beta, seed);
}

static double energy_of(const System *s, const int8_t *x) {
  double e = 0.0;
  uint32_t i;
  for (i = 0; i < s->n; ++i) e -= s->h[i] * x[i];
  for (i = 0; i < s->m; ++i) e -= s->J[i] * x[s->ei[i]] * x[s->ej[i]];
  return e;
}

/* ---- Exact answers by enumeration --------------------------------------- */

typedef struct {
  double ln_z, energy, ground, m, s0, c01;
} Exact;

static Exact exact(const System *s, double beta) {
  const uint32_t n = s->n;
  const uint64_t states = (uint64_t)1 << n;
  int8_t x[MAXN];
  double top = -HUGE_VAL, z = 0.0, e_sum = 0.0, m_sum = 0.0, s0_sum = 0.0, c_sum = 0.0;
  Exact out;
  uint64_t k;
  uint32_t i;
  out.ground = HUGE_VAL;
  for (k = 0; k < states; ++k) {
    for (i = 0; i < n; ++i) x[i] = (k >> i) & 1 ? 1 : -1;
    {
      const double e = energy_of(s, x);
      if (-beta * e > top) top = -beta * e;
      if (e < out.ground) out.ground = e;
    }
  }
  for (k = 0; k < states; ++k) {
    int sum = 0;
    double e, w;
    for (i = 0; i < n; ++i) {
      x[i] = (k >> i) & 1 ? 1 : -1;
      sum += x[i];
    }
    e = energy_of(s, x);
    w = exp(-beta * e - top);
    z += w;
    e_sum += w * e;
    m_sum += w * sum / (double)n;
    s0_sum += w * x[0];
    c_sum += w * x[0] * x[1];
  }
  out.ln_z = top + log(z);
  out.energy = e_sum / z;
  out.m = m_sum / z;
  out.s0 = s0_sum / z;
  out.c01 = c_sum / z;
  return out;
}

/* ln Z by enumeration, held against qv_ln_z_exact: a disagreement is reported
 * on stderr, since every ln Z figure below rests on it. */
static double exact_ln_z(const System *s, double beta) {
  const double enumerated = exact(s, beta).ln_z;
  QvSim *sim = sim_new(s, beta, 0);
  const double eliminated = qv_ln_z_exact(sim, beta);
  qv_free(sim);
  if (!(fabs(enumerated - eliminated) <= 1e-9 * fabs(enumerated)))
    fprintf(stderr, "%s at beta %g: ln Z %.12g by enumeration, %.12g by qv_ln_z_exact\n", s->name,
            beta, enumerated, eliminated);
  return enumerated;
}

/* ---- Tallies ------------------------------------------------------------ */

/* Coverage of one reported error: runs within 1 and 2 errors of the exact
 * value (|estimate - exact| <= k * error, so an error of 0 covers only an
 * exact hit), runs with an error of exactly 0, and over the mean reported
 * error both the root-mean-square deviation from the exact value (bias
 * included) and the standard deviation of the estimates (spread only). */
typedef struct {
  int runs, in1, in2, zero, unknown;
  double sum, sq, err, z;
} Cover;

static void cover_add(Cover *c, double estimate, double err, double truth) {
  const double d = fabs(estimate - truth);
  if (!(err >= 0.0) || !isfinite(estimate)) {
    ++c->unknown;
    return;
  }
  ++c->runs;
  if (d <= err) ++c->in1;
  if (d <= 2.0 * err) ++c->in2;
  if (err == 0.0) ++c->zero;
  c->sum += estimate - truth;
  c->sq += (estimate - truth) * (estimate - truth);
  c->err += err;
  if (err > 0.0) c->z += (estimate - truth) / err;
}

static void cover_print(const char *what, const Cover *c) {
  if (c->runs == 0) {
    printf("    %-8s no run with a known error (%d unknown)\n", what, c->unknown);
    return;
  }
  {
    const double mean_err = c->err / c->runs, bias = c->sum / c->runs;
    const double var = c->sq / c->runs - bias * bias;
    printf("    %-8s 1sd %.2f  2sd %.2f  err=0 %3d/%d  rms/err %7.2f  sd/err %7.2f", what,
           (double)c->in1 / c->runs, (double)c->in2 / c->runs, c->zero, c->runs,
           mean_err > 0.0 ? sqrt(c->sq / c->runs) / mean_err : HUGE_VAL,
           mean_err > 0.0 ? sqrt(var > 0.0 ? var : 0.0) / mean_err : HUGE_VAL);
  }
  if (c->unknown) printf("  (%d unknown)", c->unknown);
  printf("\n");
}

static int cmp_double(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double median(double *v, int k) {
  if (k == 0) return NAN;
  qsort(v, (size_t)k, sizeof *v, cmp_double);
  return k % 2 ? v[k / 2] : 0.5 * (v[k / 2 - 1] + v[k / 2]);
}

/* Integrated autocorrelation time with the window the library uses (stop at
 * lag t >= 5 tau or t = N/4; at least 0.5; +inf for a constant series). */
static double tau_int(const double *x, int N) {
  double mean = 0.0, var = 0.0, tau = 0.5;
  int j, t;
  for (j = 0; j < N; ++j) mean += x[j];
  mean /= N;
  for (j = 0; j < N; ++j) var += (x[j] - mean) * (x[j] - mean);
  var /= N;
  if (var <= 0.0) return HUGE_VAL;
  for (t = 1; t <= N / 4; ++t) {
    double acc = 0.0;
    for (j = t; j < N; ++j) acc += (x[j] - mean) * (x[j - t] - mean);
    tau += acc / ((double)(N - t) * var);
    if (t >= 5.0 * (tau > 0.5 ? tau : 0.5)) break;
  }
  return tau > 0.5 ? tau : 0.5;
}

/* Whether a finding's text contains `part`. */
static int has_finding(QvSim *s, const char *part) {
  uint32_t i, k = qv_cert_findings(s);
  char text[512];
  for (i = 0; i < k; ++i) {
    const uint64_t len = qv_cert_finding(s, i, (uint8_t *)text, sizeof text - 1);
    text[len] = '\0';
    if (strstr(text, part) != NULL) return 1;
  }
  return 0;
}

static double series[MAXDRAWS];

/* ---- Sections ----------------------------------------------------------- */

static void section_repro(void) {
  double out[4], err, lo, hi;
  QvSim *s;
  printf("== reproducers ==\n");

  s = qv_ising2d_new(4, 1.0, 1.0, 5000);
  qv_collect(s, 1000, 10000, 1);
  qv_samples_magnetization(s, out);
  printf(
      "ising2d(4, 1, 1, 5000), collect(1000, 10000, 1): m = %.5f +- %.3g, ESS %.0f, tau %.2f "
      "(exact 0); chain tau %.2f\n",
      out[0], out[1], out[2], out[3], qv_samples_chain_tau(s));
  qv_free(s);

  s = qv_ising2d_new(3, 1.0, 1.0, 1016);
  qv_collect(s, 100, 1000, 1);
  qv_samples_magnetization(s, out);
  printf(
      "ising2d(3, 1, 1, 1016), collect(100, 1000, 1): passed %u, tv %.4f, floor %.4f, "
      "findings %u, m = %.4f +- %.4f (exact 0)\n",
      qv_cert_passed(s), qv_cert_tv(s), qv_cert_floor(s), qv_cert_findings(s), out[0], out[1]);
  qv_free(s);

  s = qv_ising2d_new(4, 1.0, 3.0, 10);
  {
    const double est = qv_ln_z_bar(s, 3.0, 0, 0, 0, &err);
    printf("ising2d(4, 1, 3, 10), ln_z_bar(3, 0, 0, 0): %.4f +- %.4f (exact %.4f)\n", est, err,
           qv_ln_z_exact(s, 3.0));
  }
  qv_free(s);

  s = qv_ising2d_new(4, 1.0, 2.0, 193);
  {
    const double est = qv_ln_z_bar(s, 2.0, 2, 0, 0, &err);
    printf("ising2d(4, 1, 2, 193), ln_z_bar(2, 2, 0, 0): %.4f +- %.4f (exact %.4f)\n", est, err,
           qv_ln_z_exact(s, 2.0));
  }
  qv_free(s);

  s = qv_ising2d_new(4, 1.0, 2.0, 101221);
  qv_popanneal(s, 100, 1, 2.0, 10);
  printf(
      "ising2d(4, 1, 2, 101221), popanneal(100, 1, 2, 10): %.4f +- %.4f, rho %.2f (exact %.4f)\n",
      qv_popanneal_ln_z(s), qv_popanneal_ln_z_stderr(s), qv_popanneal_rho(s),
      qv_ln_z_exact(s, 2.0));
  qv_free(s);

  s = qv_ising2d_new(4, 1.0, 2.0, 1);
  {
    const double mid = qv_ln_z_ti(s, 2.0, 0, 0, 0, 1.0, &lo, &hi);
    printf("ising2d(4, 1, 2, 1), ln_z_ti(2, 0, 0, 0, 1): %.4f, lo %g, hi %g (exact %.4f)\n", mid,
           lo, hi, qv_ln_z_exact(s, 2.0));
  }
  qv_free(s);
}

/* The four sample estimates against their exact values; E's own tau beside
 * the tau the library reports for it. */
static void samples_setting(const System *sys, double beta, int reps) {
  const Exact ex = exact(sys, beta);
  Cover ce = {0}, cm = {0}, cs = {0}, cc = {0};
  double *ratio = malloc(sizeof(double) * (size_t)reps);
  double *mean_m = malloc(sizeof(double) * (size_t)reps),
         *err_m = malloc(sizeof(double) * (size_t)reps);
  int r, k = 0, negative = 0, apart = 0;
  int8_t st[MAXN];
  for (r = 0; r < reps; ++r) {
    QvSim *s = sim_new(sys, beta, 1000 + (uint64_t)r);
    double e[4], m[4], sp[4], c[4];
    uint32_t i, len;
    qv_collect(s, 1000, MAXDRAWS, 1);
    qv_samples_mean_energy(s, e);
    qv_samples_magnetization(s, m);
    qv_samples_mean_spin(s, 0, sp);
    qv_samples_correlation(s, 0, 1, c);
    cover_add(&ce, e[0], e[1], ex.energy);
    cover_add(&cm, m[0], m[1], ex.m);
    if (m[0] < 0.0) ++negative;
    mean_m[r] = m[0];
    err_m[r] = m[1];
    cover_add(&cs, sp[0], sp[1], ex.s0);
    cover_add(&cc, c[0], c[1], ex.c01);
    len = qv_samples_len(s);
    for (i = 0; i < len; ++i) {
      qv_samples_state(s, i, st, sys->n);
      series[i] = energy_of(sys, st);
    }
    {
      const double own = tau_int(series, (int)len);
      if (isfinite(own) && isfinite(e[3])) ratio[k++] = e[3] / own;
    }
    qv_free(s);
  }
  printf("  %s, beta %g (%d runs of 10^4 draws; mean m negative in %d, exact m %.4f):\n", sys->name,
         beta, reps, negative, ex.m);
  cover_print("<E>", &ce);
  cover_print("m", &cm);
  cover_print("<s_0>", &cs);
  cover_print("<s0 s1>", &cc);
  printf("    tau reported for E / E's own tau: median %.2f over %d runs\n", median(ratio, k), k);
  /* The check a user can make: two chains of different seeds, compared. */
  for (r = 0; r + 1 < reps; r += 2)
    if (fabs(mean_m[r] - mean_m[r + 1]) >
        3.0 * sqrt(err_m[r] * err_m[r] + err_m[r + 1] * err_m[r + 1]))
      ++apart;
  printf("    pairs of seeds whose m differ by more than 3 combined errors: %d of %d\n", apart,
         reps / 2);
  free(ratio);
  free(mean_m);
  free(err_m);
}

static void section_samples(int reps) {
  const System f = torus(4, 0, 1.0, 0.0, 0), fh = torus(4, 0, 1.0, 0.1, 0);
  const System pm = torus(4, 1, 0.0, 0.0, 11), ga = torus(4, 2, 0.0, 0.0, 12);
  const System sk = all_to_all(14, 13), ch = chain(16, 14);
  printf("== sample standard errors: |estimate - exact| within 1 and 2 reported errors ==\n");
  samples_setting(&f, 0.3, reps);
  samples_setting(&f, 0.44, reps);
  samples_setting(&f, 1.0, reps);
  samples_setting(&f, 2.0, reps);
  samples_setting(&fh, 1.0, reps);
  samples_setting(&pm, 2.0, reps);
  samples_setting(&ga, 2.0, reps);
  samples_setting(&sk, 1.0, reps);
  samples_setting(&ch, 1.0, reps);
}

static void cert_setting(const System *sys, double beta, uint32_t burn, uint32_t draws, int reps) {
  const Exact ex = exact(sys, beta);
  int r, holds = 0, passed = 0, too_few = 0, wrong = 0, wrong_passed = 0, wrong_flagged = 0;
  for (r = 0; r < reps; ++r) {
    QvSim *s = sim_new(sys, beta, 1000 + (uint64_t)r);
    double m[4];
    int bad;
    qv_collect(s, burn, draws, 1);
    qv_samples_magnetization(s, m);
    if (qv_cert_beta_lo(s) <= beta && beta <= qv_cert_beta_hi(s)) ++holds;
    if (qv_cert_passed(s)) ++passed;
    if (has_finding(s, "is too few to certify")) ++too_few;
    bad = !(fabs(m[0] - ex.m) <= 3.0 * m[1]);
    if (bad) {
      ++wrong;
      if (qv_cert_passed(s)) ++wrong_passed;
      if (has_finding(s, "draws are correlated")) ++wrong_flagged;
    }
    qv_free(s);
  }
  printf(
      "  %s, beta %g, collect(%u, %u, 1), %d runs: beta in its interval %d, passed %d, "
      "too few %d; m off by more than 3 errors %d, of which passed %d, flagged correlated %d\n",
      sys->name, beta, burn, draws, reps, holds, passed, too_few, wrong, wrong_passed,
      wrong_flagged);
}

static void section_cert(int reps) {
  const System f3 = torus(3, 0, 1.0, 0.0, 0), f4 = torus(4, 0, 1.0, 0.0, 0);
  const System fh = torus(4, 0, 1.0, 0.1, 0), pm = torus(4, 1, 0.0, 0.0, 11);
  const System ch = chain(16, 14);
  printf("== certificate ==\n");
  cert_setting(&f3, 0.3, 100, 1000, reps);
  cert_setting(&f3, 1.0, 100, 1000, reps);
  cert_setting(&f3, 1.0, 100, 10000, reps);
  cert_setting(&f4, 0.3, 1000, 10000, reps);
  cert_setting(&f4, 1.0, 1000, 10000, reps);
  cert_setting(&fh, 1.0, 1000, 10000, reps);
  cert_setting(&pm, 2.0, 1000, 10000, reps);
  cert_setting(&ch, 1.0, 1000, 10000, reps);
}

static void section_bar(int reps) {
  const System f = torus(4, 0, 1.0, 0.0, 0), pm = torus(4, 1, 0.0, 0.0, 11);
  const double betas[] = {0.5, 1.0, 1.5, 2.0, 3.0};
  const uint32_t rungs[] = {2, 8, 32};
  size_t b, g;
  int r;
  printf("== BAR: ln_z_bar(beta, rungs, 0, 0) ==\n");
  for (b = 0; b < sizeof betas / sizeof *betas; ++b)
    for (g = 0; g < sizeof rungs / sizeof *rungs; ++g) {
      const double beta = betas[b], truth = exact_ln_z(&f, beta);
      Cover c = {0};
      char what[32];
      for (r = 0; r < reps; ++r) {
        QvSim *s = sim_new(&f, beta, 1 + (uint64_t)r);
        double err = NAN;
        const double est = qv_ln_z_bar(s, beta, rungs[g], 0, 0, &err);
        cover_add(&c, est, err, truth);
        qv_free(s);
      }
      snprintf(what, sizeof what, "b%g/r%u", beta, rungs[g]);
      printf("  %s, beta %g, %u rungs, %d runs:\n", f.name, beta, rungs[g], reps);
      cover_print(what, &c);
    }
  {
    const double truth = exact_ln_z(&pm, 2.0);
    Cover c = {0};
    for (r = 0; r < reps; ++r) {
      QvSim *s = sim_new(&pm, 2.0, 1 + (uint64_t)r);
      double err = NAN;
      const double est = qv_ln_z_bar(s, 2.0, 32, 0, 0, &err);
      cover_add(&c, est, err, truth);
      qv_free(s);
    }
    printf("  %s, beta 2, 32 rungs, %d runs:\n", pm.name, reps);
    cover_print("ln Z", &c);
  }
  /* With two rungs the ladder is {0, beta}, and the TI call of the same
   * arguments samples the same rung: its plain upper end is n ln 2 - beta <E>,
   * so the midpoint gives that rung's mean energy, and its widened bracket is
   * NaN exactly when the rung's draws all have one energy. */
  {
    const double beta = 3.0, c = 16 * 0.6931471805599453, ground = exact(&f, beta).ground;
    int stuck = 0, at16 = 0, one_energy = 0;
    for (r = 0; r < 2 * reps; ++r) {
      QvSim *s = sim_new(&f, beta, 1 + (uint64_t)r);
      double lo, hi;
      const double mid = qv_ln_z_ti(s, beta, 2, 0, 0, 3.0, &lo, &hi);
      const double mean_e = 2.0 * (c - mid) / beta;
      if (mean_e > ground + 8.0) {
        ++stuck;
        if (fabs(mean_e - (ground + 16.0)) < 0.01) ++at16;
        if (isnan(lo)) ++one_energy;
      }
      qv_free(s);
    }
    printf(
        "  %s, beta 3, the rung of a 2-rung ladder: mean energy above ground + 8 in %d of %d "
        "runs; of these, at ground + 16 %d, all draws of one energy %d\n",
        f.name, stuck, 2 * reps, at16, one_energy);
  }
}

static void pa_setting(const System *sys, double beta, uint32_t pop, uint32_t sweeps,
                       uint32_t rungs, int reps) {
  const double truth = exact_ln_z(sys, beta);
  Cover c = {0};
  int r;
  for (r = 0; r < reps; ++r) {
    QvSim *s = sim_new(sys, beta, 1 + (uint64_t)r);
    qv_popanneal(s, pop, sweeps, beta, rungs);
    cover_add(&c, qv_popanneal_ln_z(s), qv_popanneal_ln_z_stderr(s), truth);
    qv_free(s);
  }
  printf("  %s, beta %g, popanneal(%u, %u, beta, %u), %d runs:\n", sys->name, beta, pop, sweeps,
         rungs, reps);
  cover_print("ln Z", &c);
}

static void section_pa(int reps) {
  const System f = torus(4, 0, 1.0, 0.0, 0), fh = torus(4, 0, 1.0, 0.1, 0);
  const System pm = torus(4, 1, 0.0, 0.0, 11), ga = torus(4, 2, 0.0, 0.0, 12);
  const System sk = all_to_all(14, 13), ch = chain(16, 14);
  const double edges[] = {0.0, 0.05, 0.1, 0.2, 0.4, 0.7, 1.01};
  Cover bins[6];
  const double truth = exact_ln_z(&f, 2.0);
  int r, runs = 15 * reps;
  size_t k;
  printf("== population annealing ==\n");
  memset(bins, 0, sizeof bins);
  for (r = 0; r < runs; ++r) {
    QvSim *s = sim_new(&f, 2.0, 1 + (uint64_t)r);
    double frac;
    qv_popanneal(s, 100, 1, 2.0, 10);
    frac = qv_popanneal_rho(s) / 100.0;
    for (k = 0; k < 6; ++k)
      if (frac >= edges[k] && frac < edges[k + 1])
        cover_add(&bins[k], qv_popanneal_ln_z(s), qv_popanneal_ln_z_stderr(s), truth);
    qv_free(s);
  }
  printf("  %s, beta 2, popanneal(100, 1, 2, 10), %d runs binned by rho / population:\n", f.name,
         runs);
  for (k = 0; k < 6; ++k) {
    char what[32];
    snprintf(what, sizeof what, "%.2f-%.2f", edges[k], edges[k + 1] > 1.0 ? 1.0 : edges[k + 1]);
    cover_print(what, &bins[k]);
    if (bins[k].runs) printf("             mean z %.2f\n", bins[k].z / bins[k].runs);
  }
  {
    const System *systems[] = {&f, &f, &f, &fh, &pm, &ga, &sk, &ch};
    const double betas[] = {1.0, 2.0, 3.0, 1.0, 2.0, 2.0, 2.0, 2.0};
    for (k = 0; k < 8; ++k) pa_setting(systems[k], betas[k], 200, 2, 50, reps);
    for (k = 0; k < 8; ++k) pa_setting(systems[k], betas[k], 1000, 5, 100, reps / 2);
  }
}

/* The bracket at z = 1 and z = 3 (the width taken when z is not positive
 * and finite); the midpoint does not depend on z. Its half-width is held
 * against the spread of the midpoint over the runs. */
static void section_ti(int reps) {
  const System f = torus(4, 0, 1.0, 0.0, 0), pm = torus(4, 1, 0.0, 0.0, 11);
  const System sk = all_to_all(14, 13), ch = chain(16, 14);
  const System *systems[] = {&f, &f, &f, &f, &f, &pm, &pm, &sk, &ch};
  const double betas[] = {0.3, 0.5, 1.0, 2.0, 3.0, 0.5, 2.0, 1.0, 1.0};
  const double zs[] = {1.0, 3.0};
  size_t k;
  printf("== thermodynamic integration: ln_z_ti(beta, 0, 0, 0, z) ==\n");
  for (k = 0; k < sizeof betas / sizeof *betas; ++k) {
    const double beta = betas[k], truth = exact_ln_z(systems[k], beta);
    int r, nan[2] = {0, 0}, holds[2] = {0, 0};
    double width[2] = {0.0, 0.0}, sum = 0.0, sq = 0.0;
    size_t w;
    for (r = 0; r < reps; ++r) {
      double mid = NAN;
      for (w = 0; w < 2; ++w) {
        QvSim *s = sim_new(systems[k], beta, 1 + (uint64_t)r);
        double lo, hi;
        mid = qv_ln_z_ti(s, beta, 0, 0, 0, zs[w], &lo, &hi);
        if (isnan(lo) || isnan(hi)) {
          ++nan[w];
        } else {
          width[w] += hi - lo;
          if (lo <= truth && truth <= hi) ++holds[w];
        }
        qv_free(s);
      }
      sum += mid - truth;
      sq += (mid - truth) * (mid - truth);
    }
    {
      const double bias = sum / reps, var = sq / reps - bias * bias;
      const double sd = sqrt(var > 0.0 ? var : 0.0), rms = sqrt(sq / reps);
      printf("  %s, beta %g, %d runs: midpoint bias %.4f, sd %.4f\n", systems[k]->name, beta, reps,
             bias, sd);
      for (w = 0; w < 2; ++w) {
        const int finite = reps - nan[w];
        const double half = finite ? 0.5 * width[w] / finite : NAN;
        printf(
            "    z %g: NaN bracket %d; of %d finite, %d cover the truth; half-width %.4f = "
            "%.1f sd, %.1f rms errors\n",
            zs[w], nan[w], finite, holds[w], half, half / sd, half / rms);
      }
    }
  }
}

/* A torus whose couplings 0.95 are not whole: at beta 3 every draw is one
 * ground state, of energy 32 * -0.95 as the library sums it. */
static void section_rounding(void) {
  QvSim *s = qv_ising2d_new(4, 0.95, 3.0, 1);
  double e[4], sum = 0.0;
  int8_t st[16];
  uint32_t i, len;
  printf("== draw energies ==\n");
  qv_collect(s, 1000, 10000, 1);
  qv_samples_mean_energy(s, e);
  len = qv_samples_len(s);
  qv_samples_state(s, 0, st, 16);
  qv_set_spins(s, st, 16);
  for (i = 0; i < len; ++i) sum += qv_samples_best_energy(s);
  printf(
      "ising2d(4, 0.95, 3, 1), collect(1000, 10000, 1): %u distinct state(s); its energy "
      "(qv_energy) %.17g, lowest kept energy %.17g\n",
      qv_samples_distinct(s), qv_energy(s), qv_samples_best_energy(s));
  printf(
      "  mean %.17g +- %.3g, ESS %.3g, tau %.6g; the plain sum of %u copies of that energy, "
      "divided by %u: %.17g\n",
      e[0], e[1], e[2], e[3], len, len, sum / len);
  qv_free(s);
}

int main(int argc, char **argv) {
  const char *what = argc > 1 ? argv[1] : "";
  const int reps = argc > 2 ? atoi(argv[2]) : 0;
  const int all = strcmp(what, "all") == 0;
  int known = all;
  if (all || strcmp(what, "repro") == 0) section_repro(), known = 1;
  if (all || strcmp(what, "samples") == 0) section_samples(reps > 0 ? reps : 100), known = 1;
  if (all || strcmp(what, "cert") == 0) section_cert(reps > 0 ? reps : 100), known = 1;
  if (all || strcmp(what, "bar") == 0) section_bar(reps > 0 ? reps : 100), known = 1;
  if (all || strcmp(what, "pa") == 0) section_pa(reps > 0 ? reps : 100), known = 1;
  if (all || strcmp(what, "ti") == 0) section_ti(reps > 0 ? reps : 60), known = 1;
  if (all || strcmp(what, "rounding") == 0) section_rounding(), known = 1;
  if (!known) {
    fprintf(stderr, "usage: %s repro|samples|cert|bar|pa|ti|rounding|all [reps]\n", argv[0]);
    return 2;
  }
  return 0;
}
