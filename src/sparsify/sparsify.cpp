/*
 * Limits every node to degree k by replacing each variable with a chain of copy nodes, and maps
 * spins on the copies back to one value per variable. sparsify sizes each chain with copy_count
 * and lays the copies out consecutively through the prefix sums in first. It then adds the chain
 * couplers and the shared fields, and deals the source couplings to copies through a forward
 * cursor bounded by capacity. project takes the majority of each copy list.
 */
#include "sparsify/sparsify.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/fault.h"

namespace quorvel::sparsify {

double default_chain_strength(const graph::Graph& g) {
  // Starting at -inf means a graph with no variables, or only NaN rows, falls through to 1.0.
  double largest = -std::numeric_limits<double>::infinity();
  for (std::uint64_t i = 0; i < g.n; ++i) {
    double r = std::fabs(g.h[i]);
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) r += std::fabs(g.couplings[p]);
    if (!std::isnan(r) && r > largest) largest = r;
  }
  return largest > 0.0 ? 2.0 * largest : 1.0;
}

std::uint64_t copy_count(std::uint64_t d, std::uint64_t k) {
  // A single copy has no chain coupler, so all k slots carry source couplings.
  if (d <= k) return 1;
  // Two chain ends carry k - 1 each and every interior copy k - 2, so
  // ceil((d - 2) / (k - 2)) copies (at least two) carry all d couplings.
  const std::uint64_t c = (d - 2 + (k - 3)) / (k - 2);
  // Example: d = 10, k = 4 gives (8 + 1) / 2 = 4 copies. Their capacities are 3 + 2 + 2 + 3 = 10.
  return c < 2 ? 2 : c;
}

std::uint64_t capacity(std::uint64_t c, std::uint64_t count, std::uint64_t k) {
  if (count == 1) return k;
  // A chain end loses one slot to its single chain coupler, and an interior copy loses two.
  return (c == 0 || c + 1 == count) ? k - 1 : k - 2;
}

Result sparsify(const graph::Graph& g, std::uint64_t k, double x) {
  if (k <= 2) return DegreeTooSmall{k};
  std::vector<std::uint64_t> first(g.n + 1, 0);  // first copy node of each variable
  for (std::uint64_t i = 0; i < g.n; ++i) first[i + 1] = first[i] + copy_count(g.degree(i), k);
  const std::uint64_t total = first[g.n];
  // Copy indices are stored as u32, so the total count must fit.
  if (total > std::numeric_limits<std::uint32_t>::max()) return TooManyCopies{total};

  Sparsified out;
  out.strength = x;
  out.k = k;
  out.copies.resize(g.n);
  graph::GraphBuilder b(total);
  for (std::uint64_t i = 0; i < g.n; ++i) {
    const std::uint64_t count = first[i + 1] - first[i];
    auto& list = out.copies[i];
    list.reserve(count);
    for (std::uint64_t c = 0; c < count; ++c) list.push_back(static_cast<std::uint32_t>(first[i] + c));
    for (std::uint64_t c = 0; c + 1 < count; ++c) {
      // count - 1 couplers join consecutive copies, and each adds x to the offset chain_sum.
      b.couple(first[i] + c, first[i] + c + 1, x);
      out.chain_sum += x;
    }
  }
  for (std::uint64_t i = 0; i < g.n; ++i) {
    const std::uint64_t count = first[i + 1] - first[i];
    // count is at least 1, and the shares sum to h_i when all copies agree.
    const double share = g.h[i] / static_cast<double>(count);
    for (std::uint64_t c = 0; c < count; ++c) b.h[first[i] + c] = share;
  }
  // Copies fill in copy order, so "the first copy with room" is a cursor that
  // only moves forward: used[i] counts couplings on the cursor copy of i.
  std::vector<std::uint64_t> cursor(g.n, 0), used(g.n, 0);
  auto take = [&](std::uint64_t v) {
    const std::uint64_t count = first[v + 1] - first[v];
    // The cursor skips full copies. The assert fires only if a variable's copies run out of room.
    while (used[v] >= capacity(cursor[v], count, k)) {
      ++cursor[v];
      used[v] = 0;
      QV_ASSERT(cursor[v] < count, "sparsify: the copies of a variable ran out of capacity");
    }
    ++used[v];
    return first[v] + cursor[v];
  };
  b.couplings.reserve(b.couplings.size() + g.m);
  for (std::uint64_t i = 0; i < g.n; ++i)
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) {
      const std::uint64_t j = g.ids[p];
      // Only pairs with j > i are dealt, so a coupling stored in both endpoint rows is placed
      // once. An entry with j == i is not placed.
      if (j <= i) continue;
      const std::uint64_t ci = take(i);
      const std::uint64_t cj = take(j);
      b.couple(ci, cj, g.couplings[p]);
    }
  out.graph = graph::Graph::from_builder(std::move(b));
  return out;
}

Projection project(const std::vector<std::vector<std::uint32_t>>& copies,
                   const std::int8_t* spins) {
  Projection r;
  r.values.reserve(copies.size());
  for (const auto& list : copies) {
    std::uint64_t up = 0;
    for (std::uint32_t c : list) up += spins[c] > 0;
    // Ties and empty lists give +1, since 2 * up >= size holds when up is half the size or the
    // list is empty.
    r.values.push_back(2 * up >= list.size() ? 1 : -1);
    r.disagreeing += up > 0 && up < list.size();
  }
  return r;
}

}  // namespace quorvel::sparsify
