// Random graph families shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "rng/rng.h"

namespace qvbench {

// L x L torus with +-1 couplings drawn from r (right, then down neighbour of
// each spin in turn) and no fields.
inline quorvel::graph::Graph pm_torus(uint32_t L, quorvel::Pcg32& r) {
  quorvel::graph::GraphBuilder b(uint64_t{L} * L);
  for (uint32_t y = 0; y < L; ++y)
    for (uint32_t x = 0; x < L; ++x) {
      b.couple(y * L + x, y * L + (x + 1) % L, (r.next_u32() & 1) ? 1.0 : -1.0);
      b.couple(y * L + x, ((y + 1) % L) * L + x, (r.next_u32() & 1) ? 1.0 : -1.0);
    }
  return quorvel::graph::Graph::from_builder(std::move(b));
}

// The edges of a uniformly paired simple 3-regular graph on n spins (n even):
// stubs are shuffled from the stream and paired until no loop or double
// edge appears.
inline std::vector<std::pair<uint32_t, uint32_t>> regular3_pairs(uint32_t n, quorvel::Pcg32& r) {
  std::vector<uint32_t> stubs;
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  for (;;) {
    stubs.clear();
    for (uint32_t v = 0; v < n; ++v) stubs.insert(stubs.end(), {v, v, v});
    for (size_t k = stubs.size(); k > 1; --k) std::swap(stubs[k - 1], stubs[r.next_u32() % k]);
    std::set<std::pair<uint32_t, uint32_t>> seen;
    edges.clear();
    bool simple = true;
    for (size_t k = 0; k < stubs.size() && simple; k += 2) {
      const auto e = std::minmax(stubs[k], stubs[k + 1]);
      simple = e.first != e.second && seen.insert(e).second;
      edges.push_back(e);
    }
    if (simple) return edges;
  }
}

}  // namespace qvbench
