// Tabu search: flip gains against energy differences, the incremental flip
// against gains recomputed from scratch, the search against a plain scan of
// all gains, against brute-force ground energies and planted ground states,
// and the qv_tabu export with its slot and Ledger.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ffi/ffi.h"
#include "ising/support.h"
#include "quorvel.h"
#include "rng/rng.h"
#include "tabu/support.h"
#include "tabu/tabu.h"

namespace {

using namespace quorvel;
using instances_test::brute_force_minimum;
using instances_test::direct_energy;
using instances_test::SimPtr;
using search_test::Couplings;
using search_test::ProblemCase;
using search_test::random_state;
using search_test::random_problem;

// Sizes run from 1 to 16 spins and mix the three coupling kinds. The brute-force test below
// searches every state of these problems, and n=1 with density 0 leaves a lone spin with only its
// field.
const ProblemCase kProblems[] = {
    {1, Couplings::PlusMinusOne, 0.0, 1},   {2, Couplings::PlusMinusOne, 1.0, 2},
    {5, Couplings::SmallIntegers, 0.7, 3},  {9, Couplings::PlusMinusOne, 0.4, 4},
    {12, Couplings::Gaussian, 0.5, 5},      {14, Couplings::SmallIntegers, 0.3, 6},
    {16, Couplings::Gaussian, 0.25, 7},     {16, Couplings::PlusMinusOne, 1.0, 8},
};

// ---- Gains and the flip ------------------------------------------------------

TEST(TabuGains, EqualTheEnergyChangeOfEachFlip) {
  // Each case builds its problem and start from its own seed, so a failure can be replayed from
  // the traced n and seed alone.
  for (const auto& c : kProblems) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " seed=" << c.seed);
    const auto g = random_problem(c.n, c.kind, c.density, c.seed);
    auto s = random_state(c.n, c.seed);
    const auto gains = tabu::initial_gains(g, s);
    ASSERT_EQ(gains.size(), c.n);
    const double e0 = direct_energy(g, s);
    // Flipping spin i, measuring the energy, and flipping it back restores s, so every spin's
    // change is measured against the same e0.
    for (std::uint64_t i = 0; i < c.n; ++i) {
      s[i] = static_cast<std::int8_t>(-s[i]);
      const double delta = direct_energy(g, s) - e0;
      s[i] = static_cast<std::int8_t>(-s[i]);
      // Integer problems are exact; Gaussian ones agree to rounding.
      if (c.kind == Couplings::Gaussian) EXPECT_NEAR(gains[i], delta, 1e-9);
      else EXPECT_EQ(gains[i], delta);
    }
  }
}

TEST(TabuFlip, KeepsGainsEqualToRecomputedOnesAndTouchesOnlyNeighbours) {
  for (const auto& c : kProblems) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " seed=" << c.seed);
    const auto g = random_problem(c.n, c.kind, c.density, c.seed);
    // The start is drawn with seed + 100 so that it differs from the one the gains test uses for
    // the same problem.
    auto s = random_state(c.n, c.seed + 100);
    auto gains = tabu::initial_gains(g, s);
    Pcg32 r(c.seed, 5);
    // The 200 random flips can hit the same spin repeatedly, which undoes earlier flips and checks
    // that the gains stay right through reversals.
    for (int step = 0; step < 200; ++step) {
      const std::uint64_t i = r.next_u32() % c.n;
      const auto before_s = s;
      const auto before_g = gains;
      tabu::apply_flip(g, s, gains, i);
      EXPECT_EQ(s[i], -before_s[i]);
      EXPECT_EQ(gains[i], -before_g[i]);
      std::vector<bool> neighbour(c.n, false);
      for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) neighbour[g.ids[p]] = true;
      for (std::uint64_t j = 0; j < c.n; ++j) {
        if (j == i) continue;
        EXPECT_EQ(s[j], before_s[j]);
        if (!neighbour[j]) {
          // Gains of spins outside the flipped spin's neighbour list must keep their exact bits,
          // not merely be close, so the flip may not touch them at all.
          EXPECT_TRUE(search_test::same_bits(gains[j], before_g[j]));
        }
      }
    }
    // After 200 incremental flips, the accumulated gains must still match gains rebuilt from the
    // final state.
    const auto fresh = tabu::initial_gains(g, s);
    for (std::uint64_t j = 0; j < c.n; ++j) {
      if (c.kind == Couplings::Gaussian) EXPECT_NEAR(gains[j], fresh[j], 1e-9);
      else EXPECT_EQ(gains[j], fresh[j]);
    }
  }
}

TEST(TabuFlipDeathTest, IndexBeyondTheGraphIsFatal) {
  const auto g = random_problem(3, Couplings::PlusMinusOne, 1.0, 1);
  std::vector<std::int8_t> s(3, 1);
  auto gains = tabu::initial_gains(g, s);
  // On a 3-spin graph index 3 is one past the end, and the flip must abort with a message
  // containing "beyond the graph".
  EXPECT_DEATH(tabu::apply_flip(g, s, gains, 3), "beyond the graph");
}

// ---- The search against a scan of all gains ---------------------------------

struct OptionCase {
  std::uint64_t iterations;
  // A value of 0 asks for the default tenure. In the scan transcription that default is max(10,
  // n/10), and any tenure is then clamped to n - 1 and to at least 1.
  std::uint64_t tenure;
  bool restart;
  // Read only when restart is set. A restart comes once this many iterations pass without a new
  // best.
  std::uint64_t stall;
  // When set, the search starts from random_state(n, seed + 7) instead of drawing its own start
  // from the seeded stream.
  bool warm;
};

tabu::TabuOptions to_options(const OptionCase& o, const ProblemCase& c) {
  tabu::TabuOptions opt;
  opt.iterations = o.iterations;
  opt.tenure = o.tenure;
  opt.restart = o.restart;
  opt.stall = o.stall;
  if (o.warm) opt.initial = random_state(c.n, c.seed + 7);
  return opt;
}

TEST(TabuSearch, ChoosesExactlyAsAFullScan) {
  // Tenure 1000 exceeds every n here and is clamped to n - 1. Stall 1 restarts after every
  // iteration that sets no new best.
  const OptionCase options[] = {
      {300, 0, false, 0, true},  {300, 1, false, 0, false}, {500, 3, true, 7, true},
      {400, 1000, true, 1, true}, {250, 2, true, 40, false}, {600, 5, false, 0, true},
  };
  std::vector<ProblemCase> problems(std::begin(kProblems), std::end(kProblems));
  // Larger sparse problems are added to the small dense ones, to give tabu and aspiration more
  // room to differ from a naive choice.
  problems.push_back({60, Couplings::PlusMinusOne, 0.08, 21});
  problems.push_back({80, Couplings::SmallIntegers, 0.05, 22});
  problems.push_back({70, Couplings::Gaussian, 0.1, 23});
  for (const auto& c : problems)
    for (const auto& o : options) {
      SCOPED_TRACE(testing::Message() << "n=" << c.n << " seed=" << c.seed << " tenure=" << o.tenure
                                      << " stall=" << o.stall);
      const auto g = random_problem(c.n, c.kind, c.density, c.seed);
      const auto opt = to_options(o, c);
      std::uint64_t fast_updates = 0, scan_updates = 0;
      // Both runs take the same seed, c.seed * 31. Starts and restarts come from that stream, so
      // matching results need the same draws in the same order.
      const auto fast = tabu::search(g, opt, c.seed * 31, &fast_updates);
      const auto scan = search_test::scan_tabu(g, opt, c.seed * 31, &scan_updates);
      EXPECT_EQ(fast.spins, scan.spins);
      EXPECT_TRUE(search_test::same_bits(fast.energy, scan.energy));
      EXPECT_EQ(fast.best_iteration, scan.best_iteration);
      EXPECT_EQ(fast.restarts, scan.restarts);
      EXPECT_EQ(fast.iterations, o.iterations);
      // One update is counted per spin per iteration, restart iterations included, so the total is
      // n * iterations whatever the path.
      EXPECT_EQ(fast_updates, c.n * o.iterations);
      EXPECT_EQ(fast_updates, scan_updates);
    }
}

// Each way of keeping the moves (heaps, integer-gain buckets, a scan of all
// spins) against the transcription, on problems that steer the automatic
// choice to each of them: dense ones with many tied gains, dense Gaussian
// ones, sparse integer ones with a wide range of gains.
TEST(TabuSearch, EveryChooserChoosesExactlyAsAFullScan) {
  const OptionCase options[] = {
      {700, 0, false, 0, true}, {500, 2, true, 30, false}, {400, 1000, true, 1, true},
  };
  for (const auto& c : search_test::kChooserProblems) {
    const auto g = random_problem(c.n, c.kind, c.density, c.seed);
    for (const auto& o : options) {
      const auto opt = to_options(o, c);
      std::uint64_t scan_updates = 0;
      // The scan result depends only on the problem, the options and the seed, so it is computed
      // once and shared by all three choosers.
      const auto scan = search_test::scan_tabu(g, opt, c.seed * 13, &scan_updates);
      for (const auto chooser : search_test::kChoosers) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " seed=" << c.seed << " tenure=" << o.tenure
                                        << " chooser=" << static_cast<int>(chooser));
        std::uint64_t updates = 0;
        // The fifth argument forces one way of keeping the moves instead of the automatic choice.
        const auto fast = tabu::search(g, opt, c.seed * 13, &updates, chooser);
        EXPECT_EQ(fast.spins, scan.spins);
        EXPECT_TRUE(search_test::same_bits(fast.energy, scan.energy));
        EXPECT_EQ(fast.best_iteration, scan.best_iteration);
        EXPECT_EQ(fast.restarts, scan.restarts);
        EXPECT_EQ(updates, scan_updates);
      }
    }
  }
}

// ---- Against exact ground energies -------------------------------------------

TEST(TabuSearch, ReachesTheBruteForceMinimum) {
  for (const auto& c : kProblems) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " seed=" << c.seed);
    const auto g = random_problem(c.n, c.kind, c.density, c.seed);
    const double exact = brute_force_minimum(g);
    tabu::TabuOptions opt;
    opt.iterations = 4000;
    opt.restart = true;
    opt.stall = 50;
    const auto start = random_state(c.n, c.seed);
    // The search starts warm from a known state, so the final check can compare the result against
    // that start's energy.
    opt.initial = start;
    const auto r = tabu::search(g, opt, c.seed, nullptr);
    EXPECT_NEAR(r.energy, exact, 1e-9);
    // The returned energy must equal, bit for bit, a fresh evaluation of the returned spins, not
    // an incrementally tracked sum.
    EXPECT_TRUE(search_test::same_bits(r.energy, g.energy(r.spins)));
    EXPECT_LE(r.energy, g.energy(start));
  }
}

TEST(TabuSearch, FindsGaugePlantedGroundStates) {
  for (const std::uint64_t n : {500u, 1000u, 2000u}) {
    SCOPED_TRACE(n);
    // No restarts are set and the tenure is the default. The planted tau is the unique ground
    // state, so success means the exact spin vector.
    const auto p = search_test::gauge_planted(n, n + 3);
    tabu::TabuOptions opt;
    opt.iterations = 20 * n;
    const auto r = tabu::search(p.graph, opt, 9, nullptr);
    EXPECT_EQ(r.spins, p.tau);
    // The tolerance grows with n because the ground energy sums up to 3n terms: n ring couplings,
    // up to n chords and n fields.
    EXPECT_NEAR(r.energy, p.ground, 1e-9 * static_cast<double>(n));
  }
}

// ---- Edge cases ----------------------------------------------------------------

TEST(TabuSearch, EmptyGraphDrawsNothingAndCountsNothing) {
  const graph::Graph g = graph::Graph::from_builder(graph::GraphBuilder(0));
  tabu::TabuOptions opt;
  opt.iterations = 10;
  std::uint64_t updates = 0;
  // With n = 0 the search returns at once. Even 10 requested iterations are reported as 0, and no
  // updates are counted.
  const auto r = tabu::search(g, opt, 1, &updates);
  EXPECT_TRUE(r.spins.empty());
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.restarts, 0u);
  EXPECT_EQ(updates, 0u);
}

// One spin in its best state: its flip goes up, and flipping back at the
// next iteration is tabu (tenure 1) without being a new best, so the search
// restarts there, and then every other iteration.
TEST(TabuSearch, OneSpinRestartsWhenItsOnlyMoveIsTabu) {
  graph::GraphBuilder b(1);
  b.add_field(0, 1.0);
  const auto g = graph::Graph::from_builder(std::move(b));
  // With one spin, the scan clamps every tenure here to 1 (min(t, n-1) = 0, then raised to 1).
  // Iteration 0 flips up from -1 to +1, and iteration 1 finds that move tabu with no aspiration
  // (+1 - 2 = -1 is not below -1 - 1e-12), so it restarts. The same happens at iterations 3 and 5,
  // giving 3 restarts.
  for (const std::uint64_t tenure : {0u, 1u, 5u}) {
    tabu::TabuOptions opt;
    opt.iterations = 6;
    opt.tenure = tenure;
    opt.initial = std::vector<std::int8_t>{1};
    const auto r = tabu::search(g, opt, 3, nullptr);
    EXPECT_EQ(r.restarts, 3u);
    EXPECT_EQ(r.spins, std::vector<std::int8_t>{1});
    EXPECT_EQ(r.best_iteration, 0u);
  }
}

// Every spin with the same gain: the first flip is of spin 0.
TEST(TabuSearch, EqualLeastGainsFlipTheLowestIndex) {
  // Each spin starts at +1 with field -1, so every gain is -2. The strict comparison keeps the
  // lowest index on ties, and the energy drops from n to n - 2.
  for (const std::uint64_t n : {2u, 5u, 40u}) {
    graph::GraphBuilder b(n);
    for (std::uint64_t i = 0; i < n; ++i) b.add_field(i, -1.0);
    const auto g = graph::Graph::from_builder(std::move(b));
    tabu::TabuOptions opt;
    opt.iterations = 1;
    opt.initial = std::vector<std::int8_t>(n, 1);
    const auto r = tabu::search(g, opt, 1, nullptr);
    std::vector<std::int8_t> expect(n, 1);
    expect[0] = -1;
    EXPECT_EQ(r.spins, expect);
    EXPECT_EQ(r.energy, static_cast<double>(n) - 2.0);
  }
}

// A flip that gains no more than 1e-12 is not a new best: best_iteration stays
// 0, the start is returned, and the stall count runs on to a restart.
TEST(TabuSearch, GainsWithinTheMarginAreNoNewBest) {
  struct Case {
    double field;  // energy change of the flip: -2 * field
    bool improves;
  };
  // Spin 0 starts at -1 with field f, so its flip changes the energy by -2f. That is -0.8e-12 and
  // -1e-12 for the first two cases, which are not strictly below best - 1e-12, and -2e-12 for the
  // third, which is. Spin 1 has gain 0, so spin 0 is picked each time.
  for (const Case c : {Case{0.4e-12, false}, Case{0.5e-12, false}, Case{1e-12, true}}) {
    SCOPED_TRACE(c.field);
    graph::GraphBuilder b(2);
    b.add_field(0, c.field);
    const auto g = graph::Graph::from_builder(std::move(b));
    tabu::TabuOptions opt;
    opt.iterations = 1;
    opt.restart = true;
    opt.stall = 1;
    opt.initial = std::vector<std::int8_t>{-1, 1};
    const auto r = tabu::search(g, opt, 1, nullptr);
    EXPECT_EQ(r.spins[0], c.improves ? 1 : -1);
    EXPECT_EQ(r.restarts, c.improves ? 0u : 1u);
  }
}

TEST(TabuSearch, SameSeedRepeatsAndAWrongLengthStartIsReplaced) {
  const auto g = random_problem(30, Couplings::Gaussian, 0.2, 11);
  tabu::TabuOptions opt;
  opt.iterations = 500;
  opt.restart = true;
  opt.stall = 30;
  const auto a = tabu::search(g, opt, 77, nullptr);
  const auto b = tabu::search(g, opt, 77, nullptr);
  EXPECT_EQ(a.spins, b.spins);
  EXPECT_TRUE(search_test::same_bits(a.energy, b.energy));
  EXPECT_EQ(a.restarts, b.restarts);
  // A 29-spin start for a 30-spin graph is ignored. The search draws its own start as in run a, so
  // the spins and best_iteration repeat exactly.
  opt.initial = std::vector<std::int8_t>(29, 1);
  const auto c = tabu::search(g, opt, 77, nullptr);
  EXPECT_EQ(c.spins, a.spins);
  EXPECT_EQ(c.best_iteration, a.best_iteration);
}

// ---- The export ------------------------------------------------------------------

TEST(TabuExport, NullHandleGivesEmptyValues) {
  // A null Sim gives NaN for the energy and 0 for the iteration count.
  EXPECT_TRUE(std::isnan(qv_tabu(nullptr, 10, 0, 0)));
  EXPECT_EQ(qv_tabu_iterations(nullptr), 0u);
}

TEST(TabuExport, MovesSpinsToTheBestStateAndCountsTheLedger) {
  struct Case {
    uint32_t iterations, tenure, stall;
  };
  const auto g = random_problem(14, Couplings::SmallIntegers, 0.4, 9);
  const double exact = brute_force_minimum(g);
  for (const Case c : {Case{0, 0, 0}, Case{1, 0, 0}, Case{2000, 0, 20}, Case{3000, 3, 0}}) {
    SCOPED_TRACE(c.iterations);
    SimPtr s = search_test::build_sim(g, 42);
    EXPECT_EQ(qv_tabu_iterations(s.get()), 0u);
    const std::vector<std::int8_t> start(qv_spins(s.get()), qv_spins(s.get()) + 14);
    const double start_energy = qv_energy(s.get());
    const uint64_t ledger0 = qv_ledger_updates(s.get());
    const double e = qv_tabu(s.get(), c.iterations, c.tenure, c.stall);
    // A request of 0 iterations still runs one, so the expected count is max(iterations, 1).
    const uint64_t ran = std::max<uint32_t>(c.iterations, 1);
    EXPECT_EQ(qv_tabu_iterations(s.get()), ran);
    // The Ledger gains 14 updates, one per spin, for each iteration run.
    EXPECT_EQ(qv_ledger_updates(s.get()) - ledger0, 14 * ran);
    EXPECT_TRUE(search_test::same_bits(e, qv_energy(s.get())));
    EXPECT_LE(e, start_energy);
    // A nonzero stall turns on restarts (see opt.restart below), and only with restarts is the
    // brute-force minimum required.
    if (c.stall != 0) {
      EXPECT_EQ(e, exact);
    }

    // The same call on the same start with the same seed repeats.
    tabu::TabuOptions opt;
    opt.iterations = ran;
    opt.tenure = c.tenure;
    opt.restart = c.stall != 0;
    opt.stall = c.stall;
    opt.initial = start;
    // Seed 42 is the one the Sim was built with. The export, run from the Sim's spins, must leave
    // them where tabu::search leaves the same start with that seed.
    const auto direct = tabu::search(g, opt, 42, nullptr);
    EXPECT_EQ(std::vector<std::int8_t>(qv_spins(s.get()), qv_spins(s.get()) + 14), direct.spins);
  }
}

TEST(TabuExport, EmptySimStoresAnEmptyResult) {
  QvSim* raw = ffi::new_sim(graph::Graph::from_builder(graph::GraphBuilder(0)), 1.0, 1);
  SimPtr s(raw);
  // An empty Sim returns energy 0 and still fills its tabu slot, with empty spins and an untouched
  // Ledger.
  EXPECT_EQ(qv_tabu(s.get(), 5, 0, 0), 0.0);
  EXPECT_EQ(qv_tabu_iterations(s.get()), 0u);
  ASSERT_TRUE(s->tabu.has_value());
  EXPECT_TRUE(s->tabu->spins.empty());
  EXPECT_EQ(qv_ledger_updates(s.get()), 0u);
}

}  // namespace
