// The cluster-move search: ground energies against enumeration and planted
// problems, the cluster move against an independent component search, the
// exchange schedule, threaded sweeps against serial ones, and the export's
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "icm/icm.h"
#include "ising/support.h"
#include "planted/planted.h"
#include "quorvel.h"
#include "support/search_problems.h"

using namespace quorvel;
using namespace search_test;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

icm::IcmResult result_of(const icm::Outcome& o) {
  const auto* r = std::get_if<icm::IcmResult>(&o);
  EXPECT_NE(r, nullptr) << "refused";
  return r ? *r : icm::IcmResult{};
}

icm::IcmOptions options(std::vector<double> betas, std::uint64_t rounds) {
  icm::IcmOptions o;
  o.betas = std::move(betas);
  o.rounds = rounds;
  return o;
}

// ---- ground energies ----------------------------------------------------------

TEST(IcmGround, FindsTheEnumeratedMinimum) {
  for (auto& c : small_glasses(0.0)) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n);
    const double exact = c.ground;
    SimPtr s = sim_of(std::move(c.graph), 1.0, c.n);
    const double e = qv_icm(s.get(), 8, 300, 0.1, 3.0);
    EXPECT_NEAR(e, exact, 1e-9);
    EXPECT_EQ(e, qv_energy(s.get()));
  }
}

TEST(IcmGround, FindsPlantedGroundStates) {
  // Frustrated loops on tori and gauge-planted random graphs, 576 to 2000 spins.
  struct Case {
    const char* name;
    graph::Graph graph;
    double ground;
    std::uint32_t rounds;
  };
  std::vector<Case> cases;
  {
    auto p = planted::frustrated_loops(24, 170, 3);
    cases.push_back({"loops L=24", std::move(p.graph), p.ground_energy, 400});
  }
  {
    auto p = planted::frustrated_loops(32, 300, 4);
    cases.push_back({"loops L=32", std::move(p.graph), p.ground_energy, 400});
  }
  {
    auto p = gauge_planted(2000, random_pairs(2000, 3, 5), 6);
    cases.push_back({"gauge n=2000", std::move(p.graph), p.ground_energy, 200});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double ground = c.ground;
    SimPtr s = sim_of(std::move(c.graph), 1.0, 9);
    const double e = qv_icm(s.get(), 10, c.rounds, 0.2, 4.0);
    EXPECT_NEAR(e, ground, 1e-9 * std::abs(ground));
    EXPECT_EQ(e, qv_energy(s.get()));
    EXPECT_GT(qv_icm_moves(s.get()), 0u);
  }
}

// ---- the cluster move ---------------------------------------------------------------

// Sites of the connected component of differing sites that holds `start`,
// found breadth-first on a copy of the replicas.
std::vector<bool> differing_component(const graph::Graph& g, const std::vector<std::int8_t>& a,
                                      const std::vector<std::int8_t>& b, std::uint32_t start) {
  std::vector<bool> in(g.n, false);
  std::vector<std::uint32_t> queue{start};
  in[start] = true;
  for (std::size_t q = 0; q < queue.size(); ++q)
    for (std::uint64_t p = g.offsets[queue[q]]; p < g.offsets[queue[q] + 1]; ++p) {
      const std::uint32_t w = g.ids[p];
      if (!in[w] && a[w] != b[w]) {
        in[w] = true;
        queue.push_back(w);
      }
    }
  return in;
}

TEST(HoudayerMove, FlipsTheComponentOfTheDrawnSite) {
  const graph::Graph g = glass(60, 90, 21);
  icm::HoudayerScratch scratch(g.n);
  Pcg32 states(5, 3);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<std::int8_t> a = rng::random_spins(states, g.n);
    std::vector<std::int8_t> b = a;
    // Differ on a varying share of the sites.
    for (std::uint64_t i = 0; i < g.n; ++i)
      if (states.next_u32() % 4 < static_cast<std::uint32_t>(trial % 4)) b[i] = -b[i];
    std::vector<std::uint32_t> differing;
    for (std::uint32_t i = 0; i < g.n; ++i)
      if (a[i] != b[i]) differing.push_back(i);

    Pcg32 stream(trial, 7);
    Pcg32 copy = stream;
    const auto a0 = a, b0 = b;
    const double before = g.energy(a) + g.energy(b);
    const auto [moved, size] = icm::houdayer_move(g, a.data(), b.data(), stream, scratch);
    if (differing.empty()) {
      EXPECT_FALSE(moved);
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(stream.state, copy.state) << "a draw without a move";
      EXPECT_EQ(a, a0);
      continue;
    }
    ASSERT_TRUE(moved);
    const std::uint32_t start = differing[copy.next_u32() % differing.size()];
    EXPECT_EQ(stream.state, copy.state) << "exactly one draw";
    const auto in = differing_component(g, a0, b0, start);
    std::uint64_t flipped = 0;
    for (std::uint64_t i = 0; i < g.n; ++i) {
      // Inside the component the replicas trade their spins; outside nothing moves.
      EXPECT_EQ(a[i], in[i] ? b0[i] : a0[i]) << i;
      EXPECT_EQ(b[i], in[i] ? a0[i] : b0[i]) << i;
      flipped += in[i];
    }
    EXPECT_EQ(size, flipped);
    // Without fields the pair's total energy is unchanged.
    EXPECT_NEAR(g.energy(a) + g.energy(b), before, 1e-9);
  }
}

// On integer couplings the move reports a's energy change exactly: the
// energies recomputed after the move are the ones before plus the change for
// a and minus it for b, bit for bit, on small and on very large couplings.
TEST(HoudayerMove, ReportsTheExactEnergyChangeOnIntegerCouplings) {
  struct Case {
    const char* name;
    std::uint32_t n;
    double scale;  // couplings are scale * k for integers k in [-3, 3]
    bool torus;
  };
  for (const Case c : {Case{"+-1 torus", 144, 1.0, true}, Case{"small integers", 70, 1.0, false},
                       Case{"integers near 2^40", 70, 1099511627776.0, false}}) {
    SCOPED_TRACE(c.name);
    Pcg32 r(c.n, 9);
    graph::GraphBuilder b(c.n);
    if (c.torus) {
      for (const auto& [i, j] : torus_pairs(12)) b.couple(i, j, (r.next_u32() & 1) ? 1.0 : -1.0);
    } else {
      for (std::uint32_t e = 0; e < 3 * c.n; ++e) {
        const std::uint32_t i = r.next_u32() % c.n, j = r.next_u32() % c.n;
        if (i != j) b.couple(i, j, c.scale * (static_cast<double>(r.next_u32() % 7) - 3.0));
      }
    }
    const graph::Graph g = graph::Graph::from_builder(std::move(b));
    ASSERT_TRUE(g.integral());
    icm::HoudayerScratch scratch(g.n);
    for (int trial = 0; trial < 60; ++trial) {
      SCOPED_TRACE(trial);
      std::vector<std::int8_t> a = rng::random_spins(r, g.n), bs = a;
      for (std::uint64_t i = 0; i < g.n; ++i)
        if (r.next_u32() % 4 < static_cast<std::uint32_t>(trial % 4)) bs[i] = -bs[i];
      const double ea = g.energy(a), eb = g.energy(bs);
      Pcg32 stream(trial, 7);
      double change = 0.0;
      const auto [moved, size] = icm::houdayer_move(g, a.data(), bs.data(), stream, scratch, &change);
      if (!moved) {
        EXPECT_EQ(change, 0.0);
        continue;
      }
      EXPECT_EQ(g.energy(a), ea + change);
      EXPECT_EQ(g.energy(bs), eb - change);
    }
  }
}

// ---- exchanges, rounds and counters ---------------------------------------------------

// With no spins every energy is 0, so D = 0 and every attempted exchange is
// accepted: the acceptance list shows exactly which pairs were attempted.
TEST(IcmSchedule, ExchangePairsAlternateByRound) {
  struct Case {
    std::uint64_t K, rounds, swap_every;
    std::vector<double> acceptance;
  };
  const graph::Graph empty = graph::Graph::from_builder(graph::GraphBuilder(0));
  for (const auto& c : std::vector<Case>{{4, 1, 1, {1, 0, 1}},
                                         {5, 1, 1, {1, 0, 1, 0}},
                                         {4, 2, 1, {1, 1, 1}},
                                         {4, 2, 2, {1, 0, 1}},
                                         {4, 3, 2, {1, 0, 1}},
                                         {3, 5, 0, {0, 0}},
                                         {2, 4, 1, {1}}}) {
    SCOPED_TRACE(testing::Message() << "K=" << c.K << " rounds=" << c.rounds
                                    << " swap_every=" << c.swap_every);
    std::vector<double> betas;
    for (std::uint64_t l = 0; l < c.K; ++l) betas.push_back(0.5 + static_cast<double>(l));
    auto o = options(betas, c.rounds);
    o.swap_every = c.swap_every;
    const auto r = result_of(icm::run(empty, o, 3, nullptr, 1));
    EXPECT_EQ(r.acceptance, c.acceptance);
    EXPECT_TRUE(r.spins.empty());
    EXPECT_EQ(r.energy, 0.0);
    EXPECT_EQ(r.moves, 0u);
  }
}

TEST(IcmSchedule, CountersAndLedger) {
  const graph::Graph g = glass(40, 70, 31);
  struct Case {
    std::uint64_t rounds, sweeps, icm_every;
  };
  for (const Case c : {Case{6, 1, 1}, Case{5, 3, 2}, Case{4, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.rounds << " " << c.sweeps << " " << c.icm_every);
    auto o = options({0.3, 0.9, 2.0}, c.rounds);
    o.sweeps_per_round = c.sweeps;
    o.icm_every = c.icm_every;
    std::uint64_t updates = 0;
    const auto r = result_of(icm::run(g, o, 8, &updates, 1));
    // Two ladders of 3 Samplers, max(sweeps, 1) sweeps each per round.
    EXPECT_EQ(updates, 2 * 3 * c.rounds * std::max<std::uint64_t>(c.sweeps, 1) * g.n);
    if (c.icm_every == 0) {
      EXPECT_EQ(r.moves, 0u);
    }
    EXPECT_GE(r.cluster_total, r.moves);
    EXPECT_LE(r.cluster_total, r.moves * g.n);
    for (double a : r.acceptance) {
      EXPECT_GE(a, 0.0);
      EXPECT_LE(a, 1.0);
    }
    EXPECT_EQ(r.energy, g.energy(r.spins));
  }
}

// ---- threads ------------------------------------------------------------------------

bool same_result(const icm::IcmResult& x, const icm::IcmResult& y) {
  return x.spins == y.spins && x.energy == y.energy && x.acceptance == y.acceptance &&
         x.moves == y.moves && x.cluster_total == y.cluster_total;
}

TEST(IcmThreads, ThreadedSweepsGiveTheSerialResult) {
  const auto p = planted::frustrated_loops(123, 4000, 41);  // 15129 spins
  auto o = options({0.3, 0.6, 1.2, 2.4, 4.0}, 4);
  std::uint64_t serial_updates = 0;
  const auto serial = result_of(icm::run(p.graph, o, 77, &serial_updates, 1));
  EXPECT_EQ(serial.workers, 1u);
  for (std::uint64_t workers : {2u, 3u, 5u, 64u}) {
    SCOPED_TRACE(workers);
    std::uint64_t updates = 0;
    const auto threaded = result_of(icm::run(p.graph, o, 77, &updates, workers));
    EXPECT_EQ(threaded.workers, std::min<std::uint64_t>(workers, 5));
    EXPECT_TRUE(same_result(serial, threaded));
    EXPECT_EQ(updates, serial_updates);
  }
}

TEST(IcmThreads, ThresholdOfThreadedSweeps) {
  // K * sweeps * n = 2 * 1 * n against 30000.
  for (const auto& [n, workers] : {std::pair<std::uint32_t, std::uint64_t>{15000, 2},
                                  std::pair<std::uint32_t, std::uint64_t>{14999, 1}}) {
    SCOPED_TRACE(n);
    graph::GraphBuilder b(n);
    for (std::uint32_t i = 0; i + 1 < n; ++i) b.couple(i, i + 1, (i % 3 == 0) ? -1.0 : 1.0);
    const graph::Graph g = graph::Graph::from_builder(std::move(b));
    const auto o = options({0.5, 2.0}, 2);
    const auto threaded = result_of(icm::run(g, o, 5, nullptr, 8));
    const auto serial = result_of(icm::run(g, o, 5, nullptr, 1));
    EXPECT_EQ(threaded.workers, workers);
    EXPECT_TRUE(same_result(serial, threaded));
  }
}

// On integer couplings each replica's energy follows its sweeps and cluster
// moves; other couplings recompute it. Halving every coupling and doubling
// every beta leaves each update's beta * field, and each exchange's D, bit
// for bit as they were and halves every energy exactly, but makes the
// problem non-integer: both ways must give the same search, on one worker
// and on several.
TEST(IcmThreads, FollowedEnergiesAgreeWithRecomputedOnes) {
  Pcg32 r(3, 3);
  graph::GraphBuilder whole(64 * 64), half(64 * 64);
  for (const auto& [i, j] : torus_pairs(64)) {
    const double J = static_cast<double>(r.next_u32() % 5) - 2.0;
    whole.couple(i, j, J);
    half.couple(i, j, J / 2.0);
  }
  const graph::Graph gw = graph::Graph::from_builder(std::move(whole));
  const graph::Graph gh = graph::Graph::from_builder(std::move(half));
  ASSERT_TRUE(gw.integral());
  ASSERT_FALSE(gh.integral());
  const std::vector<double> betas{0.2, 0.35, 0.6, 0.9, 1.3, 1.9, 2.6, 3.5};
  std::vector<double> doubled;
  for (double beta : betas) doubled.push_back(2.0 * beta);
  for (std::uint64_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    // 8 rungs * 1 sweep * 4096 spins: above the threaded threshold.
    const auto w = result_of(icm::run(gw, options(betas, 12), 21, nullptr, workers));
    const auto h = result_of(icm::run(gh, options(doubled, 12), 21, nullptr, workers));
    EXPECT_EQ(w.workers, workers);
    EXPECT_EQ(w.spins, h.spins);
    EXPECT_EQ(w.energy, 2.0 * h.energy);
    EXPECT_EQ(w.acceptance, h.acceptance);
    EXPECT_EQ(w.moves, h.moves);
    EXPECT_EQ(w.cluster_total, h.cluster_total);
    EXPECT_GT(w.moves, 0u);
  }
}

// ---- refusals and the export ---------------------------------------------------------

TEST(IcmRefusal, FieldsAndShortLadders) {
  struct Case {
    std::uint64_t index;
    double value;
  };
  for (const Case c : {Case{0, 0.5}, Case{3, -1e-300}, Case{7, kNaN}}) {
    SCOPED_TRACE(c.index);
    graph::GraphBuilder b(8);
    for (std::uint32_t i = 0; i + 1 < 8; ++i) b.couple(i, i + 1, 1.0);
    b.add_field(c.index, c.value);
    if (c.index + 1 < 8) b.add_field(c.index + 1, 2.0);  // a later field is not the first
    const graph::Graph g = graph::Graph::from_builder(std::move(b));
    std::uint64_t updates = 0;
    const auto out = icm::run(g, options({0.5, 1.0}, 3), 1, &updates, 1);
    const auto* field = std::get_if<icm::FieldPresent>(std::get_if<icm::Refusal>(&out));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->index, c.index);
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(field->value));
    } else {
      EXPECT_EQ(field->value, c.value);
    }
    EXPECT_EQ(updates, 0u);
  }
  const graph::Graph g = glass(5, 6, 2);
  for (std::vector<double> betas : {std::vector<double>{}, std::vector<double>{1.0}}) {
    const auto out = icm::run(g, options(betas, 3), 1, nullptr, 1);
    const auto* shortl = std::get_if<icm::LadderTooShort>(std::get_if<icm::Refusal>(&out));
    ASSERT_NE(shortl, nullptr);
    EXPECT_EQ(shortl->length, betas.size());
  }
}

struct SimSnapshot {
  std::vector<std::int8_t> spins;
  std::uint64_t updates;
  std::uint64_t moves;
};
SimSnapshot snapshot(QvSim* s) { return {spins_of(s), qv_ledger_updates(s), qv_icm_moves(s)}; }
bool operator==(const SimSnapshot& x, const SimSnapshot& y) {
  return x.spins == y.spins && x.updates == y.updates && x.moves == y.moves;
}

TEST(IcmExport, RefusalsChangeNothing) {
  SimPtr s = sim_of(glass(12, 20, 3), 1.0, 4);
  ASSERT_FALSE(std::isnan(qv_icm(s.get(), 4, 20, 0.2, 2.0)));
  ASSERT_GT(qv_icm_moves(s.get()), 0u);
  const SimSnapshot before = snapshot(s.get());
  struct Case {
    std::uint32_t rungs;
    double lo, hi;
  };
  for (const Case c : {Case{4, 0.0, 1.0}, Case{4, -1.0, 1.0}, Case{4, 1.0, 1.0}, Case{4, 2.0, 1.0},
                       Case{4, kNaN, 1.0}, Case{4, 0.5, kNaN},
                       // 2^32 - 1 rungs of two Samplers each cannot be held.
                       Case{0xFFFFFFFFu, 0.5, 1.0}}) {
    SCOPED_TRACE(testing::Message() << c.rungs << " " << c.lo << " " << c.hi);
    EXPECT_TRUE(std::isnan(qv_icm(s.get(), c.rungs, 10, c.lo, c.hi)));
    EXPECT_TRUE(snapshot(s.get()) == before);
  }
  // A field: refused, the earlier result still readable.
  graph::GraphBuilder b(3);
  b.couple(0, 1, 1.0);
  b.add_field(2, 0.25);
  SimPtr f = sim_of(graph::Graph::from_builder(std::move(b)));
  EXPECT_TRUE(std::isnan(qv_icm(f.get(), 3, 5, 0.5, 1.0)));
  EXPECT_EQ(qv_icm_moves(f.get()), 0u);
  EXPECT_EQ(qv_ledger_updates(f.get()), 0u);
  EXPECT_TRUE(std::isnan(qv_icm(nullptr, 3, 5, 0.5, 1.0)));
  EXPECT_EQ(qv_icm_moves(nullptr), 0u);
}

TEST(IcmExport, SeedRepeatsAndStartIsNotTheSimsSpins) {
  const graph::Graph g = glass(30, 60, 8);
  SimPtr s = sim_of(g, 1.0, 12);
  const double first = qv_icm(s.get(), 5, 30, 0.3, 3.0);
  const auto spins = spins_of(s.get());
  const auto moves = qv_icm_moves(s.get());
  // A second call on the same Sim starts from random spins of the same seed.
  EXPECT_EQ(qv_icm(s.get(), 5, 30, 0.3, 3.0), first);
  EXPECT_EQ(spins_of(s.get()), spins);
  EXPECT_EQ(qv_icm_moves(s.get()), moves);
  EXPECT_EQ(qv_ledger_updates(s.get()), 2 * (2 * 5 * 30 * g.n));
  // The ladder is [beta_min, beta_max] for rungs 0, 1 and 2.
  std::vector<double> energies;
  std::vector<std::vector<std::int8_t>> states;
  for (std::uint32_t rungs : {0u, 1u, 2u}) {
    SimPtr t = sim_of(g, 1.0, 12);
    energies.push_back(qv_icm(t.get(), rungs, 30, 0.3, 3.0));
    states.push_back(spins_of(t.get()));
  }
  EXPECT_EQ(energies[0], energies[2]);
  EXPECT_EQ(energies[1], energies[2]);
  EXPECT_EQ(states[0], states[2]);
  EXPECT_EQ(states[1], states[2]);
  // The ladder starts at beta_min and ends at beta_max: a direct run agrees.
  const auto direct = result_of(icm::run(g, options({0.3, std::pow(3.0 / 0.3, 1.0) * 0.3}, 30), 12, nullptr, 1));
  EXPECT_EQ(direct.energy, energies[2]);
  EXPECT_EQ(direct.spins, states[2]);
}

TEST(IcmExport, NoSpins) {
  SimPtr s = sim_of(graph::Graph::from_builder(graph::GraphBuilder(0)));
  EXPECT_EQ(qv_icm(s.get(), 3, 4, 0.5, 1.0), 0.0);
  EXPECT_EQ(qv_icm_moves(s.get()), 0u);
  const auto& slot = s->icm;
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(slot->spins.empty());
}

}  // namespace
