// The forest bound: for any split of the fields h = sum_k h^(k) over the
// forests, E(s) = sum_k E_k(s) >= sum_k min E_k, so every split gives a lower
// bound and subgradient ascent on the split searches for a tight one.
#include <cstdint>
#include <limits>
#include <numeric>
#include <variant>
#include <vector>

#include "bound/bound.h"
#include "exact/exact.h"

namespace quorvel::bound {

namespace {

struct ForestEdge {
  std::uint32_t i, j;
  double J;
};

std::uint64_t root(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// Edge-disjoint forests in edge-list order: each pass takes every remaining
// edge that joins two parts not yet connected in this pass.
std::vector<std::vector<ForestEdge>> decompose(const graph::Graph& g) {
  std::vector<ForestEdge> remaining;
  for (std::uint64_t i = 0; i < g.n; ++i)
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
      if (g.ids[p] > i)
        remaining.push_back({static_cast<std::uint32_t>(i), g.ids[p], g.couplings[p]});
  std::vector<std::vector<ForestEdge>> forests;
  std::vector<std::uint64_t> parent(g.n);
  while (!remaining.empty()) {
    std::iota(parent.begin(), parent.end(), std::uint64_t{0});
    std::vector<ForestEdge> forest, next;
    for (const ForestEdge& e : remaining) {
      const std::uint64_t a = root(parent, e.i), b = root(parent, e.j);
      if (a != b) {
        parent[a] = b;
        forest.push_back(e);
      } else {
        next.push_back(e);
      }
    }
    forests.push_back(std::move(forest));
    remaining = std::move(next);
  }
  return forests;
}

}  // namespace

Bound forest(const graph::Graph& g, std::uint64_t iterations) {
  const std::vector<std::vector<ForestEdge>> forests = decompose(g);
  const std::uint64_t F = forests.size();
  if (F == 0) {
    Bound b = decoupled(g);
    b.message = "no couplings: the field-only optimum, which is exact";
    return b;
  }
  const std::uint64_t n = g.n;
  std::vector<std::vector<double>> shares = scaled_rows(g.h, F);
  std::vector<std::vector<std::int8_t>> states(F);
  double best = -std::numeric_limits<double>::infinity();
  std::uint64_t best_iteration = 0, u = 0;
  for (;; ++u) {
    double sum = 0.0;
    for (std::uint64_t k = 0; k < F; ++k) {
      graph::GraphBuilder b(n);
      for (const ForestEdge& e : forests[k]) b.couple(e.i, e.j, e.J);
      b.h = shares[k];
      const graph::Graph part = graph::Graph::from_builder(std::move(b));
      // A forest has width at most 1, so the limit is never reached; were it
      // reached, the decoupled bound would be the honest answer.
      const exact::ExactOutcome out = exact::eliminate(part, 24, 1.0, true);
      const auto* ground = std::get_if<exact::Ground>(&out);
      if (ground == nullptr) return decoupled(g);
      sum += ground->energy;
      states[k] = ground->spins;
    }
    if (sum > best) {
      best = sum;
      best_iteration = u;
    }
    if (u == iterations || n == 0) break;
    // Moving each share toward the forests' mean spin keeps the shares of
    // every spin summing to its field.
    const double step = 1.0 / static_cast<double>(u + 1);
    for (std::uint64_t l = 0; l < n; ++l) {
      double total = 0.0;
      for (std::uint64_t k = 0; k < F; ++k) total += states[k][l];
      const double mean = total / static_cast<double>(F);
      for (std::uint64_t k = 0; k < F; ++k) shares[k][l] += (mean - states[k][l]) * step;
    }
    bool agree = true;
    for (std::uint64_t k = 1; k < F && agree; ++k) agree = states[k] == states[0];
    if (agree) break;
  }
  return Bound{"forest decomposition, tightened by subgradient ascent on the field split", best,
               F, u, best_iteration};
}

}  // namespace quorvel::bound
