// A Graph in fixed-width rows, the dense layout the GPU buffers are cut from.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/graph.h"

namespace quorvel::dense {

// A Graph in fixed-width rows of k slots (k = the largest degree, at least
// 1), so that row i starts at i*k without row offsets. Row i holds i's
// neighbours and couplings in stored order, then padding slots that point at
// i itself with weight 0.0 and mask 0.
struct PaddedGraph {
  std::vector<std::uint32_t> nbr;  // n*k
  std::vector<double> w;           // n*k
  std::vector<std::uint8_t> mask;  // n*k, 1 for a real slot
  std::vector<double> h;           // n
  std::uint64_t n = 0;
  std::uint64_t k = 1;

  explicit PaddedGraph(const graph::Graph& g);
};

// The row width of the padded layout: the largest degree, at least 1.
std::uint64_t row_width(const graph::Graph& g);

}  // namespace quorvel::dense
