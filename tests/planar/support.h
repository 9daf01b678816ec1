// Shared helpers of the planarity, planar-cut and bound tests: graphs from
// edge lists, random planar families, relabelling, and brute-force truths.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "ffi/ffi.h"
#include "graph/graph.h"
#include "ising/support.h"
#include "quorvel.h"

namespace planar_test {

using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using quorvel::graph::Graph;

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

struct Weighted {
  std::uint32_t i, j;
  double J;
};

inline Graph graph_of(std::uint64_t n, const std::vector<Weighted>& edges,
                      const std::vector<double>& h = {}) {
  quorvel::graph::GraphBuilder b(n);
  for (const auto& e : edges) b.couple(e.i, e.j, e.J);
  for (std::uint64_t i = 0; i < h.size(); ++i) b.add_field(i, h[i]);
  return Graph::from_builder(std::move(b));
}

inline Graph graph_of(std::uint64_t n, const Edges& edges, double J = -1.0) {
  std::vector<Weighted> w;
  for (const auto& [i, j] : edges) w.push_back({i, j, J});
  return graph_of(n, w);
}

inline SimPtr sim_of(Graph g, std::uint64_t seed = 1) {
  return SimPtr(quorvel::ffi::new_sim(std::move(g), 1.0, seed));
}

inline std::vector<Weighted> with_weights(const Edges& edges, std::mt19937_64& rng,
                                          int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<Weighted> out;
  for (const auto& [i, j] : edges) out.push_back({i, j, static_cast<double>(d(rng))});
  return out;
}

inline std::vector<Weighted> pm_j(const Edges& edges, std::mt19937_64& rng) {
  std::vector<Weighted> out;
  for (const auto& [i, j] : edges) out.push_back({i, j, rng() % 2 ? 1.0 : -1.0});
  return out;
}

// Open W x H grid, vertex y * W + x.
inline Edges grid(std::uint32_t W, std::uint32_t H) {
  Edges e;
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::uint32_t v = y * W + x;
      if (x + 1 < W) e.emplace_back(v, v + 1);
      if (y + 1 < H) e.emplace_back(v, v + W);
    }
  return e;
}

// Periodic cols x rows grid numbered row by row.
inline Edges torus(std::uint32_t cols, std::uint32_t rows) {
  Edges e;
  for (std::uint32_t y = 0; y < rows; ++y)
    for (std::uint32_t x = 0; x < cols; ++x) {
      const std::uint32_t v = y * cols + x;
      e.emplace_back(v, y * cols + (x + 1) % cols);
      e.emplace_back(v, ((y + 1) % rows) * cols + x);
    }
  return e;
}

// An open grid with one random diagonal in some cells: planar, biconnected.
inline Edges grid_with_diagonals(std::uint32_t W, std::uint32_t H, std::mt19937_64& rng) {
  Edges e = grid(W, H);
  for (std::uint32_t y = 0; y + 1 < H; ++y)
    for (std::uint32_t x = 0; x + 1 < W; ++x) {
      const std::uint32_t v = y * W + x;
      switch (rng() % 3) {
        case 0: e.emplace_back(v, v + W + 1); break;
        case 1: e.emplace_back(v + 1, v + W); break;
        default: break;
      }
    }
  return e;
}

// A random stacked triangulation: a triangle, then each new vertex joined to
// the three corners of a random inner face. Maximal planar (m = 3n - 6).
inline Edges triangulation(std::uint32_t n, std::mt19937_64& rng) {
  Edges e{{0, 1}, {1, 2}, {0, 2}};
  std::vector<std::array<std::uint32_t, 3>> faces{{0, 1, 2}, {0, 1, 2}};
  for (std::uint32_t v = 3; v < n; ++v) {
    const std::size_t f = rng() % faces.size();
    const auto [a, b, c] = faces[f];
    e.emplace_back(a, v), e.emplace_back(b, v), e.emplace_back(c, v);
    faces[f] = {a, b, v};
    faces.push_back({b, c, v});
    faces.push_back({a, c, v});
  }
  return e;
}

// The same edges under a random permutation of the vertices.
inline Edges relabel(const Edges& e, std::uint32_t n, std::mt19937_64& rng) {
  std::vector<std::uint32_t> p(n);
  std::iota(p.begin(), p.end(), 0u);
  std::shuffle(p.begin(), p.end(), rng);
  Edges out;
  for (const auto& [i, j] : e) out.emplace_back(p[i], p[j]);
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// Replaces `count` random edges by paths through new vertices.
inline Edges subdivide(Edges e, std::uint32_t& n, std::uint32_t count, std::mt19937_64& rng) {
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::size_t pick = rng() % e.size();
    const auto [a, b] = e[pick];
    const std::uint32_t v = n++;
    e[pick] = {a, v};
    e.emplace_back(v, b);
  }
  return e;
}

inline Edges complete(std::uint32_t n) {
  Edges e;
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j) e.emplace_back(i, j);
  return e;
}

inline Edges k33() {
  Edges e;
  for (std::uint32_t i = 0; i < 3; ++i)
    for (std::uint32_t j = 3; j < 6; ++j) e.emplace_back(i, j);
  return e;
}

// Energy from the definition, state k, and the enumerated ground energy.
using instances_test::brute_force_minimum;
using instances_test::direct_energy;
using instances_test::state;

// Cut weight sum of -J over the edges whose spins differ.
inline double cut_of(const Graph& g, const std::vector<std::int8_t>& s) {
  double c = 0.0;
  for (std::uint64_t i = 0; i < g.n; ++i)
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
      if (g.ids[p] > i && s[i] != s[g.ids[p]]) c -= g.couplings[p];
  return c;
}

inline double brute_force_max_cut(const Graph& g) {
  double best = -std::numeric_limits<double>::infinity();
  // Spin 0 fixed: a cut and its flip are the same.
  const std::uint64_t half = g.n == 0 ? 1 : (std::uint64_t{1} << (g.n - 1));
  for (std::uint64_t k = 0; k < half; ++k) best = std::max(best, cut_of(g, state(k << 1, g.n)));
  return best;
}

inline double coupling_sum(const Graph& g) {
  double s = 0.0;
  for (std::uint64_t i = 0; i < g.n; ++i)
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
      if (g.ids[p] > i) s += g.couplings[p];
  return s;
}

}  // namespace planar_test
