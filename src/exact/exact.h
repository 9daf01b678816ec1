// Exact solution of narrow problems by bucket elimination, and the elimination
// orders it follows.
//
// Eliminating the spins one at a time along an order replaces the tables that
// mention a spin by one table over its remaining neighbours; the largest such
// neighbourhood is the order's width, and time and memory grow as n * 2^width.
// Sum-product form gives ln Z, min-sum form with a traceback gives the ground
// energy and one ground state. Everything here works on a plain graph::Graph
// and keeps no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "graph/graph.h"

namespace quorvel::exact {

// ---- Elimination orders ----

// Each spin's stored neighbours in row order (ascending); zero couplings count.
struct Neighbours {
  std::vector<std::uint64_t> offsets;  // size() + 1
  std::vector<std::uint64_t> ids;
  std::uint64_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};
Neighbours neighbour_lists(const graph::Graph& g);

// An order of all n spins, each once, with the largest number of not yet
// eliminated neighbours (fill edges included) a spin has when it goes.
struct Order {
  std::vector<std::uint64_t> order;
  std::uint64_t width = 0;
};

// The greedy minimum-fill order and the nested-dissection order, measured by
// the same width; nested dissection is kept only when strictly narrower.
Order elimination_order(const graph::Graph& g);

// Greedy order: always the live spin of least (fill, degree, index), where fill
// counts the non-adjacent pairs among its live neighbours.
Order min_fill_order(std::uint64_t n, const Neighbours& nb);

// Appends an order of exactly `vertices` (distinct, each < nb.size()) to `out`:
// sets below 13 vertices go in their given order; larger ones are split along
// the smallest breadth-first level near the middle, the two sides first and the
// separator last. Runs on an explicit work stack, so its depth and its cost
// stay bounded on many small components.
void nested_dissection(const std::vector<std::uint64_t>& vertices, const Neighbours& nb,
                       std::vector<std::uint64_t>& out);

// Width of eliminating along `order` (spins already eliminated are skipped).
// Stops as soon as the width reaches `stop` and returns that width.
std::uint64_t order_width(const Neighbours& nb, const std::vector<std::uint64_t>& order,
                          std::uint64_t stop = UINT64_MAX);

// The largest least degree of any subgraph (zero couplings count as edges),
// found by removing a spin of least degree again and again: the largest
// degree a spin has when it goes. Time linear in spins and couplings. No
// order is narrower: of the subgraph whose least degree this is, the first
// spin eliminated still has all its neighbours there.
std::uint64_t degeneracy(const graph::Graph& g);

// ---- Bucket elimination ----

struct LogZ {
  double value = 0.0;
  std::uint64_t width = 0;
};
struct Ground {
  double energy = 0.0;
  std::vector<std::int8_t> spins;  // n values of +1 / -1
  std::uint64_t width = 0;
};
// The order's width passes the limit, or its tables cannot be held in memory
// (then `limit` is the caller's limit and width <= limit). When the graph's
// degeneracy already passes the limit, no order is built and `width` is that
// degeneracy, a lower bound on the width of every order.
struct TooWide {
  std::uint64_t width = 0;
  std::uint64_t limit = 0;
};
using ExactOutcome = std::variant<LogZ, Ground, TooWide>;

// Scopes of 61 spins or more cannot be indexed by a 64-bit entry number.
inline constexpr std::uint64_t kMaxScope = 60;

// Eliminates g along elimination_order(g). The starting tables hold x times
// each energy term (x = 1 for min-sum, x = beta for sum-product). Min-sum gives
// Ground, sum-product gives LogZ; a width above width_limit gives TooWide and
// nothing is eliminated (a degeneracy above it, before any order is built).
ExactOutcome eliminate(const graph::Graph& g, std::uint64_t width_limit, double x, bool min_sum);

// The same problem with spin j fixed to value (+1 or -1): j's couplings move
// into its neighbours' fields and j stays, isolated and without field.
graph::Graph clamp(const graph::Graph& g, std::uint64_t j, double value);

// P(s_j = +1) at beta for every spin, from two clamped ln Z runs per spin;
// nothing when the graph's degeneracy or its order's width passes the limit,
// or when any of those runs is too wide.
std::optional<std::vector<double>> marginals(const graph::Graph& g, std::uint64_t width_limit,
                                             double beta);

}  // namespace quorvel::exact
