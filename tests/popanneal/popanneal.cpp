// Population annealing: ln Z against enumeration within its jackknife
// error, the best state against the exact ground energy and the Sim's
// spins, the edge cases of the ladder and population, runs that stop early,
// the copy-count conversion and the exports' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "free_energy/support.h"
#include "popanneal/popanneal.h"

using namespace quorvel;
using namespace fe_test;

namespace {

constexpr double kLn2 = 0.6931471805599453;

TEST(PopAnneal, LnZWithinItsErrorOfTheExactValue) {
  for (const auto& p : small_problems()) {
    auto sim = make_sim(p.graph, 17);
    qv_popanneal(sim.get(), 400, 2, p.beta, 40);
    const double ln_z = qv_popanneal_ln_z(sim.get());
    const double se = qv_popanneal_ln_z_stderr(sim.get());
    ASSERT_TRUE(std::isfinite(se) && se > 0) << p.name;
    EXPECT_NEAR(ln_z, exact_ln_z(p.graph, p.beta), 4 * se + 1e-3) << p.name;
    EXPECT_GE(qv_popanneal_rho(sim.get()), 1.0) << p.name;
  }
}

TEST(PopAnneal, BestStateIsTheSimsSpinsAndReachesTheGround) {
  for (const auto& p : small_problems()) {
    auto sim = make_sim(p.graph, 23);
    const double beta_before = sim->beta;
    const std::uint64_t sweeps = sim->sweeps, updates = sim->ledger.updates;
    const double best = qv_popanneal(sim.get(), 200, 2, 4.0, 30);
    EXPECT_EQ(best, p.graph.energy(sim->spins)) << p.name;
    EXPECT_EQ(sim->popanneal->best_spins, sim->spins) << p.name;
    EXPECT_GE(best, exact_ground(p.graph)) << p.name;
    // Small problems annealed this slowly end in a ground state.
    EXPECT_EQ(best, exact_ground(p.graph)) << p.name;
    EXPECT_EQ(sim->beta, beta_before);
    EXPECT_EQ(sim->sweeps, sweeps);
    EXPECT_EQ(sim->ledger.updates, updates);
  }
}

TEST(PopAnneal, BestIsNeverWorseThanTheInitialPopulation) {
  const Graph g = random_graph(14, 3, true, 103);
  const std::uint64_t seed = 5, R = 30;
  Pcg32 stream(seed, 0x9A11E4);
  double lowest = kInf;
  for (std::uint64_t r = 0; r < R; ++r) {
    std::vector<std::int8_t> s(g.n);
    for (auto& x : s) x = stream.next_f64() < 0.5 ? 1 : -1;
    lowest = std::min(lowest, g.energy(s));
  }
  // At beta = 0 the sweeps wander at random, so only the start bounds it.
  const auto r = popanneal::run(g, {{0.0, 0.0}, R, 1}, seed);
  EXPECT_LE(r.best_energy, lowest);
}

TEST(PopAnneal, SameSeedSameRunOtherSeedOtherRun) {
  const Graph g = random_graph(12, 3, true, 104);
  const popanneal::PopAnnealConfig config{popanneal::linear_ladder(1.5, 10), 50, 2};
  const auto a = popanneal::run(g, config, 9), b = popanneal::run(g, config, 9);
  EXPECT_EQ(a.ln_z, b.ln_z);
  EXPECT_EQ(a.best_spins, b.best_spins);
  EXPECT_EQ(a.rho_history, b.rho_history);
  EXPECT_EQ(a.stderr_ln_z, b.stderr_ln_z);
  const auto c = popanneal::run(g, config, 10);
  EXPECT_NE(a.ln_z, c.ln_z);
}

TEST(PopAnneal, ZeroBetaKeepsTheReferenceValueExactly) {
  const Graph g = random_graph(10, 3, true, 105);
  const auto r = popanneal::run(g, {{0.0, 0.0, 0.0, 0.0}, 64, 1}, 3);
  // All weights 1, t = N = R: every replica is copied once, nothing changes.
  EXPECT_EQ(r.ln_z, 10 * kLn2);
  EXPECT_TRUE(r.anchored);
  EXPECT_TRUE(r.complete);
  ASSERT_EQ(r.rho_history.size(), 3u);
  for (double rho : r.rho_history) EXPECT_EQ(rho, 1.0);
  EXPECT_EQ(r.rho_max, 1.0);
  // Every family keeps its one member, so each left-out value is the same
  // and the error is 0 up to the rounding of their mean.
  ASSERT_TRUE(r.stderr_ln_z.has_value());
  EXPECT_LT(*r.stderr_ln_z, 1e-12);
}

TEST(PopAnneal, ConcentrationRisesAtLowTemperature) {
  const Graph g = torus(4, 4, 1.0);
  const auto cold = popanneal::run(g, {popanneal::linear_ladder(3.0, 3), 200, 1}, 4);
  EXPECT_GT(cold.rho_max, 1.5);
  for (double rho : cold.rho_history) EXPECT_GE(rho, 1.0 - 1e-12);
}

TEST(PopAnneal, EdgeCasesOfTheArguments) {
  // population 0, sweeps 0 and rungs 0 mean 1 each: ladder [0, beta], one step.
  auto a = make_sim(ring(6, 1.0), 31);
  auto b = make_sim(ring(6, 1.0), 31);
  EXPECT_EQ(qv_popanneal(a.get(), 0, 0, 1.0, 0), qv_popanneal(b.get(), 1, 1, 1.0, 1));
  EXPECT_EQ(a->popanneal->rho_history.size(), 1u);
  EXPECT_EQ(qv_popanneal_ln_z(a.get()), qv_popanneal_ln_z(b.get()));
  // Fewer than 8 families: no error.
  EXPECT_TRUE(std::isnan(qv_popanneal_ln_z_stderr(a.get())));
  qv_popanneal(a.get(), 7, 1, 1.0, 4);
  EXPECT_TRUE(std::isnan(qv_popanneal_ln_z_stderr(a.get())));
  EXPECT_FALSE(std::isnan(qv_popanneal_ln_z(a.get())));

  // No spins: energy 0, not anchored, rho 1.
  auto empty = make_sim(isolated({}), 1);
  EXPECT_EQ(qv_popanneal(empty.get(), 10, 1, 1.0, 5), 0.0);
  EXPECT_TRUE(std::isnan(qv_popanneal_ln_z(empty.get())));
  EXPECT_TRUE(std::isnan(qv_popanneal_ln_z_stderr(empty.get())));
  EXPECT_EQ(qv_popanneal_rho(empty.get()), 1.0);

  // A ladder that does not start at 0 gives a difference of ln Z.
  const Graph g = ring(8, 1.0);
  const auto rel = popanneal::run(g, {{0.5, 0.75, 1.0}, 500, 2}, 6);
  EXPECT_FALSE(rel.anchored);
  ASSERT_TRUE(rel.stderr_ln_z.has_value());
  EXPECT_NEAR(rel.ln_z, exact_ln_z(g, 1.0) - exact_ln_z(g, 0.5), 4 * *rel.stderr_ln_z + 1e-3);
}

TEST(PopAnneal, RunsThatStopEarlyReportNoLnZ) {
  // beta * E overflows at the first step, so the weights cannot be
  // normalised: the run keeps its best state but has no ln Z(beta).
  auto sim = make_sim(ring(8, 1.0), 2);
  const double best = qv_popanneal(sim.get(), 50, 1, 1e308, 1);
  EXPECT_EQ(best, ring(8, 1.0).energy(sim->spins));
  EXPECT_FALSE(sim->popanneal->complete);
  EXPECT_TRUE(std::isnan(qv_popanneal_ln_z(sim.get())));
  EXPECT_TRUE(std::isnan(qv_popanneal_ln_z_stderr(sim.get())));
  EXPECT_EQ(qv_popanneal_rho(sim.get()), 1.0);
  // The same problem at a beta that normalises completes.
  qv_popanneal(sim.get(), 50, 1, 1.0, 4);
  EXPECT_TRUE(sim->popanneal->complete);
  EXPECT_FALSE(std::isnan(qv_popanneal_ln_z(sim.get())));
}

TEST(PopAnneal, BatchedEnergiesEqualGraphEnergyBitForBit) {
  for (const Graph& g : {random_graph(30, 4, true, 106), torus(5, 5, 1.0), isolated({0.5, -1.0})}) {
    for (std::uint64_t count : {1u, 4u, 7u, 13u}) {
      Pcg32 r(count, 8);
      std::vector<std::int8_t> spins(count * g.n);
      for (auto& x : spins) x = r.next_u32() & 1 ? 1 : -1;
      std::vector<double> got(count);
      popanneal::energies(g, spins.data(), count, got.data());
      for (std::uint64_t k = 0; k < count; ++k)
        EXPECT_EQ(got[k], g.energy(spins.data() + k * g.n)) << g.n << " " << count << " " << k;
    }
  }
}

TEST(PopAnneal, CopyCountsSaturate) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double copies;
    std::uint64_t cap, want;
  };
  const std::vector<Case> cases = {
      {2.0, 8, 2},  {2.9, 8, 2},   {0.0, 8, 0},    {-0.0, 8, 0},        {-3.0, 8, 0},
      {nan, 8, 0},  {8.0, 8, 8},   {1e300, 8, 8},  {kInf, 8, 8},        {-kInf, 8, 0},
      {1e19, 4 * 0xFFFFFFFFull, 4 * 0xFFFFFFFFull}, {7.0, 4 * 0xFFFFFFFFull, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(popanneal::copy_count(c.copies, c.cap), c.want) << c.copies;
}

TEST(PopAnneal, LiveFiniteKeepsFlaggedFiniteFamiliesInOrder) {
  const std::vector<double> ln_z = {1.0, kInf, 2.0, kNaN, 3.0, 4.0};
  const std::vector<std::uint8_t> flagged = {1, 1, 0, 1, 1, 1};
  EXPECT_EQ(popanneal::live_finite(ln_z, flagged), (std::vector<double>{1.0, 3.0, 4.0}));
}

TEST(PopAnneal, LinearLadder) {
  EXPECT_EQ(popanneal::linear_ladder(1.0, 4), (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
  EXPECT_EQ(popanneal::linear_ladder(0.3, 3).back(), (3 * 0.3) / 3);
  EXPECT_EQ(popanneal::linear_ladder(2.0, 1), (std::vector<double>{0.0, 2.0}));
}

TEST(PopAnnealExport, RefusalsAndNullHandles) {
  auto sim = make_sim(ring(6, 1.0), 3);
  const std::vector<std::int8_t> spins = sim->spins;
  for (double beta : {-1e-300, -1.0, kInf, kNaN}) {
    EXPECT_TRUE(std::isnan(qv_popanneal(sim.get(), 10, 1, beta, 4))) << beta;
    EXPECT_FALSE(sim->popanneal.has_value());
    EXPECT_EQ(sim->spins, spins);
  }
  EXPECT_TRUE(std::isnan(qv_popanneal_ln_z(sim.get())));
  EXPECT_TRUE(std::isnan(qv_popanneal_ln_z_stderr(sim.get())));
  EXPECT_TRUE(std::isnan(qv_popanneal_rho(sim.get())));
  EXPECT_TRUE(std::isnan(qv_popanneal(nullptr, 10, 1, 1.0, 4)));
  EXPECT_TRUE(std::isnan(qv_popanneal_ln_z(nullptr)));
  EXPECT_TRUE(std::isnan(qv_popanneal_ln_z_stderr(nullptr)));
  EXPECT_TRUE(std::isnan(qv_popanneal_rho(nullptr)));
  // -0 is accepted and anneals nothing: ln Z is n ln 2.
  EXPECT_FALSE(std::isnan(qv_popanneal(sim.get(), 10, 1, -0.0, 4)));
  EXPECT_EQ(qv_popanneal_ln_z(sim.get()), 6 * kLn2);
  // A later refusal keeps the stored result.
  EXPECT_TRUE(std::isnan(qv_popanneal(sim.get(), 10, 1, kNaN, 4)));
  EXPECT_EQ(qv_popanneal_ln_z(sim.get()), 6 * kLn2);
}

}  // namespace
