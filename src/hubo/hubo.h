// Higher-order terms of a spin polynomial and the handle that holds one.
//
// A Factor contributes -weight * prod s_i to the energy; it is made only
// through Factor::make, which refuses empty terms, non-finite weights,
// out-of-range indices and repeated variables.
//
// A Hubo is a polynomial of any order over n spins, E(s) = -sum_t w_t prod s,
// with its own spin state, error text, pending term and energy ledger, and a
// Metropolis anneal that evaluates a flip from the terms containing the spin.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "graph/graph.h"
#include "prices/prices.h"

namespace quorvel::hubo {

// Why a term was refused. The alternatives are held in the order of their
// tags: Empty 0, RepeatedVariable 1, OutOfRange 2, NonFinite 3.
struct FactorError {
  struct Empty {};
  struct RepeatedVariable {
    std::uint64_t var = 0;
    std::uint64_t times = 0;
  };
  struct OutOfRange {
    std::uint64_t var = 0;
    std::uint64_t n = 0;
  };
  struct NonFinite {};

  std::variant<Empty, RepeatedVariable, OutOfRange, NonFinite> kind;

  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind.index()); }
  // The sentence shown to the user.
  std::string display() const;
  // Variant name with its fields, e.g. "RepeatedVariable { var: 1, times: 2 }";
  // used in internal-fault diagnostics only.
  std::string debug() const;

  friend bool operator==(const FactorError& a, const FactorError& b);
};

struct Factor;
using FactorResult = std::variant<Factor, FactorError>;

// One term: distinct spin indices (in the order given) and a finite weight.
struct Factor {
  std::vector<std::uint32_t> variables;
  double weight = 0.0;

  // Checks, in this order: at least one variable; finite weight; every
  // variable below n (the first offender in the given order is reported);
  // no repeats (the smallest repeated variable is reported with its count).
  static FactorResult make(std::span<const std::uint64_t> variables, double weight,
                           std::uint64_t n);

  friend bool operator==(const Factor&, const Factor&) = default;
};

// Ascending copy of a variable list: insertion sort up to 20 entries, a
// stable merge sort above.
std::vector<std::uint64_t> sorted_variables(std::span<const std::uint64_t> variables);

// A geometric beta ladder: `rungs` values from beta_min to beta_max, `sweeps`
// sweeps on each.
struct Ladder {
  double beta_min = 0.0;
  double beta_max = 0.0;
  std::uint64_t rungs = 0;
  std::uint64_t sweeps = 0;
};

// The outcome of one anneal: the lowest-energy state met after any sweep.
struct AnnealResult {
  std::vector<std::int8_t> spins;
  double energy = 0.0;  // recomputed from `spins`
  std::uint64_t proposals = 0;
  std::uint64_t accepted = 0;
  std::uint64_t ancillas_avoided = 0;
};

struct Hubo {
  std::uint64_t n = 0;
  std::vector<Factor> terms;  // in the order added, each with ascending variables
  // incidence[i]: indices of the terms containing spin i, in the order added.
  std::vector<std::vector<std::uint64_t>> incidence;
  std::vector<std::int8_t> spins;      // n entries, +1 or -1
  std::string error;                   // last error text
  std::vector<std::uint32_t> pending;  // the term being built: distinct, below n
  std::optional<AnnealResult> last_anneal;
  prices::Ledger ledger;

  // n spins all +1 and no terms.
  static Hubo empty(std::uint64_t n);
  // One term [i] of weight h_i for every non-zero field (NaN counts as
  // non-zero), then [i, j] of weight J_ij for each neighbour j > i in row
  // order, zero couplings included; spins all +1. Nothing when a field or a
  // coupling is not finite.
  static std::optional<Hubo> from_graph(const graph::Graph& g);

  // Appends the term (variables stored ascending) or says why it is refused.
  std::optional<FactorError> add_term(std::span<const std::uint64_t> variables, double weight);

  // -sum_t w_t prod_{j in t} s_j in term order, the product taken as an exact
  // +-1; no terms give -0.0. `state` holds n spins.
  double energy(const std::int8_t* state) const;
  // Energy change of flipping spin i < n: 2 sum over incidence[i] of w_t prod s
  // (s_i included); -0.0 for a spin in no term.
  double delta(const std::int8_t* state, std::uint64_t i) const;

  std::uint64_t max_arity() const;
  // sum over the terms of max(d - 2, 0): the ancillas a term-by-term reduction
  // to pairwise form would add.
  std::uint64_t ancillas_avoided() const;

  // Single-spin Metropolis anneal from a fresh random state (Pcg32 stream
  // (seed, 0x40B0)); adds n to *updates after every sweep when given. Does not
  // change the handle.
  AnnealResult anneal(const Ladder& ladder, std::uint64_t seed, std::uint64_t* updates) const;
};

}  // namespace quorvel::hubo

// The opaque C handle is the record itself.
struct QvHubo : quorvel::hubo::Hubo {};
