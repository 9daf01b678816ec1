// Small graphs, exact ln Z by enumeration, and plain transcriptions of the
// palindromic sweep and of one annealed run, for the free-energy tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ffi/ffi.h"
#include "graph/graph.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace fe_test {

using quorvel::Pcg32;
using quorvel::graph::Graph;
using quorvel::graph::GraphBuilder;

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

inline SimPtr make_sim(Graph g, std::uint64_t seed, double beta = 1.0) {
  return SimPtr(quorvel::ffi::new_sim(std::move(g), beta, seed));
}

// A path 0 - 1 - ... - (n-1) with the given couplings, optionally fields.
inline Graph chain(const std::vector<double>& J, const std::vector<double>& h = {}) {
  GraphBuilder b(J.size() + 1);
  for (std::size_t i = 0; i < J.size(); ++i) b.couple(i, i + 1, J[i]);
  for (std::size_t i = 0; i < h.size(); ++i) b.add_field(i, h[i]);
  return Graph::from_builder(std::move(b));
}

// A random forest on n spins: vertex v > 0 joins a random earlier vertex
// unless it starts a new tree (about one in `split`), couplings and fields
// Gaussian times `scale`.
inline Graph forest(std::uint32_t n, std::uint32_t split, double scale, std::uint64_t seed) {
  Pcg32 r(seed, 5);
  GraphBuilder b(n);
  for (std::uint32_t v = 1; v < n; ++v)
    if (split == 0 || r.next_u32() % split != 0)
      b.couple(r.next_u32() % v, v, scale * quorvel::rng::gaussian(r));
  for (std::uint32_t v = 0; v < n; ++v) b.add_field(v, scale * quorvel::rng::gaussian(r));
  return Graph::from_builder(std::move(b));
}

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

// Small problems with a beta each, for the estimators to meet their exact
// values: closed-form families, random graphs with +-1 and Gaussian
// couplings, and a torus.
struct Problem {
  std::string name;
  Graph graph;
  double beta;
};
inline std::vector<Problem> small_problems() {
  std::vector<Problem> out;
  out.push_back({"ferro ring of 10", ring(10, 1.0), 1.0});
  out.push_back({"antiferro odd ring in a field", ring(9, -1.0, 0.3), 1.5});
  out.push_back({"isolated spins", isolated({0.5, -1.5, 2.0, 0.0}), 1.5});
  out.push_back({"random +-1 graph", random_graph(12, 3, false, 41), 0.8});
  out.push_back({"gaussian graph", random_graph(10, 4, true, 42), 1.0});
  out.push_back({"4x4 ferro torus", torus(4, 4, 1.0), 0.6});
  return out;
}

// The spins of state index x: bit i set gives +1.
inline std::vector<std::int8_t> state(std::uint64_t x, std::uint64_t n) {
  std::vector<std::int8_t> s(n);
  for (std::uint64_t i = 0; i < n; ++i) s[i] = (x >> i) & 1 ? 1 : -1;
  return s;
}

// Exact mean, variance and kurtosis (fourth central moment over the squared
// variance) of the energy.
struct Moments {
  double mean, variance, kurtosis;
};

// The energies of all 2^n states, computed once, and the exact ln Z and
// energy moments at any beta from them, in long double.
struct Spectrum {
  std::vector<double> energies;
  explicit Spectrum(const Graph& g) : energies(std::uint64_t{1} << g.n) {
    for (std::uint64_t x = 0; x < energies.size(); ++x) energies[x] = g.energy(state(x, g.n));
  }
  // ln sum_s exp(-beta E(s)) and the largest exponent used as its shift.
  double ln_z(double beta) const {
    long double top = -std::numeric_limits<long double>::infinity();
    for (double E : energies) top = std::max(top, -static_cast<long double>(beta) * E);
    long double sum = 0;
    for (double E : energies) sum += std::exp(-static_cast<long double>(beta) * E - top);
    return static_cast<double>(top + std::log(sum));
  }
  Moments moments(double beta) const {
    const long double lz = ln_z(beta);
    long double m1 = 0, m2 = 0;
    for (double E : energies) {
      const long double p = std::exp(-static_cast<long double>(beta) * E - lz);
      m1 += E * p;
      m2 += static_cast<long double>(E) * E * p;
    }
    long double c2 = 0, c4 = 0;
    for (double E : energies) {
      const long double p = std::exp(-static_cast<long double>(beta) * E - lz);
      const long double d = E - m1;
      c2 += d * d * p;
      c4 += d * d * d * d * p;
    }
    return {static_cast<double>(m1), static_cast<double>(m2 - m1 * m1),
            static_cast<double>(c4 / (c2 * c2))};
  }
};

inline double exact_ln_z(const Graph& g, double beta) { return Spectrum(g).ln_z(beta); }
inline Moments exact_moments(const Graph& g, double beta) { return Spectrum(g).moments(beta); }
inline double exact_mean_energy(const Graph& g, double beta) { return exact_moments(g, beta).mean; }

// The lowest energy over all 2^n states.
inline double exact_ground(const Graph& g) {
  double best = kInf;
  for (std::uint64_t x = 0; x < (std::uint64_t{1} << g.n); ++x)
    best = std::min(best, g.energy(state(x, g.n)));
  return best;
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
