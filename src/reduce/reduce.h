// Reduction of a spin polynomial with terms of degree up to 20 to pairwise
// form. The energy is expanded over binary variables x = (1 + s) / 2, the most
// frequent pair of variables in terms of degree three or more is replaced by
// a new ancilla variable y (with the penalty M (x_i x_j - 2 x_i y - 2 x_j y + 3 y),
// zero exactly when y = x_i x_j and at least M otherwise) until every term is
// at most quadratic, and the result is turned back into spin fields and
// couplings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qvp/qvp.h"

namespace quorvel::reduce {

// A set of variable indices, held ascending; the empty set is the constant.
using Monomial = std::vector<std::uint64_t>;
// Monomial -> coefficient, in lexicographic monomial order (a prefix before
// its extensions). No entry holds the coefficient 0.
using BinaryPolynomial = std::map<Monomial, double>;
using Pair = std::pair<std::uint64_t, std::uint64_t>;

inline constexpr std::uint64_t kDegreeLimit = 20;

struct Reduced {
  qvp::Program program;          // name "reduced", two-variable factors and biases only
  std::uint64_t ancillas = 0;    // numbered from input_spins upwards
  std::uint64_t input_spins = 0;
  double penalty = 0.0;          // the substitution weight M
  // For every state whose ancillas equal the products of their pairs:
  // input energy = program energy + offset.
  double offset = 0.0;
};

struct ReduceError {
  struct DegreeOverLimit {
    std::uint64_t degree = 0;
    std::uint64_t limit = 0;
  };
  // The generated text did not read back (spin count of 2^32 or more).
  struct RoundTrip {};
  // A coefficient, field, the offset or the penalty weight is infinite or NaN.
  struct NonFinite {};
  // A bias or factor refers to a spin not below the input's spin count, where
  // the ancillas would be numbered.
  struct OutOfRange {
    std::uint64_t index = 0;
    std::uint64_t spins = 0;
  };

  std::variant<DegreeOverLimit, RoundTrip, NonFinite, OutOfRange> kind;

  // Variant name with its fields, for diagnostics.
  std::string debug() const;
};

using ReduceResult = std::variant<Reduced, ReduceError>;

// Reads spins, biases and factors of the program.
ReduceResult to_pairwise(const qvp::Program& program);

// c = 0 does nothing; otherwise c is added to the monomial's coefficient and
// an exact zero sum removes the entry. NaN is stored like any other value.
void add_term(BinaryPolynomial& poly, const Monomial& monomial, double c);

struct Ising {
  qvp::Program program;
  double offset = 0.0;
};
using IsingResult = std::variant<Ising, ReduceError>;

// A polynomial of degree at most 2 as a spin program over `spins` spins, via
// its qvp text; DegreeOverLimit {degree, 2} for a higher term, RoundTrip when
// the text does not read back.
IsingResult to_ising(const BinaryPolynomial& poly, std::uint64_t spins);

// The pair with the largest count; on equal counts the later pair in (i, j)
// order. The map must not be empty.
Pair most_frequent_pair(const std::map<Pair, std::uint64_t>& counts);

// The monomial's variables other than i and j.
Monomial term_without_pair(const Monomial& monomial, std::uint64_t i, std::uint64_t j);

}  // namespace quorvel::reduce
