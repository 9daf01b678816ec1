// Hamze-de Freitas-Selby: the subset builders' shapes, the conditional
// minimisation against enumeration, ground energies of enumerated and
// planted problems, the counters and the exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <set>
#include <vector>

#include "exact/exact.h"
#include "hfs/hfs.h"
#include "ising/support.h"
#include "quorvel.h"
#include "support/search_problems.h"

using namespace quorvel;
using namespace search_test;

namespace {

// ---- subset shapes ---------------------------------------------------------------

struct Induced {
  // Number of graph edges with both ends in the subset, each counted once.
  std::uint64_t edges = 0;
  // Starts at the subset size and drops by one on each union-find merge.
  std::uint64_t components = 0;
};

// Edges and connected components of the graph induced on a subset, by union-find.
Induced induced_shape(const graph::Graph& g, const hfs::Subset& s) {
  // A parent of -1 marks a spin outside the subset; subset spins start as their own roots, and
  // find shortens paths by halving as it climbs.
  std::vector<std::int64_t> parent(g.n, -1);
  for (std::uint32_t v : s) parent[v] = v;
  auto find = [&](std::int64_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  Induced out;
  out.components = s.size();
  for (std::uint32_t v : s)
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
      const std::uint32_t w = g.ids[p];
      // Skips neighbours outside the subset and counts each inside edge once, from its smaller
      // endpoint.
      if (parent[w] < 0 || w < v) continue;
      ++out.edges;
      const auto a = find(v), b = find(w);
      if (a != b) {
        parent[a] = b;
        --out.components;
      }
    }
  return out;
}

TEST(HfsSubsets, TreesForestsAndClusters) {
  const graph::Graph torus = gauge_planted(400, torus_pairs(20), 1).graph;
  const graph::Graph sparse = glass(300, 500, 2);
  for (const graph::Graph* g : {&torus, &sparse}) {
    Pcg32 stream(3, 5);
    // Size 1000 exceeds both graphs' spin counts, so the walks must stop short of the target.
    for (std::uint64_t size : {1u, 2u, 17u, 64u, 1000u}) {
      SCOPED_TRACE(size);
      for (int trial = 0; trial < 10; ++trial) {
        const auto root = static_cast<std::uint32_t>(stream.next_u32() % g->n);
        const hfs::Subset tree = hfs::random_tree(*g, root, size, stream);
        const hfs::Subset forest = hfs::random_forest(*g, root, size, stream);
        const auto cluster = hfs::random_cluster(*g, root, size, 6, stream);
        for (const hfs::Subset* s : {&tree, &forest}) {
          ASSERT_FALSE(s->empty());
          EXPECT_EQ(s->front(), root);
          EXPECT_LE(s->size(), size);
          EXPECT_EQ(std::set<std::uint32_t>(s->begin(), s->end()).size(), s->size());
        }
        // A tree: connected and acyclic. A forest: acyclic.
        const Induced t = induced_shape(*g, tree);
        EXPECT_EQ(t.components, 1u);
        EXPECT_EQ(t.edges, tree.size() - 1);
        const Induced f = induced_shape(*g, forest);
        EXPECT_EQ(f.edges, forest.size() - f.components);
        // A forest walk stops only at the target size or after all n spins.
        if (forest.size() < size) {
          for (std::uint64_t v = 0; v < g->n; ++v) {
            if (std::find(forest.begin(), forest.end(), v) != forest.end()) continue;
            std::uint64_t accepted_neighbours = 0;
            for (std::uint64_t p = g->offsets[v]; p < g->offsets[v + 1]; ++p)
              accepted_neighbours +=
                  std::find(forest.begin(), forest.end(), g->ids[p]) != forest.end();
            EXPECT_GE(accepted_neighbours, 2u) << v;
          }
        }
        // The cluster builder may refuse and return nothing; when it returns a subset, that subset
        // starts at the root and is connected.
        if (cluster) {
          EXPECT_EQ(cluster->front(), root);
          EXPECT_LE(cluster->size(), size);
          EXPECT_EQ(induced_shape(*g, *cluster).components, 1u);
        }
      }
    }
    // Size 0 gives nothing.
    EXPECT_TRUE(hfs::random_tree(*g, 0, 0, stream).empty());
    EXPECT_TRUE(hfs::random_forest(*g, 0, 0, stream).empty());
    EXPECT_FALSE(hfs::random_cluster(*g, 0, 0, 6, stream).has_value());
  }
}

// A width limit of 0 refuses even a connected pair, 6 refuses the whole torus, 100 accepts all 100
// spins, and a single spin at limit 0 comes back as just the root.
TEST(HfsSubsets, ClusterWidthTest) {
  // A 10 x 10 torus: any connected cluster of 2 or more spins has width at
  // least 1, and the whole torus has width above 6.
  const graph::Graph g = gauge_planted(100, torus_pairs(10), 4).graph;
  Pcg32 stream(1, 1);
  EXPECT_FALSE(hfs::random_cluster(g, 5, 2, 0, stream).has_value());
  EXPECT_FALSE(hfs::random_cluster(g, 5, 100, 6, stream).has_value());
  const auto whole = hfs::random_cluster(g, 5, 100, 100, stream);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 100u);
  const auto one = hfs::random_cluster(g, 5, 1, 0, stream);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, hfs::Subset{5});
}

// ---- the conditional minimisation --------------------------------------------------

// The lowest energy over all assignments of the subset, the other spins fixed.
double conditional_minimum(const graph::Graph& g, std::vector<std::int8_t> s,
                           const std::vector<std::uint32_t>& subset) {
  // Enumerates all 2^size assignments of the subset, e.g. 1024 for 10 spins; s is taken by value
  // so the caller's spins stay untouched, and the subset entries must be distinct.
  double best = INFINITY;
  for (std::uint64_t k = 0; k < (std::uint64_t{1} << subset.size()); ++k) {
    for (std::size_t j = 0; j < subset.size(); ++j) s[subset[j]] = (k >> j) & 1 ? 1 : -1;
    best = std::min(best, instances_test::direct_energy(g, s));
  }
  return best;
}

TEST(HfsMinSum, ConditionalMinimumAgainstEnumeration) {
  const graph::Graph g = glass(30, 80, 5, 0.7);
  Pcg32 stream(9, 9);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<std::int8_t> s = rng::random_spins(stream, g.n);
    // Random subsets of up to 10 distinct spins; then a tree.
    std::vector<std::uint32_t> all(g.n);
    std::iota(all.begin(), all.end(), 0u);
    // A Fisher-Yates shuffle of all spins whose first 1 + trial % 10 entries form a distinct
    // subset of 1 to 10 spins; every third trial replaces it by a random tree rooted at its first
    // spin.
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
      std::swap(all[i], all[i + stream.next_u32() % (all.size() - i)]);
    std::vector<std::uint32_t> subset(all.begin(), all.begin() + 1 + trial % 10);
    if (trial % 3 == 0) subset = hfs::random_tree(g, subset[0], 10, stream);
    const auto before = s;
    const double expected = conditional_minimum(g, s, subset);
    // Width limit 12 covers any subset of at most 10 spins, so the minimisation must succeed; its
    // returned change must equal the energy difference exactly, not just approximately.
    const auto change = hfs::min_sum_on_subset(g, s, subset, 12);
    ASSERT_TRUE(change.has_value());
    EXPECT_NEAR(g.energy(s), expected, 1e-9);
    EXPECT_EQ(*change, g.energy(s) - g.energy(before));
    for (std::uint32_t i = 0; i < g.n; ++i)
      if (std::find(subset.begin(), subset.end(), i) == subset.end()) {
        EXPECT_EQ(s[i], before[i]);
      }
    // Repeats and indices beyond n are ignored.
    std::vector<std::int8_t> t = before;
    std::vector<std::uint32_t> noisy = subset;
    noisy.insert(noisy.begin() + 1, subset[0]);
    noisy.push_back(static_cast<std::uint32_t>(g.n + 3));
    noisy.push_back(subset.back());
    ASSERT_TRUE(hfs::min_sum_on_subset(g, t, noisy, 12).has_value());
    EXPECT_EQ(t, s);
  }
}

// Fields 0.3, -0.9 and -0.5 give local fields 0.8, -0.4 and 0; the zero case is a tie that must
// still give -1 from either start.
TEST(HfsMinSum, OneSpinTakesTheSignOfItsFieldAndTooWideChangesNothing) {
  // Spin 0 has field h and a coupling 0.5 to spin 1 (held at +1): local field h + 0.5.
  struct Case {
    double h;
    std::int8_t expected;
  };
  for (const Case c : {Case{0.3, 1}, Case{-0.9, -1}, Case{-0.5, -1}}) {
    SCOPED_TRACE(c.h);
    graph::GraphBuilder b(2);
    b.couple(0, 1, 0.5);
    b.add_field(0, c.h);
    const graph::Graph g = graph::Graph::from_builder(std::move(b));
    for (std::int8_t start : {std::int8_t{1}, std::int8_t{-1}}) {
      std::vector<std::int8_t> s{start, 1};
      ASSERT_TRUE(hfs::min_sum_on_subset(g, s, {0}, 1).has_value());
      EXPECT_EQ(s[0], c.expected);
      EXPECT_EQ(s[1], 1);
    }
  }
  // A clique of 8 is wider than 3.
  graph::GraphBuilder b(8);
  for (std::uint32_t i = 0; i < 8; ++i)
    for (std::uint32_t j = i + 1; j < 8; ++j) b.couple(i, j, (i + j) % 3 ? 1.0 : -1.0);
  const graph::Graph clique = graph::Graph::from_builder(std::move(b));
  std::vector<std::int8_t> s(8, 1);
  s[2] = -1;
  const auto before = s;
  EXPECT_FALSE(hfs::min_sum_on_subset(clique, s, {0, 1, 2, 3, 4, 5, 6, 7}, 3).has_value());
  EXPECT_EQ(s, before);
  std::vector<std::int8_t> empty_case = before;
  EXPECT_EQ(hfs::min_sum_on_subset(clique, empty_case, {}, 3), 0.0);
  EXPECT_EQ(empty_case, before);
}

// ---- runs ---------------------------------------------------------------------------

TEST(HfsRun, CountersByKind) {
  // Every round is either a move or a failure, improving moves are a subset of moves, and the
  // reported energy must equal the recomputed energy of the returned spins and never exceed the
  // start.
  const graph::Graph g = glass(200, 400, 6, 0.3);
  Pcg32 stream(2, 2);
  const std::vector<std::int8_t> start = rng::random_spins(stream, g.n);
  const double e0 = g.energy(start);
  struct Case {
    hfs::SubsetKind kind;
    std::uint64_t size, width_limit;
    bool all_fail;  // cluster test at width 0 refuses every connected pair
  };
  for (const Case c : {Case{hfs::SubsetKind::Tree, 30, 0, false},
                       Case{hfs::SubsetKind::Forest, 30, 1, false},
                       Case{hfs::SubsetKind::Cluster, 12, 4, false},
                       Case{hfs::SubsetKind::Cluster, 200, 0, true}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    hfs::HfsOptions o;
    o.rounds = 40;
    o.size = c.size;
    o.width_limit = c.width_limit;
    o.kind = c.kind;
    const hfs::HfsResult r = hfs::run(g, start, o, 7);
    EXPECT_EQ(r.moves + r.failures, o.rounds);
    EXPECT_LE(r.improving, r.moves);
    EXPECT_EQ(r.energy, g.energy(r.spins));
    EXPECT_LE(r.energy, e0 + 1e-9);
    // The tree case runs with width limit 0 and must still have no failures, so only cluster
    // rounds can fail.
    if (c.kind != hfs::SubsetKind::Cluster) {
      EXPECT_EQ(r.failures, 0u);
    }
    if (c.all_fail) {
      EXPECT_EQ(r.moves, 0u);
      EXPECT_EQ(r.spins, start);
    } else {
      EXPECT_GT(r.improving, 0u);
    }
    // The same seed and start repeat.
    const hfs::HfsResult again = hfs::run(g, start, o, 7);
    EXPECT_EQ(again.spins, r.spins);
    EXPECT_EQ(again.moves, r.moves);
    EXPECT_EQ(again.improving, r.improving);
  }
  // No spins: nothing drawn, nothing counted.
  const graph::Graph none = graph::Graph::from_builder(graph::GraphBuilder(0));
  hfs::HfsOptions o;
  o.rounds = 5;
  const hfs::HfsResult r = hfs::run(none, {}, o, 1);
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(r.moves + r.improving + r.failures, 0u);
}

// From the planted ground state each of the 30 rounds is a move but none lowers the energy, and
// the spins must remain at the planted ground.
TEST(HfsRun, FromTheGroundStateNoMoveImproves) {
  GaugePlanted p = gauge_planted(400, torus_pairs(20), 8, 0.5);
  hfs::HfsOptions o;
  o.rounds = 30;
  const hfs::HfsResult r = hfs::run(p.graph, p.ground, o, 3);
  EXPECT_EQ(r.moves, 30u);
  EXPECT_EQ(r.improving, 0u);
  EXPECT_EQ(r.spins, p.ground);
}

// ---- the exports ----------------------------------------------------------------------

TEST(HfsExport, FindsTheEnumeratedMinimum) {
  // A descent method: on a frustrated glass one start may end in a local
  // minimum of the tree moves, so the best of a few random starts is taken.
  for (auto& c : small_glasses(0.5)) {
    // Each of 8 random starts gets 100 rounds at default size; the returned energy must match
    // qv_energy and never exceed the start's direct energy.
    SCOPED_TRACE(testing::Message() << "n=" << c.n);
    SimPtr s = sim_of(std::move(c.graph), 1.0, c.n);
    Pcg32 starts(c.n, 3);
    double best = INFINITY;
    for (int start = 0; start < 8; ++start) {
      const auto spins = rng::random_spins(starts, c.n);
      ASSERT_EQ(qv_set_spins(s.get(), spins.data(), c.n), 1u);
      const double e = qv_hfs(s.get(), 100, 0);
      EXPECT_EQ(e, qv_energy(s.get()));
      EXPECT_LE(e, instances_test::direct_energy(static_cast<ffi::Sim&>(*s).graph, spins) + 1e-9);
      best = std::min(best, e);
    }
    // Only the best over the starts must reach the enumerated ground energy.
    EXPECT_NEAR(best, c.ground, 1e-9);
  }
}

TEST(HfsExport, FindsPlantedGroundStates) {
  for (auto& c : planted_cases()) {
    SCOPED_TRACE(c.name);
    const double ground = c.p.ground_energy;
    // The tolerance scales with the size of the ground energy; at least one move in the 3000
    // rounds must improve.
    SimPtr s = sim_of(std::move(c.p.graph), 1.0, 10);
    const double e = qv_hfs(s.get(), 3000, 0);
    EXPECT_NEAR(e, ground, 1e-9 * std::abs(ground));
    EXPECT_EQ(e, qv_energy(s.get()));
    EXPECT_GT(qv_hfs_improving(s.get()), 0u);
    EXPECT_LE(qv_hfs_improving(s.get()), qv_hfs_moves(s.get()));
  }
}

TEST(HfsExport, DefaultsRepeatsAndNullHandle) {
  const graph::Graph g = glass(100, 200, 11, 0.4);
  SimPtr a = sim_of(g, 1.0, 5);
  SimPtr b = sim_of(g, 1.0, 5);
  const auto start = spins_of(a.get());
  // Size 0 means 64; the same start and seed give the same run.
  const double ea = qv_hfs(a.get(), 25, 0);
  const double eb = qv_hfs(b.get(), 25, 64);
  EXPECT_EQ(ea, eb);
  EXPECT_EQ(spins_of(a.get()), spins_of(b.get()));
  EXPECT_EQ(qv_hfs_moves(a.get()), 25u);
  EXPECT_EQ(qv_hfs_moves(b.get()), 25u);
  EXPECT_EQ(qv_hfs_improving(a.get()), qv_hfs_improving(b.get()));
  // Running the descent leaves the ledger update count at zero.
  EXPECT_EQ(qv_ledger_updates(a.get()), 0u);
  // Rounds 0 act as 1; a second call starts from the spins the first left.
  ASSERT_EQ(qv_set_spins(a.get(), start.data(), static_cast<uint32_t>(start.size())), 1u);
  qv_hfs(a.get(), 0, 0);
  EXPECT_EQ(qv_hfs_moves(a.get()), 1u);
  // A null handle gives NaN energy and zero counters; a fresh simulation reports zero moves and
  // improvements before any call.
  EXPECT_TRUE(std::isnan(qv_hfs(nullptr, 5, 5)));
  EXPECT_EQ(qv_hfs_moves(nullptr), 0u);
  EXPECT_EQ(qv_hfs_improving(nullptr), 0u);
  SimPtr fresh = sim_of(g);
  EXPECT_EQ(qv_hfs_moves(fresh.get()), 0u);
  EXPECT_EQ(qv_hfs_improving(fresh.get()), 0u);
  SimPtr empty = sim_of(graph::Graph::from_builder(graph::GraphBuilder(0)));
  // With no spins the call returns 0.0 and records no moves even when 5 rounds are asked for.
  EXPECT_EQ(qv_hfs(empty.get(), 5, 5), 0.0);
  EXPECT_EQ(qv_hfs_moves(empty.get()), 0u);
}

}  // namespace
