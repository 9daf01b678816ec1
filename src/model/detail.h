// Helpers shared by the planning and lowering halves of compilation, and the
// closing calls' view of the constraint kinds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"

namespace quorvel::model::detail {

std::uint64_t bit_length(u128 v);
// The declared variable; an undeclared index is an internal fault.
const Variable& variable(const ModelSpec& spec, std::uint64_t index);
CompileError non_finite(std::string what, double value);
// The summed objective coefficients of equal (sorted) literal lists, in key order.
std::map<std::vector<Literal>, double> merged_objective(const ModelSpec& spec);
// The penalty weight in force, given the merged objective.
double penalty_from(const ModelSpec& spec, const std::map<std::vector<Literal>, double>& sums);

// A closed range of values, wide enough for hi + 1.
struct Span {
  i128 lo, hi;
};
std::vector<Span> spans_of(const Domain& d);

// The counting kind whose number in the closing calls is `code`, over the
// literals and with k where the kind takes one; nothing for an unknown code.
std::optional<ConstraintKind> counting_constraint(std::uint32_t code, std::vector<Literal> literals,
                                                  std::uint64_t k);
// Whether the counting kind with that number takes k; false for an unknown code.
bool counting_takes_k(std::uint32_t code);

}  // namespace quorvel::model::detail
