// The Gibbs heat-bath chain over a Graph: serial sweeps by colour class,
// chromatic parallel sweeps on worker threads, and a clamp mask.
#pragma once

#include <cstdint>
#include <vector>

#include "graph.h"
#include "prices.h"
#include "rng.h"

namespace quorvel::samples {
struct Samples;
}

namespace quorvel::gibbs {

struct Sampler {
  std::vector<std::int8_t> spins;  // length n, +1 or -1
  std::vector<std::uint8_t> mask;  // non-zero: never updated
  const graph::Graph* graph = nullptr;
  double beta = 0.0;
  Pcg32 rng;
  std::uint32_t threads_used = 1;
  std::uint64_t seed = 0;
  std::uint64_t total = 0;  // sweeps done by sweep_par

  // rng = (seed, 0x5EED); random start by random_spins_reversed (2n outputs).
  Sampler(const graph::Graph& g, double beta, std::uint64_t seed);

  // One serial sweep; adds the number of updated spins to *counter if given.
  void sweep(std::uint64_t* counter = nullptr);
  // k serial sweeps without a counter; returns the number of updated spins.
  std::uint64_t sweeps(std::uint64_t k);
  // k chromatic sweeps on worker threads when the classes are large enough.
  void sweep_par(std::uint64_t k, std::uint64_t threads, std::uint64_t* counter = nullptr);
  // Draws a chain into a Samples set (defined with the samples module).
  samples::Samples collect(std::uint64_t burn_in, std::uint64_t draws, std::uint64_t thin,
                           prices::Ledger* ledger = nullptr);

  std::uint64_t unclamped() const;
};

// (chunk, chunks) per colour class for T workers: chunk = ceil(len/T),
// chunks = ceil(len/chunk) (0 when chunk is 0).
std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_plan(const graph::Graph& g,
                                                                std::uint64_t T);

}  // namespace quorvel::gibbs
