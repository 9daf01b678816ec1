// Sets of spin states with their energies, optional weights and the record of
// how they were drawn, and the statistics built on them. Every statistic comes
// with an honest standard error: draws of one chain are correlated, a weighted
// population is worth fewer draws than it holds, an enumeration has no
// sampling error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::samples {

// Consecutive draws of one Gibbs chain.
struct Chain {
  double beta = 0.0;
  std::uint64_t burn_in = 0;
  std::uint64_t thin = 1;
};
// A weighted population whose effective size is its length divided by factor.
struct Population {
  double factor = 1.0;
};
// Exact enumeration: infinite effective size.
struct Enumerated {};
// States produced by a method that does not sample a distribution.
struct Method {
  std::string name;
};
using Provenance = std::variant<Chain, Population, Enumerated, Method>;

// A statistic: mean, its standard error, the effective sample size and the
// autocorrelation time used (NaN when none).
struct Estimate {
  double mean;
  double std_err;
  double n_eff;
  double tau;
};

// Why an estimate is refused.
struct NotDistributional {
  std::string method;
};
struct NotAChain {
  Provenance provenance;
};
struct Empty {};
struct TooLargeToEnumerate {
  std::uint64_t spins;
  std::uint64_t limit;
};
using SampleError = std::variant<NotDistributional, NotAChain, Empty, TooLargeToEnumerate>;
using EstimateResult = std::variant<Estimate, SampleError>;

// One distinct state of a set, with the energy of its first occurrence and the
// number of draws that gave it.
struct Distinct {
  std::vector<std::int8_t> state;
  double energy;
  std::uint64_t count;
};

struct Samples {
  Provenance provenance;
  std::vector<std::vector<std::int8_t>> states;  // in draw order, all of one width
  std::vector<double> energies;                  // one per state
  std::optional<std::vector<double>> weights;    // one per state when present
  std::uint64_t width = 0;                       // 0 for an empty set
  double tau = 0.0;  // chain sets: autocorrelation time of the chain; NaN otherwise

  // Unequal counts of states and energies, or states of different widths,
  // are internal faults. A chain set computes its tau here.
  Samples(std::vector<std::vector<std::int8_t>> states, std::vector<double> energies,
          std::optional<std::vector<double>> weights, Provenance provenance);

  // The statistic of one value per state, with the error bar its provenance allows.
  EstimateResult estimate(const std::vector<double>& values) const;
  EstimateResult mean_energy() const;
  EstimateResult magnetization() const;
  // i < width and j < width are preconditions.
  EstimateResult mean_spin(std::uint64_t i) const;
  EstimateResult correlation(std::uint64_t i, std::uint64_t j) const;

  // The lowest energy, the first minimum in draw order (a NaN never replaces
  // an earlier value); NaN for an empty set.
  double best_energy() const;

  // Distinct states by energy ascending (a NaN energy ties with anything),
  // ties in state order (signed bytes, lexicographically, then shorter first).
  std::vector<Distinct> distinct() const;
  // The distinct states whose energy is at most best_energy() + tol, in that order.
  std::vector<Distinct> degeneracy(double tol) const;
};

}  // namespace quorvel::samples
