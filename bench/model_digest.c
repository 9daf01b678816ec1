/* Prints one line per random model: what its compile gave and a digest of
   everything a host can read back from it (qvp text, OMMX bytes and constant,
   caveats, the error text, and the answers of an anneal and of branch and
   bound). Run it against two builds of the library and compare the outputs
   to see exactly which models a change touches:

     model_digest [models [seed]]

   The models are small (a few binaries, categoricals and integers in every
   encoding) and mix every constraint kind, hard and soft, with objective
   terms and products, so most compile and many are refused. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel.h"

/* Shared state of the 64-bit linear congruential generator. The seed comes from the command line,
   so two builds given the same seed draw the same sequence of models. */
static uint64_t rng_state;

/* Each call advances the state once and returns its top 31 bits (the shift by 33). */
static uint32_t next(void) {
  rng_state = rng_state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (uint32_t)(rng_state >> 33);
}

/* Uniform in lo..=hi. */
static int64_t in(int64_t lo, int64_t hi) { return lo + (int64_t)(next() % (uint32_t)(hi - lo + 1)); }

/* Folds bytes into h by FNV-1a: xor each byte in, then multiply by the FNV prime. The order of the
   bytes changes the result, so the digest depends on the order of every fold below. */
static uint64_t fnv(uint64_t h, const uint8_t *p, uint64_t n) {
  uint64_t i;
  for (i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  return h;
}

/* Hashes the raw bytes of the double, so values that compare equal but differ in bits, such as 0.0
   and -0.0, give different digests. */
static uint64_t fnv_double(uint64_t h, double v) {
  uint8_t b[sizeof v];
  memcpy(b, &v, sizeof v);
  return fnv(h, b, sizeof v);
}

static uint64_t fnv_u64(uint64_t h, uint64_t v) {
  uint8_t b[sizeof v];
  memcpy(b, &v, sizeof v);
  return fnv(h, b, sizeof v);
}

/* Scratch space for every copy-out text. FOLD_COPY clamps a reported length to this size before
   hashing, and main reuses it for the refusal text. */
static uint8_t buffer[1 << 22];

/* Folds a copy-out text into the digest; returns its length. */
#define FOLD_COPY(h, call_null, call_buf)                                 \
  do {                                                                    \
    uint64_t len_ = (call_null);                                          \
    if (len_ > sizeof buffer) len_ = sizeof buffer;                       \
    (void)(call_buf);                                                     \
    (h) = fnv_u64((h), len_);                                             \
    (h) = fnv((h), buffer, len_);                                         \
  } while (0)

/* Inclusive range of values a variable takes. Literal values are drawn inside it, so each literal
   names a value the variable can hold. */
struct var {
  int64_t lo, hi;
};

/* Folds the current answer's readings into the digest. */
static uint64_t fold_answer(uint64_t h, QvModel *m, uint32_t vars) {
  uint32_t i, count;
  /* The readings are folded in a fixed order: energy, feasibility, each variable's value, then
     each violation with its text, amount and hardness, then the objective and solver flags. */
  h = fnv_double(h, qv_model_energy(m));
  h = fnv_u64(h, qv_model_feasible(m));
  for (i = 0; i < vars; ++i) h = fnv_u64(h, (uint64_t)qv_model_value(m, i));
  count = qv_model_violations(m);
  h = fnv_u64(h, count);
  for (i = 0; i < count; ++i) {
    FOLD_COPY(h, qv_model_violation(m, i, NULL, 0), qv_model_violation(m, i, buffer, sizeof buffer));
    h = fnv_double(h, qv_model_violation_amount(m, i));
    h = fnv_u64(h, qv_model_violation_is_hard(m, i));
  }
  h = fnv_double(h, qv_model_soft_cost(m));
  h = fnv_u64(h, qv_model_has_objective(m));
  h = fnv_double(h, qv_model_objective(m));
  h = fnv_u64(h, qv_model_proved(m));
  h = fnv_u64(h, qv_model_cost_samples(m));
  return h;
}

static void random_model(QvModel *m, struct var *vars, uint32_t *nvars) {
  /* Makes one to four variables. Shapes 0–2 make a binary, 3–4 a categorical of 2 to 4 values, and
     5 an integer spanning 2 to 4 values from a low end in -2..1. About 7 in 10 use encoding 0, the
     rest 1 or 2. */
  uint32_t n = (uint32_t)in(1, 4), i, c, constraints;
  *nvars = 0;
  for (i = 0; i < n; ++i) {
    const int64_t shape = in(0, 5);
    const uint32_t enc = in(0, 9) < 7 ? 0 : (uint32_t)in(1, 2);
    uint32_t v;
    if (shape <= 2) {
      v = qv_model_binary(m);
      vars[*nvars].lo = 0;
      vars[*nvars].hi = 1;
    } else if (shape <= 4) {
      const uint32_t k = (uint32_t)in(2, 4);
      v = qv_model_categorical_as(m, k, enc);
      vars[*nvars].lo = 0;
      vars[*nvars].hi = k - 1;
    } else {
      const int64_t lo = in(-2, 1), hi = lo + in(1, 3);
      v = qv_model_integer_as(m, lo, hi, enc);
      vars[*nvars].lo = lo;
      vars[*nvars].hi = hi;
    }
    /* An index of 0xFFFFFFFF means the variable was not made. The loop stops there, so nvars
       counts only the variables made before it. */
    if (v == 0xFFFFFFFFu) return;
    ++*nvars;
  }
  constraints = (uint32_t)in(0, 4);
  for (c = 0; c < constraints; ++c) {
    const int64_t kind = in(0, 5);
    const uint32_t a = (uint32_t)in(0, *nvars - 1), b = (uint32_t)in(0, *nvars - 1);
    const int soft = in(0, 2) == 0;
    const double price = 0.5 * (double)in(1, 6);
    if (kind == 0) {
      /* Equal and not-equal between a variable and itself are skipped. */
      if (a != b) qv_model_equal(m, a, b);
    } else if (kind == 1) {
      if (a != b) qv_model_not_equal(m, a, b);
    } else if (kind == 2) {
      qv_model_fix(m, a, in(vars[a].lo, vars[a].hi));
    } else if (kind == 3) {
      const uint32_t lits = (uint32_t)in(2, 4);
      uint32_t l;
      qv_model_lits_clear(m);
      for (l = 0; l < lits; ++l) {
        const uint32_t v = (uint32_t)in(0, *nvars - 1);
        qv_model_lit(m, v, in(vars[v].lo, vars[v].hi));
      }
      if (soft)
        qv_model_close_soft(m, (uint32_t)in(0, 5), (uint32_t)in(0, lits), price);
      else
        qv_model_close(m, (uint32_t)in(0, 5), (uint32_t)in(0, lits));
      /* The soft clause is priced by close_soft itself, so continue skips soften_last below. */
      continue;
    } else {
      const uint32_t terms = (uint32_t)in(1, 3);
      const uint32_t relation = (uint32_t)in(0, 2);
      const double rhs = (double)in(-3, 7);
      uint32_t t;
      qv_model_lits_clear(m);
      for (t = 0; t < terms; ++t) {
        const uint32_t v = (uint32_t)in(0, *nvars - 1);
        qv_model_lit_weighted(m, v, in(vars[v].lo, vars[v].hi), (double)in(-3, 4));
      }
      if (soft)
        qv_model_close_linear_soft(m, relation, rhs, price);
      else
        qv_model_close_linear(m, relation, rhs);
      /* As above, the soft linear form carries its own price. */
      continue;
    }
    if (soft) qv_model_soften_last(m, price);
  }
  {
    const uint32_t terms = (uint32_t)in(0, 3);
    uint32_t t;
    for (t = 0; t < terms; ++t) {
      const uint32_t v = (uint32_t)in(0, *nvars - 1);
      const double coef = 0.5 * (double)in(-6, 6);
      if (in(0, 3) == 0) {
        const uint32_t w = (uint32_t)in(0, *nvars - 1);
        qv_model_lits_clear(m);
        qv_model_lit(m, v, in(vars[v].lo, vars[v].hi));
        qv_model_lit(m, w, in(vars[w].lo, vars[w].hi));
        /* The third literal always uses the low end of variable 0's range, whichever variable it
           names. */
        qv_model_lit(m, (uint32_t)in(0, *nvars - 1), vars[0].lo);
        qv_model_objective_product(m, (uint32_t)in(0, 1), coef);
      } else {
        qv_model_objective_term(m, (uint32_t)in(0, 1), coef, v, in(vars[v].lo, vars[v].hi));
      }
    }
  }
  /* One model in four gets a fixed penalty between 1 and 20. */
  if (in(0, 3) == 0) qv_model_fixed_penalty(m, (double)in(1, 20));
}

int main(int argc, char **argv) {
  /* Defaults are 2000 models and seed 1. */
  const long models = argc > 1 ? atol(argv[1]) : 2000;
  long i;
  rng_state = argc > 2 ? (uint64_t)atoll(argv[2]) : 1;
  for (i = 0; i < models; ++i) {
    QvModel *m = qv_model_new();
    struct var vars[8];
    uint32_t nvars = 0, spins, c, caveats;
    /* FNV-1a 64-bit offset basis. */
    uint64_t h = 14695981039346656037ULL;
    random_model(m, vars, &nvars);
    /* A model with no variables is never compiled and counts as refused, with whatever error text
       it holds. */
    spins = nvars > 0 ? qv_model_compile(m) : 0;
    /* The error text is folded for both outcomes, so a change in the message alone changes the
       digest. */
    FOLD_COPY(h, qv_model_error(m, NULL, 0), qv_model_error(m, buffer, sizeof buffer));
    if (spins > 0) {
      caveats = qv_model_caveats(m);
      for (c = 0; c < caveats; ++c)
        FOLD_COPY(h, qv_model_caveat(m, c, NULL, 0), qv_model_caveat(m, c, buffer, sizeof buffer));
      FOLD_COPY(h, qv_model_qvp(m, NULL, 0), qv_model_qvp(m, buffer, sizeof buffer));
      FOLD_COPY(h, qv_model_ommx(m, NULL, 0), qv_model_ommx(m, buffer, sizeof buffer));
      h = fnv_double(h, qv_model_ommx_constant(m));
      h = fnv_u64(h, qv_model_ancillas(m));
      /* Only models of at most 40 spins are solved. Both answers are folded in turn, so a change
         in either solver shows up. */
      if (spins <= 40) {
        qv_model_solve(m, 2);
        h = fold_answer(h, m, nvars);
        qv_model_solve_by(m, 3, 2000);
        h = fold_answer(h, m, nvars);
      }
      printf("%ld compiled %u %016llx\n", i, spins, (unsigned long long)h);
    } else {
      /* The length is reread so the refusal text can be printed beside the digest. */
      uint32_t len = qv_model_error(m, buffer, sizeof buffer);
      printf("%ld refused \"%.*s\" %016llx\n", i, (int)len, (const char *)buffer, (unsigned long long)h);
    }
    qv_model_free(m);
  }
  return 0;
}
