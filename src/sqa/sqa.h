// Simulated quantum annealing: path-integral Monte Carlo of the
// transverse-field Ising model. P Trotter slices of the spin state are joined
// in a ring by a ferromagnetic coupling
//   J_perp = -ln(tanh(Gamma * beta / P)) / (2 * beta),
// and the transverse field Gamma falls geometrically over the steps while
// beta stays fixed. Each step makes Metropolis sweeps over every slice; after
// each step the slice of lowest classical energy is compared with the best
// state so far.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/graph.h"
#include "rng/rng.h"

namespace quorvel::sqa {

struct SqaOptions {
  std::uint64_t slices = 1;           // P; 0 acts as 1
  double beta = 1.0;
  double gamma_start = 1.0;
  double gamma_end = 0.0;
  std::uint64_t steps = 1;            // 0 acts as 1
  std::uint64_t sweeps_per_step = 1;  // 0 acts as 1
};

struct SqaResult {
  std::vector<std::int8_t> spins;  // the best slice seen
  double energy = 0.0;             // Graph::energy of spins, computed at the end
  std::uint64_t updates = 0;       // spin visits, P * n per sweep
  std::uint64_t flips = 0;         // accepted flips
  double max_coupling = 0.0;       // largest J_perp used (0 with one slice)
};

// One Metropolis sweep of the P slices held at `slices` (slice w at w * n),
// slice by slice, spins in index order, updated in place, with ring coupling
// j_perp (unused when P = 1). Returns the number of flips.
std::uint64_t sweep(const graph::Graph& graph, std::int8_t* slices, std::uint64_t P, double beta,
                    double j_perp, Pcg32& stream);

// The anneal from P * n random spins of the stream (seed, 0x59A11). Each
// sweep adds P * n to *counter when given.
SqaResult anneal(const graph::Graph& graph, const SqaOptions& options, std::uint64_t seed,
                 std::uint64_t* counter = nullptr);

}  // namespace quorvel::sqa
