// The coupling graph: duplicate summing, rows, colouring, energy and field,
// and the two accumulation operations of the model compiler.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <set>

#include "graph/graph.h"
#include "rng/rng.h"

using namespace quorvel;
using graph::Graph;
using graph::GraphBuilder;
using graph::LinearForm;

namespace {

// Fields are added only for the first h.size() spins, so a shorter or empty h leaves the rest at
// whatever the builder starts with; couplings go in exactly as listed, duplicates and orientation
// included.
Graph build(std::uint64_t n, std::vector<graph::Coupling> edges, std::vector<double> h = {}) {
  GraphBuilder b(n);
  for (auto& e : edges) b.couple(e.i, e.j, e.J);
  for (std::size_t i = 0; i < h.size(); ++i) b.add_field(i, h[i]);
  return Graph::from_builder(std::move(b));
}

// Returns a copy so that EXPECT_EQ can compare whole nested vectors against an expected list of
// classes.
std::vector<std::vector<std::uint32_t>> classes_of(const Graph& g) { return g.classes; }

// A colouring passes when no row holds a neighbour of the vertex's own colour, when each class
// lists only vertices whose colour is that class's index, and when the class sizes add up to n.
bool proper(const Graph& g) {
  for (std::uint64_t v = 0; v < g.n; ++v)
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p)
      if (g.colour[g.ids[p]] == g.colour[v]) return false;
  std::uint64_t total = 0;
  for (std::size_t c = 0; c < g.classes.size(); ++c)
    for (auto v : g.classes[c]) {
      if (g.colour[v] != c) return false;
      ++total;
    }
  return total == g.n;
}

// Random graph with duplicates in both orientations.
GraphBuilder random_builder(std::uint64_t n, std::uint64_t m, std::uint64_t seed, bool fields) {
  // Pairs are drawn with replacement and in either order, so the loop, which stops on the count of
  // appended couplings rather than distinct pairs, yields repeats in both orientations; self-pairs
  // are rejected and redrawn.
  Pcg32 r(seed, 17);
  GraphBuilder b(n);
  while (b.couplings.size() < m) {
    std::uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
    if (i == j) continue;
    // The rounded part is a multiple of 1/8 between -2 and 2, e.g. 0.37 * 4 - 2 = -0.52 gives
    // round(-4.16) / 8 = -0.5; the small added term keeps sums from being exact, so the order of
    // accumulation shows in the result bits.
    b.couple(i, j, std::round((r.next_f64() * 4 - 2) * 8) / 8 + r.next_f64() * 1e-3);
  }
  // Fields are drawn after all couplings, so the coupling values for a seed do not depend on the
  // fields flag.
  if (fields)
    for (std::uint64_t i = 0; i < n; ++i) b.add_field(i, r.next_f64() - 0.5);
  return b;
}

}  // namespace

// 1.5 + (-0.5) gives 1.0, stored once in each endpoint's row (two ids for one edge); a pair that
// cancels to 0.0 still counts as an edge and still forces two colours.
TEST(FromBuilder, DuplicatesSumInBothRows) {
  Graph g = build(2, {{0, 1, 1.5}, {1, 0, -0.5}});
  EXPECT_EQ(g.m, 1u);
  ASSERT_EQ(g.ids.size(), 2u);
  EXPECT_EQ(g.couplings[0], 1.0);
  EXPECT_EQ(g.couplings[1], 1.0);
  Graph z = build(2, {{0, 1, 1.0}, {0, 1, -1.0}});
  EXPECT_EQ(z.m, 1u);
  EXPECT_EQ(z.couplings[0], 0.0);
  EXPECT_EQ(z.classes.size(), 2u);  // a zero coupling still separates 0 and 1
}

// The reference adds each new J on the left of the running value; because of the jitter from
// random_builder, matching bit for bit requires the graph to fold repeats in the same append
// order.
TEST(FromBuilder, SumsInAppendOrderLikeAnOrderedMap) {
  // Reference: an ordered map folded in append order, value = J + stored.
  GraphBuilder b = random_builder(40, 2000, 5, true);
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> ref;
  for (auto& c : b.couplings) {
    auto key = std::make_pair(std::min(c.i, c.j), std::max(c.i, c.j));
    auto it = ref.find(key);
    double stored = it == ref.end() ? 0.0 : it->second;
    ref[key] = c.J + stored;
  }
  Graph g = Graph::from_builder(std::move(b));
  ASSERT_EQ(g.m, ref.size());
  for (std::uint64_t v = 0; v < g.n; ++v) {
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
      // Strictly increasing ids within a row mean each row is sorted and holds each neighbour
      // once.
      if (p + 1 < g.offsets[v + 1]) {
        EXPECT_LT(g.ids[p], g.ids[p + 1]);
      }
      std::uint32_t u = g.ids[p];
      auto key = std::make_pair(std::min<std::uint32_t>(v, u), std::max<std::uint32_t>(v, u));
      ASSERT_TRUE(ref.count(key));
      EXPECT_EQ(g.couplings[p], ref[key]);  // bit for bit
    }
  }
  // Every merged edge appears in both endpoints' rows, so the row offsets end at twice the edge
  // count.
  EXPECT_EQ(g.offsets.back(), 2 * g.m);
}

// Classes are compared as exact vectors in ascending vertex order; for the path 0-2-3-1, vertex 0
// takes colour 0, 2 takes 1, 3 takes 0 and 1 takes 1, giving {0,3} and {1,2}; zero spins still
// yields one empty class.
TEST(Colouring, Examples) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<graph::Coupling> edges;
    std::vector<std::vector<std::uint32_t>> classes;
  } cases[] = {
      {"no couplings", 3, {}, {{0, 1, 2}}},
      {"empty graph", 0, {}, {{}}},
      {"path 0-1-2-3", 4, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}}, {{0, 2}, {1, 3}}},
      {"path 0-2-3-1", 4, {{0, 2, 1}, {2, 3, 1}, {3, 1, 1}}, {{0, 3}, {1, 2}}},
      {"triangle", 3, {{0, 1, 1}, {1, 2, 1}, {0, 2, 1}}, {{0}, {1}, {2}}},
  };
  for (auto& c : cases) {
    Graph g = build(c.n, c.edges);
    EXPECT_EQ(classes_of(g), c.classes) << c.name;
  }
}

TEST(Colouring, ProperOnRandomGraphsAndTwoClassesWhenBipartite) {
  for (std::uint64_t seed = 0; seed < 12; ++seed) {
    // Sizes run from 5 to 82 spins, with one to four couplings drawn per spin.
    std::uint64_t n = 5 + seed * 7;
    Graph g = Graph::from_builder(random_builder(n, n * (1 + seed % 4), seed, false));
    EXPECT_TRUE(proper(g)) << seed;
    // A greedy bound: never more colours than max degree + 1.
    std::uint64_t maxdeg = 0;
    for (std::uint64_t v = 0; v < n; ++v) maxdeg = std::max(maxdeg, g.degree(v));
    EXPECT_LE(g.classes.size(), maxdeg + 1);
  }
  // Even cycles and grids are bipartite; the smallest vertex of each component is in class 0.
  for (std::uint32_t L : {4u, 6u, 10u}) {
    // Three spins are added after the L x L torus: L*L stays isolated and L*L+1, L*L+2 form their
    // own edge, so each is the smallest vertex of its component and must take colour 0.
    GraphBuilder b(L * L + 3);
    for (std::uint32_t y = 0; y < L; ++y)
      for (std::uint32_t x = 0; x < L; ++x) {
        b.couple(y * L + x, y * L + (x + 1) % L, 1.0);
        b.couple(y * L + x, ((y + 1) % L) * L + x, 1.0);
      }
    b.couple(L * L + 2, L * L + 1, 1.0);
    Graph g = Graph::from_builder(std::move(b));
    EXPECT_EQ(g.classes.size(), 2u);
    EXPECT_TRUE(proper(g));
    EXPECT_EQ(g.colour[0], 0);
    EXPECT_EQ(g.colour[L * L], 0);
    EXPECT_EQ(g.colour[L * L + 1], 0);
  }
}

// Even spins 2i and odd spins 2j+1 form the crown; the triangle on the last three spins forces at
// least three colours, and exactly three must result, with the separate dsatur colouring also
// proper.
TEST(Colouring, DsaturKeptOnlyWhenItSavesAColour) {
  // A crown-like graph on which first-fit wastes colours: vertices a_i, b_i with
  // a_i ~ b_j for i != j, plus a triangle so it is not bipartite.
  const std::uint32_t k = 6;
  GraphBuilder b(2 * k + 3);
  for (std::uint32_t i = 0; i < k; ++i)
    for (std::uint32_t j = 0; j < k; ++j)
      if (i != j) b.couple(2 * i, 2 * j + 1, 1.0);
  b.couple(2 * k, 2 * k + 1, 1.0);
  b.couple(2 * k + 1, 2 * k + 2, 1.0);
  b.couple(2 * k, 2 * k + 2, 1.0);
  Graph g = Graph::from_builder(std::move(b));
  EXPECT_TRUE(proper(g));
  EXPECT_EQ(g.classes.size(), 3u);
  auto ds = graph::dsatur(g);
  for (std::uint64_t v = 0; v < g.n; ++v)
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) EXPECT_NE(ds[v], ds[g.ids[p]]);
}

// Energy is -sum h_i s_i - sum J s_i s_j and field is h_i + sum J s_j; in the first example -0.5*1
// - 2*(1)(-1) = 1.5.
TEST(EnergyAndField, AgainstBruteForceSums) {
  Graph ex = build(2, {{0, 1, 2.0}}, {0.5, 0.0});
  std::vector<std::int8_t> s{1, -1};
  EXPECT_EQ(ex.energy(s), 1.5);
  EXPECT_EQ(build(0, {}).energy(std::vector<std::int8_t>{}), 0.0);

  // The brute force walks the appended couplings, duplicates unmerged, so agreement is only to
  // rounding.
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    GraphBuilder b = random_builder(12, 40, 100 + seed, true);
    std::vector<graph::Coupling> edges = b.couplings;
    std::vector<double> h = b.h;
    Graph g = Graph::from_builder(std::move(b));
    Pcg32 r(seed, 3);
    for (int trial = 0; trial < 20; ++trial) {
      auto spins = rng::random_spins(r, 12);
      double e = 0;
      for (std::size_t i = 0; i < h.size(); ++i) e -= h[i] * spins[i];
      for (auto& c : edges) e -= c.J * spins[c.i] * spins[c.j];
      EXPECT_NEAR(g.energy(spins), e, 1e-9);
      for (std::uint32_t i = 0; i < 12; ++i) {
        double f = h[i];
        for (auto& c : edges) {
          if (c.i == i) f += c.J * spins[c.j];
          if (c.j == i) f += c.J * spins[c.i];
        }
        EXPECT_NEAR(g.field(spins, i), f, 1e-9);
      }
    }
  }
}

// Integral only when every value is a whole number and the tally of magnitudes stays below 2^53;
// NaN and HUGE_VAL (infinity) are never integral.
TEST(EnergyAndField, IntegralOnlyForExactIntegerSums) {
  struct Case {
    const char* name;
    std::vector<graph::Coupling> edges;
    std::vector<double> h;
    bool integral;
  };
  const double big = 0x1.0p52;
  const std::vector<Case> cases = {
      {"integers", {{0, 1, 2.0}, {1, 2, -3.0}}, {1.0, 0.0, -4.0}, true},
      {"a half", {{0, 1, 0.5}}, {}, false},
      {"NaN", {{0, 1, std::nan("")}}, {}, false},
      {"infinity", {}, {HUGE_VAL, 0.0}, false},
      // 2^52 in both rows makes 2^53: the sum is no longer safely exact.
      {"sum reaches 2^53", {{0, 1, big}}, {}, false},
      {"sum below 2^53", {{0, 1, big / 2}}, {big - 1.0, 0.0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(3, c.edges, c.h).integral(), c.integral);
  }
}

namespace {

// Evaluates a linear form on a spin vector: the constant plus each coefficient times its spin.
double form_value(const LinearForm& f, const std::vector<std::int8_t>& s) {
  double v = f.constant;
  for (auto& [i, c] : f.terms) v += c * s[i];
  return v;
}

// Energy of a builder's contents (fields and couplings as appended).
double builder_energy(const GraphBuilder& b, const std::vector<std::int8_t>& s) {
  // Uses the same sign convention as Graph::energy but over the builder's appended entries, so
  // duplicates each count.
  double e = 0;
  for (std::size_t i = 0; i < b.h.size(); ++i) e -= b.h[i] * s[i];
  for (auto& c : b.couplings) e -= c.J * s[c.i] * s[c.j];
  return e;
}

// Bit i of bits sets spin i to +1 when 1 and -1 when 0; for example bits = 5 with n = 3 gives {+1,
// -1, +1}.
std::vector<std::int8_t> state(std::uint32_t bits, std::uint32_t n) {
  std::vector<std::int8_t> s(n);
  for (std::uint32_t i = 0; i < n; ++i) s[i] = (bits >> i) & 1 ? 1 : -1;
  return s;
}

}  // namespace

// A and B are the indicators (1 + s0)/2 and (1 + s1)/2; their product (1 + s0 + s1 + s0 s1)/4 as
// energy, under E = -h s - J s s, needs h = -0.25 on both spins and J = -0.25, with the constant
// 0.25 dropped.
TEST(AddProduct, ExampleAndExpansion) {
  GraphBuilder b(2);
  LinearForm A{{{0, 0.5}}, 0.5}, B{{{1, 0.5}}, 0.5};
  b.add_product(A, B, 1.0);
  EXPECT_EQ(b.h[0], -0.25);
  EXPECT_EQ(b.h[1], -0.25);
  ASSERT_EQ(b.couplings.size(), 1u);
  EXPECT_EQ(b.couplings[0].J, -0.25);

  // x * A * B up to a constant, with a shared spin (s_i^2 = 1 goes to the constant).
  const std::uint32_t n = 4;
  GraphBuilder g(n);
  LinearForm P{{{0, 1.5}, {1, -0.5}, {2, 2.0}}, 0.25}, Q{{{2, 1.0}, {3, -1.25}}, -0.75};
  g.add_product(P, Q, 1.75);
  double offset = 0;
  // The gap between wanted and built energy at bits = 0 becomes the reference, and every one of
  // the 16 states must show the same gap, so the builder matches 1.75 * P * Q up to a constant
  // only.
  for (std::uint32_t bits = 0; bits < (1u << n); ++bits) {
    auto s = state(bits, n);
    double want = 1.75 * form_value(P, s) * form_value(Q, s);
    double got = builder_energy(g, s);
    if (bits == 0) offset = want - got;
    EXPECT_NEAR(want - got, offset, 1e-12);
  }
}

// The forms mix up and down indicators, including both up(1) and down(1) on one spin, so cross
// terms on the same spin collapse to constants.
TEST(AddSquaredPenalty, EqualsTheSquareOnIndicatorForms) {
  // Indicators (1 + s)/2 and (1 - s)/2 of spins, and a two-spin product-free form.
  const std::uint32_t n = 5;
  auto up = [](std::uint64_t i) { return LinearForm{{{i, 0.5}}, 0.5}; };
  auto down = [](std::uint64_t i) { return LinearForm{{{i, -0.5}}, 0.5}; };
  std::vector<std::pair<LinearForm, double>> forms{
      {up(0), 1.0}, {down(1), 2.0}, {up(2), 4.0}, {up(3), -1.5}, {down(4), 0.5}, {up(1), 3.0}};
  const double x = 3.0, a = 2.5;
  GraphBuilder g(n);
  g.add_squared_penalty(forms, x, a);
  double offset = 0;
  // All 32 states must show the same gap between a(sum - x)^2 and the builder's energy, which pins
  // down every field and coupling the penalty adds.
  for (std::uint32_t bits = 0; bits < (1u << n); ++bits) {
    auto s = state(bits, n);
    double sum = 0;
    for (auto& [L, c] : forms) sum += c * form_value(L, s);
    double want = a * (sum - x) * (sum - x);
    double got = builder_energy(g, s);
    if (bits == 0) offset = want - got;
    EXPECT_NEAR(want - got, offset, 1e-9) << bits;
  }
}
