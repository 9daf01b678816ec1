// Tabu search for a low-energy spin state by single flips chosen on their
// flip gain: the exact energy change g_i = 2 s_i (h_i + sum_j J_ij s_j) of
// flipping spin i. A spin flipped recently is forbidden for `tenure`
// iterations unless flipping it gives a new best energy (aspiration); when no
// flip is allowed, or after a set number of iterations without a new best, the
// search restarts from random spins and keeps the best state found.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph.h"

namespace quorvel::tabu {

struct TabuOptions {
  bool restart = false;     // restart after `stall` iterations without a new best
  std::uint64_t stall = 0;  // stall length for `restart`
  std::optional<std::vector<std::int8_t>> initial;  // used only when its length is n
  std::uint64_t iterations = 0;                     // each iteration is one flip or one restart
  std::uint64_t tenure = 0;                         // 0: max(10, n/10)
};

struct TabuResult {
  std::vector<std::int8_t> spins;   // the best state found
  double energy = 0.0;              // Graph::energy of spins, computed at the end
  std::uint64_t best_iteration = 0; // iteration of the last new best; 0 if none
  std::uint64_t restarts = 0;       // random restarts of both kinds
  std::uint64_t iterations = 0;     // iterations run
};

// g_i for every spin, in index order.
std::vector<double> initial_gains(const graph::Graph& g, const std::vector<std::int8_t>& spins);

// Flips s_i, negates g_i, and adds 4 J_ij s_i' s_j to each neighbour's gain.
// i >= n is an internal fault.
void apply_flip(const graph::Graph& g, std::vector<std::int8_t>& spins, std::vector<double>& gains,
                std::uint64_t i);

// The search, seeded from (seed, stream 0x7AB0). `updates`, when given,
// receives n for every iteration.
TabuResult search(const graph::Graph& g, const TabuOptions& options, std::uint64_t seed,
                  std::uint64_t* updates);

}  // namespace quorvel::tabu
