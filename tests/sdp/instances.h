// Small problems for the SDP tests, and their exact ground energies by
// enumeration.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "rng/rng.h"
#include "sdp/exact.h"
#include "sdp/sdp.h"

namespace inst {

using quorvel::Pcg32;
using quorvel::graph::Graph;
using quorvel::graph::GraphBuilder;

struct Edge {
  std::uint32_t i, j;
  double J;
};

// Options with the given mixing sweeps and 64 Lanczos steps.
inline quorvel::sdp::SdpOptions options(std::uint64_t sweeps) {
  quorvel::sdp::SdpOptions o;
  o.sweeps = sweeps;
  o.lanczos_steps = 64;
  return o;
}

inline Graph make(std::uint64_t n, const std::vector<Edge>& edges,
                  const std::vector<double>& h = {}) {
  GraphBuilder b(n);
  for (const Edge& e : edges) b.couple(e.i, e.j, e.J);
  for (std::uint64_t i = 0; i < h.size(); ++i) b.add_field(i, h[i]);
  return Graph::from_builder(std::move(b));
}

// Antiferromagnetic ring of n spins (J = -1); its SDP value is -n cos(pi/n).
inline Graph ring(std::uint32_t n, double J = -1.0) {
  std::vector<Edge> e;
  for (std::uint32_t i = 0; i < n; ++i) e.push_back({i, (i + 1) % n, J});
  return make(n, e);
}

// The Petersen graph with J = -1 on every edge (max-cut weights 1).
inline Graph petersen() {
  std::vector<Edge> e;
  for (std::uint32_t i = 0; i < 5; ++i) {
    e.push_back({i, (i + 1) % 5, -1.0});        // outer cycle
    e.push_back({i, i + 5, -1.0});              // spokes
    e.push_back({i + 5, (i + 2) % 5 + 5, -1.0});  // inner pentagram
  }
  return make(10, e);
}

// Random couplings on each pair with probability p, values from `value`.
template <class F>
Graph random_graph(std::uint32_t n, double p, std::uint64_t seed, F value, bool fields) {
  Pcg32 r(seed, 77);
  std::vector<Edge> e;
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j)
      if (r.next_f64() < p) e.push_back({i, j, value(r)});
  std::vector<double> h;
  if (fields)
    for (std::uint32_t i = 0; i < n; ++i) h.push_back(value(r));
  return make(n, e, h);
}

// Unfrustrated: every term agrees with a hidden state tau, so the ground
// energy is -sum |J| - sum |h| and the relaxation is tight.
inline Graph unfrustrated(std::uint32_t n, double p, std::uint64_t seed, bool fields,
                          std::vector<std::int8_t>* tau_out = nullptr) {
  Pcg32 r(seed, 91);
  std::vector<std::int8_t> tau(n);
  for (auto& t : tau) t = r.next_u32() & 1 ? 1 : -1;
  std::vector<Edge> e;
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j)
      if (r.next_f64() < p) e.push_back({i, j, (0.5 + r.next_f64()) * tau[i] * tau[j]});
  std::vector<double> h;
  if (fields)
    for (std::uint32_t i = 0; i < n; ++i) h.push_back((0.5 + r.next_f64()) * tau[i]);
  if (tau_out) *tau_out = tau;
  return make(n, e, h);
}

inline double sum_abs(const Graph& g) {
  double s = 0.0;
  for (double J : g.couplings) s += std::fabs(J) * 0.5;  // each edge is stored twice
  for (double h : g.h) s += std::fabs(h);
  return s;
}

struct Ground {
  exact::Big energy;             // exact minimum of E
  std::vector<std::int8_t> state;  // a state attaining it
  double approx = 0.0;           // its energy in doubles
};

// Exact ground energy by enumeration: a long double pass finds every state
// within a window of the minimum that is far wider than its rounding error,
// and their energies are then compared exactly.
inline Ground ground(const Graph& g) {
  const std::uint64_t n = g.n;
  std::vector<std::int8_t> s(n);
  auto energy_ld = [&](std::uint64_t bits) {
    for (std::uint64_t i = 0; i < n; ++i) s[i] = (bits >> i) & 1 ? 1 : -1;
    long double e = 0.0L;
    for (std::uint64_t i = 0; i < n; ++i) {
      e -= static_cast<long double>(g.h[i]) * s[i];
      for (std::uint64_t q = g.offsets[i]; q < g.offsets[i + 1]; ++q)
        if (g.ids[q] > i) e -= static_cast<long double>(g.couplings[q]) * s[i] * s[g.ids[q]];
    }
    return e;
  };
  const std::uint64_t states = std::uint64_t{1} << n;
  long double best = std::numeric_limits<long double>::infinity();
  std::vector<long double> all(states);
  for (std::uint64_t b = 0; b < states; ++b) {
    all[b] = energy_ld(b);
    if (all[b] < best) best = all[b];
  }
  const long double window = static_cast<long double>(sum_abs(g)) * 1e-15L + 1e-300L;
  Ground out;
  bool have = false;
  for (std::uint64_t b = 0; b < states; ++b) {
    if (all[b] > best + window) continue;
    for (std::uint64_t i = 0; i < n; ++i) s[i] = (b >> i) & 1 ? 1 : -1;
    const exact::Big e = exact::exact_energy(g, s);
    if (!have || exact::cmp(e, out.energy) < 0) {
      out.energy = e;
      out.state = s;
      have = true;
    }
  }
  out.approx = g.energy(out.state);
  return out;
}

}  // namespace inst
