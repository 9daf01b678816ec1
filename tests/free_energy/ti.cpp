// Thermodynamic integration: the bracket over exact rung means holds the
// exact ln Z for any ladder, the sampled and widened bracket holds it on
// small problems, and the export's defaults, widening and refusals.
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

// Rung statistics with the exact mean energy and no sampling error.
std::vector<free_energy::RungStats> exact_stats(const Spectrum& sp, const std::vector<double>& betas) {
  std::vector<free_energy::RungStats> stats;
  for (double b : betas) stats.push_back({b, sp.moments(b).mean, 0.0, 1e9, 0.5});
  return stats;
}

// Mean energy never rises with beta, since its derivative is minus the variance, so with exact
// rung means the left and right sums of the integral bound ln Z for every ladder; here linear
// ladders of 2, 3, 8 and 40 rungs are checked against the spectrum's value.
TEST(Ti, ExactMeansBracketTheExactValueOnAnyLadder) {
  for (const auto& p : small_problems()) {
    const Spectrum sp(p.graph);
    const double exact = sp.ln_z(p.beta);
    for (std::uint64_t d : {2u, 3u, 8u, 40u}) {
      const auto betas = free_energy::linear_ladder(p.beta, d);
      const auto b = free_energy::ti_bounds(p.graph.n, exact_stats(sp, betas), 2.0);
      EXPECT_LE(b.lower, exact) << p.name << " d=" << d;
      EXPECT_GE(b.upper, exact) << p.name << " d=" << d;
      // No sampling error: widening changes nothing but the rounding steps.
      EXPECT_EQ(b.lower_z, b.lower) << p.name;
      EXPECT_EQ(b.upper_z, b.upper) << p.name;
    }
  }
}

TEST(Ti, BracketNarrowsAsTheLadderRefines) {
  // The gap is sum (mean_{i-1} - mean_i) * delta = (mean_0 - mean_d) * beta/(d-1)
  // on a linear ladder, so it shrinks like 1/(d - 1).
  for (const auto& p : small_problems()) {
    const Spectrum sp(p.graph);
    const double mean_drop = -sp.moments(p.beta).mean;
    double previous = kInf;
    for (std::uint64_t d : {2u, 5u, 17u, 65u}) {
      const auto betas = free_energy::linear_ladder(p.beta, d);
      const auto b = free_energy::ti_bounds(p.graph.n, exact_stats(sp, betas), 3.0);
      const double gap = b.upper - b.lower;
      // The rung at beta 0 has mean 0, so for d = 2 the gap is just -mean(beta) * beta, and each
      // refinement divides the same drop by d - 1.
      EXPECT_NEAR(gap, mean_drop * p.beta / static_cast<double>(d - 1), 1e-9) << p.name;
      // A problem whose mean energy at beta is 0 has a zero gap at every d, so the strict decrease
      // is checked only when the drop is positive.
      if (mean_drop > 0) {
        EXPECT_LT(gap, previous) << p.name;
      }
      previous = gap;
    }
  }
}

TEST(Ti, RungZeroIsReplacedByItsExactValues) {
  // Worked case for n = 3 with c = 3 ln 2: the rung-0 values 5, 2, 7, 3 are overwritten, so lower
  // is c - 0 * 1 = c; upper is c - (-1) * 1 = c + 1; with z = 2 and se 0.5 the widened upper is c
  // - (-1 - 2 * 0.5) = c + 2. Each bound is then rounded one step outward.
  std::vector<free_energy::RungStats> stats = {{0.0, 5.0, 2.0, 7.0, 3.0}, {1.0, -1.0, 0.5, 9.0, 1.0}};
  const auto b = free_energy::ti_bounds(3, std::move(stats), 2.0);
  EXPECT_EQ(b.stats[0].mean, 0.0);
  EXPECT_EQ(b.stats[0].se, 0.0);
  EXPECT_EQ(b.stats[0].ess, kInf);
  EXPECT_EQ(b.stats[0].tau, 0.0);
  const double c = 3 * free_energy::kLn2;
  EXPECT_EQ(b.lower, free_energy::next_down(c));
  EXPECT_EQ(b.upper, free_energy::next_up(c + 1.0));
  EXPECT_EQ(b.lower_z, free_energy::next_down(c));
  EXPECT_EQ(b.upper_z, free_energy::next_up(c + 2.0));
  EXPECT_EQ(b.beta, 1.0);
  EXPECT_EQ(b.n, 3u);
}

TEST(Ti, SampledWidenedBracketHoldsTheExactValue) {
  for (const auto& p : small_problems()) {
    const double exact = exact_ln_z(p.graph, p.beta);
    auto sim = make_sim(p.graph, 8);
    double lo = kNaN, hi = kNaN;
    // A 24-rung ladder with 1000 draws per rung on the small problems; z = 3 widens the bracket by
    // three standard errors on each rung.
    const double mid = qv_ln_z_ti(sim.get(), p.beta, 24, 100, 1000, 3.0, &lo, &hi);
    EXPECT_LE(lo, exact) << p.name;
    EXPECT_GE(hi, exact) << p.name;
    EXPECT_LE(lo, mid) << p.name;
    EXPECT_GE(hi, mid) << p.name;
    // The midpoint is within half the plain bracket's gap plus noise.
    EXPECT_NEAR(mid, exact, 0.5 * (hi - lo)) << p.name;
  }
}

TEST(TiExport, DefaultsAndWidening) {
  const Graph g = random_graph(8, 3, true, 43);
  auto sim = make_sim(g, 5);
  const double beta = 0.8;
  double lo_default = 0, hi_default = 0, lo = 0, hi = 0;
  const double mid_default = qv_ln_z_ti(sim.get(), beta, 0, 0, 0, 0.0, &lo_default, &hi_default);
  // Zero counts and z = 0 select the defaults, which equal a 32-rung linear ladder with 200 and
  // 2000 and z = 3, run with the sim's seed 5; the midpoint comes from the unwidened bracket, the
  // outputs from the widened one.
  const auto want = free_energy::ln_z_ti(g, free_energy::linear_ladder(beta, 32), 200, 2000, 3.0, 5);
  EXPECT_EQ(mid_default, (want.lower + want.upper) * 0.5);
  EXPECT_EQ(lo_default, want.lower_z);
  EXPECT_EQ(hi_default, want.upper_z);

  // Every z that is not positive and finite means 3.
  for (double z : {0.0, -1.0, kInf, kNaN}) {
    // A rung count of 1 and 3 draws give the same results as the defaults, so these counts are
    // replaced as well.
    EXPECT_EQ(qv_ln_z_ti(sim.get(), beta, 1, 0, 3, z, &lo, &hi), mid_default) << z;
    EXPECT_EQ(lo, lo_default) << z;
    EXPECT_EQ(hi, hi_default) << z;
  }
  // A smaller z gives a bracket inside the default one, around the plain one.
  EXPECT_EQ(qv_ln_z_ti(sim.get(), beta, 0, 0, 0, 2.5, &lo, &hi), mid_default);
  EXPECT_GT(lo, lo_default);
  EXPECT_LT(hi, hi_default);
  EXPECT_LE(lo, want.lower);
  EXPECT_GE(hi, want.upper);
  // Null outputs are accepted and change nothing else.
  EXPECT_EQ(qv_ln_z_ti(sim.get(), beta, 0, 0, 0, 0.0, nullptr, nullptr), mid_default);
}

TEST(TiExport, TwoRungLadder) {
  const Graph g = ring(6, 1.0);
  auto sim = make_sim(g, 2);
  double lo = 0, hi = 0;
  const double mid = qv_ln_z_ti(sim.get(), 0.5, 2, 50, 400, 3.0, &lo, &hi);
  const auto rung = free_energy::sample_rung(g, 0.5, 50, 400, 2, 1);
  const auto st = free_energy::rung_stat(rung);
  const double c = 6 * free_energy::kLn2;
  // With two rungs (beta 0 and 0.5) rung 0 is exact, so the lower bound is just c = 6 ln 2 rounded
  // down and only the sampled rung at 0.5 moves the upper bound.
  const double lower = free_energy::next_down(c), upper = free_energy::next_up(c - st.mean * 0.5);
  EXPECT_EQ(mid, (lower + upper) * 0.5);
  EXPECT_EQ(lo, lower);
  // Widening subtracts 3 * se from the sampled mean before scaling by 0.5; the lower bound has
  // nothing to widen.
  EXPECT_EQ(hi, free_energy::next_up(c - (st.mean - 3.0 * st.se) * 0.5));
}

TEST(TiExport, UnknownErrorsGiveNanBracketsAndAFiniteMidpoint) {
  struct Case {
    std::string name;
    Graph graph;
    std::uint32_t samples;
    bool finite_outputs;
  };
  std::vector<Case> cases;
  // Draw counts of 15 or fewer give NaN bounds while 16 gives finite ones; a graph with no
  // couplings or fields gives NaN bounds even at the default count.
  cases.push_back({"no energy at all", isolated({0.0, 0.0, 0.0}), 0, false});
  cases.push_back({"4 draws", ring(5, 1.0), 4, false});
  cases.push_back({"15 draws", ring(5, 1.0), 15, false});
  cases.push_back({"16 draws", ring(5, 1.0), 16, true});
  for (const auto& c : cases) {
    auto sim = make_sim(c.graph, 3);
    double lo = 0, hi = 0;
    const double mid = qv_ln_z_ti(sim.get(), 1.0, 8, 10, c.samples, 3.0, &lo, &hi);
    EXPECT_TRUE(std::isfinite(mid)) << c.name;
    EXPECT_EQ(std::isfinite(lo) && std::isfinite(hi), c.finite_outputs) << c.name;
  }
  auto none = make_sim(isolated({0.0, 0.0, 0.0}), 3);
  // With every energy zero, ln Z is n ln 2 at any beta, here 3 ln 2.
  EXPECT_NEAR(qv_ln_z_ti(none.get(), 2.0, 0, 0, 0, 0, nullptr, nullptr), 3 * free_energy::kLn2,
              1e-15);
}

TEST(TiExport, RefusalsWriteNothingAndLeaveTheSim) {
  auto sim = make_sim(ring(6, 1.0), 4);
  const std::vector<std::int8_t> spins = sim->spins;
  const std::uint64_t sweeps = sim->sweeps;
  double lo = 7.0, hi = 7.0;
  // Each beta that is not positive and finite, and the subnormal and 1e308 cases too, returns NaN
  // and leaves both outputs at their sentinel 7.
  for (double beta : {0.0, -0.0, -1.0, kInf, kNaN, 5e-324, 1e308}) {
    EXPECT_TRUE(std::isnan(qv_ln_z_ti(sim.get(), beta, 32, 1, 4, 3.0, &lo, &hi))) << beta;
    EXPECT_EQ(lo, 7.0);
    EXPECT_EQ(hi, 7.0);
  }
  EXPECT_TRUE(std::isnan(qv_ln_z_ti(nullptr, 1.0, 0, 0, 0, 0.0, &lo, &hi)));
  EXPECT_EQ(lo, 7.0);
  // An accepted call leaves the sim's spins and sweep count as they were, so its sampling runs on
  // chains of its own.
  EXPECT_FALSE(std::isnan(qv_ln_z_ti(sim.get(), 1.0, 4, 1, 16, 3.0, &lo, &hi)));
  EXPECT_EQ(sim->spins, spins);
  EXPECT_EQ(sim->sweeps, sweeps);
}

TEST(Ti, FaultsOfTheInternalBracket) {
  // The internal bracket dies on an empty rung list, on fewer than 4 draws, and on a ladder that
  // does not start at beta 0.
  EXPECT_DEATH(free_energy::ti_bounds(2, {}, 3.0), "");
  const Graph g = ring(4, 1.0);
  EXPECT_DEATH(free_energy::ln_z_ti(g, {0.0, 1.0}, 1, 3, 3.0, 1), "draws >= 4");
  EXPECT_DEATH(free_energy::ln_z_ti(g, {0.1, 1.0}, 1, 8, 3.0, 1), "beta = 0");
}

}  // namespace
