// Small graphs, exact ln Z by enumeration, and plain transcriptions of the
// palindromic sweep and of one annealed run, for the free-energy tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "graph/graph.h"
#include "rng/rng.h"

namespace fe_test {

using quorvel::Pcg32;
using quorvel::graph::Graph;
using quorvel::graph::GraphBuilder;

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline Graph ring(std::uint32_t n, double J, double h = 0.0) {
  GraphBuilder b(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    b.couple(i, (i + 1) % n, J);
    if (h != 0.0) b.add_field(i, h);
  }
  return Graph::from_builder(std::move(b));
}

inline Graph isolated(const std::vector<double>& fields) {
  GraphBuilder b(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) b.add_field(i, fields[i]);
  return Graph::from_builder(std::move(b));
}

inline Graph torus(std::uint32_t W, std::uint32_t H, double J) {
  GraphBuilder b(std::uint64_t{W} * H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::uint32_t v = y * W + x;
      b.couple(v, y * W + (x + 1) % W, J);
      b.couple(v, ((y + 1) % H) * W + x, J);
    }
  return Graph::from_builder(std::move(b));
}

// About degree * n / 2 random edges; Gaussian couplings and fields when
// `real`, else +-1 couplings and fields of +-0.5.
inline Graph random_graph(std::uint32_t n, std::uint32_t degree, bool real, std::uint64_t seed) {
  Pcg32 r(seed, 11);
  GraphBuilder b(n);
  auto value = [&] { return real ? quorvel::rng::gaussian(r) : (r.next_u32() & 1 ? 1.0 : -1.0); };
  for (std::uint64_t e = 0; e < std::uint64_t{n} * degree / 2; ++e) {
    const std::uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
    if (i != j) b.couple(i, j, value());
  }
  for (std::uint32_t i = 0; i < n; ++i) b.add_field(i, value() * 0.5);
  return Graph::from_builder(std::move(b));
}

// The spins of state index x: bit i set gives +1.
inline std::vector<std::int8_t> state(std::uint64_t x, std::uint64_t n) {
  std::vector<std::int8_t> s(n);
  for (std::uint64_t i = 0; i < n; ++i) s[i] = (x >> i) & 1 ? 1 : -1;
  return s;
}

// ln sum_s exp(-beta E(s)) over all 2^n states, in long double.
inline double exact_ln_z(const Graph& g, double beta) {
  const std::uint64_t count = std::uint64_t{1} << g.n;
  long double top = -std::numeric_limits<long double>::infinity();
  std::vector<long double> a(count);
  for (std::uint64_t x = 0; x < count; ++x) {
    a[x] = -static_cast<long double>(beta) * g.energy(state(x, g.n));
    if (a[x] > top) top = a[x];
  }
  long double sum = 0;
  for (long double v : a) sum += std::exp(v - top);
  return static_cast<double>(top + std::log(sum));
}

// Exact mean energy at beta by enumeration.
inline double exact_mean_energy(const Graph& g, double beta) {
  const std::uint64_t count = std::uint64_t{1} << g.n;
  const double ln_z = exact_ln_z(g, beta);
  long double mean = 0;
  for (std::uint64_t x = 0; x < count; ++x) {
    const double E = g.energy(state(x, g.n));
    mean += E * std::exp(static_cast<long double>(-beta * E - ln_z));
  }
  return static_cast<double>(mean);
}

// The palindromic heat-bath sweep written out from its rule: classes
// 0..K-1 then K-1..0, field from h_i over the row in order, u = next_f64,
// p = 1 / (exp((beta * -2) * f) + 1), +1 when u < p.
inline void reference_sweep(const Graph& g, double beta, std::vector<std::int8_t>& s, Pcg32& rng) {
  const std::size_t K = g.classes.size();
  std::vector<std::size_t> order;
  for (std::size_t j = 0; j < K; ++j) order.push_back(j);
  for (std::size_t j = K; j-- > 0;) order.push_back(j);
  for (std::size_t j : order)
    for (std::uint32_t v : g.classes[j]) {
      double f = g.h[v];
      for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p)
        f = f + static_cast<double>(s[g.ids[p]]) * g.couplings[p];
      const double u = rng.next_f64();
      const double p = 1.0 / (std::exp((beta * -2.0) * f) + 1.0);
      s[v] = u < p ? 1 : -1;
    }
}

// Start spins of a ladder rung or an annealed run: below 0.5 gives -1.
inline std::vector<std::int8_t> start_spins(Pcg32& rng, std::uint64_t n) {
  std::vector<std::int8_t> s(n);
  for (auto& x : s) x = rng.next_f64() < 0.5 ? -1 : 1;
  return s;
}

}  // namespace fe_test
