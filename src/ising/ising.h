// The square-lattice Ising model on a torus and its exact spontaneous
// magnetisation.
#pragma once

#include <cstdint>

#include "graph/graph.h"

namespace quorvel::graph {

// Sides from this value on would need L*L >= 2^32 spins, beyond the reach of
// the u32 neighbour indices.
inline constexpr std::uint64_t kMaxLatticeSide = 65536;

// L x L torus with coupling J to the right and downward neighbour of every
// spin, spins numbered x + L*y. L <= 1 gives L*L isolated spins; for L = 2
// the two couplings between each pair are summed (2J). L must be below
// kMaxLatticeSide.
Graph ising2d(std::uint64_t L, double J);

}  // namespace quorvel::graph

namespace quorvel::ising {

// Spontaneous magnetisation of the square-lattice ferromagnet with J = 1 at
// inverse temperature beta: (1 - sinh(2 beta)^-4)^(1/8), even in beta; 0.0
// for |beta| at or below the critical beta, NaN for NaN.
double onsager(double beta);

}  // namespace quorvel::ising
