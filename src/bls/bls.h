// Breakout local search: steepest descents by single flips alternating with
// perturbations whose length and kind adapt to the search. The length grows by
// one each time a descent falls back into the optimum it just left; the longer
// the search goes without a new best, the more often the perturbation is
// random rather than guided by the flip gains under a random tabu tenure.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "tabu/tabu.h"

namespace quorvel::bls {

struct BlsOptions {
  std::optional<std::uint64_t> jump;  // first perturbation length; absent: max(1, round(0.01 n))
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tenure;  // absent: (3, max(4, n/10))
  std::optional<std::vector<std::int8_t>> initial;  // used only when its length is n
  std::uint64_t iterations = 0;     // move budget; every flip counts one
  std::uint64_t stall_limit = 0;    // optima without a new best before the stall count restarts
  double p0 = 0.0;                  // least probability of a guided perturbation
  double q = 0.0;                   // probability that a guided perturbation is directed
  bool random_at_reset = false;     // perturb at random when the stall count is 0
};

struct BlsResult {
  std::vector<std::int8_t> spins;  // best state found
  double energy = 0.0;             // Graph::energy of spins, computed at the end
  std::uint64_t descents = 0;      // descents completed
  std::uint64_t moves = 0;         // flips made
  std::uint64_t directed = 0;      // perturbations by kind
  std::uint64_t paired = 0;
  std::uint64_t random = 0;
  std::uint64_t max_jump = 0;      // largest perturbation length used
  std::uint64_t repeats = 0;       // descents that ended where the previous one did
};

// The options of the library's own searches (qv_bls and solving a model by
// breakout): max(iterations, 1) moves, stall limit 1000, p0 0.8, q 0.5,
// random perturbation at reset, default jump and tenure, no start state.
BlsOptions standard_options(std::uint64_t iterations);

// The search, seeded from (seed, stream 0xB155E). `updates`, when given,
// receives n for every flip.
BlsResult run(const graph::Graph& g, const BlsOptions& options, std::uint64_t seed,
              std::uint64_t* updates);

// The search with the moves kept as `chooser` says; every way gives the same
// result.
BlsResult run(const graph::Graph& g, const BlsOptions& options, std::uint64_t seed,
              std::uint64_t* updates, tabu::Chooser chooser);

}  // namespace quorvel::bls
