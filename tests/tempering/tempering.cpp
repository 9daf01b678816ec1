// Geometric ladders, the anneals and their best-state rule, and the
// qv_anneal export.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ffi/ffi.h"
#include "gibbs/gibbs.h"
#include "graph/graph.h"
#include "quorvel.h"
#include "rng/rng.h"
#include "schedule/schedule.h"
#include "tempering/tempering.h"

using namespace quorvel;

namespace {

// An infinite beta_max gives an open ladder, and NaN and -infinity feed the refusal cases.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gaussian couplings on random pairs, Gaussian fields.
graph::Graph glass(std::uint32_t n, std::uint64_t seed, double coupling_scale = 1.0) {
  Pcg32 r(seed, 1);
  graph::GraphBuilder b(n);
  // Draws 2n random pairs and skips those with i == j, so at most 2n couplings are added.
  for (std::uint32_t e = 0; e < 2 * n; ++e) {
    const std::uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
    if (i != j) b.couple(i, j, rng::gaussian(r) * coupling_scale);
  }
  for (std::uint32_t i = 0; i < n; ++i) b.add_field(i, rng::gaussian(r));
  return graph::Graph::from_builder(std::move(b));
}

// An L x L ferromagnetic torus built through the builder exports.
QvSim* ferro_torus(std::uint32_t L, double J, std::uint64_t seed) {
  QvBuilder* b = qv_builder_new(L * L);
  for (std::uint32_t y = 0; y < L; ++y)
    for (std::uint32_t x = 0; x < L; ++x) {
      // Each site couples to its right and lower neighbours with wraparound, giving 2L² bonds.
      // With every spin aligned the energy is -2L²J.
      qv_builder_couple(b, y * L + x, y * L + (x + 1) % L, J);
      qv_builder_couple(b, y * L + x, ((y + 1) % L) * L + x, J);
    }
  return qv_builder_build(b, 1.0, seed);
}

// ---- geometric ladders -----------------------------------------------------------

TEST(GeometricLadder, DefaultModelLadder) {
  const auto ladder = schedule::geometric_ladder(0.05, 8.0, 120, 40);
  ASSERT_EQ(ladder.size(), 120u);
  EXPECT_EQ(ladder.front().beta, 0.05);
  // The last beta is the product of repeated rounding, so it is checked to a relative 1e-12. The
  // first beta is exact.
  EXPECT_NEAR(ladder.back().beta, 8.0, 8.0 * 1e-12);
  // The common ratio is (8 / 0.05)^(1/119) = 160^(1/119), so 119 steps lead from the first rung to
  // the last.
  const double ratio = std::pow(8.0 / 0.05, 1.0 / 119.0);
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    EXPECT_EQ(ladder[i].sweeps, 40u);
    EXPECT_EQ(ladder[i].domain_wall_penalty, 1.0);
    EXPECT_EQ(ladder[i].copy_penalty, 1.0);
    if (i > 0) {
      EXPECT_NEAR(ladder[i].beta / ladder[i - 1].beta, ratio, 1e-12);
    }
  }
}

TEST(GeometricLadder, TwoRungsAndInfiniteEnd) {
  const auto two = schedule::geometric_ladder(0.1, 10.0, 2, 3);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].beta, 0.1);
  // With two rungs the ratio is 10 / 0.1 = 100 to the power 1, and the second beta is compared
  // exactly with 100 * 0.1.
  EXPECT_EQ(two[1].beta, 100.0 * 0.1);
  // An infinite beta_max makes the ratio infinite, so every rung after the first is infinite.
  const auto open = schedule::geometric_ladder(0.5, kInf, 4, 1);
  EXPECT_EQ(open[0].beta, 0.5);
  for (std::size_t i = 1; i < open.size(); ++i) EXPECT_EQ(open[i].beta, kInf);
}

TEST(GeometricLadderDeath, PreconditionsInOrder) {
  const char* positive = "beta_min must be positive; a geometric ladder cannot start at 0";
  EXPECT_DEATH(schedule::geometric_ladder(0.0, 1.0, 2, 1), positive);
  EXPECT_DEATH(schedule::geometric_ladder(-1.0, 1.0, 2, 1), positive);
  EXPECT_DEATH(schedule::geometric_ladder(kNaN, 1.0, 2, 1), positive);
  // Here beta_max and the rung count are also invalid, but positivity is checked first. NaN fails
  // that check too.
  EXPECT_DEATH(schedule::geometric_ladder(0.0, 0.0, 1, 1), positive);
  EXPECT_DEATH(schedule::geometric_ladder(1.0, 1.0, 2, 1), "need beta_max > beta_min");
  // A NaN beta_max fails the ordering check before the rung count of 1 is checked.
  EXPECT_DEATH(schedule::geometric_ladder(1.0, kNaN, 1, 1), "need beta_max > beta_min");
  EXPECT_DEATH(schedule::geometric_ladder(0.1, 1.0, 1, 1), "a ladder needs at least 2 rungs");
}

// ---- anneals ---------------------------------------------------------------------

// The best-state rule followed step by step with the Sampler itself.
tempering::AnnealResult follow(const graph::Graph& g, const tempering::Schedule& schedule,
                               std::uint64_t seed) {
  // The sampler starts at the first rung's beta with the anneal's seed. Its initial spins are the
  // first candidate for best.
  gibbs::Sampler s(g, schedule.front().first, seed);
  tempering::AnnealResult best{s.spins, g.energy(s.spins)};
  for (auto [beta, sweeps] : schedule) {
    s.beta = beta;
    for (std::uint64_t k = 0; k < sweeps; ++k) {
      s.sweep();
      const double e = g.energy(s.spins);
      // The strict comparison keeps the first state reaching the lowest energy, and the energy is
      // checked after every single sweep.
      if (e < best.energy) best = {s.spins, e};
    }
  }
  return best;
}

TEST(Anneal, KeepsTheFirstLowestStateSeen) {
  const graph::Graph g = glass(60, 3);
  // The zero-sweep rung only changes beta. The total is 3 + 0 + 4 + 5 = 12 sweeps.
  const tempering::Schedule schedule = {{0.2, 3}, {0.5, 0}, {1.0, 4}, {3.0, 5}};
  std::uint64_t updates = 7;
  const auto got = tempering::anneal(g, schedule, 17, &updates);
  const auto want = follow(g, schedule, 17);
  EXPECT_EQ(got.spins, want.spins);
  EXPECT_EQ(got.energy, want.energy);
  EXPECT_EQ(got.energy, g.energy(got.spins));
  // Updates are added to the caller's count, so 12 sweeps of 60 spins go on top of the initial 7.
  EXPECT_EQ(updates, 7u + 12u * 60u);
  const gibbs::Sampler start(g, 0.2, 17);
  EXPECT_LE(got.energy, g.energy(start.spins));
}

TEST(Anneal, IntegerProblemsKeepTheSameBestState) {
  // Integer fields and couplings take the order-free energy sum; the best
  // state and its energy must be those of the fixed-order energy.
  const tempering::Schedule schedule = {{0.1, 5}, {0.6, 5}, {2.0, 10}, {8.0, 10}};
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    Pcg32 r(seed, 4);
    graph::GraphBuilder b(80);
    for (std::uint32_t e = 0; e < 240; ++e) {
      const std::uint32_t i = r.next_u32() % 80, j = r.next_u32() % 80;
      if (i != j) b.couple(i, j, static_cast<double>(static_cast<int>(r.next_u32() % 7) - 3));
    }
    // Fields go on every third spin, with values 0, 1 or 2, so g.integral() holds.
    for (std::uint32_t i = 0; i < 80; i += 3) b.add_field(i, static_cast<double>(r.next_u32() % 3));
    const graph::Graph g = graph::Graph::from_builder(std::move(b));
    ASSERT_TRUE(g.integral());
    const auto got = tempering::anneal(g, schedule, seed);
    const auto want = follow(g, schedule, seed);
    EXPECT_EQ(got.spins, want.spins);
    EXPECT_EQ(got.energy, want.energy);
  }
}

TEST(Anneal, ANaNEnergyNeverReplacesTheStart) {
  graph::GraphBuilder b(5);
  // The NaN coupling makes every energy NaN, and e < best is then always false, so the start is
  // kept and its NaN energy is returned.
  b.couple(0, 1, kNaN);
  b.couple(2, 3, 1.0);
  const graph::Graph g = graph::Graph::from_builder(std::move(b));
  const auto got = tempering::anneal(g, {{0.5, 4}, {2.0, 4}}, 9);
  EXPECT_EQ(got.spins, gibbs::Sampler(g, 0.5, 9).spins);
  EXPECT_TRUE(std::isnan(got.energy));
}

TEST(AnnealDeath, EmptyScheduleIsAnInternalFault) {
  const graph::Graph g = glass(4, 1);
  // An empty schedule aborts with an index-out-of-range message.
  EXPECT_DEATH(tempering::anneal(g, {}, 1), "index out of range");
}

TEST(AnnealStages, EmptyListReturnsTheRandomStart) {
  const graph::Graph g = glass(30, 4);
  prices::Ledger ledger;
  // With no stages, the result is the sampler's start at beta 1.0 with seed 5, and the Ledger gets
  // no updates and no reads.
  const auto got = tempering::anneal_stages(g, {}, 5, &ledger);
  const gibbs::Sampler start(g, 1.0, 5);
  EXPECT_EQ(got.spins, start.spins);
  EXPECT_EQ(got.energy, g.energy(start.spins));
  EXPECT_EQ(ledger.updates, 0u);
  EXPECT_EQ(ledger.reads, 0u);
}

TEST(AnnealStages, AgreesWithThePairFormAndCountsReads) {
  const graph::Graph g = glass(50, 6);
  const auto ladder = schedule::geometric_ladder(0.1, 4.0, 6, 3);
  tempering::Schedule pairs;
  for (const auto& st : ladder) pairs.push_back({st.beta, st.sweeps});
  prices::Ledger ledger;
  ledger.writes = 3;
  const auto staged = tempering::anneal_stages(g, ladder, 11, &ledger);
  std::uint64_t updates = 0;
  const auto paired = tempering::anneal(g, pairs, 11, &updates);
  EXPECT_EQ(staged.spins, paired.spins);
  EXPECT_EQ(staged.energy, paired.energy);
  // Six rungs of 3 sweeps make 18 sweeps of 50 spins. Reads are counted like updates, and the
  // preset writes of 3 are left alone.
  EXPECT_EQ(ledger.updates, 18u * 50u);
  EXPECT_EQ(ledger.reads, 18u * 50u);
  EXPECT_EQ(ledger.writes, 3u);
  EXPECT_EQ(updates, 18u * 50u);
  // Without a ledger the result is the same.
  const auto quiet = tempering::anneal_stages(g, ladder, 11);
  EXPECT_EQ(quiet.spins, staged.spins);
}

// ---- qv_anneal ---------------------------------------------------------------------

struct SimState {
  std::vector<std::int8_t> spins;
  double beta;
  std::uint64_t sweeps, updates, reads;
  // Snapshots everything a refused qv_anneal must leave alone. The defaulted == compares every
  // field.
  explicit SimState(const QvSim* s)
      : spins(s->spins),
        beta(s->beta),
        sweeps(s->sweeps),
        updates(s->ledger.updates),
        reads(s->ledger.reads) {}
  bool operator==(const SimState&) const = default;
};

TEST(QvAnneal, RefusalsLeaveTheSimUnchanged) {
  EXPECT_TRUE(std::isnan(qv_anneal(nullptr, 0.1, 1.0, 4, 2)));
  QvSim* s = ffi::new_sim(glass(20, 2), 0.7, 3);
  // Two sweeps first give the Sim nonzero counters to compare against.
  qv_sweep(s, 2);
  const SimState before(s);
  struct Args {
    double b0, b1;
    std::uint32_t rungs, sweeps;
  };
  // Refused cases: fewer than 2 rungs, 0 sweeps, beta0 at or below 0 (including -infinity), beta0
  // not below beta1, and NaN at either end.
  for (const Args& a : {Args{0.1, 1.0, 1, 2}, Args{0.1, 1.0, 0, 2}, Args{0.1, 1.0, 4, 0},
                        Args{0.0, 1.0, 4, 2}, Args{-0.5, 1.0, 4, 2}, Args{1.0, 1.0, 4, 2},
                        Args{2.0, 1.0, 4, 2}, Args{kNaN, 1.0, 4, 2}, Args{0.1, kNaN, 4, 2},
                        Args{-kInf, 1.0, 4, 2}}) {
    EXPECT_TRUE(std::isnan(qv_anneal(s, a.b0, a.b1, a.rungs, a.sweeps)))
        << a.b0 << " " << a.b1 << " " << a.rungs << " " << a.sweeps;
    EXPECT_EQ(SimState(s), before);
  }
  qv_free(s);
}

TEST(QvAnneal, TwoRungsOfOneSweep) {
  const graph::Graph g = glass(40, 12);
  QvSim* s = ffi::new_sim(graph::Graph(g), 0.7, 21);
  qv_sweep(s, 3);
  // The chain seed is read after the 3 sweeps, the state the anneal continues from.
  const std::uint64_t seed = ffi::chain_seed(*s);
  const std::uint64_t updates = qv_ledger_updates(s);
  const double e = qv_anneal(s, 0.1, 10.0, 2, 1);
  const auto want = tempering::anneal(g, {{0.1, 1}, {std::pow(100.0, 1.0) * 0.1, 1}}, seed);
  EXPECT_EQ(e, want.energy);
  EXPECT_EQ(s->spins, want.spins);
  EXPECT_EQ(e, qv_energy(s));
  EXPECT_LE(e, g.energy(gibbs::Sampler(g, 0.1, seed).spins));
  // The sweep count is 3 earlier plus 2 rungs of 1 sweep. The Ledger gains 2 × 40 updates and no
  // reads, and beta is left at the last rung, 10.0.
  EXPECT_EQ(s->sweeps, 5u);
  EXPECT_EQ(qv_ledger_updates(s), updates + 2 * 40);
  EXPECT_EQ(s->ledger.reads, 0u);
  EXPECT_EQ(s->beta, 10.0);
  qv_free(s);
}

TEST(QvAnneal, InfiniteEndIsAccepted) {
  QvSim* s = ffi::new_sim(glass(40, 13), 0.7, 22);
  const double e = qv_anneal(s, 0.2, kInf, 5, 3);
  EXPECT_TRUE(std::isfinite(e));
  EXPECT_EQ(e, qv_energy(s));
  EXPECT_EQ(s->beta, kInf);
  // Five rungs of 3 sweeps make 15. Beta ends infinite while the returned energy stays finite.
  EXPECT_EQ(s->sweeps, 15u);
  qv_free(s);
}

TEST(QvAnneal, SuccessiveCallsContinueTheChain) {
  QvSim* s = ffi::new_sim(glass(200, 14), 0.7, 23);
  const double e1 = qv_anneal(s, 0.1, 0.3, 3, 1);
  EXPECT_EQ(e1, qv_energy(s));
  const std::vector<std::int8_t> first = s->spins;
  const double e2 = qv_anneal(s, 0.1, 0.3, 3, 1);
  // The second call with identical arguments must not reproduce the first state, and sweeps
  // accumulate to 3 + 3.
  EXPECT_NE(s->spins, first);
  EXPECT_EQ(e2, qv_energy(s));
  EXPECT_EQ(s->sweeps, 6u);
  qv_free(s);
}

TEST(QvAnneal, FerromagneticTorusReachesItsGroundEnergy) {
  const std::uint32_t L = 16;
  const double J = 0.75;
  QvSim* s = ferro_torus(L, J, 2);
  const double e = qv_anneal(s, 0.1, 4.0, 60, 30);
  // The exact equality requires the ground energy -2 · 256 · 0.75 = -384, and |magnetization| = 1
  // confirms all spins aligned.
  EXPECT_EQ(e, -2.0 * L * L * J);
  EXPECT_EQ(qv_energy(s), e);
  EXPECT_EQ(std::fabs(qv_magnetization(s)), 1.0);
  qv_free(s);
}

}  // namespace
