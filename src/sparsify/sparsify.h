// Degree-limiting sparsification: every variable with more than k neighbours
// is split into a chain of copies joined by ferromagnetic couplers, its
// couplings are dealt out among the copies and its field is shared evenly.
// When the copies of every variable agree,
//   logical energy = sparsified energy + chain sum,
// because each satisfied chain coupler of strength x contributes -x.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "graph/graph.h"

namespace quorvel::sparsify {

struct Sparsified {
  graph::Graph graph;
  std::vector<std::vector<std::uint32_t>> copies;  // per source variable, consecutive nodes
  double strength = 0.0;                           // chain coupler strength x
  std::uint64_t k = 0;                             // degree limit
  double chain_sum = 0.0;                          // sum of all chain couplers: the offset
};

// k <= 2 leaves no room for a chain copy to carry a source coupling.
struct DegreeTooSmall {
  std::uint64_t k;
};
// The copies would not be addressable by the graph's u32 node indices.
struct TooManyCopies {
  std::uint64_t copies;
};

using Result = std::variant<Sparsified, DegreeTooSmall, TooManyCopies>;

// 2 * max_i (|h_i| + sum_j |J_ij|) over the rows whose sum is not NaN; 1.0 when
// that maximum is not positive or there are no variables.
double default_chain_strength(const graph::Graph& g);

// Copies of a variable of degree d under the limit k (k >= 3).
std::uint64_t copy_count(std::uint64_t d, std::uint64_t k);

// Source couplings copy c (of `count`) may carry: k alone, k - 1 at a chain
// end, k - 2 inside the chain.
std::uint64_t capacity(std::uint64_t c, std::uint64_t count, std::uint64_t k);

Result sparsify(const graph::Graph& g, std::uint64_t k, double x);

// The majority value of each copy list under `spins` (+1 on ties and for an
// empty list), and the number of lists whose copies disagree.
struct Projection {
  std::vector<std::int8_t> values;
  std::uint64_t disagreeing = 0;
};
Projection project(const std::vector<std::vector<std::uint32_t>>& copies,
                   const std::int8_t* spins);

}  // namespace quorvel::sparsify
