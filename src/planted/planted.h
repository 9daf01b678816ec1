// Planted instances: problems built around a chosen spin state whose energy
// is known to be the ground energy.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/graph.h"

namespace quorvel::planted {

struct Planted {
  graph::Graph graph;
  std::vector<std::int8_t> planted;  // the planted ground state, n spins
  double ground_energy = 0.0;        // its energy, known by construction
  std::uint64_t count = 0;           // loops, or Wishart columns M
};

// Frustrated plaquette loops on an L x L torus (spins x + L*y). Each loop is
// a unit square whose four couplings agree with the planted state except one,
// so it contributes exactly -2 there and no less anywhere: the ground energy
// is -2 * loops. Needs 3 <= L < 65536 and loops >= 1.
Planted frustrated_loops(std::uint64_t L, std::uint64_t loops, std::uint64_t seed);

// Number of Wishart columns for n spins at ratio alpha: round(alpha * n),
// half away from zero, saturating at the largest u64, and at least 1.
std::uint64_t wishart_columns(std::uint64_t n, double alpha);

// Wishart instance: couplings -W W^T / n over n spins, whose M Gaussian
// columns are projected orthogonal to the planted state, which therefore
// reaches the smallest possible energy. Needs n >= 3 and alpha > 0.
Planted wishart(std::uint64_t n, double alpha, std::uint64_t seed);

}  // namespace quorvel::planted
