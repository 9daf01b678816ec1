// Cheap lower bounds on the ground energy of a Graph.
//
// decoupled: every field and coupling term at its own minimum.
// forest: the couplings split into edge-disjoint forests, each solved
//   exactly with a share of the fields; the sum of the forest minima is a
//   lower bound for every split of the fields, so the split is tuned by
//   subgradient ascent and the best sum kept.
// odd_cycle: a frustrated cycle cannot satisfy all its couplings, so each of
//   a set of edge-disjoint frustrated cycles raises the decoupled bound by
//   twice its weakest |J|.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/graph.h"

namespace quorvel::bound {

struct Bound {
  const char* message = "";
  double value = 0.0;
  std::uint64_t count = 0;           // 1 / forests / cycles used
  std::uint64_t iterations = 0;      // forest: last subgradient iteration evaluated
  std::uint64_t best_iteration = 0;  // forest: the iteration that gave value
};

Bound decoupled(const graph::Graph& g);
Bound forest(const graph::Graph& g, std::uint64_t iterations);
// Cycles of at most max_len edges; max_len <= 2 gives the decoupled bound.
Bound odd_cycle(const graph::Graph& g, std::uint64_t max_len);

// k copies of v, each entry divided by k.
std::vector<std::vector<double>> scaled_rows(const std::vector<double>& v, std::uint64_t k);

}  // namespace quorvel::bound
