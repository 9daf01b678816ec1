// Annealing rungs and geometric ladders.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::schedule {

// One rung of an annealing schedule. The anneals read only beta and sweeps;
// the two penalty scales are read by the model and qvp paths.
struct Stage {
  double domain_wall_penalty = 1.0;
  double copy_penalty = 1.0;
  double beta = 0.0;
  std::uint64_t sweeps = 0;
};

}  // namespace quorvel::schedule
