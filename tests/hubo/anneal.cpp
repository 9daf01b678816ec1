// The higher-order anneal: ground states of random 3- and 4-body problems
// against enumeration, a step-by-step evaluation of the same chain that forms
// every term product afresh, reproducibility, counts, the ledger and the
// ladder's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hubo/support.h"
#include "quorvel.h"
#include "rng/rng.h"

using namespace qvtest;

namespace {

// Checks the higher-order anneal through the C exports. brute_minimum enumerates every state of
// small problems, and reference_anneal replays the same Metropolis chain by forming each term
// product from the current spins. The tests compare returned energies, best spins, proposal and
// acceptance counts against these two. Other tests cover default ladders, repeat runs with one
// seed, the energy ledger that grows across anneals, a model without terms, and the beta ladder's
// refusals and messages. Each test builds its own handle with make_hubo or qv_hubo_new and frees
// it at the end.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Exhaustive minimum over all 2^n spin states, each built by state_of from the bits of k; only
// practical for small n, e.g. n = 16 means 65536 calls to poly_energy.
double brute_minimum(const std::vector<Term>& terms, std::uint32_t n) {
  double best = kInf;
  for (std::uint64_t k = 0; k < (std::uint64_t{1} << n); ++k)
    best = std::min(best, poly_energy(terms, state_of(k, n)));
  return best;
}

TEST(HuboAnneal, FindsTheEnumeratedMinimumOfRandomProblems) {
  struct Case {
    std::uint32_t n, arity, count;
    bool integral;
  };
  const std::vector<Case> cases = {
      {8, 3, 16, true}, {12, 3, 30, false}, {16, 3, 40, true},
      {10, 4, 20, false}, {14, 4, 30, true}, {16, 4, 36, false},
  };
  // One generator feeds every case in turn, so each case's terms depend on the cases before it;
  // reordering or adding cases changes every later problem.
  quorvel::Pcg32 rng(2024, 7);
  for (const Case& c : cases) {
    const std::vector<Term> terms = random_terms(rng, c.n, c.arity, c.count, c.integral);
    QvHubo* h = make_hubo(c.n, terms);
    const double minimum = brute_minimum(terms, c.n);
    // Fixed ladder 0.1 to 6.0 over 60 rungs of 20 sweeps with seed 17; the test expects this
    // schedule to reach the enumerated minimum on all six cases.
    const double e = qv_hubo_anneal(h, 0.1, 6.0, 60, 20, 17);
    EXPECT_NEAR(e, minimum, 1e-9) << "n " << c.n << " arity " << c.arity;
    // The returned energy is the energy of the spins the handle now holds.
    EXPECT_EQ(qv_hubo_energy(h), e);
    // Recomputing from the terms ties the handle's spins to the polynomial, within 1e-9 to allow
    // for rounding of real weights.
    EXPECT_NEAR(poly_energy(terms, hubo_spins(h)), e, 1e-9);
    qv_hubo_free(h);
  }
}

// The chain as first principles describe it: every proposal forms the products
// of the spin's terms from the current spins.
struct Reference {
  // Best spins seen so far, starting with the random start.
  std::vector<std::int8_t> spins;
  // Energy of spins, replaced only on a strict improvement.
  double energy;
  // Every accepted flip, summed over all rungs and sweeps.
  std::uint64_t accepted = 0;
};

Reference reference_anneal(std::uint32_t n, const std::vector<Term>& terms, double b0, double b1,
                           std::uint64_t rungs, std::uint64_t sweeps, std::uint64_t seed) {
  // incidence[v] lists the indices of the terms that contain v, in term order, so a proposal at v
  // visits only those terms.
  std::vector<std::vector<std::size_t>> incidence(n);
  for (std::size_t t = 0; t < terms.size(); ++t)
    for (std::uint32_t v : terms[t].vars) incidence[v].push_back(t);
  // Spins and energies are compared exactly, so this seed pair and the order of every draw must
  // match the library's chain: n draws for the start, then one draw per uphill proposal.
  quorvel::Pcg32 rng(seed, 0x40B0);
  std::vector<std::int8_t> s(n);
  for (auto& x : s) x = rng.next_f64() < 0.5 ? 1 : -1;
  auto energy = [&] {
    // Starting at -0.0 keeps an empty term list at negative zero, which the no-terms test checks
    // with signbit; each term subtracts w times its spin product.
    double e = -0.0;
    for (const Term& t : terms) {
      int p = 1;
      for (std::uint32_t v : t.vars) p *= s[v];
      e = e - t.w * p;
    }
    return e;
  };
  // The start itself is the first best state.
  Reference r{s, energy()};
  const double q = b1 / b0;
  for (std::uint64_t g = 0; g < rungs; ++g) {
    // Geometric ladder: rung g uses b0 * q^(g/(rungs-1)), so rung 0 is b0 and the last is b1; e.g.
    // b0 = 0.05, b1 = 8 gives q = 160. A single rung uses q * b0, which is b1 up to rounding.
    const double beta =
        rungs < 2 ? q * b0 : std::pow(q, static_cast<double>(g) / static_cast<double>(rungs - 1)) * b0;
    for (std::uint64_t k = 0; k < sweeps; ++k) {
      for (std::uint32_t i = 0; i < n; ++i) {
        double v = -0.0;
        // v sums w times each incident term's product, which includes s[i]; such a term adds -w*p
        // to the energy before the flip and +w*p after, so the change is 2v.
        for (std::size_t t : incidence[i]) {
          int p = 1;
          for (std::uint32_t u : terms[t].vars) p *= s[u];
          v += p * terms[t].w;
        }
        const double dE = 2.0 * v;
        // Downhill and level moves are accepted without a draw, so the generator advances only on
        // uphill moves, which pass with probability exp(-beta * dE).
        if (dE <= 0.0 || rng.next_f64() < std::exp(dE * -beta)) {
          s[i] = static_cast<std::int8_t>(-s[i]);
          ++r.accepted;
        }
      }
      // Full energy after each sweep; the strict comparison keeps the earliest of several
      // equal-energy states.
      const double e = energy();
      if (e < r.energy) {
        r.energy = e;
        r.spins = s;
      }
    }
  }
  return r;
}

TEST(HuboAnneal, FollowsTheChainTermByTerm) {
  struct Case {
    std::uint32_t n, arity, count;
    double b0, b1;
    std::uint32_t rungs, sweeps;
    std::uint64_t seed;
  };
  // The third case has one rung and takes the rungs < 2 branch; the fourth has two, so its ladder
  // is exactly b0 then b1.
  const std::vector<Case> cases = {
      {20, 3, 60, 0.05, 8.0, 30, 4, 1}, {33, 4, 90, 0.2, 3.0, 12, 5, 99},
      {7, 5, 10, 0.5, 2.0, 1, 9, 4},    {50, 2, 120, 1.0, 1.5, 2, 3, 123456789},
  };
  quorvel::Pcg32 rng(77, 1);
  for (const Case& c : cases) {
    const std::vector<Term> terms = random_terms(rng, c.n, c.arity, c.count, false);
    QvHubo* h = make_hubo(c.n, terms);
    const double e = qv_hubo_anneal(h, c.b0, c.b1, c.rungs, c.sweeps, c.seed);
    const Reference r = reference_anneal(c.n, terms, c.b0, c.b1, c.rungs, c.sweeps, c.seed);
    // All comparisons are exact, so any change in summation order or draw order on either side
    // breaks them.
    EXPECT_EQ(e, r.energy) << "n " << c.n;
    EXPECT_EQ(hubo_spins(h), r.spins) << "n " << c.n;
    EXPECT_EQ(qv_hubo_accepted(h), r.accepted) << "n " << c.n;
    // Each sweep proposes one flip per spin, e.g. 20 * 30 * 4 = 2400 for the first case.
    EXPECT_EQ(qv_hubo_proposals(h), std::uint64_t{c.n} * c.rungs * c.sweeps);
    qv_hubo_free(h);
  }
}

TEST(HuboAnneal, SameSeedRepeatsAndCountsAddUp) {
  quorvel::Pcg32 rng(3, 3);
  const std::uint32_t n = 24;
  const std::vector<Term> terms = random_terms(rng, n, 3, 70, false);
  QvHubo* h = make_hubo(n, terms);
  EXPECT_EQ(qv_hubo_proposals(h), 0u);
  EXPECT_EQ(qv_hubo_accepted(h), 0u);
  // Zero for both betas and both counts selects the defaults.
  const double e1 = qv_hubo_anneal(h, 0.0, 0.0, 0, 0, 42);
  const std::vector<std::int8_t> s1 = hubo_spins(h);
  const std::uint64_t p1 = qv_hubo_proposals(h), a1 = qv_hubo_accepted(h);
  EXPECT_EQ(p1, 1600u * n);  // defaults: 200 rungs of 8 sweeps
  EXPECT_LE(a1, p1);
  EXPECT_GT(a1, 0u);
  const double j1 = qv_hubo_joules_q7(h);
  // The ledger equals the proposal count times the constant 7.09e-15, compared exactly.
  EXPECT_EQ(j1, static_cast<double>(p1) * 7.09e-15);

  // Different spins in between do not matter: the anneal starts afresh.
  std::vector<std::int8_t> other(n, -1);
  ASSERT_EQ(qv_hubo_set_spins(h, other.data(), n), 1u);
  // The same seed gives the same result whatever spins were set, because the start is drawn from
  // the seed.
  const double e2 = qv_hubo_anneal(h, 0.0, 0.0, 0, 0, 42);
  EXPECT_EQ(e2, e1);
  EXPECT_EQ(hubo_spins(h), s1);
  // Proposals and acceptances count only the latest anneal, while the ledger adds up over both.
  EXPECT_EQ(qv_hubo_proposals(h), p1);
  EXPECT_EQ(qv_hubo_accepted(h), a1);
  EXPECT_EQ(qv_hubo_joules_q7(h), static_cast<double>(2 * p1) * 7.09e-15);
  qv_hubo_free(h);
}

TEST(HuboAnneal, WithoutTermsEveryMoveIsAcceptedAndTheStartIsKept) {
  QvHubo* a = qv_hubo_new(9);
  QvHubo* b = qv_hubo_new(9);
  // With no terms every dE is 2 * -0.0, which passes dE <= 0, so every proposal is accepted and no
  // acceptance draw is taken.
  const double ea = qv_hubo_anneal(a, 0.5, 1.0, 3, 5, 8);
  // Different ladder and length, same seed; the best state never moves because no energy is
  // strictly below -0.0.
  const double eb = qv_hubo_anneal(b, 0.1, 9.0, 1, 1, 8);
  EXPECT_EQ(ea, 0.0);
  EXPECT_TRUE(std::signbit(ea));
  EXPECT_EQ(eb, 0.0);
  EXPECT_EQ(qv_hubo_accepted(a), qv_hubo_proposals(a));
  EXPECT_EQ(qv_hubo_proposals(a), 9u * 3 * 5);
  // The best state is the random start, which depends on the seed only.
  EXPECT_EQ(hubo_spins(a), hubo_spins(b));
  qv_hubo_free(a);
  qv_hubo_free(b);
}

TEST(HuboAnneal, SingleTermIsMinimisedAtProductPlusOne) {
  for (double w : {0.5, 3.0}) {
    QvHubo* h = qv_hubo_new(4);
    // Arity 3 uses only the first three variable arguments, so the trailing 0 is not a repeat of
    // spin 0.
    ASSERT_EQ(qv_hubo_term(h, 3, w, 0, 1, 2, 0), 1u);
    // The energy is -w * s0*s1*s2, so the minimum is exactly -w; spin 3 is in no term and stays
    // free.
    EXPECT_EQ(qv_hubo_anneal(h, 0.0, 0.0, 20, 2, 5), -w);
    const std::vector<std::int8_t> s = hubo_spins(h);
    EXPECT_EQ(s[0] * s[1] * s[2], 1);
    qv_hubo_free(h);
  }
}

TEST(HuboAnneal, LadderChecksAndMessages) {
  struct Case {
    const char* what;
    double beta_min, beta_max;
    std::string error;  // empty when accepted
  };
  // The messages fix the order of checks: finiteness and sign on the values as given, then a zero
  // beta_max becomes 8, then beta_max must be strictly above beta_min; that message names beta_max
  // first.
  const std::vector<Case> cases = {
      {"NaN low end", kNaN, 1.0,
       "a beta ladder needs two finite non-negative numbers, not NaN and 1"},
      {"infinite high end", 0.5, kInf,
       "a beta ladder needs two finite non-negative numbers, not 0.5 and inf"},
      {"negative before defaulting", -1.0, 2.0,
       "a beta ladder needs two finite non-negative numbers, not -1 and 2"},
      {"negative high end", 0.0, -0.25,
       "a beta ladder needs two finite non-negative numbers, not 0 and -0.25"},
      {"defaulted high end below the low one", 10.0, 0.0,
       "beta_max must exceed beta_min; got 8 and 10"},
      {"equal ends", 2.0, 2.0, "beta_max must exceed beta_min; got 2 and 2"},
      {"low end above the defaulted high", 8.0, 0.0, "beta_max must exceed beta_min; got 8 and 8"},
      {"negative zero is accepted", -0.0, 1.0, ""},
      {"both defaulted", 0.0, 0.0, ""},
  };
  for (const Case& c : cases) {
    QvHubo* h = qv_hubo_new(5);
    // A 2-body term of weight 1 on spins 0 and 4 with minimum energy -1; the start already has
    // product +1 there.
    ASSERT_EQ(qv_hubo_term(h, 2, 1.0, 0, 4, 0, 0), 1u);
    const std::int8_t start[5] = {1, -1, 1, -1, 1};
    ASSERT_EQ(qv_hubo_set_spins(h, start, 5), 1u);
    qv_hubo_var(h, 99);  // an error text that a success must empty
    // 4 rungs of 1 sweep over 5 spins gives 20 proposals on success.
    const double e = qv_hubo_anneal(h, c.beta_min, c.beta_max, 4, 1, 3);
    if (c.error.empty()) {
      EXPECT_EQ(e, -1.0) << c.what;
      EXPECT_EQ(hubo_error(h), "") << c.what;
      EXPECT_EQ(qv_hubo_proposals(h), 20u) << c.what;
    } else {
      EXPECT_TRUE(std::isnan(e)) << c.what;
      EXPECT_EQ(hubo_error(h), c.error) << c.what;
      // A refused ladder returns NaN and leaves the spins, counters and ledger as they were.
      EXPECT_EQ(hubo_spins(h), std::vector<std::int8_t>(start, start + 5)) << c.what;
      EXPECT_EQ(qv_hubo_proposals(h), 0u) << c.what;
      EXPECT_EQ(qv_hubo_joules_q7(h), 0.0) << c.what;
    }
    qv_hubo_free(h);
  }
}

TEST(HuboAnneal, ARefusalKeepsTheLastAnneal) {
  QvHubo* h = qv_hubo_new(6);
  ASSERT_EQ(qv_hubo_term(h, 4, 1.0, 0, 1, 2, 3), 1u);
  qv_hubo_anneal(h, 0.1, 2.0, 5, 2, 1);
  const std::uint64_t p = qv_hubo_proposals(h), a = qv_hubo_accepted(h);
  const std::vector<std::int8_t> s = hubo_spins(h);
  // beta_max 1 below beta_min 3 is refused.
  EXPECT_TRUE(std::isnan(qv_hubo_anneal(h, 3.0, 1.0, 5, 2, 1)));
  EXPECT_EQ(qv_hubo_proposals(h), p);
  EXPECT_EQ(qv_hubo_accepted(h), a);
  EXPECT_EQ(hubo_spins(h), s);
  qv_hubo_free(h);
}

}  // namespace
