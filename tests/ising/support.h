// Shared helpers of the lattice and planted-instance tests: Sim ownership,
// stored couplings, state enumeration and a brute-force ground energy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "ffi/ffi.h"
#include "graph/graph.h"
#include "quorvel.h"

namespace instances_test {

using quorvel::ffi::Sim;

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

inline const Sim& sim_of(const SimPtr& p) { return *p; }

// Coupling between i and j as stored in row i, or NaN when they are not adjacent.
inline double coupling(const quorvel::graph::Graph& g, std::uint64_t i, std::uint64_t j) {
  for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
    if (g.ids[p] == j) return g.couplings[p];
  return std::numeric_limits<double>::quiet_NaN();
}

// Spins of state index k: spin i is +1 when bit i is set.
inline std::vector<std::int8_t> state(std::uint64_t k, std::uint64_t n) {
  std::vector<std::int8_t> s(n);
  for (std::uint64_t i = 0; i < n; ++i) s[i] = (k >> i) & 1 ? 1 : -1;
  return s;
}

// Energy straight from the definition over the stored edges (i < j), with no
// reliance on the library's order of summation.
inline double direct_energy(const quorvel::graph::Graph& g, const std::vector<std::int8_t>& s) {
  double e = 0.0;
  for (std::uint64_t i = 0; i < g.n; ++i) {
    e -= g.h[i] * s[i];
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
      if (g.ids[p] > i) e -= g.couplings[p] * s[i] * s[g.ids[p]];
  }
  return e;
}

// The lowest energy over all 2^n states.
inline double brute_force_minimum(const quorvel::graph::Graph& g) {
  double best = std::numeric_limits<double>::infinity();
  for (std::uint64_t k = 0; k < (std::uint64_t{1} << g.n); ++k)
    best = std::min(best, direct_energy(g, state(k, g.n)));
  return best;
}

inline bool same_graph(const quorvel::graph::Graph& a, const quorvel::graph::Graph& b) {
  return a.n == b.n && a.offsets == b.offsets && a.ids == b.ids && a.couplings == b.couplings &&
         a.h == b.h && a.classes == b.classes;
}

}  // namespace instances_test
