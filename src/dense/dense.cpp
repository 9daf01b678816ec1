/*
 * Lays a Graph's compressed rows out in fixed-width rows: row_width picks the largest degree, at
 * least 1, and the constructor copies each node's stored neighbours and couplings into its row,
 * with padding after them.
 */
#include "dense/dense.h"

#include <algorithm>
#include <cstddef>

namespace quorvel::dense {

std::uint64_t row_width(const graph::Graph& g) {
  std::uint64_t k = 0;
  for (std::uint64_t i = 0; i < g.n; ++i) k = std::max(k, g.degree(i));
  return std::max<std::uint64_t>(k, 1);
}

PaddedGraph::PaddedGraph(const graph::Graph& g) : h(g.h), n(g.n), k(row_width(g)) {
  nbr.resize(n * k);
  w.assign(n * k, 0.0);
  mask.assign(n * k, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t row = i * k;
    // Pre-filling the row with i makes every slot past the degree point at i itself; the loop then
    // overwrites the front slots.
    std::fill(nbr.begin() + static_cast<std::ptrdiff_t>(row),
              nbr.begin() + static_cast<std::ptrdiff_t>(row + k), static_cast<std::uint32_t>(i));
    std::uint64_t s = row;
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p, ++s) {
      nbr[s] = g.ids[p];
      w[s] = g.couplings[p];
      mask[s] = 1;
    }
  }
}

}  // namespace quorvel::dense
