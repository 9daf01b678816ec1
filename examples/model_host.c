/* A small host program for constrained models: declares three categorical
 * variables (one colour per vertex of a triangle, out of three colours), asks
 * them to differ pairwise, prefers colour 0 on vertex 0, then compiles, solves
 * by annealing and reads the answer, its violations and its cost. */
#include <stdio.h>
#include <stdlib.h>

#include "quorvel.h"

/* Prints the failed step and, when the model holds one, its message, which may come from an older
   call; one byte is kept for the terminator that qv_model_error does not write. The model is freed
   here, null included, so each failing path in main releases it. */
static int fail(QvModel *m, const char *what) {
  char text[512];
  uint32_t len = m ? qv_model_error(m, (uint8_t *)text, sizeof text - 1) : 0;
  text[len] = '\0';
  fprintf(stderr, "model example failed: %s%s%s\n", what, len ? ": " : "", text);
  qv_model_free(m);
  return 1;
}

int main(void) {
  QvModel *m = qv_model_new();
  uint32_t v, n, i;
  char text[512];
  uint64_t len;
  int64_t colour[3];
  if (!m) return fail(m, "new model");

  /* Each declaration must return the next index, so the three vertices become variables 0, 1 and
     2; 0xFFFFFFFF fails here as well. */
  for (v = 0; v < 3; ++v)
    if (qv_model_categorical(m, 3) != v) return fail(m, "declare");
  if (!qv_model_name(m, 0, (const uint8_t *)"a", 1) || !qv_model_name(m, 1, (const uint8_t *)"b", 1) ||
      !qv_model_name(m, 2, (const uint8_t *)"c", 1))
    return fail(m, "name");
  if (!qv_model_not_equal(m, 0, 1) || !qv_model_not_equal(m, 1, 2) || !qv_model_not_equal(m, 0, 2))
    return fail(m, "not_equal");
  /* A minimised term of -1 on [a = 0], so the answer checked below must give vertex 0 colour 0 and
     an objective of exactly -1. */
  if (!qv_model_objective_term(m, 0, -1.0, 0, 0)) return fail(m, "objective");

  n = qv_model_compile(m);
  if (n == 0) return fail(m, "compile");
  printf("compiled to %u spins, %u caveat(s), %u ancilla(s)\n", n, qv_model_caveats(m), qv_model_ancillas(m));
  /* The copy is cut to 511 bytes and then terminated, and only its first 60 characters are
     printed. */
  len = qv_model_qvp(m, (uint8_t *)text, sizeof text - 1);
  text[len] = '\0';
  printf("start of the qvp text:\n%.60s...\n", text);

  if (!qv_model_solve(m, 4)) return fail(m, "solve");
  printf("answers: %u, agreed %u of %u\n", qv_model_answers(m), qv_model_agreed(m), qv_model_tries(m));
  if (!qv_model_feasible(m)) return fail(m, "no feasible answer");
  for (v = 0; v < 3; ++v) {
    colour[v] = qv_model_value(m, v);
    printf("vertex %u: colour %lld\n", v, (long long)colour[v]);
  }
  if (colour[0] != 0 || colour[0] == colour[1] || colour[1] == colour[2] || colour[0] == colour[2])
    return fail(m, "the colouring is not proper or ignores the preference");
  if (!qv_model_has_objective(m) || qv_model_objective(m) != -1.0) return fail(m, "objective value");
  printf("objective %g, energy %g, violations %u\n", qv_model_objective(m), qv_model_energy(m),
         qv_model_violations(m));
  for (i = 0; i < qv_model_violations(m); ++i) {
    len = qv_model_violation(m, i, (uint8_t *)text, sizeof text - 1);
    text[len] = '\0';
    printf("  %s\n", text);
  }
  /* Row 1 of the price table is the one printed here as the Q7 prices; a NaN price on a non-zero
     counter makes the result NaN. */
  printf("cost: %llu spin updates, %llu reads, %g J at the Q7 prices\n",
         (unsigned long long)qv_model_cost_samples(m), (unsigned long long)qv_model_cost_reads(m),
         qv_model_joules(m, qv_prices_e_sample(1), qv_prices_e_read(1), qv_prices_e_write(1)));

  qv_model_free(m);
  return 0;
}
