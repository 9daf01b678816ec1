// Annealing along beta ladders, keeping the lowest-energy state seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "gibbs/gibbs.h"
#include "graph/graph.h"
#include "prices/prices.h"
#include "schedule/schedule.h"

namespace quorvel::tempering {

// Rungs as (beta, sweeps) pairs.
using Schedule = std::vector<std::pair<double, std::uint64_t>>;

struct AnnealResult {
  std::vector<std::int8_t> spins;  // the lowest-energy state seen (the start included)
  double energy = 0.0;             // its energy
};

// One chain from the random start of Sampler(graph, first beta, seed): at each
// rung, set beta and sweep `sweeps` times; after every sweep a strictly lower
// energy replaces the best state (a NaN energy never does). Each sweep adds
// its updates to *updates when given. An empty schedule is an internal fault.
AnnealResult anneal(const graph::Graph& graph, const Schedule& schedule, std::uint64_t seed,
                    std::uint64_t* updates = nullptr);

// As anneal over the Stages' beta and sweeps; the chain starts at the first
// stage's beta, or at 1.0 when the list is empty (then the random start is
// returned). With a ledger, every sweep adds its updates and n reads.
AnnealResult anneal_stages(const graph::Graph& graph, const std::vector<schedule::Stage>& stages,
                           std::uint64_t seed, prices::Ledger* ledger = nullptr);

}  // namespace quorvel::tempering
