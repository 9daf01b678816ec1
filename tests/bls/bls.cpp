// Breakout local search: the run against a plain scan of all gains draw for
// draw, against brute-force ground energies and planted ground states, its
// perturbation lengths and counters on small fixtures, the guard against a
// run that cannot move, and the qv_bls exports with their slot and Ledger.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bls/bls.h"
#include "ffi/ffi.h"
#include "ising/support.h"
#include "quorvel.h"
#include "rng/rng.h"
#include "tabu/support.h"

namespace {

using namespace quorvel;
using instances_test::brute_force_minimum;
using instances_test::SimPtr;
using search_test::Couplings;
using search_test::ProblemCase;
using search_test::random_state;
using search_test::random_problem;
using search_test::same_bits;

const ProblemCase kSmall[] = {
    {1, Couplings::PlusMinusOne, 0.0, 1},  {2, Couplings::PlusMinusOne, 1.0, 2},
    {3, Couplings::SmallIntegers, 1.0, 3}, {7, Couplings::SmallIntegers, 0.6, 4},
    {10, Couplings::PlusMinusOne, 0.4, 5}, {13, Couplings::Gaussian, 0.5, 6},
    {16, Couplings::Gaussian, 0.3, 7},     {16, Couplings::PlusMinusOne, 1.0, 8},
};

bls::BlsOptions host_options(std::uint64_t iterations) {
  bls::BlsOptions o;
  o.iterations = iterations;
  o.stall_limit = 1000;
  o.p0 = 0.8;
  o.q = 0.5;
  o.random_at_reset = true;
  return o;
}

void expect_same(const bls::BlsResult& a, const bls::BlsResult& b) {
  EXPECT_EQ(a.spins, b.spins);
  EXPECT_TRUE(same_bits(a.energy, b.energy));
  EXPECT_EQ(a.descents, b.descents);
  EXPECT_EQ(a.moves, b.moves);
  EXPECT_EQ(a.directed, b.directed);
  EXPECT_EQ(a.paired, b.paired);
  EXPECT_EQ(a.random, b.random);
  EXPECT_EQ(a.max_jump, b.max_jump);
  EXPECT_EQ(a.repeats, b.repeats);
}

// ---- Against a scan of all gains ------------------------------------------------

struct OptionCase {
  const char* name;
  std::uint64_t iterations;
  std::optional<std::uint64_t> jump;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tenure;
  std::uint64_t stall_limit;
  double p0, q;
  bool random_at_reset;
  bool warm;
};

bls::BlsOptions to_options(const OptionCase& o, const ProblemCase& c) {
  bls::BlsOptions opt;
  opt.iterations = o.iterations;
  opt.jump = o.jump;
  opt.tenure = o.tenure;
  opt.stall_limit = o.stall_limit;
  opt.p0 = o.p0;
  opt.q = o.q;
  opt.random_at_reset = o.random_at_reset;
  if (o.warm) opt.initial = random_state(c.n, c.seed + 3);
  return opt;
}

TEST(Bls, ChoosesExactlyAsAFullScan) {
  const OptionCase options[] = {
      {"host", 600, {}, {}, 1000, 0.8, 0.5, true, true},
      {"short stall", 700, {}, {}, 3, 0.3, 0.5, true, false},
      {"mostly guided", 500, 4, std::pair<std::uint64_t, std::uint64_t>{1, 2}, 5, 0.9, 0.5, false, true},
      {"paired", 500, 3, std::pair<std::uint64_t, std::uint64_t>{2, 9}, 4, 0.9, 0.0, false, true},
      {"directed", 500, 2, std::pair<std::uint64_t, std::uint64_t>{0, 0}, 2, 0.9, 1.0, true, true},
      {"long tenure", 400, 6, std::pair<std::uint64_t, std::uint64_t>{30, 50}, 6, 0.5, 0.5, false, true},
      {"nan p0", 400, {}, {}, 8, std::nan(""), 0.5, false, true},
      {"jump 0", 300, 0, {}, 10, 0.8, 0.5, true, true},
  };
  std::vector<ProblemCase> problems(std::begin(kSmall), std::end(kSmall));
  problems.push_back({50, Couplings::PlusMinusOne, 0.1, 21});
  problems.push_back({90, Couplings::SmallIntegers, 0.05, 22});
  problems.push_back({120, Couplings::Gaussian, 0.04, 23});
  for (const auto& c : problems)
    for (const auto& o : options) {
      SCOPED_TRACE(testing::Message() << "n=" << c.n << " seed=" << c.seed << " " << o.name);
      const auto g = random_problem(c.n, c.kind, c.density, c.seed);
      const auto opt = to_options(o, c);
      std::uint64_t fast_updates = 0, scan_updates = 0;
      const auto fast = bls::run(g, opt, c.seed * 17, &fast_updates);
      const auto scan = search_test::scan_bls(g, opt, c.seed * 17, &scan_updates);
      expect_same(fast, scan);
      EXPECT_EQ(fast_updates, scan_updates);
      EXPECT_EQ(fast_updates, c.n * fast.moves);
    }
}

// Each way of keeping the moves against the transcription, on dense problems
// with many tied gains, dense Gaussian ones and sparse integer ones.
TEST(Bls, EveryChooserChoosesExactlyAsAFullScan) {
  const OptionCase options[] = {
      {"host", 800, {}, {}, 1000, 0.8, 0.5, true, true},
      {"paired", 600, 5, std::pair<std::uint64_t, std::uint64_t>{2, 9}, 4, 0.9, 0.0, false, false},
      {"directed", 600, 3, std::pair<std::uint64_t, std::uint64_t>{1, 40}, 3, 0.9, 1.0, true, true},
  };
  for (const auto& c : search_test::kChooserProblems) {
    const auto g = random_problem(c.n, c.kind, c.density, c.seed);
    for (const auto& o : options) {
      const auto opt = to_options(o, c);
      std::uint64_t scan_updates = 0;
      const auto scan = search_test::scan_bls(g, opt, c.seed * 19, &scan_updates);
      for (const auto chooser : search_test::kChoosers) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " seed=" << c.seed << " " << o.name
                                        << " chooser=" << static_cast<int>(chooser));
        std::uint64_t updates = 0;
        expect_same(bls::run(g, opt, c.seed * 19, &updates, chooser), scan);
        EXPECT_EQ(updates, scan_updates);
      }
    }
  }
}

// ---- Against exact ground energies ------------------------------------------------

TEST(Bls, ReachesTheBruteForceMinimum) {
  for (const auto& c : kSmall) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " seed=" << c.seed);
    const auto g = random_problem(c.n, c.kind, c.density, c.seed);
    auto opt = host_options(5000);
    const auto start = random_state(c.n, c.seed);
    opt.initial = start;
    const auto r = bls::run(g, opt, c.seed, nullptr);
    EXPECT_NEAR(r.energy, brute_force_minimum(g), 1e-9);
    EXPECT_TRUE(same_bits(r.energy, g.energy(r.spins)));
    EXPECT_LE(r.energy, g.energy(start));
    EXPECT_EQ(r.moves, 5000u);
  }
}

TEST(Bls, FindsGaugePlantedGroundStates) {
  for (const std::uint64_t n : {500u, 1000u, 2000u}) {
    SCOPED_TRACE(n);
    const auto p = search_test::gauge_planted(n, n + 5);
    const auto r = bls::run(p.graph, host_options(20 * n), 4, nullptr);
    EXPECT_EQ(r.spins, p.tau);
    EXPECT_NEAR(r.energy, p.ground, 1e-9 * static_cast<double>(n));
  }
}

// ---- Perturbation lengths and counters ----------------------------------------------

// With a budget of one flip the only descent ends after it, away from the
// start, so the length used is the first one: max(1, round(0.01 n)), rounding
// half away from zero, at most n.
TEST(Bls, FirstJumpDefaultsToOnePercentRounded) {
  struct Case {
    std::uint64_t n, jump;
  };
  for (const Case c : {Case{150, 2}, Case{49, 1}, Case{50, 1}, Case{250, 3}, Case{350, 4},
                       Case{1, 1}, Case{1000, 10}}) {
    SCOPED_TRACE(c.n);
    graph::GraphBuilder b(c.n);
    for (std::uint64_t i = 0; i < c.n; ++i) b.add_field(i, 1.0);
    const auto g = graph::Graph::from_builder(std::move(b));
    auto opt = host_options(1);
    opt.initial = std::vector<std::int8_t>(c.n, -1);
    const auto r = bls::run(g, opt, 1, nullptr);
    EXPECT_EQ(r.moves, 1u);
    EXPECT_EQ(r.descents, 1u);
    EXPECT_EQ(r.repeats, 0u);
    EXPECT_EQ(r.max_jump, c.jump);
  }
}

// A start that is already a local minimum: the first descent makes no flip
// and ends where it began, so the length becomes min(L0 + 1, n) at once.
TEST(Bls, StartAtALocalMinimumRepeatsAtOnce) {
  struct Case {
    std::uint64_t n, jump, expect;
  };
  for (const Case c : {Case{1, 1, 1}, Case{3, 1, 2}, Case{3, 3, 3}, Case{10, 4, 5}}) {
    SCOPED_TRACE(c.n);
    graph::GraphBuilder b(c.n);
    for (std::uint64_t i = 0; i < c.n; ++i) b.add_field(i, 1.0);
    const auto g = graph::Graph::from_builder(std::move(b));
    auto opt = host_options(1);
    opt.jump = c.jump;
    opt.initial = std::vector<std::int8_t>(c.n, 1);
    const auto r = bls::run(g, opt, 1, nullptr);
    EXPECT_EQ(r.repeats, 1u);
    EXPECT_EQ(r.max_jump, c.expect);
    EXPECT_EQ(r.spins, *opt.initial);
  }
}

// One spin: the length never exceeds 1 however often the search repeats.
TEST(Bls, OneSpinKeepsJumpOne) {
  graph::GraphBuilder b(1);
  b.add_field(0, 1.0);
  const auto g = graph::Graph::from_builder(std::move(b));
  const auto r = bls::run(g, host_options(500), 3, nullptr);
  EXPECT_EQ(r.max_jump, 1u);
  EXPECT_GT(r.repeats, 0u);
  EXPECT_EQ(r.spins, std::vector<std::int8_t>{1});
  EXPECT_EQ(r.moves, 500u);
}

// After stall_limit + 1 optima without a new best the stall count is 0 again,
// and with random_at_reset the perturbation that follows is random. Fixture:
// isolated spins in their ground state with guided perturbations otherwise
// certain (p0 = 1), so every random perturbation is one of those resets.
TEST(Bls, StallCountWrapsToARandomPerturbation) {
  struct Case {
    std::uint64_t stall_limit;
  };
  for (const Case c : {Case{1}, Case{3}, Case{7}}) {
    SCOPED_TRACE(c.stall_limit);
    const std::uint64_t n = 40;
    graph::GraphBuilder b(n);
    for (std::uint64_t i = 0; i < n; ++i) b.add_field(i, 1.0);
    const auto g = graph::Graph::from_builder(std::move(b));
    auto opt = host_options(3000);
    opt.stall_limit = c.stall_limit;
    opt.p0 = 1.0;
    opt.initial = std::vector<std::int8_t>(n, 1);
    const auto r = bls::run(g, opt, 5, nullptr);
    // Descents d = 1, 2, ...: omega = d mod (stall_limit + 1), random when 0.
    const std::uint64_t perturbations = r.random + r.directed + r.paired;
    ASSERT_GT(perturbations, 2 * (c.stall_limit + 1));
    EXPECT_EQ(r.random, perturbations / (c.stall_limit + 1));
    EXPECT_EQ(r.spins, *opt.initial);
  }
}

// Every spin at +1 and a paired perturbation: only the +1 side has a spin to
// flip, so a step flips one spin. Seen through the move count of one step.
TEST(Bls, PairedStepWithOneSignFlipsOneSpin) {
  const std::uint64_t n = 6;
  graph::GraphBuilder b(n);
  for (std::uint64_t i = 0; i < n; ++i) b.add_field(i, 1.0);
  const auto g = graph::Graph::from_builder(std::move(b));
  bls::BlsOptions opt;
  opt.jump = 1;
  opt.stall_limit = 1000;
  opt.p0 = 1.0;
  opt.q = 0.0;  // always paired
  opt.random_at_reset = false;
  opt.initial = std::vector<std::int8_t>(n, 1);
  // The start is a minimum; its descent repeats, so L = 2: two paired steps of
  // one flip each, then the descent flips both back. Four moves per round.
  opt.iterations = 4;
  const auto r = bls::run(g, opt, 2, nullptr);
  EXPECT_EQ(r.paired, 1u);
  EXPECT_EQ(r.moves, 4u);
  EXPECT_EQ(r.descents, 2u);
  const auto scan = search_test::scan_bls(g, opt, 2, nullptr);
  expect_same(r, scan);
}

// Guided perturbations only (p0 = 1, random_at_reset off) with a tenure longer
// than the budget: once every spin has been flipped and the descent is at a
// minimum, nothing may move again. The run must end instead of looping.
TEST(Bls, ARunThatCannotMoveEnds) {
  for (const std::uint64_t n : {1u, 2u, 5u}) {
    SCOPED_TRACE(n);
    const auto g = random_problem(n, Couplings::PlusMinusOne, 1.0, n);
    bls::BlsOptions opt;
    opt.iterations = 1'000'000;
    opt.tenure = std::pair<std::uint64_t, std::uint64_t>{2'000'000, 3'000'000};
    opt.stall_limit = 10;
    opt.p0 = 1.0;
    opt.q = 0.5;
    opt.random_at_reset = false;
    const auto r = bls::run(g, opt, 1, nullptr);
    EXPECT_LT(r.moves, opt.iterations);
    EXPECT_TRUE(same_bits(r.energy, g.energy(r.spins)));
  }
}

TEST(Bls, ExtremeTenuresStayTabuAndNeverDivideByZero) {
  const auto g = random_problem(12, Couplings::SmallIntegers, 0.5, 3);
  const std::uint64_t big = ~std::uint64_t{0};
  for (const auto& t : {std::pair<std::uint64_t, std::uint64_t>{big, big - 1},
                        std::pair<std::uint64_t, std::uint64_t>{big, 0},
                        std::pair<std::uint64_t, std::uint64_t>{big - 5, big}}) {
    auto opt = host_options(2000);
    opt.tenure = t;
    const auto r = bls::run(g, opt, 1, nullptr);
    EXPECT_EQ(r.moves, 2000u);
    EXPECT_TRUE(same_bits(r.energy, g.energy(r.spins)));
  }
}

TEST(Bls, EmptyGraphGivesZeros) {
  const auto g = graph::Graph::from_builder(graph::GraphBuilder(0));
  std::uint64_t updates = 0;
  const auto r = bls::run(g, host_options(10), 1, &updates);
  EXPECT_TRUE(r.spins.empty());
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(r.descents + r.moves + r.max_jump + r.repeats + r.random, 0u);
  EXPECT_EQ(updates, 0u);
}

TEST(Bls, SameSeedRepeats) {
  const auto g = random_problem(40, Couplings::Gaussian, 0.15, 12);
  const auto a = bls::run(g, host_options(3000), 8, nullptr);
  const auto b = bls::run(g, host_options(3000), 8, nullptr);
  expect_same(a, b);
}

// ---- The exports ------------------------------------------------------------------

TEST(BlsExport, NullHandleGivesEmptyValues) {
  EXPECT_TRUE(std::isnan(qv_bls(nullptr, 10)));
  EXPECT_EQ(qv_bls_descents(nullptr), 0u);
  EXPECT_EQ(qv_bls_iterations(nullptr), 0u);
  EXPECT_EQ(qv_bls_max_jump(nullptr), 0u);
}

TEST(BlsExport, MovesSpinsToTheBestStateAndCountsTheLedger) {
  const auto g = random_problem(15, Couplings::SmallIntegers, 0.4, 19);
  const double exact = brute_force_minimum(g);
  for (const uint32_t iterations : {0u, 1u, 50u, 4000u}) {
    SCOPED_TRACE(iterations);
    SimPtr s = search_test::build_sim(g, 11);
    EXPECT_EQ(qv_bls_descents(s.get()), 0u);
    EXPECT_EQ(qv_bls_iterations(s.get()), 0u);
    EXPECT_EQ(qv_bls_max_jump(s.get()), 0u);
    const std::vector<std::int8_t> start(qv_spins(s.get()), qv_spins(s.get()) + 15);
    const double start_energy = qv_energy(s.get());
    const double e = qv_bls(s.get(), iterations);
    EXPECT_TRUE(same_bits(e, qv_energy(s.get())));
    EXPECT_LE(e, start_energy);
    EXPECT_EQ(qv_ledger_updates(s.get()), 15 * qv_bls_iterations(s.get()));
    EXPECT_EQ(qv_bls_iterations(s.get()), std::max<uint32_t>(iterations, 1));
    if (iterations >= 4000) {
      EXPECT_EQ(e, exact);
    }

    auto opt = host_options(std::max<uint32_t>(iterations, 1));
    opt.initial = start;
    const auto direct = bls::run(g, opt, 11, nullptr);
    EXPECT_EQ(std::vector<std::int8_t>(qv_spins(s.get()), qv_spins(s.get()) + 15), direct.spins);
    EXPECT_EQ(qv_bls_descents(s.get()), direct.descents);
    EXPECT_EQ(qv_bls_max_jump(s.get()), direct.max_jump);
  }
}

TEST(BlsExport, EmptySimGivesZeros) {
  SimPtr s(ffi::new_sim(graph::Graph::from_builder(graph::GraphBuilder(0)), 1.0, 1));
  EXPECT_EQ(qv_bls(s.get(), 5), 0.0);
  EXPECT_EQ(qv_bls_descents(s.get()), 0u);
  EXPECT_EQ(qv_bls_iterations(s.get()), 0u);
  EXPECT_EQ(qv_bls_max_jump(s.get()), 0u);
  EXPECT_TRUE(s->bls.has_value());
}

}  // namespace
