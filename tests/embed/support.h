// Shared helpers of the device and embedding tests: Sim ownership, logical
// problems built through the builder exports, and an embedding validator
// written from the definition (disjoint, connected chains over an edge set;
// every logical coupling realised by a hardware coupler).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ffi/ffi.h"
#include "graph/graph.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace embed_test {

// Lets unique_ptr release a Sim through qv_free.
struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

using Edge = std::pair<std::uint32_t, std::uint32_t>;
using Edges = std::vector<Edge>;

// Every listed edge is coupled with the same J. A request for 0 spins still makes a 1-spin
// builder.
inline SimPtr build(std::uint32_t n, const Edges& edges, double J = 1.0, uint64_t seed = 1) {
  QvBuilder* b = qv_builder_new(n == 0 ? 1 : n);
  for (auto [i, j] : edges) qv_builder_couple(b, i, j, J);
  return SimPtr(qv_builder_build(b, 1.0, seed));
}

// All n(n − 1)/2 pairs with i < j; for example, 28 for n = 8.
inline Edges complete(std::uint32_t n) {
  Edges e;
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j) e.push_back({i, j});
  return e;
}

// Node (x, y) is y·w + x, joined to its right and lower neighbours, so a 6×6 grid has 2·6·5 = 60
// edges.
inline Edges grid2d(std::uint32_t w, std::uint32_t h) {
  Edges e;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      if (x + 1 < w) e.push_back({y * w + x, y * w + x + 1});
      if (y + 1 < h) e.push_back({y * w + x, (y + 1) * w + x});
    }
  return e;
}

// A simple 3-regular graph on n (even) nodes by the pairing model, retried
// until no loop or repeated pair appears.
inline Edges three_regular(std::uint32_t n, std::uint64_t seed) {
  // Stream 3 with the given seed makes the same seed repeat the same graph.
  quorvel::Pcg32 r(seed, 3);
  for (;;) {
    std::vector<std::uint32_t> points;
    for (std::uint32_t v = 0; v < n; ++v)
      for (int k = 0; k < 3; ++k) points.push_back(v);
    // A Fisher–Yates shuffle of the 3n endpoint copies; consecutive pairs then become edges.
    for (std::size_t i = points.size(); i > 1; --i) std::swap(points[i - 1], points[r.next_u32() % i]);
    std::set<Edge> seen;
    bool ok = true;
    for (std::size_t i = 0; i < points.size() && ok; i += 2) {
      auto a = std::min(points[i], points[i + 1]), b = std::max(points[i], points[i + 1]);
      // A self-pair or a repeat of an earlier edge rejects the whole pairing, and the loop starts
      // over with fresh draws.
      ok = a != b && seen.insert({a, b}).second;
    }
    // Edges come back in the set's sorted order, each as (smaller, larger).
    if (ok) return Edges(seen.begin(), seen.end());
  }
}

// Each undirected edge appears in both endpoints' adjacency lists; storing it as (min, max) in a
// set keeps one copy.
inline std::set<Edge> edge_set(const quorvel::graph::Graph& g) {
  std::set<Edge> s;
  for (std::uint64_t i = 0; i < g.n; ++i)
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
      s.insert({static_cast<std::uint32_t>(std::min<std::uint64_t>(i, g.ids[p])),
                static_cast<std::uint32_t>(std::max<std::uint64_t>(i, g.ids[p]))});
  return s;
}

// Gives 0 for a graph with no nodes.
inline std::uint64_t max_degree(const quorvel::graph::Graph& g) {
  std::uint64_t d = 0;
  for (std::uint64_t v = 0; v < g.n; ++v) d = std::max(d, g.degree(v));
  return d;
}

// "" when the chains embed the logical edges into the hardware edges, else
// what is wrong.
inline std::string validate(const std::vector<std::vector<std::uint64_t>>& chains,
                            std::uint64_t logical_n, const std::set<Edge>& logical,
                            std::uint64_t hardware_n, const std::set<Edge>& hardware) {
  // Chains beyond logical_n are accepted and checked like the rest.
  if (chains.size() < logical_n) return "too few chains";
  // owner[s] is the variable holding site s, or −1. A site repeated in one chain is caught as
  // shared, because its first copy has already set the owner.
  std::vector<std::int64_t> owner(hardware_n, -1);
  for (std::size_t v = 0; v < chains.size(); ++v) {
    if (chains[v].empty()) return "empty chain";
    for (auto s : chains[v]) {
      if (s >= hardware_n) return "site out of range";
      if (owner[s] != -1) return "shared site";
      owner[s] = static_cast<std::int64_t>(v);
    }
  }
  // Union-find over hardware edges inside one chain.
  std::vector<std::uint64_t> up(hardware_n);
  std::iota(up.begin(), up.end(), 0);
  // Path halving: each step points x at its grandparent.
  auto find = [&](std::uint64_t x) {
    while (up[x] != x) x = up[x] = up[up[x]];
    return x;
  };
  std::set<std::pair<std::int64_t, std::int64_t>> joined;
  // An edge inside one chain merges components. An edge between two chains records that pair
  // smaller-first, so logical pairs stored as (i, j) with i < j can be looked up.
  for (auto [a, b] : hardware) {
    if (owner[a] == -1 || owner[b] == -1) continue;
    if (owner[a] == owner[b]) up[find(a)] = find(b);
    else joined.insert({std::min(owner[a], owner[b]), std::max(owner[a], owner[b])});
  }
  // A chain is connected when every site shares the root of its first site.
  for (const auto& c : chains)
    for (auto s : c)
      if (find(s) != find(c.front())) return "chain not connected";
  for (auto [i, j] : logical)
    if (!joined.count({i, j})) return "coupling not realised";
  return "";
}

// Requires the Sim to hold an embedding, and returns its chains by value.
inline std::vector<std::vector<std::uint64_t>> chains_of(QvSim* s) {
  return static_cast<quorvel::ffi::Sim&>(*s).embedding->chains;
}

inline const quorvel::graph::Graph& graph_of(QvSim* s) {
  return static_cast<quorvel::ffi::Sim&>(*s).graph;
}

// Checks a Sim's stored chains against its own graph and the hardware Sim's graph.
inline std::string validate_sim(QvSim* logical, QvSim* hardware) {
  return validate(chains_of(logical), graph_of(logical).n, edge_set(graph_of(logical)),
                  graph_of(hardware).n, edge_set(graph_of(hardware)));
}

}  // namespace embed_test
