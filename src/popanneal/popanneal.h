// Population annealing: a population of replicas carried up a ladder of
// increasing beta. At each step every replica is reweighted by
// exp(-(beta_j - beta_{j-1}) E), the population is resampled in proportion
// to the weights (expected size R), and every replica is equilibrated by
// heat-bath sweeps at the new beta. The mean weight of each step is the ratio
// Z(beta_j) / Z(beta_{j-1}), so their product gives ln Z.
//
// A family is all descendants of one initial replica. Leaving one family out
// of every step's weight sums gives a jackknife estimate of ln Z per family,
// and the spread of those gives the standard error. rho = N * sum_f
// (share of family f)^2, N the population size, measures how far the
// population has collapsed onto few families (1 when every family has one
// member, N when one family holds everything).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/graph.h"

namespace quorvel::popanneal {

struct PopAnnealConfig {
  std::vector<double> ladder;  // beta values, increasing
  std::uint64_t population = 1;
  std::uint64_t sweeps = 1;  // per replica per rung
};

struct PopAnnealResult {
  // Jackknife standard error of ln Z over the families; absent when fewer
  // than 8 families kept a finite leave-one-out value.
  std::optional<double> stderr_ln_z;
  std::vector<std::int8_t> best_spins;  // the lowest-energy state seen
  std::vector<double> rho_history;      // after each resampling step
  double best_energy = 0.0;
  double ln_z = 0.0;
  double rho_max = 1.0;  // at least 1
  // The ladder started at beta = 0, so ln_z is absolute; otherwise it is
  // ln Z(beta_last) - ln Z(beta_0).
  bool anchored = false;
  // Every step of the ladder ran. A step whose weights cannot be normalised
  // (largest log-weight not finite, weight sum 0, inf or NaN) ends the run
  // early, and ln_z is then only that of an intermediate rung.
  bool complete = false;
};

// (j * beta) / rungs for j = 0 ... rungs, the product first.
std::vector<double> linear_ladder(double beta, std::uint64_t rungs);

// One run on the caller's thread. Start states come from the stream (seed,
// 0x9A11E4) by rng::random_spins_reversed, which also draws the resampling
// numbers; every sweep of every replica, in replica order, is one serial
// sweep of a single gibbs::Sampler seeded seed ^ 0x9E3779B9. population 0
// counts as 1. n = 0 or an empty ladder gives the trivial, unanchored result.
PopAnnealResult run(const graph::Graph& g, const PopAnnealConfig& config, std::uint64_t seed);

// The leave-one-out ln Z of the families still flagged, where finite, in
// family order.
std::vector<double> live_finite(const std::vector<double>& family_ln_z,
                                const std::vector<std::uint8_t>& flagged);

// out[r] = g.energy(spins + r n) for r < count, bit for bit: each energy is
// summed in Graph::energy's order, but four replicas at a time in
// interleaved chains, so that the additions of one chain overlap the
// latency of the others.
void energies(const graph::Graph& g, const std::int8_t* spins, std::uint64_t count, double* out);

// The number of copies of a replica from its real count: truncated toward
// zero, negative and NaN give 0, at most cap.
std::uint64_t copy_count(double copies, std::uint64_t cap);

}  // namespace quorvel::popanneal
