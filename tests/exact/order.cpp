// Elimination orders: widths of known graph families, the greedy order against
// a literal re-computation of every key at every step, nested dissection
// against a plain recursive reading, the degeneracy against every subgraph
// and as a bound on every order's width, and large sparse graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <set>
#include <utility>

#include "exact/exact.h"
#include "rng/rng.h"

using namespace quorvel;
using exact::Neighbours;

namespace {

using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

graph::Graph build(std::uint64_t n, const Edges& edges, double J = 1.0) {
  graph::GraphBuilder b(n);
  for (auto [i, j] : edges) b.couple(i, j, J);
  return graph::Graph::from_builder(std::move(b));
}

Edges path(std::uint64_t n) {
  Edges e;
  for (std::uint64_t i = 0; i + 1 < n; ++i) e.push_back({i, i + 1});
  return e;
}
Edges cycle(std::uint64_t n) {
  Edges e = path(n);
  e.push_back({n - 1, 0});
  return e;
}
Edges complete(std::uint64_t n) {
  Edges e;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i + 1; j < n; ++j) e.push_back({i, j});
  return e;
}
// W x L open grid, spin (r, c) = c * W + r.
Edges grid(std::uint64_t W, std::uint64_t L) {
  Edges e;
  for (std::uint64_t c = 0; c < L; ++c)
    for (std::uint64_t r = 0; r < W; ++r) {
      const std::uint64_t v = c * W + r;
      if (r + 1 < W) e.push_back({v, v + 1});
      if (c + 1 < L) e.push_back({v, v + W});
    }
  return e;
}
// Each spin i > 0 hangs from a random earlier spin, or starts a new tree
// with probability `roots`.
Edges forest(std::uint64_t n, double roots, std::uint64_t seed) {
  Pcg32 r(seed, 3);
  Edges e;
  for (std::uint64_t i = 1; i < n; ++i)
    if (r.next_f64() >= roots) e.push_back({r.next_u32() % i, i});
  return e;
}
Edges random_sparse(std::uint64_t n, std::uint64_t m, std::uint64_t seed) {
  Pcg32 r(seed, 5);
  Edges e;
  while (e.size() < m) {
    std::uint64_t i = r.next_u32() % n, j = r.next_u32() % n;
    if (i != j) e.push_back({i, j});
  }
  return e;
}
// Disjoint paths of three spins, 3k - 3k+1 - 3k+2.
Edges little_paths(std::uint64_t n) {
  Edges e;
  for (std::uint64_t k = 0; k + 2 < n; k += 3) e.push_back({k, k + 1}), e.push_back({k + 1, k + 2});
  return e;
}

bool is_permutation_of(std::vector<std::uint64_t> order, std::vector<std::uint64_t> of) {
  std::sort(order.begin(), order.end());
  std::sort(of.begin(), of.end());
  return order == of;
}
std::vector<std::uint64_t> iota(std::uint64_t n) {
  std::vector<std::uint64_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// ---- Literal references ----

// The greedy rule with every live key recomputed from scratch at every step.
exact::Order naive_min_fill(std::uint64_t n, const Neighbours& nb) {
  std::vector<std::set<std::uint64_t>> adj(n);
  for (std::uint64_t v = 0; v < n; ++v)
    for (std::uint64_t p = nb.offsets[v]; p < nb.offsets[v + 1]; ++p) adj[v].insert(nb.ids[p]);
  std::vector<bool> live(n, true);
  auto live_nb = [&](std::uint64_t v) {
    std::vector<std::uint64_t> out;
    for (auto u : adj[v])
      if (live[u]) out.push_back(u);
    return out;
  };
  exact::Order o;
  for (std::uint64_t step = 0; step < n; ++step) {
    std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> best{~0ull, ~0ull, ~0ull};
    for (std::uint64_t v = 0; v < n; ++v) {
      if (!live[v]) continue;
      auto N = live_nb(v);
      std::uint64_t fill = 0;
      for (std::size_t a = 0; a < N.size(); ++a)
        for (std::size_t b = a + 1; b < N.size(); ++b) fill += adj[N[a]].count(N[b]) ? 0 : 1;
      best = std::min(best, std::tuple{fill, std::uint64_t{N.size()}, v});
    }
    const std::uint64_t v = std::get<2>(best);
    auto N = live_nb(v);
    o.width = std::max<std::uint64_t>(o.width, N.size());
    for (auto a : N)
      for (auto b : N)
        if (a != b) adj[a].insert(b);
    live[v] = false;
    o.order.push_back(v);
  }
  return o;
}

// Nested dissection read literally: recursion with copied vertex lists.
void naive_dissection(const std::vector<std::uint64_t>& V, const Neighbours& nb,
                      std::vector<std::uint64_t>& out) {
  if (V.size() < 13) {
    out.insert(out.end(), V.begin(), V.end());
    return;
  }
  std::set<std::uint64_t> in(V.begin(), V.end());
  std::vector<std::int64_t> level(nb.size(), -1);
  std::vector<std::uint64_t> queue{V[0]};
  level[V[0]] = 0;
  for (std::size_t q = 0; q < queue.size(); ++q)
    for (std::uint64_t p = nb.offsets[queue[q]]; p < nb.offsets[queue[q] + 1]; ++p) {
      const std::uint64_t w = nb.ids[p];
      if (in.count(w) && level[w] < 0) {
        level[w] = level[queue[q]] + 1;
        queue.push_back(w);
      }
    }
  std::int64_t L = 0;
  for (auto v : V) L = std::max(L, level[v]);
  if (L < 2) {
    std::vector<std::uint64_t> R, U;
    for (auto v : V) (level[v] >= 0 ? R : U).push_back(v);
    if (U.empty()) {
      out.insert(out.end(), V.begin(), V.end());
      return;
    }
    naive_dissection(U, nb, out);
    out.insert(out.end(), R.begin(), R.end());
    return;
  }
  std::vector<std::vector<std::uint64_t>> levels(L + 1);
  for (auto v : V)
    if (level[v] >= 0) levels[level[v]].push_back(v);
  for (auto& l : levels) std::sort(l.begin(), l.end());
  const std::int64_t half = L / 2;
  std::int64_t t = 1;
  for (std::int64_t i = 2; i <= L - 1; ++i)
    if (levels[i].size() < levels[t].size() ||
        (levels[i].size() == levels[t].size() && std::abs(i - half) < std::abs(t - half)))
      t = i;
  std::vector<std::uint64_t> A, B;
  for (auto v : V) {
    if (level[v] >= 0 && level[v] < t) A.push_back(v);
    if (level[v] < 0 || level[v] > t) B.push_back(v);
  }
  naive_dissection(A, nb, out);
  naive_dissection(B, nb, out);
  out.insert(out.end(), levels[t].begin(), levels[t].end());
}

// ---- Widths of known families ----

struct WidthCase {
  const char* name;
  std::uint64_t n;
  Edges edges;
  std::uint64_t width;
};

TEST(EliminationOrder, WidthsOfKnownFamilies) {
  const std::vector<WidthCase> cases = {
      {"empty", 0, {}, 0},
      {"one spin", 1, {}, 0},
      {"path 2", 2, path(2), 1},
      {"path 50", 50, path(50), 1},
      {"cycle 3", 3, cycle(3), 2},
      {"cycle 40", 40, cycle(40), 2},
      {"K4", 4, complete(4), 3},
      {"K9", 9, complete(9), 8},
      {"K20", 20, complete(20), 19},
      {"tree 300", 300, forest(300, 0.0, 11), 1},
      {"forest 300", 300, forest(300, 0.2, 12), 1},
      {"star 200", 200,
       [] {
         Edges e;
         for (std::uint64_t i = 1; i < 200; ++i) e.push_back({0, i});
         return e;
       }(),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto g = build(c.n, c.edges);
    const exact::Order o = exact::elimination_order(g);
    EXPECT_EQ(o.width, c.width);
    EXPECT_TRUE(is_permutation_of(o.order, iota(c.n)));
    EXPECT_EQ(exact::order_width(exact::neighbour_lists(g), o.order), o.width);
  }
}

TEST(EliminationOrder, WithoutCouplingsTheOrderIsTheIdentity) {
  graph::GraphBuilder b(30);
  for (std::uint64_t i = 0; i < 30; i += 2) b.add_field(i, 0.5);
  const exact::Order o = exact::elimination_order(graph::Graph::from_builder(std::move(b)));
  EXPECT_EQ(o.width, 0u);
  EXPECT_EQ(o.order, iota(30));
}

TEST(EliminationOrder, ZeroCouplingsCountAsEdges) {
  EXPECT_EQ(exact::elimination_order(build(6, cycle(6), 0.0)).width, 2u);
  EXPECT_EQ(exact::elimination_order(build(5, complete(5), 0.0)).width, 4u);
}

TEST(EliminationOrder, GridWidthIsAtLeastTheShortSide) {
  for (auto [W, L] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {2, 9}, {3, 3}, {4, 7}, {6, 6}, {5, 20}, {9, 4}, {12, 30}}) {
    SCOPED_TRACE(::testing::Message() << W << "x" << L);
    const auto g = build(W * L, grid(W, L));
    const exact::Order o = exact::elimination_order(g);
    EXPECT_GE(o.width, std::min(W, L));
    EXPECT_TRUE(is_permutation_of(o.order, iota(W * L)));
    EXPECT_EQ(exact::order_width(exact::neighbour_lists(g), o.order), o.width);
  }
}

// The width of the chosen order never exceeds either candidate's.
TEST(EliminationOrder, KeepsTheNarrowerCandidate) {
  for (std::uint64_t seed = 0; seed < 12; ++seed) {
    const std::uint64_t n = 40 + 10 * seed;
    const auto g = build(n, random_sparse(n, n + n / 2, seed));
    const Neighbours nb = exact::neighbour_lists(g);
    const exact::Order greedy = exact::min_fill_order(n, nb);
    std::vector<std::uint64_t> nd;
    exact::nested_dissection(iota(n), nb, nd);
    const std::uint64_t nd_width = exact::order_width(nb, nd);
    const exact::Order chosen = exact::elimination_order(g);
    EXPECT_EQ(chosen.width, std::min(greedy.width, nd_width));
    EXPECT_EQ(chosen.order, nd_width < greedy.width ? nd : greedy.order);
  }
}

TEST(OrderWidth, StopsOnceTheWidthReachesTheStop) {
  const auto nb = exact::neighbour_lists(build(10, complete(10)));
  EXPECT_EQ(exact::order_width(nb, iota(10)), 9u);
  EXPECT_EQ(exact::order_width(nb, iota(10), 4), 9u);  // the first spin already has 9
  const auto chain = exact::neighbour_lists(build(10, path(10)));
  std::vector<std::uint64_t> middle_first{5, 0, 1, 2, 3, 4, 6, 7, 8, 9};
  EXPECT_EQ(exact::order_width(chain, middle_first), 2u);
  EXPECT_EQ(exact::order_width(chain, middle_first, 2), 2u);
}

// ---- Greedy order against the literal rule ----

TEST(MinFill, MatchesKeysRecomputedEverywhere) {
  struct Family {
    const char* name;
    std::uint64_t n;
    Edges edges;
  };
  std::vector<Family> families = {
      {"grid 5x6", 30, grid(5, 6)},         {"grid 3x12", 36, grid(3, 12)},
      {"cycle 17", 17, cycle(17)},          {"K7", 7, complete(7)},
      {"forest", 60, forest(60, 0.15, 4)},  {"little paths", 31, little_paths(31)},
  };
  for (std::uint64_t seed = 0; seed < 10; ++seed)
    families.push_back({"random", 25 + 3 * seed, random_sparse(25 + 3 * seed, 2 * (25 + 3 * seed), seed)});
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    const Neighbours nb = exact::neighbour_lists(build(f.n, f.edges));
    const exact::Order fast = exact::min_fill_order(f.n, nb);
    const exact::Order slow = naive_min_fill(f.n, nb);
    EXPECT_EQ(fast.order, slow.order);
    EXPECT_EQ(fast.width, slow.width);
  }
}

// ---- Nested dissection against the plain recursion ----

TEST(NestedDissection, MatchesThePlainRecursion) {
  struct Family {
    const char* name;
    std::uint64_t n;
    Edges edges;
  };
  const std::vector<Family> families = {
      {"path 200", 200, path(200)},
      {"cycle 90", 90, cycle(90)},
      {"grid 9x15", 135, grid(9, 15)},
      {"grid 20x20", 400, grid(20, 20)},
      {"tree", 300, forest(300, 0.0, 21)},
      {"forest", 300, forest(300, 0.3, 22)},
      {"little paths", 150, little_paths(150)},
      {"isolated", 60, {}},
      {"sparse", 200, random_sparse(200, 260, 23)},
      {"dense", 40, random_sparse(40, 300, 24)},
      {"star", 50, [] {
         Edges e;
         for (std::uint64_t i = 1; i < 50; ++i) e.push_back({0, i});
         return e;
       }()},
  };
  Pcg32 r(99, 1);
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    const Neighbours nb = exact::neighbour_lists(build(f.n, f.edges));
    // All vertices in index order, then random subsets in random orders.
    std::vector<std::vector<std::uint64_t>> inputs{iota(f.n)};
    for (int k = 0; k < 4; ++k) {
      std::vector<std::uint64_t> v;
      for (std::uint64_t i = 0; i < f.n; ++i)
        if (r.next_f64() < 0.8) v.push_back(i);
      for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[r.next_u32() % i]);
      inputs.push_back(v);
    }
    for (const auto& V : inputs) {
      std::vector<std::uint64_t> fast{7777}, slow{7777};  // appends after what is there
      exact::nested_dissection(V, nb, fast);
      naive_dissection(V, nb, slow);
      EXPECT_EQ(fast, slow);
      EXPECT_EQ(fast.size(), V.size() + 1);
      EXPECT_TRUE(is_permutation_of({fast.begin() + 1, fast.end()}, V));
    }
  }
}

// A set whose first vertex reaches only neighbours at level 1: the unreached
// rest is ordered first, then the reached part in the given order.
TEST(NestedDissection, UnreachedPartGoesFirst) {
  // A star 0 - {1..5}, then a path 6 .. 20.
  Edges e;
  for (std::uint64_t i = 1; i <= 5; ++i) e.push_back({0, i});
  for (std::uint64_t i = 6; i < 20; ++i) e.push_back({i, i + 1});
  const Neighbours nb = exact::neighbour_lists(build(21, e));
  std::vector<std::uint64_t> out;
  exact::nested_dissection(iota(21), nb, out);
  ASSERT_EQ(out.size(), 21u);
  // The path part (15 spins) comes first, dissected; the star last, in order.
  EXPECT_TRUE(is_permutation_of({out.begin(), out.begin() + 15}, {6, 7, 8, 9, 10, 11, 12, 13, 14,
                                                                  15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(std::vector<std::uint64_t>(out.begin() + 15, out.end()),
            (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
}

// Separator candidates of equal size: the one nearer L/2 wins, and of two
// equally near the lower level. A path of 15 from its end has L = 14 and every
// level of size 1, so the separator is level 7 (spin 7).
TEST(NestedDissection, SeparatorTies) {
  {
    const Neighbours nb = exact::neighbour_lists(build(15, path(15)));
    std::vector<std::uint64_t> out;
    exact::nested_dissection(iota(15), nb, out);
    EXPECT_EQ(out.back(), 7u);
    EXPECT_EQ(out, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 7}));
  }
  {
    // L = 15: levels 7 and 8 are both at distance <= 1 from 7; level 7 is nearer.
    // With L = 16 from a path of 17, half = 8: level 8 (spin 8).
    const Neighbours nb = exact::neighbour_lists(build(17, path(17)));
    std::vector<std::uint64_t> out;
    exact::nested_dissection(iota(17), nb, out);
    EXPECT_EQ(out.back(), 8u);
  }
  {
    // A ladder 2 x 13 walked from a corner: level sizes 1, 2, 2, ..., 2, 1;
    // every inner level has 2 vertices except that the last levels shrink.
    // The smallest inner level wins over nearness: make level 3 a single
    // vertex by a path 0-1-2-3 feeding a cycle block.
    Edges e = path(4);  // 0-1-2-3
    for (std::uint64_t i = 4; i < 16; ++i) e.push_back({3, i});  // level 4: 12 spins
    const Neighbours nb2 = exact::neighbour_lists(build(16, e));
    std::vector<std::uint64_t> out;
    exact::nested_dissection(iota(16), nb2, out);
    // L = 4, half = 2, candidates 1, 2, 3 all of size 1: level 2 (spin 2) is nearest.
    EXPECT_EQ(out.back(), 2u);
  }
}

// ---- Degeneracy ----

// The largest, over every non-empty set of spins, of the least number of
// neighbours a member has inside the set; repeated pairs count once.
std::uint64_t brute_degeneracy(std::uint64_t n, const Edges& edges) {
  std::vector<std::uint64_t> adj(n, 0);  // bit u of adj[v]: u and v are coupled
  for (auto [i, j] : edges) {
    adj[i] |= std::uint64_t{1} << j;
    adj[j] |= std::uint64_t{1} << i;
  }
  std::uint64_t best = 0;
  for (std::uint64_t set = 1; set < (std::uint64_t{1} << n); ++set) {
    std::uint64_t least = n;
    for (std::uint64_t v = 0; v < n; ++v)
      if ((set >> v) & 1)
        least = std::min(least, static_cast<std::uint64_t>(std::popcount(adj[v] & set)));
    best = std::max(best, least);
  }
  return best;
}

TEST(Degeneracy, KnownFamiliesAndEverySubgraphOfSmallGraphs) {
  // K_{3,5}: every vertex of the side of 3 keeps 5 neighbours, of the side of
  // 5 keeps 3, so the whole graph is the densest part.
  Edges bipartite;
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 3; j < 8; ++j) bipartite.push_back({i, j});
  // A K5 hanging from a long path: the path peels away first.
  Edges tail = complete(5);
  for (std::uint64_t i = 4; i < 40; ++i) tail.push_back({i, i + 1});
  const std::vector<WidthCase> cases = {
      {"empty", 0, {}, 0},         {"one spin", 1, {}, 0},       {"isolated", 9, {}, 0},
      {"path 50", 50, path(50), 1}, {"cycle 40", 40, cycle(40), 2}, {"K9", 9, complete(9), 8},
      {"K40", 40, complete(40), 39}, {"grid 6x7", 42, grid(6, 7), 2},
      {"tree 300", 300, forest(300, 0.0, 11), 1},                 {"K3,5", 8, bipartite, 3},
      {"K5 with a tail", 41, tail, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exact::degeneracy(build(c.n, c.edges)), c.width);
    if (c.n <= 12) {
      EXPECT_EQ(brute_degeneracy(c.n, c.edges), c.width);
    }
  }
  // Random graphs of up to 12 spins, repeated pairs included, against every
  // subset; zero couplings are edges too.
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    const std::uint64_t n = 1 + seed % 12, m = (seed * 7) % (3 * n + 1);
    SCOPED_TRACE(::testing::Message() << "n " << n << " m " << m << " seed " << seed);
    const Edges e = n > 1 ? random_sparse(n, m, seed) : Edges{};
    EXPECT_EQ(exact::degeneracy(build(n, e, seed % 3 == 0 ? 0.0 : 1.0)), brute_degeneracy(n, e));
  }
}

// Of the subgraph whose least degree is the degeneracy, the first spin to go
// still has all its neighbours there, so no order is narrower: the chosen
// one, either candidate, or any other.
TEST(Degeneracy, NoOrderIsNarrower) {
  Pcg32 r(7, 7);
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    const std::uint64_t n = 5 + 3 * seed;
    const std::uint64_t m = n * (1 + seed % 5) / (seed % 2 ? 1 : 3);
    SCOPED_TRACE(::testing::Message() << "n " << n << " m " << m << " seed " << seed);
    const auto g = build(n, random_sparse(n, m, 100 + seed));
    const Neighbours nb = exact::neighbour_lists(g);
    const std::uint64_t core = exact::degeneracy(g);
    EXPECT_LE(core, exact::elimination_order(g).width);
    EXPECT_LE(core, exact::min_fill_order(n, nb).width);
    std::vector<std::uint64_t> nd;
    exact::nested_dissection(iota(n), nb, nd);
    EXPECT_LE(core, exact::order_width(nb, nd));
    for (int k = 0; k < 5; ++k) {
      std::vector<std::uint64_t> order = iota(n);
      for (std::size_t i = order.size(); i > 1; --i)
        std::swap(order[i - 1], order[r.next_u32() % i]);
      EXPECT_LE(core, exact::order_width(nb, order));
    }
  }
}

// ---- Large sparse graphs ----

TEST(EliminationOrder, LargeSparseGraphs) {
  struct Case {
    const char* name;
    std::uint64_t n;
    Edges edges;
    std::uint64_t width;
  };
  const std::vector<Case> cases = {
      {"chain", 1000000, path(1000000), 1},
      {"forest", 100000, forest(100000, 0.05, 31), 1},
      {"little paths", 100000, little_paths(100000), 1},
      {"isolated", 100000, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t n = c.n;
    const exact::Order o = exact::elimination_order(build(n, c.edges));
    EXPECT_EQ(o.width, c.width);
    EXPECT_TRUE(is_permutation_of(o.order, iota(n)));
  }
}

// Dissection itself on many small components and on a long chain: every
// vertex once, on an explicit stack.
TEST(NestedDissection, LargeSparseGraphs) {
  constexpr std::uint64_t n = 100000;
  for (const Edges& e : {little_paths(n), path(n), forest(n, 0.3, 41), Edges{}}) {
    const Neighbours nb = exact::neighbour_lists(build(n, e));
    std::vector<std::uint64_t> out;
    exact::nested_dissection(iota(n), nb, out);
    EXPECT_TRUE(is_permutation_of(out, iota(n)));
  }
}

}  // namespace
