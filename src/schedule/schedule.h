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

// A geometric ladder: rung i is the Stage {1.0, 1.0, base^i * beta_min,
// sweeps}, base^i from rung_power (the C library's pow, or pow_int where that
// pow is loose). Rungs are computed when read, so a long ladder takes no
// memory.
struct Ladder {
  double beta_min = 0.05;
  double base = 1.0;
  std::uint64_t rungs = 0;
  std::uint64_t sweeps = 0;

  // `rungs` rungs from beta_min with base = pow(beta_max / beta_min,
  // 1 / (rungs - 1)); the last beta equals beta_max only up to rounding.
  // Internal faults, checked in this order: beta_min > 0, beta_min <
  // beta_max, rungs >= 2 (a NaN fails the first test that involves it).
  // Callers check these conditions before calling.
  static Ladder geometric(double beta_min, double beta_max, std::uint64_t rungs,
                          std::uint64_t sweeps);
  // Rung i < rungs (an internal fault otherwise).
  Stage stage(std::uint64_t i) const;
  std::vector<Stage> stages() const;
};

// Every rung of Ladder::geometric(beta_min, beta_max, rungs, sweeps), held at once.
std::vector<Stage> geometric_ladder(double beta_min, double beta_max, std::uint64_t rungs,
                                    std::uint64_t sweeps);

}  // namespace quorvel::schedule
