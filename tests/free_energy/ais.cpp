// Annealed importance sampling: ln Z against enumeration and closed forms,
// the lower bound's level over many seeds, the log-weights against the rule
// written out, the combination of weights, and the exports' defaults and
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ffi/ffi.h"
#include "free_energy/free_energy.h"
#include "free_energy/support.h"
#include "quorvel.h"

using namespace quorvel;
using namespace fe_test;

namespace {

// Frees the Sim through qv_free when the SimPtr goes out of scope, so a Sim is released even when
// an ASSERT ends a test early.
struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

// Moves the graph into a new Sim, so callers that reuse one graph across Sims pass a copy, as in
// Graph(c.graph).
SimPtr make_sim(Graph g, std::uint64_t seed, double beta = 1.0) {
  return SimPtr(ffi::new_sim(std::move(g), beta, seed));
}

// The spread of ln of a mean of R weights: var(mean w) / mean(w)^2 in terms
// of the Kish size, 1/ess - 1/R.
double ln_z_se(const free_energy::AisEstimate& e) {
  // R is the number of runs; with every weight equal, ess equals R and the error is zero.
  const double R = static_cast<double>(e.log_weights.size());
  // The max with zero keeps rounding from making the difference slightly negative, which would
  // turn sqrt into NaN. Example: R = 128 and ess = 32 give sqrt(1/32 - 1/128) = sqrt(0.0234) ≈
  // 0.153, under the 0.2 the accuracy test demands.
  return std::sqrt(std::max(1.0 / e.ess - 1.0 / R, 0.0));
}

// ln Z of one spin in a field, since e^x + e^-x = 2 cosh x; cosh is even, so the sign convention
// of the field does not matter.
double ln2cosh(double x) { return std::log(2.0 * std::cosh(x)); }

struct TruthCase {
  std::string name;
  Graph graph;
  double beta;
  // A NaN here makes ClosedFormsAgreeWithEnumeration skip the case.
  double closed_form;  // NaN: enumeration only
};

std::vector<TruthCase> truth_cases() {
  std::vector<TruthCase> out;
  {
    const std::vector<double> h = {0.3, -1.2, 0.8, 2.0, 0.0};
    double sum = 0.0;
    // Independent spins factor, so ln Z is the sum over spins of ln 2cosh(beta h); for example h =
    // 0 contributes ln 2.
    for (double x : h) sum += ln2cosh(0.9 * x);
    out.push_back({"isolated spins in fields", isolated(h), 0.9, sum});
  }
  auto ring_form = [](double n, double beta, double J) {
    // Transfer-matrix eigenvalues of a ring are 2cosh(beta J) and 2sinh(beta J); for J = -1 and
    // odd n the second power is negative, lowering Z for the frustrated ring. std::pow is defined
    // for a negative base because n is integral.
    return std::log(std::pow(2.0 * std::cosh(beta * J), n) + std::pow(2.0 * std::sinh(beta * J), n));
  };
  out.push_back({"ferro ring of 10", ring(10, 1.0), 0.8, ring_form(10, 0.8, 1.0)});
  out.push_back({"frustrated odd ring of 9", ring(9, -1.0), 1.0, ring_form(9, 1.0, -1.0)});
  out.push_back({"random +-1 graph", random_graph(12, 3, false, 31), 0.8, kNaN});
  out.push_back({"gaussian graph", random_graph(10, 4, true, 32), 0.7, kNaN});
  out.push_back({"4x4 ferro torus", torus(4, 4, 1.0), 0.4, kNaN});
  return out;
}

// ---- accuracy -----------------------------------------------------------------------

TEST(Ais, ClosedFormsAgreeWithEnumeration) {
  for (const auto& c : truth_cases()) {
    if (!std::isnan(c.closed_form)) {
      EXPECT_NEAR(exact_ln_z(c.graph, c.beta), c.closed_form, 1e-12) << c.name;
    }
  }
}

TEST(Ais, EstimateLiesWithinItsErrorOfTheExactValue) {
  for (const auto& c : truth_cases()) {
    const double exact = exact_ln_z(c.graph, c.beta);
    // The same ladder, sweep count and run count the export uses by default, as DefaultsAndLadders
    // checks.
    const auto betas = free_energy::linear_ladder(c.beta, 64);
    for (std::uint64_t seed = 0; seed < 4; ++seed) {
      const auto est = free_energy::ln_z_ais(c.graph, betas, 2, 128, seed);
      const double se = ln_z_se(est);
      // The check must have teeth: the estimate's own error is small.
      ASSERT_LT(se, 0.2) << c.name;
      // The 1e-9 slack keeps the bound usable when se is zero or nearly so.
      EXPECT_LE(std::abs(est.ln_z - exact), 4.0 * se + 1e-9)
          << c.name << " seed " << seed << ": " << est.ln_z << " vs " << exact << ", se " << se;
      // The Kish size lies between one dominant weight (1) and all weights equal (R = 128).
      EXPECT_GE(est.ess, 1.0 - 1e-9) << c.name;
      EXPECT_LE(est.ess, 128.0 * (1.0 + 1e-12)) << c.name;
      EXPECT_EQ(est.n, c.graph.n);
      EXPECT_EQ(est.beta, c.beta);
    }
  }
}

TEST(Ais, ProblemsWithoutEnergyGiveExactlyTheReferenceValue) {
  // No fields and zero couplings: every energy is zero, every weight equal.
  struct Case {
    std::string name;
    Graph graph;
  };
  std::vector<Case> cases;
  cases.push_back({"no spins", isolated({})});
  cases.push_back({"free spins", isolated(std::vector<double>(7, 0.0))});
  cases.push_back({"zero couplings", ring(6, 0.0)});
  for (const auto& c : cases) {
    const auto est = free_energy::ln_z_ais(c.graph, free_energy::linear_ladder(1.3, 8), 1, 16, 4);
    // Each log-weight sums -(delta beta) * E with E = 0, so ln Z = n ln 2 + ln(mean of ones); for
    // seven free spins that is 7 ln 2 ≈ 4.852.
    EXPECT_NEAR(est.ln_z, static_cast<double>(c.graph.n) * free_energy::kLn2, 1e-12) << c.name;
    EXPECT_NEAR(est.ess, 16.0, 1e-9) << c.name;
    for (double w : est.log_weights) EXPECT_EQ(w, 0.0) << c.name;
  }
}

TEST(Ais, LowerBoundHoldsAtItsLevel) {
  // E[Z_hat] = Z for any ladder and any sweeps, so by Markov's inequality
  // P(ln Z_hat - ln(1/delta) > ln Z) <= delta however poor the sampling; a
  // weight that peeked at the state after its sweeps would overshoot.
  struct Case {
    std::string name;
    Graph graph;
    double beta;
    std::uint32_t rungs, sweeps, chains;
    double delta;
  };
  std::vector<Case> cases;
  cases.push_back({"one crude chain", ring(10, 1.0), 1.0, 2, 1, 1, 0.2});
  cases.push_back({"a few short chains", random_graph(10, 3, false, 41), 1.0, 6, 1, 4, 0.2});
  // Zero rungs, sweeps and chains ask the export for its defaults.
  cases.push_back({"defaults", random_graph(10, 4, true, 42), 0.8, 0, 0, 0, 0.05});
  constexpr int kSeeds = 50;
  for (const auto& c : cases) {
    const double exact = exact_ln_z(c.graph, c.beta);
    int violations = 0;
    for (int seed = 0; seed < kSeeds; ++seed) {
      // A fresh Sim per seed, so each lower bound comes from an estimate made with that seed
      // alone.
      SimPtr sim = make_sim(Graph(c.graph), static_cast<std::uint64_t>(seed));
      ASSERT_FALSE(std::isnan(qv_ln_z_ais(sim.get(), c.beta, c.rungs, c.sweeps, c.chains)));
      const double lower = qv_ln_z_ais_lower(sim.get(), c.delta);
      ASSERT_TRUE(std::isfinite(lower));
      // The comparison adds 1 for each seed whose bound lies above the exact ln Z.
      violations += lower > exact;
    }
    // Binomial(50, delta) exceeds this bound with probability below 1e-4.
    const double mean = kSeeds * c.delta;
    // For delta = 0.2 the limit is 10 + 4 * sqrt(8) + 1 ≈ 22.3; for delta = 0.05 it is 2.5 + 4 *
    // sqrt(2.375) + 1 ≈ 9.66.
    const double limit = mean + 4.0 * std::sqrt(mean * (1.0 - c.delta)) + 1.0;
    EXPECT_LE(violations, limit) << c.name;
  }
}

// ---- the log-weights and their combination ---------------------------------------------

TEST(Ais, LogWeightsFollowTheRuleBitForBit) {
  const Graph g = random_graph(14, 3, true, 51);
  const std::vector<double> betas = {0.0, 0.25, 0.5, 1.0, 1.6};
  const std::uint64_t seed = 77, sweeps = 3, runs = 5;
  const auto est = free_energy::ln_z_ais(g, betas, sweeps, runs, seed);
  ASSERT_EQ(est.log_weights.size(), runs);
  for (std::uint64_t e = 0; e < runs; ++e) {
    // Each run draws its start and its sweeps from its own stream (seed, run index), which the
    // estimator must match for exact equality.
    Pcg32 rng(seed, e);
    std::vector<std::int8_t> s = start_spins(rng, g.n);
    double log_w = 0.0;
    for (std::size_t i = 1; i < betas.size(); ++i) {
      const double E = g.energy(s);  // before the sweeps at beta_i
      for (std::uint64_t k = 0; k < sweeps; ++k) reference_sweep(g, betas[i], s, rng);
      // For the first step, 0 to 0.25, this adds -0.25 * E(start); the energy is taken before the
      // sweeps, so a weight never depends on where those sweeps lead.
      log_w = log_w - (betas[i] - betas[i - 1]) * E;
    }
    // EXPECT_EQ needs the same arithmetic in the same order, not just a close value.
    EXPECT_EQ(est.log_weights[e], log_w) << "run " << e;
  }
}

TEST(Ais, CombinesWeightsAsMeansOfExponentials) {
  struct Case {
    std::string name;
    std::uint64_t n;
    std::vector<double> w;
  };
  const std::vector<Case> cases = {
      {"one weight", 3, {-2.5}},
      {"spread weights", 10, {0.1, -3.0, 2.2, 0.0, -0.7}},
      {"weights beyond exp's range", 4, {1000.0, 999.0, 998.5}},
      {"weights far below", 2, {-1000.0, -1001.0}},
      {"one weight of zero mass", 5, {-kInf, 1.0, 2.0}},
  };
  for (const auto& c : cases) {
    // Direct formulas, shifted by the largest finite weight for range.
    long double top = -1e300L;
    for (double x : c.w) top = std::max<long double>(top, x);
    long double s1 = 0, s2 = 0;
    for (double x : c.w) {
      // Shifting by the largest weight makes its term exactly 1, so exp(1000) never overflows and
      // exp(-1000) never underflows to zero; a -inf weight adds 0.
      s1 += std::exp(static_cast<long double>(x) - top);
      s2 += std::exp(2 * (static_cast<long double>(x) - top));
    }
    const double R = static_cast<double>(c.w.size());
    const double ln_z = static_cast<double>(c.n * std::log(2.0L) + top + std::log(s1 / R));
    // Kish size (sum w)^2 / sum w^2. With one weight, s1 = s2 = 1, so ess = 1 and ln_z = 3 ln 2 -
    // 2.5 ≈ -0.421.
    const double ess = static_cast<double>(s1 * s1 / s2);
    const auto est = free_energy::ais_estimate(c.n, 0.5, std::vector<double>(c.w));
    EXPECT_NEAR(est.ln_z, ln_z, 1e-9 * std::max(1.0, std::abs(ln_z))) << c.name;
    EXPECT_NEAR(est.ess, ess, 1e-9 * ess) << c.name;
    EXPECT_EQ(est.log_weights, c.w) << c.name;
    EXPECT_EQ(est.n, c.n);
    EXPECT_EQ(est.beta, 0.5);
  }
}

TEST(Ais, NanAndInfiniteWeights) {
  // A NaN is passed over for the maximum but still enters the sum.
  EXPECT_EQ(free_energy::log_sum_exp({kNaN, -kInf}), -kInf);
  EXPECT_TRUE(std::isnan(free_energy::log_sum_exp({kNaN, 1.0})));
  EXPECT_TRUE(std::isnan(free_energy::ais_estimate(3, 1.0, {0.5, kNaN, 1.0}).ln_z));
  // When every weight is -inf the mass is zero everywhere, so ln Z is -inf rather than NaN.
  EXPECT_EQ(free_energy::ais_estimate(3, 1.0, {-kInf, -kInf}).ln_z, -kInf);
  // The log of an empty sum is the log of zero.
  EXPECT_EQ(free_energy::log_sum_exp({}), -kInf);
  EXPECT_EQ(free_energy::log_sum_exp({1.5}, 2.0), 3.0);
}

TEST(Ais, FaultsOfTheInternalEstimator) {
  const Graph g = ring(4, 1.0);
  EXPECT_DEATH(free_energy::ln_z_ais(g, {0.0, 1.0}, 1, 0, 1), "assertion failed: runs >= 1");
  // Runs is 0 here too, yet the ladder message is expected, so the ladder is checked before the
  // run count.
  EXPECT_DEATH(free_energy::ln_z_ais(g, {0.0, 1.0, 1.0}, 1, 0, 1),
               "the ladder must increase strictly");
  EXPECT_DEATH(free_energy::ln_z_ais(g, {0.5, 1.0}, 1, 4, 1), "the ladder must start at beta = 0");
  EXPECT_DEATH(free_energy::ln_z_ais(g, {0.0}, 1, 4, 1), "a ladder needs at least");
}

// ---- exports ------------------------------------------------------------------------

TEST(AisExport, NullHandlesAndNothingStored) {
  EXPECT_TRUE(std::isnan(qv_ln_z_ais(nullptr, 1.0, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(qv_ln_z_ais_ess(nullptr)));
  EXPECT_TRUE(std::isnan(qv_ln_z_ais_lower(nullptr, 0.5)));
  SimPtr sim = make_sim(ring(5, 1.0), 3);
  // A Sim that never ran the estimate stores nothing, and both readers answer NaN.
  EXPECT_TRUE(std::isnan(qv_ln_z_ais_ess(sim.get())));
  EXPECT_TRUE(std::isnan(qv_ln_z_ais_lower(sim.get(), 0.5)));
  EXPECT_FALSE(sim->ais.has_value());
}

TEST(AisExport, DefaultsAndLadders) {
  const Graph g = random_graph(9, 3, false, 61);
  const std::uint64_t seed = 123;
  const double beta = 0.9;
  struct Case {
    std::string name;
    std::uint32_t rungs, sweeps, chains;
    std::vector<double> betas;
    std::uint64_t use_sweeps, use_runs;
  };
  const std::vector<Case> cases = {
      {"all defaults", 0, 0, 0, free_energy::linear_ladder(beta, 64), 2, 128},
      {"one rung means the default", 1, 2, 128, free_energy::linear_ladder(beta, 64), 2, 128},
      {"two rungs", 2, 3, 7, {0.0, beta}, 3, 7},
      {"five rungs", 5, 1, 3, {0.0, 0.225, 0.45, (3 * beta) / 4, beta}, 1, 3},
  };
  for (const auto& c : cases) {
    SimPtr sim = make_sim(Graph(g), seed);
    const double got = qv_ln_z_ais(sim.get(), beta, c.rungs, c.sweeps, c.chains);
    // The export must run the internal estimator with the Sim's own seed for the two values to be
    // equal.
    const auto want = free_energy::ln_z_ais(g, c.betas, c.use_sweeps, c.use_runs, seed);
    EXPECT_EQ(got, want.ln_z) << c.name;
    ASSERT_TRUE(sim->ais.has_value());
    EXPECT_EQ(sim->ais->log_weights, want.log_weights) << c.name;
    EXPECT_EQ(sim->ais->beta, beta);
    EXPECT_EQ(sim->ais->n, g.n);
    EXPECT_EQ(qv_ln_z_ais_ess(sim.get()), want.ess) << c.name;
    EXPECT_GE(want.ess, 1.0 - 1e-9);
    EXPECT_LE(want.ess, static_cast<double>(c.use_runs) * (1.0 + 1e-12));
  }
}

TEST(AisExport, TouchesOnlyItsSlotAndRepeats) {
  SimPtr sim = make_sim(torus(4, 3, 1.0), 8, 0.6);
  qv_sweep(sim.get(), 3);
  const std::vector<std::int8_t> spins = sim->spins;
  const std::uint64_t sweeps = sim->sweeps, updates = sim->ledger.updates;
  // The estimate runs its own chains: the Sim's spins, sweep counter, ledger and beta are checked
  // unchanged afterwards.
  const double first = qv_ln_z_ais(sim.get(), 0.7, 10, 1, 20);
  EXPECT_EQ(sim->spins, spins);
  EXPECT_EQ(sim->sweeps, sweeps);
  EXPECT_EQ(sim->ledger.updates, updates);
  EXPECT_EQ(sim->beta, 0.6);
  // A second call gives the same value, so the estimate is not drawn from a generator that the
  // first call advanced.
  EXPECT_EQ(qv_ln_z_ais(sim.get(), 0.7, 10, 1, 20), first);
  // Other calls on the Sim leave the estimate in place.
  qv_sweep(sim.get(), 2);
  const double ess = qv_ln_z_ais_ess(sim.get());
  EXPECT_FALSE(std::isnan(ess));
  // Changing beta does not clear the stored estimate.
  qv_set_beta(sim.get(), 2.0);
  EXPECT_EQ(qv_ln_z_ais_ess(sim.get()), ess);
  // A different seed gives different weights.
  SimPtr other = make_sim(torus(4, 3, 1.0), 9, 0.6);
  EXPECT_NE(qv_ln_z_ais(other.get(), 0.7, 10, 1, 20), first);
}

TEST(AisExport, RefusalsLeaveTheStoredEstimate) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  SimPtr sim = make_sim(ring(6, 1.0), 2);
  const double ln_z = qv_ln_z_ais(sim.get(), 0.5, 8, 1, 16);
  ASSERT_TRUE(std::isfinite(ln_z));
  const std::vector<double> weights = sim->ais->log_weights;
  const double ess = qv_ln_z_ais_ess(sim.get());
  struct Case {
    double beta;
    std::uint32_t rungs;
  };
  // Each of these pairs returns NaN, and the weights, ln Z and ESS of the first call stay stored.
  const std::vector<Case> refused = {
      {0.0, 0},  {-0.0, 0}, {-1.0, 8}, {kInf, 8},  {-kInf, 8},
      {kNaN, 8}, {kTiny, 0}, {kTiny, 64}, {kMax, 0}, {kMax, 4},
  };
  for (const auto& c : refused) {
    EXPECT_TRUE(std::isnan(qv_ln_z_ais(sim.get(), c.beta, c.rungs, 1, 4))) << c.beta;
    ASSERT_TRUE(sim->ais.has_value());
    EXPECT_EQ(sim->ais->log_weights, weights) << c.beta;
    EXPECT_EQ(sim->ais->ln_z, ln_z);
    EXPECT_EQ(qv_ln_z_ais_ess(sim.get()), ess);
  }
  // The smallest beta with two rungs and the largest with three are ladders.
  EXPECT_FALSE(std::isnan(qv_ln_z_ais(sim.get(), kTiny, 2, 1, 4)));
  EXPECT_EQ(sim->ais->beta, kTiny);
  qv_ln_z_ais(sim.get(), kMax, 3, 1, 4);
  EXPECT_EQ(sim->ais->beta, kMax);
  // Four weights, one per chain requested.
  EXPECT_EQ(sim->ais->log_weights.size(), 4u);
}

TEST(AisExport, LowerBound) {
  SimPtr sim = make_sim(random_graph(8, 3, false, 71), 5);
  const double ln_z = qv_ln_z_ais(sim.get(), 1.0, 0, 0, 0);
  ASSERT_TRUE(std::isfinite(ln_z));
  for (double delta : {0.0, 1.0, -0.25, 1.5, kNaN, kInf, -0.0}) {
    // Only delta strictly between 0 and 1 is accepted; -0.0, NaN and infinity are refused like the
    // ends.
    EXPECT_TRUE(std::isnan(qv_ln_z_ais_lower(sim.get(), delta))) << delta;
  }
  // delta = 1/2: one step below ln Z - ln 2.
  const double half = qv_ln_z_ais_lower(sim.get(), 0.5);
  EXPECT_LT(half, ln_z - std::log(2.0));
  EXPECT_EQ(std::nextafter(half, kInf), ln_z - std::log(2.0));
  // Smaller delta, lower bound; every bound below the estimate.
  double last = ln_z;
  // The bound falls as ln(1/delta) grows; at 1e-300 it lies about 690.8 below the estimate.
  for (double delta : {0.9, 0.5, 0.1, 1e-3, 1e-300}) {
    const double b = qv_ln_z_ais_lower(sim.get(), delta);
    EXPECT_LT(b, last) << delta;
    last = b;
  }
}

}  // namespace
