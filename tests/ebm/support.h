// Independent likelihoods for the Boltzmann-machine tests: a brute-force sum
// over an explicit edge list, and the closed form of a restricted machine in
// which the hidden units are summed out analytically.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "ebm/ebm.h"
#include "graph/graph.h"
#include "rng/rng.h"

namespace ebmtest {

using quorvel::graph::Coupling;
using quorvel::graph::Graph;
using quorvel::graph::GraphBuilder;

struct Problem {
  std::uint64_t n = 0;
  std::vector<double> h;
  std::vector<Coupling> edges;

  Graph graph() const {
    GraphBuilder b(n);
    for (const auto& c : edges) b.couple(c.i, c.j, c.J);
    for (std::uint64_t i = 0; i < n; ++i)
      if (h[i] != 0.0) b.add_field(i, h[i]);
    return Graph::from_builder(std::move(b));
  }
};

// Spin k of state s: +1 when bit k is set.
inline int spin(std::uint64_t s, std::uint64_t k) { return ((s >> k) & 1) ? 1 : -1; }

inline double energy(const Problem& p, std::uint64_t s) {
  double e = 0.0;
  for (std::uint64_t i = 0; i < p.n; ++i) e -= p.h[i] * spin(s, i);
  for (const auto& c : p.edges) e -= c.J * spin(s, c.i) * spin(s, c.j);
  return e;
}

inline std::uint64_t index_of(const std::vector<std::int8_t>& row) {
  std::uint64_t x = 0;
  for (std::size_t k = 0; k < row.size(); ++k)
    if (row[k] == 1) x |= std::uint64_t{1} << k;
  return x;
}

// Average ln P(row) by summing exp(-E) over every state.
inline double brute_log_likelihood(const Problem& p, const quorvel::ebm::Dataset& d) {
  std::vector<double> marginal(std::uint64_t{1} << d.visible, 0.0);
  double z = 0.0;
  for (std::uint64_t s = 0; s < (std::uint64_t{1} << p.n); ++s) {
    const double w = std::exp(-energy(p, s));
    z += w;
    marginal[s & ((std::uint64_t{1} << d.visible) - 1)] += w;
  }
  double total = 0.0;
  for (const auto& row : d.rows) total += std::log(marginal[index_of(row)] / z);
  return total / static_cast<double>(d.rows.size());
}

// For a restricted machine, P(x) is proportional to
//   exp(sum_i a_i x_i) * prod_k 2 cosh(b_k + sum_i W_ik x_i),
// so only the 2^v visible patterns are enumerated. The machine is read from
// its Graph: visible units 0 .. v-1, couplings only between the two sides.
inline double rbm_log_likelihood(const Graph& g, const quorvel::ebm::Dataset& d) {
  const std::uint64_t v = d.visible;
  auto log_weight = [&](std::uint64_t x) {
    double lw = 0.0;
    for (std::uint64_t i = 0; i < v; ++i) lw += g.h[i] * spin(x, i);
    for (std::uint64_t k = v; k < g.n; ++k) {
      double a = g.h[k];
      for (std::uint64_t p = g.offsets[k]; p < g.offsets[k + 1]; ++p)
        a += g.couplings[p] * spin(x, g.ids[p]);
      lw += std::log(2.0 * std::cosh(a));
    }
    return lw;
  };
  std::vector<double> lw(std::uint64_t{1} << v);
  double top = -INFINITY;
  for (std::uint64_t x = 0; x < lw.size(); ++x) top = std::max(top, lw[x] = log_weight(x));
  double z = 0.0;
  for (double w : lw) z += std::exp(w - top);
  const double log_z = std::log(z) + top;
  double total = 0.0;
  for (const auto& row : d.rows) total += lw[index_of(row)] - log_z;
  return total / static_cast<double>(d.rows.size());
}

inline quorvel::ebm::Dataset dataset(const std::vector<std::vector<std::int8_t>>& rows,
                                     std::uint64_t visible) {
  return {rows, visible};
}

// Couplings and fields drawn uniformly from [-scale, scale).
inline Problem random_problem(std::uint64_t n, double density, double scale, std::uint64_t seed) {
  quorvel::Pcg32 r(seed, 77);
  Problem p;
  p.n = n;
  for (std::uint64_t i = 0; i < n; ++i) p.h.push_back(scale * (2.0 * r.next_f64() - 1.0));
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j)
      if (r.next_f64() < density) p.edges.push_back({i, j, scale * (2.0 * r.next_f64() - 1.0)});
  return p;
}

// Every visible pattern of width v, each once.
inline std::vector<std::vector<std::int8_t>> all_patterns(std::uint64_t v) {
  std::vector<std::vector<std::int8_t>> rows;
  for (std::uint64_t x = 0; x < (std::uint64_t{1} << v); ++x) {
    std::vector<std::int8_t> row(v);
    for (std::uint64_t k = 0; k < v; ++k) row[k] = static_cast<std::int8_t>(spin(x, k));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace ebmtest
