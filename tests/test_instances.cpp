// Square lattice, planted instances and the exact magnetisation: structure,
// known ground energies against brute-force enumeration, reproducibility,
// refusals, and a sampled magnetisation against the closed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "ffi.h"
#include "gibbs.h"
#include "ising.h"
#include "planted.h"
#include "quorvel.h"

namespace {

using quorvel::ffi::Sim;

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

const Sim& sim_of(const SimPtr& p) { return *p; }

// Coupling between i and j as stored in row i, or NaN when they are not adjacent.
double coupling(const quorvel::graph::Graph& g, std::uint64_t i, std::uint64_t j) {
  for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
    if (g.ids[p] == j) return g.couplings[p];
  return std::numeric_limits<double>::quiet_NaN();
}

// Spins of state index k: spin i is +1 when bit i is set.
std::vector<std::int8_t> state(std::uint64_t k, std::uint64_t n) {
  std::vector<std::int8_t> s(n);
  for (std::uint64_t i = 0; i < n; ++i) s[i] = (k >> i) & 1 ? 1 : -1;
  return s;
}

// Energy straight from the definition over the stored edges (i < j), with no
// reliance on the library's order of summation.
double direct_energy(const quorvel::graph::Graph& g, const std::vector<std::int8_t>& s) {
  double e = 0.0;
  for (std::uint64_t i = 0; i < g.n; ++i) {
    e -= g.h[i] * s[i];
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
      if (g.ids[p] > i) e -= g.couplings[p] * s[i] * s[g.ids[p]];
  }
  return e;
}

// The lowest energy over all 2^n states.
double brute_force_minimum(const quorvel::graph::Graph& g) {
  double best = std::numeric_limits<double>::infinity();
  for (std::uint64_t k = 0; k < (std::uint64_t{1} << g.n); ++k)
    best = std::min(best, direct_energy(g, state(k, g.n)));
  return best;
}

bool same_graph(const quorvel::graph::Graph& a, const quorvel::graph::Graph& b) {
  return a.n == b.n && a.offsets == b.offsets && a.ids == b.ids && a.couplings == b.couplings &&
         a.h == b.h && a.classes == b.classes;
}

// ---- Square lattice --------------------------------------------------------

TEST(Lattice, TorusNeighboursAndCouplings) {
  struct Case {
    std::uint32_t L;
    double J;
  };
  for (const Case c : {Case{3, 1.0}, Case{4, -0.5}, Case{5, 2.0}}) {
    SCOPED_TRACE(c.L);
    SimPtr s(qv_ising2d_new(c.L, c.J, 0.3, 11));
    ASSERT_NE(s, nullptr);
    const auto& g = sim_of(s).graph;
    const std::uint64_t L = c.L;
    ASSERT_EQ(g.n, L * L);
    EXPECT_EQ(g.m, 2 * L * L);
    for (std::uint64_t y = 0; y < L; ++y)
      for (std::uint64_t x = 0; x < L; ++x) {
        const std::uint64_t v = x + L * y;
        EXPECT_EQ(g.degree(v), 4u);
        const std::uint64_t nb[4] = {(x + 1) % L + L * y, (x + L - 1) % L + L * y,
                                     x + L * ((y + 1) % L), x + L * ((y + L - 1) % L)};
        for (std::uint64_t u : nb) EXPECT_EQ(coupling(g, v, u), c.J) << v << "-" << u;
      }
    // All up: every edge contributes -J.
    std::vector<std::int8_t> up(L * L, 1);
    ASSERT_EQ(qv_set_spins(s.get(), up.data(), static_cast<uint32_t>(up.size())), 1u);
    EXPECT_EQ(qv_energy(s.get()), -2.0 * c.J * static_cast<double>(L * L));
  }
}

TEST(Lattice, ThreeByThreeHasEnergyMinus18AllUp) {
  SimPtr s(qv_ising2d_new(3, 1.0, 0.5, 1));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(qv_len(s.get()), 9u);
  std::vector<std::int8_t> up(9, 1);
  ASSERT_EQ(qv_set_spins(s.get(), up.data(), 9), 1u);
  EXPECT_EQ(qv_energy(s.get()), -18.0);
}

TEST(Lattice, TwoByTwoSumsDoubleCouplings) {
  SimPtr s(qv_ising2d_new(2, 1.0, 0.5, 1));
  ASSERT_NE(s, nullptr);
  const auto& g = sim_of(s).graph;
  ASSERT_EQ(g.n, 4u);
  EXPECT_EQ(g.m, 4u);
  for (std::uint64_t v = 0; v < 4; ++v) {
    EXPECT_EQ(g.degree(v), 2u);
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) EXPECT_EQ(g.couplings[p], 2.0);
  }
}

TEST(Lattice, TinySidesAndRefusals) {
  SimPtr one(qv_ising2d_new(1, 1.0, 0.5, 1));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(qv_len(one.get()), 1u);
  EXPECT_EQ(sim_of(one).graph.m, 0u);

  SimPtr zero(qv_ising2d_new(0, 1.0, 0.5, 1));
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(qv_len(zero.get()), 0u);
  EXPECT_EQ(qv_energy(zero.get()), 0.0);

  // 65536^2 spins do not fit the u32 indices.
  EXPECT_EQ(qv_ising2d_new(65536, 1.0, 0.5, 1), nullptr);
  EXPECT_EQ(qv_ising2d_new(0xFFFFFFFFu, 1.0, 0.5, 1), nullptr);
}

TEST(Lattice, CouplingIsNotCheckedAndArgumentsLandInTheSim) {
  SimPtr s(qv_ising2d_new(3, std::numeric_limits<double>::quiet_NaN(), 0.75, 99));
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(std::isnan(qv_energy(s.get())));
  EXPECT_EQ(sim_of(s).beta, 0.75);
  EXPECT_EQ(sim_of(s).seed, 99u);
  // Start spins are the fresh Sampler's on the same graph and seed.
  quorvel::gibbs::Sampler fresh(sim_of(s).graph, 0.75, 99);
  EXPECT_EQ(sim_of(s).spins, fresh.spins);
  EXPECT_TRUE(std::isnan(qv_ground_energy(s.get())));
}

// ---- Exact magnetisation ---------------------------------------------------

TEST(Onsager, ClosedFormValues) {
  const double critical = std::log(1.0 + std::sqrt(2.0)) / 2.0;
  struct Case {
    double beta;
    double expected;
  };
  for (const Case c : {Case{0.5, 0.911319377877496}, Case{1.0, 0.9992757519570612},
                       Case{-0.5, 0.911319377877496}, Case{0.4, 0.0}, Case{0.0, 0.0},
                       Case{critical, 0.0}, Case{std::nextafter(critical, 0.0), 0.0},
                       Case{-critical, 0.0}, Case{40.0, 1.0},
                       Case{std::numeric_limits<double>::infinity(), 1.0}}) {
    SCOPED_TRACE(c.beta);
    EXPECT_NEAR(qv_onsager(c.beta), c.expected, 1e-15);
  }
  EXPECT_TRUE(std::isnan(qv_onsager(std::numeric_limits<double>::quiet_NaN())));
}

TEST(Onsager, RisesMonotonicallyAboveTheCriticalPoint) {
  double last = 0.0;
  for (double beta = 0.45; beta < 2.0; beta += 0.05) {
    const double m = qv_onsager(beta);
    EXPECT_GT(m, last) << beta;
    EXPECT_LT(m, 1.0 + 1e-15);
    last = m;
  }
}

// Heat-bath chain on a 64x64 ferromagnet at beta = 0.6: the mean |m| agrees
// with the exact infinite-lattice value. The correlation length there is about
// one site, so the finite-size shift is negligible, and the statistical error
// of 2000 measured sweeps is a few 1e-4, so 0.005 is a wide margin that a
// sampler off by ten percent in beta (|m| off by about 0.012) still misses.
// The chain starts ordered so that no slowly dissolving stripe domains form.
TEST(Onsager, SampledMagnetisationMatchesClosedForm) {
  const double beta = 0.6;
  SimPtr s(qv_ising2d_new(64, 1.0, beta, 2024));
  ASSERT_NE(s, nullptr);
  quorvel::gibbs::Sampler chain(sim_of(s).graph, beta, 2024);
  std::fill(chain.spins.begin(), chain.spins.end(), std::int8_t{1});
  for (int i = 0; i < 200; ++i) chain.sweep();
  double sum = 0.0;
  const int measured = 2000;
  for (int i = 0; i < measured; ++i) {
    chain.sweep();
    std::int64_t total = 0;
    for (auto v : chain.spins) total += v;
    sum += std::fabs(static_cast<double>(total)) / static_cast<double>(chain.spins.size());
  }
  const double mean = sum / measured;
  EXPECT_NEAR(mean, qv_onsager(beta), 0.005);
}

// ---- Planted frustrated loops ------------------------------------------------

struct LoopCase {
  std::uint32_t L;
  std::uint32_t loops;
  std::uint64_t seed;
};

TEST(PlantedLoops, GroundEnergyIsTheBruteForceMinimum) {
  for (const LoopCase c : {LoopCase{3, 1, 1}, LoopCase{3, 4, 2}, LoopCase{3, 20, 3},
                           LoopCase{4, 3, 4}, LoopCase{4, 9, 5}, LoopCase{4, 30, 6}}) {
    SCOPED_TRACE(testing::Message() << "L=" << c.L << " loops=" << c.loops);
    SimPtr s(qv_planted_frustrated(c.L, c.loops, c.seed, 0.5));
    ASSERT_NE(s, nullptr);
    const auto& g = sim_of(s).graph;
    ASSERT_EQ(g.n, std::uint64_t{c.L} * c.L);
    EXPECT_EQ(qv_ground_energy(s.get()), -2.0 * c.loops);
    EXPECT_EQ(brute_force_minimum(g), qv_ground_energy(s.get()));

    // The planted state, regenerated from the same seed, attains it.
    const auto p = quorvel::planted::frustrated_loops(c.L, c.loops, c.seed);
    EXPECT_EQ(p.count, c.loops);
    EXPECT_TRUE(same_graph(p.graph, g));
    EXPECT_EQ(direct_energy(g, p.planted), qv_ground_energy(s.get()));
    ASSERT_EQ(qv_set_spins(s.get(), p.planted.data(), static_cast<uint32_t>(p.planted.size())), 1u);
    EXPECT_EQ(qv_energy(s.get()), qv_ground_energy(s.get()));
  }
}

// One loop: a unit square of the torus whose coupling product is -1, with
// exactly one coupling unsatisfied by the planted state.
TEST(PlantedLoops, OneLoopIsAFrustratedPlaquette) {
  for (std::uint64_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    const std::uint64_t L = 5;
    const auto p = quorvel::planted::frustrated_loops(L, 1, seed);
    const auto& g = p.graph;
    ASSERT_EQ(g.m, 4u);
    std::vector<std::uint64_t> touched;
    for (std::uint64_t v = 0; v < g.n; ++v)
      if (g.degree(v) > 0) {
        EXPECT_EQ(g.degree(v), 2u);
        touched.push_back(v);
      }
    ASSERT_EQ(touched.size(), 4u);
    // The four corners form a unit square: columns and rows each take two
    // values one apart modulo L.
    std::vector<std::uint64_t> xs, ys;
    for (auto v : touched) {
      xs.push_back(v % L);
      ys.push_back(v / L);
    }
    for (auto* coords : {&xs, &ys}) {
      std::sort(coords->begin(), coords->end());
      coords->erase(std::unique(coords->begin(), coords->end()), coords->end());
      ASSERT_EQ(coords->size(), 2u);
      const std::uint64_t d = (*coords)[1] - (*coords)[0];
      EXPECT_TRUE(d == 1 || d == L - 1);
    }
    double product = 1.0;
    int unsatisfied = 0;
    for (std::uint64_t v : touched)
      for (std::uint64_t q = g.offsets[v]; q < g.offsets[v + 1]; ++q) {
        const std::uint32_t u = g.ids[q];
        if (u < v) continue;
        EXPECT_EQ(std::fabs(g.couplings[q]), 1.0);
        product *= g.couplings[q];
        if (g.couplings[q] * p.planted[v] * p.planted[u] < 0) ++unsatisfied;
      }
    EXPECT_EQ(product, -1.0);
    EXPECT_EQ(unsatisfied, 1);
  }
}

TEST(PlantedLoops, ReproducibleFromSeedAndArgumentsInOrder) {
  SimPtr a(qv_planted_frustrated(4, 7, 123, 0.25));
  SimPtr b(qv_planted_frustrated(4, 7, 123, 0.25));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(same_graph(sim_of(a).graph, sim_of(b).graph));
  EXPECT_EQ(sim_of(a).spins, sim_of(b).spins);
  // The seed comes before beta.
  EXPECT_EQ(sim_of(a).seed, 123u);
  EXPECT_EQ(sim_of(a).beta, 0.25);
  // The Sim starts from its own random spins, as every Sim does.
  quorvel::gibbs::Sampler fresh(sim_of(a).graph, 0.25, 123);
  EXPECT_EQ(sim_of(a).spins, fresh.spins);

  bool some_differ = false;
  for (std::uint64_t seed = 124; seed < 130; ++seed) {
    SimPtr c(qv_planted_frustrated(4, 7, seed, 0.25));
    ASSERT_NE(c, nullptr);
    some_differ |= !same_graph(sim_of(a).graph, sim_of(c).graph);
  }
  EXPECT_TRUE(some_differ);
}

TEST(PlantedLoops, Refusals) {
  for (const LoopCase c : {LoopCase{2, 5, 1}, LoopCase{4, 0, 1}, LoopCase{0, 1, 1},
                           LoopCase{1, 1, 1}, LoopCase{65536, 1, 1},
                           LoopCase{0xFFFFFFFFu, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << "L=" << c.L << " loops=" << c.loops);
    EXPECT_EQ(qv_planted_frustrated(c.L, c.loops, c.seed, 0.5), nullptr);
  }
  SimPtr ok(qv_planted_frustrated(4, 3, 9, 0.5));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(qv_ground_energy(ok.get()), -6.0);
}

// ---- Planted Wishart ---------------------------------------------------------

TEST(PlantedWishart, ColumnCount) {
  struct Case {
    std::uint64_t n;
    double alpha;
    std::uint64_t M;
  };
  for (const Case c : {Case{10, 0.01, 1}, Case{10, 0.25, 3}, Case{10, 0.35, 4}, Case{5, 0.1, 1},
                       Case{8, 2.0, 16}, Case{3, 1e300, std::numeric_limits<std::uint64_t>::max()}}) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.alpha);
    EXPECT_EQ(quorvel::planted::wishart_columns(c.n, c.alpha), c.M);
  }
  EXPECT_EQ(quorvel::planted::wishart(10, 0.01, 4).count, 1u);
  EXPECT_EQ(quorvel::planted::wishart(10, 0.25, 4).count, 3u);
}

TEST(PlantedWishart, GroundEnergyIsTheBruteForceMinimum) {
  struct Case {
    std::uint32_t n;
    double alpha;
    std::uint64_t seed;
  };
  for (const Case c : {Case{3, 1.0, 1}, Case{5, 0.5, 2}, Case{8, 2.0, 3}, Case{10, 0.01, 4},
                       Case{12, 0.75, 5}, Case{16, 1.0, 6}, Case{16, 0.25, 7}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " alpha=" << c.alpha);
    SimPtr s(qv_planted_wishart(c.n, c.alpha, c.seed, 0.5));
    ASSERT_NE(s, nullptr);
    const auto& g = sim_of(s).graph;
    ASSERT_EQ(g.n, c.n);
    EXPECT_EQ(g.m, std::uint64_t{c.n} * (c.n - 1) / 2);  // a complete graph
    const double ground = qv_ground_energy(s.get());
    ASSERT_TRUE(std::isfinite(ground));
    EXPECT_LT(ground, 0.0);
    const double tol = 1e-9 * (1.0 + std::fabs(ground));
    const double minimum = brute_force_minimum(g);
    EXPECT_NEAR(minimum, ground, tol);
    EXPECT_GE(minimum, ground - tol);

    const auto p = quorvel::planted::wishart(c.n, c.alpha, c.seed);
    EXPECT_TRUE(same_graph(p.graph, g));
    EXPECT_EQ(p.ground_energy, ground);
    EXPECT_NEAR(g.energy(p.planted), ground, tol);
    // The flipped planted state has the same energy.
    std::vector<std::int8_t> flipped(p.planted);
    for (auto& v : flipped) v = static_cast<std::int8_t>(-v);
    EXPECT_NEAR(g.energy(flipped), ground, tol);
  }
}

TEST(PlantedWishart, ReproducibleFromSeedAndArgumentsInOrder) {
  SimPtr a(qv_planted_wishart(9, 0.6, 77, 1.5));
  SimPtr b(qv_planted_wishart(9, 0.6, 77, 1.5));
  SimPtr c(qv_planted_wishart(9, 0.6, 78, 1.5));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(same_graph(sim_of(a).graph, sim_of(b).graph));
  EXPECT_EQ(qv_ground_energy(a.get()), qv_ground_energy(b.get()));
  EXPECT_FALSE(same_graph(sim_of(a).graph, sim_of(c).graph));
  EXPECT_EQ(sim_of(a).seed, 77u);
  EXPECT_EQ(sim_of(a).beta, 1.5);
}

TEST(PlantedWishart, Refusals) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::uint32_t n;
    double alpha;
  };
  // The last two would need more than 2^64 bytes or far beyond any memory:
  // refused before anything is allocated.
  for (const Case c : {Case{2, 1.0}, Case{0, 1.0}, Case{5, 0.0}, Case{5, -1.0}, Case{5, nan},
                       Case{5, inf}, Case{5, -inf}, Case{5, 1e300}, Case{5, 1e12},
                       Case{0xFFFFFFFFu, 1.0}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " alpha=" << c.alpha);
    EXPECT_EQ(qv_planted_wishart(c.n, c.alpha, 1, 0.5), nullptr);
  }
}

}  // namespace
