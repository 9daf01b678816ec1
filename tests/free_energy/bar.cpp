// Bennett acceptance ratio: single steps between independent exact samples,
// the chained curve against enumeration at every rung, the error when it is
// unknown or one side is constant, and the export's defaults and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "free_energy/free_energy.h"
#include "free_energy/support.h"

using namespace quorvel;
using namespace fe_test;

namespace {

// Energies of `draws` independent exact samples of isolated spins in fields
// h at beta: P(s_i = +1) = 1 / (1 + exp(-2 beta h_i)).
std::vector<double> exact_draws(const std::vector<double>& h, double beta, std::uint64_t draws,
                                std::uint64_t seed) {
  Pcg32 r(seed, 99);
  std::vector<double> out;
  for (std::uint64_t k = 0; k < draws; ++k) {
    double E = 0;
    for (double hi : h) E -= hi * (r.next_f64() < 1.0 / (1.0 + std::exp(-2.0 * beta * hi)) ? 1 : -1);
    out.push_back(E);
  }
  return out;
}

double ln_z_isolated(const std::vector<double>& h, double beta) {
  double sum = 0;
  for (double x : h) sum += std::log(2.0 * std::cosh(beta * x));
  return sum;
}

TEST(Bar, StepFromIndependentSamplesIsWithinItsError) {
  struct Case {
    std::vector<double> h;
    double beta_a, beta_b;
    std::uint64_t na, nb;
  };
  const std::vector<Case> cases = {
      {{1.0, -0.5, 2.0}, 0.0, 0.5, 2000, 2000},
      {{1.0, -0.5, 2.0}, 0.5, 1.5, 3000, 1000},
      {{0.3, 0.3, 0.3, 0.3, -1.0}, 1.0, 1.2, 500, 4000},
      {{4.0, 1.0}, 0.1, 2.0, 5000, 5000},  // little overlap, a large error
  };
  int seed = 0;
  for (const auto& c : cases) {
    const auto ea = exact_draws(c.h, c.beta_a, c.na, ++seed);
    const auto eb = exact_draws(c.h, c.beta_b, c.nb, ++seed);
    const auto step = free_energy::bar(c.beta_a, ea, c.beta_b, eb);
    const double exact = ln_z_isolated(c.h, c.beta_b) - ln_z_isolated(c.h, c.beta_a);
    ASSERT_TRUE(std::isfinite(step.se) && step.se > 0) << c.beta_b;
    EXPECT_NEAR(step.d_ln_z, exact, 4 * step.se) << c.beta_a << " -> " << c.beta_b;
    // Independent samples: the effective sizes are close to the counts.
    EXPECT_GT(step.ess_a, 0.5 * c.na);
    EXPECT_GT(step.ess_b, 0.5 * c.nb);
  }
}

TEST(Bar, ErrorOverManyRepeatsMatchesTheSpread) {
  const std::vector<double> h = {1.0, -0.7, 0.4};
  const double exact = ln_z_isolated(h, 1.0) - ln_z_isolated(h, 0.4);
  double ss = 0, se2 = 0;
  const int reps = 40;
  for (int k = 0; k < reps; ++k) {
    const auto step = free_energy::bar(0.4, exact_draws(h, 0.4, 400, 2 * k + 1), 1.0,
                                       exact_draws(h, 1.0, 400, 2 * k + 2));
    ss += (step.d_ln_z - exact) * (step.d_ln_z - exact);
    se2 += step.se * step.se;
  }
  // The mean squared deviation agrees with the mean reported variance to
  // within the scatter of a 40-sample variance estimate.
  EXPECT_NEAR(std::sqrt(ss / reps), std::sqrt(se2 / reps), 0.35 * std::sqrt(se2 / reps));
}

TEST(Bar, ConstantSidesAndUnknownErrors) {
  const std::vector<double> flat(100, -2.0);
  const auto varying = exact_draws({1.0, 0.5}, 1.0, 100, 7);
  // Both sides constant: the ratio of weights is exactly exp(-(db) E).
  auto both = free_energy::bar(0.0, flat, 0.5, flat);
  EXPECT_NEAR(both.d_ln_z, 1.0, 1e-9);
  EXPECT_EQ(both.se, 0.0);
  // One side constant: its term is 0, the other side's error stays.
  for (const auto& step : {free_energy::bar(0.0, flat, 1.0, varying),
                           free_energy::bar(0.0, varying, 1.0, flat)}) {
    EXPECT_TRUE(std::isfinite(step.se));
    EXPECT_GT(step.se, 0.0);
  }
  // Fewer than 16 samples on either side: the error is unknown.
  const std::vector<double> few(varying.begin(), varying.begin() + 15);
  EXPECT_TRUE(std::isnan(free_energy::bar(0.0, few, 1.0, varying).se));
  EXPECT_TRUE(std::isnan(free_energy::bar(0.0, varying, 1.0, few).se));
  EXPECT_TRUE(std::isfinite(free_energy::bar(0.0, few, 1.0, varying).d_ln_z));
}

TEST(Bar, FaultsOfTheInternalStep) {
  const std::vector<double> e = {1.0, 2.0, 3.0};
  EXPECT_DEATH(free_energy::bar(1.0, e, 1.0, e), "beta_b > beta_a");
  EXPECT_DEATH(free_energy::bar(0.0, {1.0}, 1.0, e), "n_a >= 2");
  EXPECT_DEATH(free_energy::curve(3, {{0.5, e}, {1.0, e}}, 3.0), "anchored at beta = 0");
  EXPECT_DEATH(free_energy::curve(3, {{0.0, e}}, 3.0), "anchored at beta = 0");
}

TEST(Bar, CurveAgreesWithEnumerationAtEveryRung) {
  for (const auto& c : small_problems()) {
    const auto betas = free_energy::linear_ladder(c.beta, 12);
    const auto fe = free_energy::ln_z_bar(c.graph, betas, 100, 1500, 3.0, 21);
    ASSERT_EQ(fe.points.size(), betas.size());
    EXPECT_EQ(fe.points[0].ln_z, c.graph.n * free_energy::kLn2) << c.name;
    const Spectrum sp(c.graph);
    for (std::size_t i = 1; i < betas.size(); ++i) {
      const auto& p = fe.points[i];
      const auto mo = sp.moments(betas[i]);
      const double ln_z = sp.ln_z(betas[i]);
      EXPECT_NEAR(p.ln_z, ln_z, 4 * p.ln_z_se + 1e-9) << c.name << " rung " << i;
      EXPECT_NEAR(p.mean_energy, mo.mean, 4 * p.energy_se) << c.name << " rung " << i;
      // S = beta <E> + ln Z and C = beta^2 var(E), from the exact moments.
      EXPECT_NEAR(p.entropy, betas[i] * mo.mean + ln_z, 4 * (betas[i] * p.energy_se + p.ln_z_se))
          << c.name << " rung " << i;
      const double C = betas[i] * betas[i] * mo.variance;
      // A variance from ess effective draws has a relative error near
      // sqrt((kurtosis - 1) / ess), large where excitations are rare.
      EXPECT_NEAR(p.heat_capacity, C, 5 * std::sqrt((mo.kurtosis - 1) / p.ess) * C + 1e-9)
          << c.name << " rung " << i;
      // The error of a chained estimate only grows along the ladder.
      EXPECT_GE(p.ln_z_se, fe.points[i - 1].ln_z_se);
    }
    // The TI bracket over the same samples holds the exact value too.
    const double exact = sp.ln_z(c.beta);
    EXPECT_LE(fe.bounds.lower_z, exact) << c.name;
    EXPECT_GE(fe.bounds.upper_z, exact) << c.name;
  }
}

TEST(BarExport, EstimateWithinItsErrorOfTheExactValue) {
  for (const auto& c : small_problems()) {
    auto sim = make_sim(c.graph, 13);
    double err = kNaN;
    const double got = qv_ln_z_bar(sim.get(), c.beta, 16, 100, 1000, &err);
    ASSERT_TRUE(std::isfinite(err) && err > 0) << c.name;
    EXPECT_NEAR(got, exact_ln_z(c.graph, c.beta), 4 * err) << c.name;
  }
}

TEST(BarExport, DefaultsAndUnknownErrors) {
  const Graph g = random_graph(8, 3, true, 53);
  auto sim = make_sim(g, 6);
  double err = kNaN;
  const double got = qv_ln_z_bar(sim.get(), 0.9, 0, 0, 0, &err);
  const auto want = free_energy::ln_z_bar(g, free_energy::linear_ladder(0.9, 32), 200, 2000, 3.0, 6);
  EXPECT_EQ(got, want.points.back().ln_z);
  EXPECT_EQ(err, want.points.back().ln_z_se);
  double again = kNaN;
  EXPECT_EQ(qv_ln_z_bar(sim.get(), 0.9, 1, 0, 3, &again), got);
  EXPECT_EQ(again, err);
  EXPECT_EQ(qv_ln_z_bar(sim.get(), 0.9, 0, 0, 0, nullptr), got);

  // 4 to 15 draws: no autocorrelation time, so the error is unknown.
  for (std::uint32_t samples : {4u, 15u}) {
    err = 0.0;
    EXPECT_TRUE(std::isfinite(qv_ln_z_bar(sim.get(), 0.9, 4, 10, samples, &err)));
    EXPECT_TRUE(std::isnan(err)) << samples;
  }
  // No energy at all: every step is 0 with a known error of 0.
  auto none = make_sim(isolated({0.0, 0.0, 0.0, 0.0}), 6);
  err = kNaN;
  EXPECT_NEAR(qv_ln_z_bar(none.get(), 1.5, 0, 0, 0, &err), 4 * free_energy::kLn2, 1e-9);
  EXPECT_EQ(err, 0.0);
}

TEST(BarExport, RefusalsWriteNothingAndLeaveTheSim) {
  auto sim = make_sim(ring(6, 1.0), 4);
  const std::vector<std::int8_t> spins = sim->spins;
  const std::uint64_t sweeps = sim->sweeps;
  double err = 7.0;
  for (double beta : {0.0, -0.0, -1.0, kInf, kNaN, 5e-324, 1e308}) {
    EXPECT_TRUE(std::isnan(qv_ln_z_bar(sim.get(), beta, 32, 1, 4, &err))) << beta;
    EXPECT_EQ(err, 7.0);
  }
  EXPECT_TRUE(std::isnan(qv_ln_z_bar(nullptr, 1.0, 0, 0, 0, &err)));
  EXPECT_EQ(err, 7.0);
  EXPECT_FALSE(std::isnan(qv_ln_z_bar(sim.get(), 1.0, 4, 1, 16, &err)));
  EXPECT_EQ(sim->spins, spins);
  EXPECT_EQ(sim->sweeps, sweeps);
  EXPECT_FALSE(sim->ais.has_value());
}

}  // namespace
