// Higher-order terms of a spin polynomial. A Factor contributes
// -weight * prod s_i to the energy; it is made only through Factor::make,
// which refuses empty terms, non-finite weights, out-of-range indices and
// repeated variables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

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

}  // namespace quorvel::hubo
