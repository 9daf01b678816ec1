// Square lattice and the exact magnetisation: structure, refusals, and a
// sampled magnetisation against the closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "gibbs/gibbs.h"
#include "ising/ising.h"
#include "ising/support.h"
#include "quorvel.h"

namespace {

using namespace instances_test;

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

// The formula reads sinh(2 beta) to the fourth power, so a negative beta
// gives exactly what |beta| gives: the ordered value beyond -critical and 0.0
// between -critical and 0.
TEST(Onsager, DependsOnTheMagnitudeOfBetaOnly) {
  const double critical = std::log(1.0 + std::sqrt(2.0)) / 2.0;
  for (double beta = 0.05; beta < 3.0; beta += 0.05) {
    SCOPED_TRACE(beta);
    EXPECT_EQ(qv_onsager(-beta), qv_onsager(beta));
    if (beta > critical) {
      EXPECT_GT(qv_onsager(-beta), 0.0);
    }
  }
  for (double beta : {-0.4, -0.1, -1e-300, -0.0, std::nextafter(-critical, 0.0)}) {
    SCOPED_TRACE(beta);
    EXPECT_EQ(qv_onsager(beta), 0.0);
  }
  EXPECT_NEAR(qv_onsager(-1.0), 0.9992757519570612, 1e-15);
  EXPECT_EQ(qv_onsager(-std::numeric_limits<double>::infinity()), 1.0);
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

}  // namespace
