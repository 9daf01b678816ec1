/*
 * Computes the decoupled and odd-cycle lower bounds and the field-splitting helper. The decoupled
 * bound subtracts every |h_i| and, once per edge, every |J|. The odd-cycle bound starts from it
 * and adds twice the weakest |J| of each frustrated cycle found by breadth-first search. A
 * per-edge taken flag keeps those cycles edge-disjoint, and edge_numbers gives both stored copies
 * of an edge the same index so one flag covers both.
 */
#include "bound/bound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>

namespace quorvel::bound {

namespace {

// Marks positions not yet numbered and spins with no parent.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// Edge number of every stored row position: edges are numbered in edge-list
// order (i < j, row order of i, then of j), and both stored copies of an
// edge carry its number.
std::vector<std::uint64_t> edge_numbers(const graph::Graph& g) {
  std::vector<std::uint64_t> number(g.ids.size(), kNone);
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < g.n; ++i)
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) {
      const std::uint64_t j = g.ids[p];
      if (j > i) {
        number[p] = next++;
        continue;
      }
      // The copy in row j comes first and is found by binary search.
      const auto b = g.ids.begin() + static_cast<std::ptrdiff_t>(g.offsets[j]);
      const auto e = g.ids.begin() + static_cast<std::ptrdiff_t>(g.offsets[j + 1]);
      // Relies on each row's ids being sorted ascending; row j < i was numbered earlier, so the
      // entry read is already set.
      const auto it = std::lower_bound(b, e, static_cast<std::uint32_t>(i));
      number[p] = number[static_cast<std::uint64_t>(it - g.ids.begin())];
    }
  return number;
}

}  // namespace

Bound decoupled(const graph::Graph& g) {
  double v = 0.0;
  for (std::uint64_t i = 0; i < g.n; ++i) {
    v -= std::fabs(g.h[i]);
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
      if (g.ids[p] > i) v -= std::fabs(g.couplings[p]);
  }
  return Bound{"decoupled: every term at its own minimum", v, 1, 0, 0};
}

std::vector<std::vector<double>> scaled_rows(const std::vector<double>& v, std::uint64_t k) {
  std::vector<double> row(v.size());
  for (std::uint64_t i = 0; i < v.size(); ++i) row[i] = v[i] / static_cast<double>(k);
  // With k = 0 the result is empty; for v = {3, 6} and k = 3 it is three rows of {1, 2}.
  return std::vector<std::vector<double>>(k, row);
}

Bound odd_cycle(const graph::Graph& g, std::uint64_t max_len) {
  Bound out = decoupled(g);
  // A cycle needs at least three edges.
  if (max_len <= 2) return out;
  const std::vector<std::uint64_t> number = edge_numbers(g);
  std::vector<bool> taken(g.m, false);
  std::vector<std::uint64_t> seen(g.n, 0), parent(g.n, kNone), parent_pos(g.n, kNone),
      depth(g.n, 0);
  std::uint64_t stamp = 0, cycles = 0;
  double sum = 0.0;
  std::deque<std::uint64_t> queue;
  std::vector<std::uint64_t> cycle_pos;  // row positions of the cycle's edges
  for (std::uint64_t u = 0; u < g.n; ++u)
    for (std::uint64_t pu = g.offsets[u]; pu < g.offsets[u + 1]; ++pu) {
      const std::uint64_t v = g.ids[pu], uv = number[pu];
      // Each edge is tried once, from its lower endpoint, unless a kept cycle already holds it.
      if (v <= u || taken[uv]) continue;
      // A new stamp invalidates every seen mark without clearing the array.
      ++stamp;
      // The search runs from v back to u without using edge uv, so any path it finds closes a
      // cycle through uv.
      queue.assign(1, v);
      seen[v] = stamp;
      depth[v] = 0;
      bool done = false;
      while (!queue.empty() && !done) {
        const std::uint64_t x = queue.front();
        queue.pop_front();
        // A cycle closed from x has depth[x] + 2 edges, so x expands only while that stays within
        // max_len.
        if (depth[x] + 1 >= max_len) continue;
        for (std::uint64_t p = g.offsets[x]; p < g.offsets[x + 1] && !done; ++p) {
          const std::uint64_t y = g.ids[p], e = number[p];
          if (e == uv || taken[e]) continue;
          // The first cycle found ends the search for this edge, whether it is kept or not.
          if (y == u) {
            done = true;
            // u, x, the parents of x back to v, and the edge (v, u).
            cycle_pos.assign(1, pu);
            cycle_pos.push_back(p);
            for (std::uint64_t z = x; z != v; z = parent[z]) cycle_pos.push_back(parent_pos[z]);
            std::vector<std::uint64_t> ids;
            for (std::uint64_t q : cycle_pos) ids.push_back(number[q]);
            std::sort(ids.begin(), ids.end());
            const bool distinct = std::adjacent_find(ids.begin(), ids.end()) == ids.end();
            bool available = true;
            for (std::uint64_t id : ids) available = available && !taken[id];
            // Repeated or already taken edges, or fewer than three, discard the cycle.
            if (!distinct || !available || ids.size() < 3) break;
            std::uint64_t negative = 0;
            double weakest = std::numeric_limits<double>::infinity();
            for (std::uint64_t q : cycle_pos) {
              const double J = g.couplings[q];
              if (J < 0.0) ++negative;
              if (!std::isnan(J)) weakest = std::min(weakest, std::fabs(J));
            }
            // An odd count of negative couplings marks it frustrated; NaN couplings are ignored
            // for the weakest, and a zero weakest adds nothing, so that cycle is not taken.
            if (negative % 2 == 1 && std::isfinite(weakest) && weakest > 0.0) {
              for (std::uint64_t id : ids) taken[id] = true;
              ++cycles;
              sum += 2.0 * weakest;
            }
            break;
          }
          if (seen[y] == stamp) continue;
          seen[y] = stamp;
          parent[y] = x;
          parent_pos[y] = p;
          depth[y] = depth[x] + 1;
          queue.push_back(y);
        }
      }
    }
  out.value += sum;
  out.count = cycles;
  out.message = "decoupled floor plus 2*min|J| per edge-disjoint frustrated cycle";
  return out;
}

}  // namespace quorvel::bound
