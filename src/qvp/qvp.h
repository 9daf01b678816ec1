// The qvp text format: a line-oriented description of a spin problem
// (header, spin count, fields, higher-order terms, colour classes, variable
// encodings, annealing stages, observables and free-text labels), its
// in-memory form Program, the reader, the writer, and the conversions
// between a Program and a pairwise Graph.
//
// Energy of a Program: E(s) = -sum v s_i over biases (i, v)
//                             - sum w prod s_j over factors (variables j, weight w).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "encode/encode.h"
#include "graph/graph.h"
#include "hubo/hubo.h"
#include "schedule/schedule.h"

namespace quorvel::qvp {

// A refused text: the message and the 1-based line that failed (0 for a
// failure found at the end of the text, and for the graph conversion).
struct ParseError {
  std::string message;
  std::uint64_t line = 0;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

struct Bias {
  std::uint64_t spin = 0;
  double value = 0.0;
};

struct Program;
using ParseResult = std::variant<Program, ParseError>;
using GraphResult = std::variant<graph::Graph, ParseError>;
using FromGraphResult = std::variant<Program, hubo::FactorError>;

struct Program {
  std::vector<Bias> biases;                              // one per bias line, in line order
  std::vector<hubo::Factor> factors;                     // one per factor line
  std::vector<std::vector<std::uint64_t>> colour_classes;  // entry c: members of class c
  std::vector<encode::VarLayout> encodes;
  std::vector<schedule::Stage> stages;
  std::vector<std::string> observes;
  std::optional<std::string> name;
  std::optional<std::string> target;
  std::optional<std::string> price;
  std::uint64_t spins = 0;  // below 2^32

  // The qvp text of this Program; never fails. Reading it back gives the same
  // Program when every label is empty or one token without '#', every index
  // is below spins, every encode has k >= 2 and there are at most
  // min(spins, 1048576) colour classes.
  std::string write() const;

  // One two-variable factor per edge (ordered by (i, j)), the non-zero fields
  // as biases, the graph's colour classes and a copy of the stages. Refused
  // only when a coupling is not finite (the factor check gives NonFinite).
  static FromGraphResult from_graph(const graph::Graph& graph,
                                    const std::vector<schedule::Stage>& stages);

  // Biases and one-variable factors become fields, two-variable factors
  // couplings (repeated pairs summed); colouring is computed afresh. Refused
  // with line 0 for a factor of any other arity, for an index not below
  // spins, and for a spin count of 2^32 or more. Nothing is built then.
  GraphResult to_graph() const;
};

// Reads a qvp text (UTF-8). Every failure is a ParseError; nothing partial
// is returned.
ParseResult parse(std::string_view text);

// A number operand: "missing {label}" when absent, "bad {label}: `{token}`"
// when it is not a decimal integer below 2^64 with an optional '+'.
std::variant<std::uint64_t, ParseError> parse_u64(std::optional<std::string_view> token,
                                                  std::uint64_t line, std::string_view label);
// A real operand: decimal notation with optional sign, point and exponent, or
// inf / infinity / nan in any letter case with an optional sign; correctly
// rounded, overflow to +-inf and underflow to +-0.
std::variant<double, ParseError> parse_f64(std::optional<std::string_view> token,
                                           std::uint64_t line, std::string_view label);

// The entries of a per-spin list that are not equal to 0, in index order
// (NaN counts as non-zero, -0 as zero).
std::vector<Bias> nonzero_entries(const std::vector<double>& values);

}  // namespace quorvel::qvp
