// Branch and bound against enumeration and against a recursive transcription
// of its node procedure: optimal energies with a proof, lower bounds that
// never pass the minimum under any budget, the abort semantics node for node,
// the branching order, warm starts, the SDP window, and a search deeper than
// recursion would allow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "branch/branch.h"
#include "branch/support.h"

using namespace quorvel;
using branch_test::Kind;
using branch_test::ProblemCase;

namespace {

constexpr std::uint64_t kMany = std::numeric_limits<std::uint64_t>::max() / 2;

branch::BranchOptions no_sdp(std::uint64_t limit) {
  branch::BranchOptions o;
  o.node_limit = limit;
  return o;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const ProblemCase kCases[] = {
    {1, Kind::Gaussian, 1.0, 1},      {2, Kind::PlusMinusOne, 1.0, 2},
    {5, Kind::Integer, 0.8, 3},       {8, Kind::PlusMinusOne, 0.6, 4},
    {10, Kind::Regular3, 0, 5},       {12, Kind::Gaussian, 0.5, 6},
    {14, Kind::Integer, 0.4, 7},      {16, Kind::PlusMinusOne, 1.0, 8},
    {18, Kind::Gaussian, 0.3, 9},     {20, Kind::Regular3, 0, 10},
    {22, Kind::Integer, 0.25, 11},    {24, Kind::Regular3, 0, 12},
    {24, Kind::Gaussian, 0.2, 13},
};

// ---- Optimality and proofs ------------------------------------------------------

class Enumerated : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(Enumerated, ProvesTheMinimumAndReturnsItsState) {
  const graph::Graph g = branch_test::make_problem(GetParam());
  const double ground = branch_test::case_ground(GetParam());
  const branch::BranchResult r = branch::solve(g, branch::standard_options(kMany));
  ASSERT_TRUE(r.proved);
  EXPECT_FALSE(r.aborted);
  ASSERT_EQ(r.spins.size(), g.n);
  EXPECT_TRUE(same_bits(r.energy, g.energy(r.spins)));
  EXPECT_NEAR(r.energy, ground, 1e-9);
  EXPECT_TRUE(same_bits(r.lower_bound, r.energy));
  EXPECT_LE(r.bound_prunes, r.bound_calls);
  EXPECT_LE(r.bound_prunes, r.prunes);
}

TEST_P(Enumerated, OpenBoundNeverPassesTheMinimum) {
  const graph::Graph g = branch_test::make_problem(GetParam());
  const double ground = branch_test::case_ground(GetParam());
  for (std::uint64_t limit : {0, 1, 2, 5, 17, 100, 1000}) {
    const branch::BranchResult r = branch::solve(g, branch::standard_options(limit));
    EXPECT_LE(r.lower_bound, ground + 1e-9) << "limit " << limit;
    EXPECT_LE(r.lower_bound, r.energy) << "limit " << limit;
    EXPECT_GE(r.energy, ground - 1e-9) << "limit " << limit;
    EXPECT_NE(r.proved, r.aborted);
    if (r.aborted) EXPECT_EQ(r.nodes, std::max<std::uint64_t>(limit, 1) + 1) << "limit " << limit;
    else EXPECT_LE(r.nodes, std::max<std::uint64_t>(limit, 1));
  }
}

TEST_P(Enumerated, RunsRepeatExactly) {
  const graph::Graph g = branch_test::make_problem(GetParam());
  for (std::uint64_t limit : {3, 50, 1 << 30}) {
    const branch::BranchResult a = branch::solve(g, branch::standard_options(limit));
    const branch::BranchResult b = branch::solve(g, branch::standard_options(limit));
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.prunes, b.prunes);
    EXPECT_EQ(a.bound_calls, b.bound_calls);
    EXPECT_EQ(a.spins, b.spins);
    EXPECT_TRUE(same_bits(a.lower_bound, b.lower_bound));
  }
}

// Every budget from 0 up to a finished search: the explicit stack visits the
// nodes of the recursive procedure in its order, so counts, incumbents and
// open bounds agree bit for bit.
TEST_P(Enumerated, MatchesTheRecursiveProcedureAtEveryBudget) {
  const graph::Graph g = branch_test::make_problem(GetParam());
  const std::vector<std::int8_t> start(g.n, 1);
  branch_test::Reference full(g, kMany, start);
  full.node(0, 0.0);
  ASSERT_FALSE(full.aborted);
  EXPECT_EQ(branch::solve(g, no_sdp(kMany)).nodes, full.nodes);
  const std::uint64_t step = std::max<std::uint64_t>(1, full.nodes / 40);
  for (std::uint64_t limit = 0; limit <= full.nodes + 1; limit += limit < 8 ? 1 : step) {
    branch_test::Reference ref(g, limit, start);
    ref.node(0, 0.0);
    const branch::BranchResult r = branch::solve(g, no_sdp(limit));
    ASSERT_EQ(r.nodes, ref.nodes) << "limit " << limit;
    EXPECT_EQ(r.prunes, ref.prunes) << "limit " << limit;
    EXPECT_EQ(r.spins, ref.inc) << "limit " << limit;
    EXPECT_EQ(r.aborted, ref.aborted) << "limit " << limit;
    const double want = ref.aborted ? std::min(ref.open, g.energy(ref.inc)) : g.energy(ref.inc);
    EXPECT_TRUE(same_bits(r.lower_bound, want)) << "limit " << limit;
    EXPECT_EQ(r.bound_calls, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Problems, Enumerated, ::testing::ValuesIn(kCases));

// SDP bounds on far smaller subproblems than the default window, so that
// enumeration still checks them: proofs stay correct, and budgeted open
// bounds that take SDP values still stay below the minimum.
TEST(SdpWindow, VerifiedBoundsKeepProofsAndOpenBoundsSound) {
  const ProblemCase cases[] = {{16, Kind::Gaussian, 0.6, 21}, {20, Kind::PlusMinusOne, 0.5, 22},
                               {22, Kind::Regular3, 0, 23},   {18, Kind::Integer, 0.5, 24}};
  for (const ProblemCase& c : cases) {
    const graph::Graph g = branch_test::make_problem(c);
    const double ground = branch_test::ground_energy(g);
    branch::BranchOptions o = branch::standard_options(kMany);
    o.sdp_min_free = 6;
    const branch::BranchResult r = branch::solve(g, o);
    ASSERT_TRUE(r.proved) << c.n;
    EXPECT_NEAR(r.energy, ground, 1e-9) << c.n;
    EXPECT_GT(r.bound_calls, 0u) << c.n;
    EXPECT_LE(r.bound_prunes, r.bound_calls);
    // The bounds prune: fewer nodes than the search without them.
    EXPECT_LT(r.nodes, branch::solve(g, no_sdp(kMany)).nodes) << c.n;
    for (std::uint64_t limit : {1, 4, 30, 300}) {
      o.node_limit = limit;
      const branch::BranchResult b = branch::solve(g, o);
      EXPECT_LE(b.lower_bound, ground + 1e-9) << c.n << " limit " << limit;
    }
  }
}

TEST(SdpWindow, NoBoundOutsideTheWindowOrWithoutADepth) {
  const graph::Graph small = branch_test::make_problem({23, Kind::Gaussian, 0.3, 31});
  EXPECT_EQ(branch::solve(small, branch::standard_options(kMany)).bound_calls, 0u);

  const graph::Graph big = branch_test::make_problem({26, Kind::Regular3, 0, 32});
  branch::BranchOptions o = branch::standard_options(kMany);
  EXPECT_GT(branch::solve(big, o).bound_calls, 0u);
  o.sdp_depth.reset();
  EXPECT_EQ(branch::solve(big, o).bound_calls, 0u);
  o = branch::standard_options(kMany);
  o.sdp_max_free = 25;  // the root has 26 free spins, its children 25
  const branch::BranchResult capped = branch::solve(big, o);
  EXPECT_GT(capped.bound_calls, 0u);
  o.sdp_depth = 0;  // only the root, which is outside the window
  EXPECT_EQ(branch::solve(big, o).bound_calls, 0u);
  o.sdp_max_free = 192;
  EXPECT_EQ(branch::solve(big, o).bound_calls, 1u);
}

// ---- Edge cases ------------------------------------------------------------------

TEST(EdgeCases, EmptyProblemIsProvedAtOnce) {
  const graph::Graph g = graph::Graph::from_builder(graph::GraphBuilder(0));
  const branch::BranchResult r = branch::solve(g, branch::standard_options(0));
  EXPECT_TRUE(r.proved);
  EXPECT_TRUE(r.spins.empty());
  EXPECT_EQ(r.nodes, 0u);
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(r.lower_bound, 0.0);
}

TEST(EdgeCases, SingleSpin) {
  struct Case {
    double h;
    std::uint64_t nodes;
    std::int8_t spin;
  };
  for (const Case c : {Case{2.5, 3, 1}, Case{-1.5, 3, -1}, Case{0.0, 2, 1}}) {
    graph::GraphBuilder b(1);
    b.add_field(0, c.h);
    const graph::Graph g = graph::Graph::from_builder(std::move(b));
    const branch::BranchResult r = branch::solve(g, branch::standard_options(3));
    EXPECT_TRUE(r.proved) << c.h;
    EXPECT_EQ(r.nodes, c.nodes) << c.h;
    EXPECT_EQ(r.energy, -std::fabs(c.h)) << c.h;
    EXPECT_EQ(r.spins, std::vector<std::int8_t>{c.spin}) << c.h;
  }
}

TEST(EdgeCases, ZeroBudgetActsAsOne) {
  const graph::Graph g = branch_test::make_problem({12, Kind::Gaussian, 0.5, 41});
  const branch::BranchResult zero = branch::solve(g, branch::standard_options(0));
  const branch::BranchResult one = branch::solve(g, branch::standard_options(1));
  EXPECT_EQ(zero.nodes, 2u);
  EXPECT_FALSE(zero.proved);
  EXPECT_EQ(one.nodes, 2u);
  EXPECT_TRUE(same_bits(zero.lower_bound, one.lower_bound));
  // The root's own simple bound: every term at its minimum.
  double A = 0, H = 0;
  for (double J : g.couplings) A += std::fabs(J);
  for (double h : g.h) H += std::fabs(h);
  EXPECT_GE(zero.lower_bound, -H - A / 2 - 1e-9);
  EXPECT_LE(zero.lower_bound, zero.energy);
}

TEST(EdgeCases, WithoutFieldsTheFirstSpinIsOnlyTriedUp) {
  for (std::uint64_t seed : {51, 52, 53}) {
    const graph::Graph g = branch_test::make_problem({14, Kind::PlusMinusOne, 0.5, seed});
    const auto order = branch::order_by_degree(g);
    // Every state and its opposite have the same energy; only the half with
    // the first spin up is searched.
    const branch::BranchResult r = branch::solve(g, no_sdp(kMany));
    ASSERT_TRUE(r.proved);
    EXPECT_EQ(r.spins[order[0]], 1);
    // Turning on a field too small to change the optimum explores both halves.
    graph::Graph tilted = g;
    tilted.h[order[0]] = 1e-3;
    EXPECT_GT(branch::solve(tilted, no_sdp(kMany)).nodes, r.nodes);
  }
}

TEST(EdgeCases, WarmStarts) {
  const graph::Graph g = branch_test::make_problem({16, Kind::Integer, 0.4, 61});
  const branch::BranchResult cold = branch::solve(g, no_sdp(kMany));
  struct Case {
    std::vector<std::int8_t> start;
    bool same_as_cold;  // invalid, or the all +1 start the search uses anyway
  };
  std::vector<std::int8_t> with_zero(16, 1), with_two(16, -1);
  with_zero[3] = 0;
  with_two[9] = 2;
  const Case cases[] = {{with_zero, true},
                        {with_two, true},
                        {std::vector<std::int8_t>(15, -1), true},
                        {std::vector<std::int8_t>(16, 1), true},
                        {cold.spins, false}};
  for (const Case& c : cases) {
    branch::BranchOptions o = no_sdp(kMany);
    o.warm_start = c.start;
    const branch::BranchResult r = branch::solve(g, o);
    EXPECT_TRUE(r.proved);
    EXPECT_EQ(r.energy, cold.energy);
    if (c.same_as_cold) EXPECT_EQ(r.nodes, cold.nodes);
    else EXPECT_LE(r.nodes, cold.nodes);
  }
  // A budget too small to find anything better returns the warm start itself.
  branch::BranchOptions o = no_sdp(1);
  o.warm_start = std::vector<std::int8_t>(16, -1);
  EXPECT_EQ(branch::solve(g, o).spins, std::vector<std::int8_t>(16, -1));
}

TEST(Order, MostNeighboursFirstTiesByIndex) {
  // Star on 3 with leaves 0, 5, 6; edge 1-2; spin 4 alone.
  graph::GraphBuilder b(7);
  for (std::uint64_t leaf : {0, 5, 6}) b.couple(3, leaf, 1.0);
  b.couple(1, 2, -1.0);
  b.couple(0, 5, 1.0);
  const graph::Graph g = graph::Graph::from_builder(std::move(b));
  // Degrees: 0:2 1:1 2:1 3:3 4:0 5:2 6:1.
  EXPECT_EQ(branch::order_by_degree(g), (std::vector<std::uint32_t>{3, 0, 5, 1, 2, 6, 4}));
}

TEST(Deep, ARingDeeperThanAnyCallStack) {
  // A ferromagnetic ring of 200000 spins started from its ground state: the
  // simple bound never cuts, so the search runs straight down to the first
  // leaf at depth n and then backs out; recursion this deep would overflow
  // a thread's stack.
  const std::uint64_t n = 200000;
  graph::GraphBuilder b(n);
  for (std::uint64_t i = 0; i < n; ++i) b.couple(i, (i + 1) % n, 1.0);
  const graph::Graph g = graph::Graph::from_builder(std::move(b));
  branch::BranchOptions o = no_sdp(n + 10);
  const branch::BranchResult r = branch::solve(g, o);
  EXPECT_EQ(r.nodes, n + 11);
  EXPECT_FALSE(r.proved);
  EXPECT_EQ(r.energy, -static_cast<double>(n));
  EXPECT_LE(r.lower_bound, r.energy);
}

}  // namespace
