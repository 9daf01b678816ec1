// Sparsification: copy counts and capacities, the structure of the rewritten
// problem, the chain strength, the energy offset, and majority projection of
// brute-force ground states back to the source problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "ising/support.h"
#include "rng/rng.h"
#include "sparsify/sparsify.h"

namespace {

using instances_test::coupling;
using instances_test::direct_energy;
using instances_test::SimPtr;
using instances_test::state;
using quorvel::graph::Graph;
using quorvel::graph::GraphBuilder;
namespace sparsify = quorvel::sparsify;

// One source coupling of strength J between spins i and j.
struct Edge {
  uint32_t i, j;
  double J;
};

// Couples every listed pair, then adds a field only to spins 0 to h.size() - 1, so an empty h
// makes no add_field call at all.
Graph graph_of(uint32_t n, const std::vector<Edge>& edges, const std::vector<double>& h = {}) {
  GraphBuilder b(n);
  for (const Edge& e : edges) b.couple(e.i, e.j, e.J);
  for (uint32_t i = 0; i < h.size(); ++i) b.add_field(i, h[i]);
  return Graph::from_builder(std::move(b));
}

// Builds the same problem through the C export with beta 1.25 and seed 99; the export test checks
// that a sparsified Sim keeps both values.
SimPtr sim_of(uint32_t n, const std::vector<Edge>& edges, const std::vector<double>& h = {}) {
  QvBuilder* b = qv_builder_new(n);
  for (const Edge& e : edges) qv_builder_couple(b, e.i, e.j, e.J);
  for (uint32_t i = 0; i < h.size(); ++i) qv_builder_bias(b, i, h[i]);
  return SimPtr(qv_builder_build(b, 1.25, 99));
}

// Spin 0 is coupled to spins 1..leaves, giving the centre degree `leaves` and each leaf degree 1,
// so the graph needs leaves + 1 spins.
std::vector<Edge> star(uint32_t leaves, double J = 1.0) {
  std::vector<Edge> e;
  for (uint32_t l = 1; l <= leaves; ++l) e.push_back({0, l, J});
  return e;
}

// A random graph in which each pair is an edge with probability p, with
// dyadic couplings and fields so that energies are exact.
struct Random {
  uint32_t n;
  std::vector<Edge> edges;
  std::vector<double> h;
};
// Couplings are r % 9 in 0..8, divided by 4, minus 1, so they lie in [-1, 1] in quarter steps (6
// gives 0.5). Fields are 0..4 quarters minus 0.5. All of these are exact in binary.
Random random_problem(uint32_t n, double p, uint64_t seed) {
  quorvel::Pcg32 r(seed, 17);
  Random out{n, {}, {}};
  // Only pairs with i < j are drawn, so there are no self-loops or repeats. A coupling value is
  // drawn only when the pair is accepted, so the stream depends on p.
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j)
      if (r.next_f64() < p) out.edges.push_back({i, j, static_cast<double>(r.next_u32() % 9) / 4.0 - 1.0});
  for (uint32_t i = 0; i < n; ++i) out.h.push_back(static_cast<double>(r.next_u32() % 5) / 4.0 - 0.5);
  return out;
}

sparsify::Sparsified ok(sparsify::Result r) {
  // On refusal the failure is recorded first, because std::get then throws std::bad_variant_access
  // and ends the test.
  if (!std::holds_alternative<sparsify::Sparsified>(r)) ADD_FAILURE() << "sparsify refused";
  return std::get<sparsify::Sparsified>(std::move(r));
}

std::vector<std::int8_t> lowest_state(const Graph& g) {
  double best = std::numeric_limits<double>::infinity();
  std::vector<std::int8_t> arg;
  // Enumerates all 2^n states, so it only suits small graphs; callers assert at most 22 nodes. The
  // strict < keeps the first minimising k. For n = 0 the loop runs once and returns the empty
  // state.
  for (uint64_t k = 0; k < (uint64_t{1} << g.n); ++k) {
    auto s = state(k, g.n);
    double e = direct_energy(g, s);
    if (e < best) best = e, arg = s;
  }
  return arg;
}

// The invariants every sparsified problem keeps, checked against the source:
// degree limit, consecutive copies, one edge per source coupling between the
// right copies, chains of strength x, fields shared evenly, copy counts by
// the rule, and capacities respected.
void check_structure(const Graph& src, uint64_t k, double x, const sparsify::Sparsified& sp) {
  const Graph& g = sp.graph;
  ASSERT_EQ(sp.copies.size(), src.n);
  // Maps each sparsified node to the source variable whose copy list names it. The all-ones start
  // marks nodes that no list claims.
  std::vector<uint64_t> owner(g.n, ~uint64_t{0});
  uint32_t next = 0;
  uint64_t chains = 0;
  for (uint64_t v = 0; v < src.n; ++v) {
    const auto& list = sp.copies[v];
    const uint64_t d = src.degree(v);
    // Ceiling of (d - 2) / (k - 2) with a floor of 2, which needs k >= 3. End copies carry k - 1
    // outside edges and middle copies k - 2, so c copies carry (k - 2)c + 2. Star centre d = 10 at
    // k = 3: (8 + 0) / 1 = 8.
    const uint64_t expect = d <= k ? 1 : std::max<uint64_t>(2, (d - 2 + k - 3) / (k - 2));
    EXPECT_EQ(list.size(), expect) << "variable " << v;
    for (uint32_t c : list) {
      // Copies are numbered consecutively in variable order: variable 0's copies come first, then
      // variable 1's, and so on.
      EXPECT_EQ(c, next++);
      owner[c] = v;
      // Exact equality holds because the same division gives each copy its share of the field.
      EXPECT_EQ(g.h[c], src.h[v] / static_cast<double>(list.size()));
    }
    // Each pair of neighbouring copies is joined by a chain coupler of strength x, so a chain of c
    // copies has c - 1 couplers.
    for (size_t c = 0; c + 1 < list.size(); ++c) EXPECT_EQ(coupling(g, list[c], list[c + 1]), x);
    chains += list.size() - 1;
  }
  EXPECT_EQ(next, g.n);
  // The edge count is exactly the source edges plus the chain couplers, so the rewrite adds no
  // other edges.
  EXPECT_EQ(g.m, src.m + chains);
  // The offset that restores the source energy when every chain agrees, as
  // EnergiesAgreeWithTheSourceWhenChainsAgree checks.
  EXPECT_DOUBLE_EQ(sp.chain_sum, x * static_cast<double>(chains));
  // Edges between copies of different variables are the source couplings, once each.
  std::multiset<std::pair<uint64_t, uint64_t>> seen;
  std::vector<uint64_t> carried(g.n, 0);
  // Adjacency is compressed rows: node a's neighbours are ids[offsets[a]..offsets[a+1]) with
  // matching couplings, and each edge appears in both endpoints' rows.
  for (uint64_t a = 0; a < g.n; ++a) {
    EXPECT_LE(g.degree(a), k) << "node " << a;
    for (uint64_t p = g.offsets[a]; p < g.offsets[a + 1]; ++p) {
      const uint64_t b = g.ids[p];
      // Edges inside one variable's chain are chain couplers and already counted, so they are
      // skipped.
      if (owner[a] == owner[b]) continue;
      // Counted from both endpoints, so each copy's tally includes every outside edge it holds.
      // The a > b skip then records each edge in `seen` once.
      ++carried[a];
      if (a > b) continue;
      const uint64_t u = std::min(owner[a], owner[b]), w = std::max(owner[a], owner[b]);
      EXPECT_EQ(g.couplings[p], coupling(src, u, w));
      seen.insert({u, w});
    }
  }
  // Together with the per-pair count of 1, this makes the outside edges a one-to-one image of the
  // source couplings.
  EXPECT_EQ(seen.size(), src.m);
  for (auto [u, w] : seen) EXPECT_EQ(seen.count({u, w}), 1u);
  for (uint64_t v = 0; v < src.n; ++v) {
    const auto& list = sp.copies[v];
    for (size_t c = 0; c < list.size(); ++c)
      EXPECT_LE(carried[list[c]], sparsify::capacity(c, list.size(), k));
  }
}

}  // namespace

TEST(Sparsify, StarOfTenLeavesUnderDegreeThree) {
  // Centre degree 10 at k = 3 gives 8 copies. The nodes are 8 + 10 leaves = 18, the edges 10 + 7
  // chain couplers, and chain_sum is 7 * 5 = 35. Capacities 2 + 6 * 1 + 2 exactly cover the 10
  // leaves.
  const Graph src = graph_of(11, star(10));
  const auto r = sparsify::sparsify(src, 3, 5.0);
  const auto sp = ok(r);
  ASSERT_EQ(sp.copies[0].size(), 8u);
  std::vector<uint64_t> caps;
  for (uint64_t c = 0; c < 8; ++c) caps.push_back(sparsify::capacity(c, 8, 3));
  EXPECT_EQ(caps, (std::vector<uint64_t>{2, 1, 1, 1, 1, 1, 1, 2}));
  for (uint32_t l = 1; l <= 10; ++l) EXPECT_EQ(sp.copies[l].size(), 1u);
  EXPECT_EQ(sp.graph.n, 18u);
  EXPECT_EQ(sp.graph.m, 10u + 7u);
  EXPECT_EQ(sp.chain_sum, 35.0);
  check_structure(src, 3, 5.0, sp);
}

TEST(Sparsify, StructureOnRandomProblems) {
  struct Case {
    uint32_t n;
    double p;
    uint64_t k;
  };
  // {16, 1.0, 15} and {9, 0.6, 8} keep every degree within k, so they exercise the one-copy path.
  // The seed advances per case.
  const Case cases[] = {{12, 0.9, 3}, {12, 0.9, 4}, {20, 0.5, 5}, {30, 0.3, 3}, {16, 1.0, 15}, {9, 0.6, 8}};
  uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " p " << c.p << " k " << c.k);
    const Random pr = random_problem(c.n, c.p, seed++);
    const Graph src = graph_of(pr.n, pr.edges, pr.h);
    check_structure(src, c.k, 3.5, ok(sparsify::sparsify(src, c.k, 3.5)));
  }
}

TEST(Sparsify, DegreeOneAboveTheLimitGivesTwoCopies) {
  // For d = k + 1 the formula gives (2k - 4) / (k - 2) = 2. Two end copies of capacity k - 1 hold
  // 2k - 2 >= k + 1 edges when k >= 3.
  for (uint64_t k : {3u, 4u, 7u}) {
    const Graph src = graph_of(static_cast<uint32_t>(k + 2), star(static_cast<uint32_t>(k + 1)));
    const auto sp = ok(sparsify::sparsify(src, k, 1.0));
    EXPECT_EQ(sp.copies[0].size(), 2u) << "k " << k;
    EXPECT_EQ(sparsify::capacity(0, 2, k), k - 1);
    EXPECT_EQ(sparsify::capacity(1, 2, k), k - 1);
    check_structure(src, k, 1.0, sp);
  }
}

TEST(Sparsify, ProblemsWithinTheLimitAreUnchanged) {
  const Random pr = random_problem(10, 0.4, 7);
  const Graph src = graph_of(pr.n, pr.edges, pr.h);
  uint64_t max_degree = 0;
  for (uint64_t v = 0; v < src.n; ++v) max_degree = std::max(max_degree, src.degree(v));
  // The limit is raised to 3 because smaller limits are refused, which would leave nothing to
  // compare.
  const auto sp = ok(sparsify::sparsify(src, std::max<uint64_t>(3, max_degree), 2.0));
  EXPECT_TRUE(instances_test::same_graph(sp.graph, src));
  for (const auto& list : sp.copies) EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(sp.chain_sum, 0.0);
}

TEST(Sparsify, DegreeLimitsOfTwoOrLessAreRefused) {
  const Graph src = graph_of(3, star(2));
  // Each k <= 2 is refused, and the refusal reports the k that was asked for; the copy formula
  // divides by k - 2.
  for (uint64_t k : {0u, 1u, 2u}) {
    const auto r = sparsify::sparsify(src, k, 1.0);
    ASSERT_TRUE(std::holds_alternative<sparsify::DegreeTooSmall>(r));
    EXPECT_EQ(std::get<sparsify::DegreeTooSmall>(r).k, k);
  }
}

TEST(Sparsify, DefaultChainStrength) {
  // The expectations are twice the largest row sum of |J| plus |h|, and 1.0 when that sum is zero
  // or there are no spins.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A 4-regular torus with couplings +-1 and no fields: every row sums to 4.
  std::vector<Edge> torus;
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t v = 4 * r + c;
      // Signs follow the parity of r + c (right) and r * c (down). Each node touches four couplers
      // of magnitude 1, so every row sums to 4 whatever the signs.
      torus.push_back({v, 4 * r + (c + 1) % 4, (r + c) % 2 ? 1.0 : -1.0});
      torus.push_back({v, 4 * ((r + 1) % 4) + c, (r * c) % 2 ? -1.0 : 1.0});
    }
  struct Case {
    const char* name;
    Graph g;
    double expect;
  };
  const Case cases[] = {
      {"4-regular torus", graph_of(16, torus), 8.0},
      {"all zero", graph_of(3, {{0, 1, 0.0}, {1, 2, 0.0}}), 1.0},
      {"no variables", graph_of(0, {}), 1.0},
      // rows: |3| + 1 = 4 and |-5| + 1 = 6
      {"fields count", graph_of(2, {{0, 1, -1.0}}, {3.0, -5.0}), 12.0},
      // the NaN row is ignored; the others sum to 2.5 and 0.5
      {"NaN row ignored", graph_of(3, {{0, 1, 0.5}}, {nan, 2.0, 0.0}), 5.0},
  };
  for (const Case& c : cases) EXPECT_EQ(sparsify::default_chain_strength(c.g), c.expect) << c.name;
}

TEST(Sparsify, EnergiesAgreeWithTheSourceWhenChainsAgree) {
  const Random pr = random_problem(14, 0.7, 21);
  const Graph src = graph_of(pr.n, pr.edges, pr.h);
  // At k = 4, degrees up to 13 need (d - 1) / 2 copies, so fields are split two to six ways.
  const auto sp = ok(sparsify::sparsify(src, 4, sparsify::default_chain_strength(src)));
  quorvel::Pcg32 r(5, 5);
  for (int t = 0; t < 50; ++t) {
    std::vector<std::int8_t> s(src.n), lifted(sp.graph.n);
    // Every copy takes its variable's spin, so all chains agree.
    for (auto& v : s) v = r.next_u32() & 1 ? 1 : -1;
    for (uint64_t v = 0; v < src.n; ++v)
      for (uint32_t c : sp.copies[v]) lifted[c] = s[v];
    // Fields split in thirds are not exact; the relation holds up to rounding.
    EXPECT_NEAR(direct_energy(src, s), direct_energy(sp.graph, lifted) + sp.chain_sum, 1e-9);
  }
}

// The sparsified ground state, found by enumeration, projects to a ground
// state of the source problem, and its energy plus the offset is the
// source's ground energy.
TEST(Sparsify, ProjectedGroundStatesAreSourceGroundStates) {
  struct Case {
    Random pr;
    uint32_t k;
  };
  std::vector<Case> cases = {
      {random_problem(6, 1.0, 3), 4},  // K6: degree 5, two copies each at k = 4
      {random_problem(5, 1.0, 6), 3},  // K5: degree 4, two copies each at k = 3
      {random_problem(8, 0.6, 4), 4},
      {random_problem(9, 0.7, 8), 4},
      {{11, star(10, -0.75), {0.5, 0, 0.25, 0, 0, 0, -0.5, 0, 0, 0, 0.75}}, 3},
  };
  for (const Case& c : cases) {
    SimPtr src = sim_of(c.pr.n, c.pr.edges, c.pr.h);
    SimPtr sp(qv_sparsify(src.get(), c.k));
    ASSERT_NE(sp, nullptr);
    const Graph& g = static_cast<const quorvel::ffi::Sim&>(*sp).graph;
    ASSERT_LE(g.n, 22u);
    const auto ground = lowest_state(g);
    ASSERT_EQ(qv_set_spins(sp.get(), ground.data(), static_cast<uint32_t>(ground.size())), 1u);
    std::vector<std::int8_t> projected(c.pr.n);
    // The enumerated ground state is expected to align every chain, so no variable disagrees.
    EXPECT_EQ(qv_sparsify_project(sp.get(), projected.data(), c.pr.n), 0u);
    const Graph& sg = static_cast<const quorvel::ffi::Sim&>(*src).graph;
    const double truth = direct_energy(sg, lowest_state(sg));
    // Projection must land exactly on the source ground energy, since dyadic values make it exact.
    EXPECT_DOUBLE_EQ(direct_energy(sg, projected), truth);
    EXPECT_NEAR(direct_energy(g, ground) + qv_sparsify_offset(sp.get()), truth, 1e-9);
  }
}

TEST(SparsifyExports, NewSimKeepsSourceSettingsAndSlots) {
  SimPtr src = sim_of(11, star(10), {0.5});
  SimPtr sp(qv_sparsify(src.get(), 3));
  ASSERT_NE(sp, nullptr);
  const auto& s = static_cast<const quorvel::ffi::Sim&>(*sp);
  EXPECT_EQ(s.beta, 1.25);
  EXPECT_EQ(s.seed, 99u);
  EXPECT_EQ(qv_len(sp.get()), 18u);
  EXPECT_EQ(qv_sparsify_variables(sp.get()), 11u);
  // Default strength: the centre's row sums to 10.5, so x = 21 on 7 chain couplers.
  EXPECT_EQ(qv_sparsify_offset(sp.get()), 21.0 * 7);
  // A null buffer with capacity 0 returns the full count. Capacity 3 writes only three entries and
  // returns 3, leaving the 77s.
  EXPECT_EQ(qv_sparsify_copies(sp.get(), 0, nullptr, 0), 8u);
  std::vector<uint32_t> copies(8, 77);
  EXPECT_EQ(qv_sparsify_copies(sp.get(), 0, copies.data(), 3), 3u);
  EXPECT_EQ(copies, (std::vector<uint32_t>{0, 1, 2, 77, 77, 77, 77, 77}));
  // The last leaf has one copy, the final node 17. Variable 11 is out of range and gives 0.
  EXPECT_EQ(qv_sparsify_copies(sp.get(), 10, copies.data(), 8), 1u);
  EXPECT_EQ(copies[0], 17u);
  EXPECT_EQ(qv_sparsify_copies(sp.get(), 11, copies.data(), 8), 0u);
  // The source is untouched and not sparsified itself.
  EXPECT_EQ(qv_len(src.get()), 11u);
  EXPECT_EQ(qv_sparsify_offset(src.get()), 0.0);
  EXPECT_EQ(qv_sparsify_variables(src.get()), 0u);
  EXPECT_EQ(qv_sparsify_copies(src.get(), 0, nullptr, 0), 0u);
}

TEST(SparsifyExports, MajorityOfFourCopies) {
  // The centre of a star of 6 leaves at k = 3 has four copies: nodes 0..3.
  SimPtr src = sim_of(7, star(6));
  SimPtr sp(qv_sparsify(src.get(), 3));
  ASSERT_EQ(qv_sparsify_copies(sp.get(), 0, nullptr, 0), 4u);
  struct Case {
    std::vector<std::int8_t> centre;
    std::int8_t value;
    uint32_t disagreeing;
  };
  const Case cases[] = {
      {{1, -1, 1, -1}, 1, 1}, {{-1, -1, 1, -1}, -1, 1}, {{-1, -1, -1, -1}, -1, 0}, {{1, 1, 1, 1}, 1, 0}};
  for (const Case& c : cases) {
    std::vector<std::int8_t> spins(qv_len(sp.get()), -1);
    std::copy(c.centre.begin(), c.centre.end(), spins.begin());
    spins[5] = 1;  // a leaf: a single copy always agrees with itself
    ASSERT_EQ(qv_set_spins(sp.get(), spins.data(), static_cast<uint32_t>(spins.size())), 1u);
    std::vector<std::int8_t> out(7, 0);
    EXPECT_EQ(qv_sparsify_project(sp.get(), out.data(), 7), c.disagreeing);
    EXPECT_EQ(out[0], c.value);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[1], -1);
  }
}

TEST(SparsifyExports, RefusalsAndEmptyValues) {
  SimPtr src = sim_of(7, star(6));
  EXPECT_EQ(qv_sparsify(src.get(), 2), nullptr);
  EXPECT_EQ(qv_sparsify(src.get(), 0), nullptr);
  EXPECT_EQ(qv_sparsify(nullptr, 3), nullptr);
  EXPECT_EQ(qv_sparsify_copies(nullptr, 0, nullptr, 0), 0u);
  const double off = qv_sparsify_offset(nullptr);
  EXPECT_EQ(off, 0.0);
  EXPECT_FALSE(std::isnan(off));
  EXPECT_EQ(qv_sparsify_variables(nullptr), 0u);
  // Filled with 5 so that any write by a failing call shows in the later comparison.
  std::vector<std::int8_t> out(7, 5);
  EXPECT_EQ(qv_sparsify_project(nullptr, out.data(), 7), 0xFFFFFFFFu);
  EXPECT_EQ(qv_sparsify_project(src.get(), out.data(), 7), 0xFFFFFFFFu);  // no copy lists

  SimPtr sp(qv_sparsify(src.get(), 3));
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(qv_sparsify_project(sp.get(), nullptr, 7), 0xFFFFFFFFu);
  // An output length short of the 7 source variables is refused with the all-ones sentinel, and
  // out is left untouched.
  EXPECT_EQ(qv_sparsify_project(sp.get(), out.data(), 6), 0xFFFFFFFFu);
  EXPECT_EQ(out, std::vector<std::int8_t>(7, 5));
  EXPECT_NE(qv_sparsify_project(sp.get(), out.data(), 7), 0xFFFFFFFFu);
  for (std::int8_t v : out) EXPECT_TRUE(v == 1 || v == -1);
}
