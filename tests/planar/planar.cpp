// Planarity test and embedding: known planar and non-planar families, random
// relabellings, Euler's formula on every embedding, connectivity against
// brute force, faces and genus of torus rotations, torus recognition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "planar/planar.h"
#include "planar/support.h"

namespace {

using namespace planar_test;
using quorvel::planar::EmbedError;
namespace planar = quorvel::planar;

// Every rotation is a cyclic order of exactly the vertex's neighbours, and
// the faces satisfy n + F - E = 2 (one face for a tree of one vertex: none).
void expect_plane_embedding(const Graph& g, const planar::RotationSystem& r) {
  ASSERT_EQ(r.rotations.size(), g.n);
  const planar::Adjacency adj = planar::adjacency(g);
  std::uint64_t darts = 0;
  for (std::uint64_t v = 0; v < g.n; ++v) {
    std::vector<std::uint64_t> sorted = r.rotations[v];
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, adj[v]) << "vertex " << v;
    darts += r.rotations[v].size();
  }
  const auto faces = planar::faces(r);
  std::uint64_t traced = 0;
  for (const auto& f : faces) {
    traced += f.size();
    for (std::size_t k = 0; k < f.size(); ++k)  // consecutive darts share a vertex
      EXPECT_EQ(f[k].second, f[(k + 1) % f.size()].first);
  }
  EXPECT_EQ(traced, darts);  // every dart on exactly one face
  const std::uint64_t E = darts / 2;
  // A lone vertex has no faces, so its Euler characteristic is 1.
  if (g.n > 1) {
    EXPECT_EQ(g.n + faces.size(), E + 2);
    EXPECT_EQ(planar::genus(r), std::optional<std::uint64_t>(0));
  }
}

TEST(Planarity, SmallFamilies) {
  struct Case {
    const char* name;
    std::uint32_t n;
    Edges edges;
    std::optional<EmbedError> reason;
    std::uint64_t faces;  // when planar
  };
  Edges two_triangles{{0, 1}, {1, 2}, {0, 2}, {2, 3}, {3, 4}, {2, 4}};
  Edges k4 = complete(4);
  Edges cube{{0, 1}, {1, 2}, {2, 3}, {0, 3}, {4, 5}, {5, 6}, {6, 7}, {4, 7},
             {0, 4}, {1, 5}, {2, 6}, {3, 7}};
  // The case the path addition once refused: a component leaving its first
  // contact through a chord of another fragment.
  Edges regression{{0, 2}, {0, 5}, {0, 6}, {1, 2}, {1, 3}, {1, 5}, {1, 7}, {2, 4}, {2, 5},
                   {2, 6}, {2, 7}, {3, 5}, {3, 6}, {4, 6}, {4, 7}, {5, 6}, {6, 7}};
  const std::vector<Case> cases = {
      {"single vertex", 1, {}, std::nullopt, 0},
      {"one edge", 2, {{0, 1}}, std::nullopt, 1},
      {"path", 4, {{0, 1}, {1, 2}, {2, 3}}, std::nullopt, 1},
      {"triangle", 3, {{0, 1}, {1, 2}, {0, 2}}, std::nullopt, 2},
      {"K4", 4, k4, std::nullopt, 4},
      {"cube", 8, cube, std::nullopt, 6},
      {"regression", 8, regression, std::nullopt, 11},
      {"K5", 5, complete(5), EmbedError::NotPlanar, 0},
      {"K3,3", 6, k33(), EmbedError::NotPlanar, 0},
      {"two triangles at a vertex", 5, two_triangles, EmbedError::CutVertex, 0},
      {"isolated vertex", 3, {{0, 1}}, EmbedError::Disconnected, 0},
      {"two disjoint edges", 4, {{0, 1}, {2, 3}}, EmbedError::Disconnected, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph g = graph_of(c.n, c.edges);
    const auto r = planar::embed(g);
    EXPECT_EQ(planar::classify(g), c.reason);
    ASSERT_EQ(r.has_value(), !c.reason.has_value());
    if (!r) continue;
    expect_plane_embedding(g, *r);
    EXPECT_EQ(planar::faces(*r).size(), c.faces);
  }
}

TEST(Planarity, ZeroCouplingsAreEdges) {
  // K5 with every coupling 0 is still K5.
  EXPECT_EQ(planar::classify(graph_of(5, complete(5), 0.0)), EmbedError::NotPlanar);
}

TEST(Planarity, RandomPlanarGraphsUnderRelabelling) {
  std::mt19937_64 rng(17);
  for (int rep = 0; rep < 60; ++rep) {
    const std::uint32_t n = 4 + static_cast<std::uint32_t>(rng() % 40);
    Edges e;
    std::uint32_t vertices = n;
    switch (rep % 3) {
      case 0: e = triangulation(n, rng); break;
      case 1: {
        const std::uint32_t W = 2 + static_cast<std::uint32_t>(rng() % 6);
        const std::uint32_t H = 2 + static_cast<std::uint32_t>(rng() % 6);
        vertices = W * H;
        e = grid_with_diagonals(W, H, rng);
        break;
      }
      default: e = subdivide(triangulation(n, rng), vertices, n / 2, rng); break;
    }
    for (int twist = 0; twist < 3; ++twist) {
      SCOPED_TRACE(testing::Message() << "rep " << rep << " twist " << twist);
      const Graph g = graph_of(vertices, relabel(e, vertices, rng));
      const auto r = planar::embed(g);
      ASSERT_TRUE(r.has_value());
      expect_plane_embedding(g, *r);
    }
  }
}

TEST(Planarity, KuratowskiSubdivisionsAreRefused) {
  std::mt19937_64 rng(5);
  for (int rep = 0; rep < 40; ++rep) {
    std::uint32_t n = rep % 2 ? 5 : 6;
    const Edges base = rep % 2 ? complete(5) : k33();
    const Edges e = subdivide(base, n, static_cast<std::uint32_t>(rng() % 12), rng);
    SCOPED_TRACE(rep);
    const Graph g = graph_of(n, relabel(e, n, rng));
    EXPECT_FALSE(planar::embed(g).has_value());
    EXPECT_EQ(planar::classify(g), EmbedError::NotPlanar);
  }
}

TEST(Planarity, TriangulationPlusOneEdgeIsRefused) {
  // A maximal planar graph with any extra edge passes 3n - 6 and cannot be planar.
  std::mt19937_64 rng(9);
  for (int rep = 0; rep < 20; ++rep) {
    const std::uint32_t n = 6 + static_cast<std::uint32_t>(rng() % 20);
    Edges e = triangulation(n, rng);
    std::set<std::pair<std::uint32_t, std::uint32_t>> have;
    for (auto [i, j] : e) have.insert({std::min(i, j), std::max(i, j)});
    for (std::uint32_t i = 0; i < n && e.size() == have.size(); ++i)
      for (std::uint32_t j = i + 1; j < n; ++j)
        if (!have.count({i, j})) {
          e.emplace_back(i, j);
          break;
        }
    EXPECT_EQ(planar::classify(graph_of(n, e)), EmbedError::NotPlanar);
  }
}

// Connectivity by brute force: removing each vertex in turn.
bool connected_without(const planar::Adjacency& adj, std::uint64_t cut) {
  const std::uint64_t n = adj.size();
  std::uint64_t start = cut == 0 ? 1 : 0;
  std::vector<bool> seen(n, false);
  std::vector<std::uint64_t> stack{start};
  seen[start] = true;
  std::uint64_t reached = 1;
  while (!stack.empty()) {
    const std::uint64_t v = stack.back();
    stack.pop_back();
    for (std::uint64_t w : adj[v])
      if (w != cut && !seen[w]) seen[w] = true, ++reached, stack.push_back(w);
  }
  return reached == n - (cut < n ? 1 : 0);
}

TEST(Planarity, ConnectivityAgainstBruteForce) {
  std::mt19937_64 rng(3);
  for (int rep = 0; rep < 300; ++rep) {
    const std::uint32_t n = 3 + static_cast<std::uint32_t>(rng() % 9);
    Edges e;
    const double p = 0.15 + 0.1 * static_cast<double>(rng() % 5);
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t j = i + 1; j < n; ++j)
        if (std::uniform_real_distribution<double>(0, 1)(rng) < p) e.emplace_back(i, j);
    const planar::Adjacency adj = planar::adjacency(graph_of(n, e));
    const bool connected = connected_without(adj, n);
    bool bi = connected;
    for (std::uint64_t v = 0; v < n && bi; ++v) bi = connected_without(adj, v);
    SCOPED_TRACE(rep);
    EXPECT_EQ(planar::is_connected(adj), connected);
    if (connected) {
      EXPECT_EQ(planar::is_biconnected(adj), bi);
    }
  }
}

TEST(Planarity, TorusRotationHasGenusOne) {
  struct Case {
    std::uint64_t cols, rows;
    bool exists;
  };
  for (const Case c : {Case{3, 3, true}, Case{4, 6, true}, Case{7, 3, true}, Case{2, 5, false},
                       Case{5, 2, false}}) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
    const auto r = planar::torus_rotation(c.cols, c.rows);
    ASSERT_EQ(r.has_value(), c.exists);
    if (!r) continue;
    EXPECT_EQ(planar::genus(*r), std::optional<std::uint64_t>(1));
    const auto faces = planar::faces(*r);
    EXPECT_EQ(faces.size(), c.cols * c.rows);
    for (const auto& f : faces) EXPECT_EQ(f.size(), 4u);
    // The rotation's edges are those of the torus grid.
    const Graph g = graph_of(c.cols * c.rows, torus(c.cols, c.rows));
    const planar::Adjacency adj = planar::adjacency(g);
    for (std::uint64_t v = 0; v < g.n; ++v) {
      std::vector<std::uint64_t> s = r->rotations[v];
      std::sort(s.begin(), s.end());
      EXPECT_EQ(s, adj[v]);
    }
  }
}

TEST(Planarity, TorusRecognition) {
  // Column-by-column numbering of a cols x rows grid is the row-by-row
  // numbering of the rows x cols grid.
  auto by_columns = [](std::uint32_t cols, std::uint32_t rows) {
    Edges e;
    for (auto [i, j] : torus(cols, rows))
      e.emplace_back((i % cols) * rows + i / cols, (j % cols) * rows + j / cols);
    return e;
  };
  struct Case {
    const char* name;
    std::uint32_t n;
    Edges edges;
    std::uint64_t row_length;  // 0: not recognised
  };
  Edges ring;
  for (std::uint32_t v = 0; v < 8; ++v) ring.emplace_back(v, (v + 1) % 8);
  Edges broken = torus(4, 4);
  broken.pop_back();
  const std::vector<Case> cases = {
      {"3x3", 9, torus(3, 3), 3},
      {"6 rows of 4", 24, torus(4, 6), 4},
      {"4 rows of 6", 24, torus(6, 4), 6},
      {"5x3 by columns", 15, by_columns(5, 3), 3},
      {"8-ring", 8, ring, 0},
      {"open grid", 16, grid(4, 4), 0},
      {"torus less an edge", 16, broken, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = planar::recognise_torus(graph_of(c.n, c.edges));
    ASSERT_EQ(r.has_value(), c.row_length != 0);
    if (!r) continue;
    // Vertex 0's right neighbour is 1 and its next-row neighbour is d.
    EXPECT_EQ(r->rotations[0][0], 1u);
    EXPECT_EQ(r->rotations[0][3], c.row_length);
  }
}

TEST(Planarity, LargeGridEmbeds) {
  // Large sparse inputs go through without an n x n table.
  const Graph g = graph_of(40 * 40, grid(40, 40));
  const auto r = planar::embed(g);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(planar::faces(*r).size(), 39u * 39u + 1u);
}

}  // namespace
