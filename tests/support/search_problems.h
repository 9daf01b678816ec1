// Problems with an independently known ground energy for the search tests:
// small random glasses solved by enumeration, and gauge-planted problems
// whose ground state is known by construction.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "ffi/ffi.h"
#include "graph/graph.h"
#include "ising/support.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace search_test {

using instances_test::SimPtr;

// Gaussian couplings on `edges` random distinct pairs of n spins, and
// Gaussian fields of the given scale (0: none).
inline quorvel::graph::Graph glass(std::uint32_t n, std::uint32_t edges, std::uint64_t seed,
                                   double field_scale = 0.0) {
  quorvel::Pcg32 r(seed, 11);
  quorvel::graph::GraphBuilder b(n);
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  const std::uint64_t most = std::uint64_t{n} * (n - 1) / 2;
  while (seen.size() < edges && seen.size() < most) {
    std::uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
    if (i == j) continue;
    if (i > j) std::swap(i, j);
    if (seen.insert({i, j}).second) b.couple(i, j, quorvel::rng::gaussian(r));
  }
  if (field_scale != 0.0)
    for (std::uint32_t i = 0; i < n; ++i) b.add_field(i, field_scale * quorvel::rng::gaussian(r));
  return quorvel::graph::Graph::from_builder(std::move(b));
}

// Glasses of 1 to 20 spins with their ground energy by enumeration.
struct Enumerated {
  std::uint32_t n;
  quorvel::graph::Graph graph;
  double ground;
};
inline std::vector<Enumerated> small_glasses(double field_scale) {
  struct Size {
    std::uint32_t n, edges;
  };
  std::vector<Enumerated> out;
  std::uint64_t seed = 0;
  for (const Size c : {Size{1, 0}, Size{6, 12}, Size{12, 26}, Size{16, 34}, Size{20, 40}}) {
    quorvel::graph::Graph g = glass(c.n, c.edges, ++seed, field_scale);
    const double ground = instances_test::brute_force_minimum(g);
    out.push_back({c.n, std::move(g), ground});
  }
  return out;
}

// A problem with a ground state planted by a gauge: on the given pairs, the
// ferromagnet with couplings w_ij in [0.5, 1.5) (and fields c_i in
// [0.5, 1.5) times field_scale) is transformed by the random gauge t, giving
// J_ij = w_ij t_i t_j and h_i = c_i t_i. Every coupling and field is
// satisfied by t at once, so t is a ground state and
// E(t) = -sum w - sum c is the ground energy.
struct GaugePlanted {
  quorvel::graph::Graph graph;
  std::vector<std::int8_t> ground;
  double ground_energy = 0.0;
};

inline GaugePlanted gauge_planted(std::uint32_t n,
                                  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                                  std::uint64_t seed, double field_scale = 0.0) {
  quorvel::Pcg32 r(seed, 13);
  GaugePlanted p;
  p.ground = quorvel::rng::random_spins(r, n);
  quorvel::graph::GraphBuilder b(n);
  for (auto [i, j] : pairs) {
    const double w = 0.5 + r.next_f64();
    b.couple(i, j, w * p.ground[i] * p.ground[j]);
    p.ground_energy -= w;
  }
  if (field_scale != 0.0)
    for (std::uint32_t i = 0; i < n; ++i) {
      const double c = field_scale * (0.5 + r.next_f64());
      b.add_field(i, c * p.ground[i]);
      p.ground_energy -= c;
    }
  p.graph = quorvel::graph::Graph::from_builder(std::move(b));
  return p;
}

// The pairs of an L x L torus (right and down neighbours).
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> torus_pairs(std::uint32_t L) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t y = 0; y < L; ++y)
    for (std::uint32_t x = 0; x < L; ++x) {
      out.push_back({y * L + x, y * L + (x + 1) % L});
      out.push_back({y * L + x, ((y + 1) % L) * L + x});
    }
  return out;
}

// Distinct random pairs, about `degree` per spin on average.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> random_pairs(std::uint32_t n,
                                                                         std::uint32_t degree,
                                                                         std::uint64_t seed) {
  quorvel::Pcg32 r(seed, 17);
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  while (seen.size() < std::uint64_t{n} * degree / 2) {
    std::uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
    if (i == j) continue;
    if (i > j) std::swap(i, j);
    seen.insert({i, j});
  }
  return {seen.begin(), seen.end()};
}

// Planted problems that a search must solve exactly: a 24x24 torus with
// fields and a random graph of 1000 spins with about 3 neighbours each.
struct NamedPlanted {
  const char* name;
  GaugePlanted p;
};
inline std::vector<NamedPlanted> planted_cases() {
  std::vector<NamedPlanted> cases;
  cases.push_back({"torus 24x24", gauge_planted(576, torus_pairs(24), 7, 0.2)});
  cases.push_back({"random n=1000", gauge_planted(1000, random_pairs(1000, 3, 8), 9, 0.0)});
  return cases;
}

// A Sim holding a copy of the graph.
inline SimPtr sim_of(quorvel::graph::Graph g, double beta = 1.0, std::uint64_t seed = 1) {
  return SimPtr(quorvel::ffi::new_sim(std::move(g), beta, seed));
}

inline std::vector<std::int8_t> spins_of(QvSim* s) {
  const std::int8_t* p = qv_spins(s);
  return {p, p + qv_len(s)};
}

}  // namespace search_test
