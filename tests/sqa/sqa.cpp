// Simulated quantum annealing: the slice sweep samples the Boltzmann
// distribution of the path-integral action (chi-square), the anneal finds
// enumerated and planted ground energies, and the export's counters, field
// floors and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ising/support.h"
#include "quorvel.h"
#include "sqa/sqa.h"
#include "support/search_problems.h"

using namespace quorvel;
using namespace search_test;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Upper 1e-6 quantile of chi-square with k degrees of freedom (Wilson-Hilferty).
double chi_square_limit(double k) {
  const double z = 4.75;
  const double a = 2.0 / (9.0 * k);
  return k * std::pow(1.0 - a + z * std::sqrt(a), 3.0);
}

// The action of P slices of n spins (slice w at w * n) straight from its
// definition: sum_w E(s_w) / P - j_perp * sum_w sum_j s_j^w s_j^(w+1), the
// ring closing from slice P - 1 to slice 0 (for P = 2 both links join the
// same two slices).
double action(const graph::Graph& g, const std::vector<std::int8_t>& s, std::uint64_t P,
              double j_perp) {
  const std::uint64_t n = g.n;
  double a = 0.0;
  for (std::uint64_t w = 0; w < P; ++w) {
    const std::vector<std::int8_t> slice(s.begin() + w * n, s.begin() + (w + 1) * n);
    a += instances_test::direct_energy(g, slice) / static_cast<double>(P);
    if (P > 1)
      for (std::uint64_t j = 0; j < n; ++j)
        a -= j_perp * s[w * n + j] * s[((w + 1) % P) * n + j];
  }
  return a;
}

TEST(SqaSweep, SamplesTheBoltzmannDistributionOfTheAction) {
  struct Case {
    std::uint32_t P, n;
    double beta, j_perp;
    std::uint64_t seed;
  };
  // 64 joint states each; one slice is sequential Metropolis on the problem.
  for (const Case c : {Case{1, 6, 0.7, 0.0, 1}, Case{1, 6, 1.5, 0.0, 2}, Case{2, 3, 1.0, 0.4, 3},
                       Case{3, 2, 0.8, 0.6, 4}}) {
    SCOPED_TRACE(testing::Message() << "P=" << c.P << " n=" << c.n << " beta=" << c.beta);
    const graph::Graph g = glass(c.n, c.n * (c.n - 1) / 2, c.seed, 0.6);
    const std::uint64_t N = std::uint64_t{c.P} * c.n;
    const std::uint64_t states = std::uint64_t{1} << N;
    std::vector<double> weight(states);
    double z = 0.0;
    for (std::uint64_t k = 0; k < states; ++k)
      z += weight[k] = std::exp(-c.beta * action(g, instances_test::state(k, N), c.P, c.j_perp));

    Pcg32 stream(c.seed, 99);
    std::vector<std::int8_t> s = rng::random_spins(stream, N);
    std::vector<double> count(states, 0.0);
    const std::uint64_t draws = 150000, thin = 4;
    for (std::uint64_t d = 0; d < draws; ++d) {
      for (std::uint64_t t = 0; t < thin; ++t) sqa::sweep(g, s.data(), c.P, c.beta, c.j_perp, stream);
      std::uint64_t k = 0;
      for (std::uint64_t i = 0; i < N; ++i) k |= std::uint64_t{s[i] > 0} << i;
      count[k] += 1.0;
    }
    double chi2 = 0.0;
    for (std::uint64_t k = 0; k < states; ++k) {
      const double expected = static_cast<double>(draws) * weight[k] / z;
      chi2 += (count[k] - expected) * (count[k] - expected) / expected;
    }
    EXPECT_LT(chi2, chi_square_limit(static_cast<double>(states - 1)));
  }
}

TEST(SqaSweep, DownhillWithoutDrawsAndUnderflowNeverTaken) {
  // A free spin: D = 0, so every visit flips and nothing is drawn.
  {
    const graph::Graph g = graph::Graph::from_builder(graph::GraphBuilder(1));
    std::vector<std::int8_t> s{1};
    Pcg32 stream(1, 2);
    const Pcg32 before = stream;
    std::uint64_t flips = 0;
    for (int k = 0; k < 5; ++k) flips += sqa::sweep(g, s.data(), 1, 3.0, 0.0, stream);
    EXPECT_EQ(flips, 5u);
    EXPECT_EQ(s[0], -1);
    EXPECT_EQ(stream.state, before.state);
  }
  // A spin aligned with a huge field: exp(-beta D) underflows to 0 and is
  // never above a draw, so the spin stays, one draw per visit.
  {
    graph::GraphBuilder b(1);
    b.add_field(0, 1e6);
    const graph::Graph g = graph::Graph::from_builder(std::move(b));
    std::vector<std::int8_t> s{1};
    Pcg32 stream(3, 4);
    Pcg32 copy = stream;
    std::uint64_t flips = 0;
    for (int k = 0; k < 200; ++k) flips += sqa::sweep(g, s.data(), 1, 1.0, 0.0, stream);
    EXPECT_EQ(flips, 0u);
    EXPECT_EQ(s[0], 1);
    for (int k = 0; k < 200; ++k) copy.next_f64();
    EXPECT_EQ(stream.state, copy.state);
  }
}

// ---- the anneal -------------------------------------------------------------------

TEST(SqaAnneal, FindsTheEnumeratedMinimum) {
  for (auto& c : small_glasses(0.5)) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n);
    const double exact = c.ground;
    SimPtr s = sim_of(std::move(c.graph), 1.0, c.n);
    const double e = qv_sqa(s.get(), 16, 4.0, 3.0, 0.01, 400);
    EXPECT_NEAR(e, exact, 1e-9);
    EXPECT_EQ(e, qv_energy(s.get()));
  }
}

TEST(SqaAnneal, FindsPlantedGroundStates) {
  for (auto& c : planted_cases()) {
    SCOPED_TRACE(c.name);
    const double ground = c.p.ground_energy;
    SimPtr s = sim_of(std::move(c.p.graph), 1.0, 10);
    const double e = qv_sqa(s.get(), 8, 4.0, 3.0, 0.01, 300);
    EXPECT_NEAR(e, ground, 1e-9 * std::abs(ground));
    EXPECT_EQ(e, qv_energy(s.get()));
  }
}

TEST(SqaAnneal, CouplingFollowsTheEndFieldAndItsFloor) {
  const graph::Graph g = glass(6, 9, 11, 0.3);
  struct Case {
    std::uint64_t slices, steps;
    double beta, g0, g1;
  };
  for (const Case c : {Case{4, 1, 2.0, 1.5, 0.5}, Case{4, 7, 2.0, 1.5, 0.5},
                       Case{3, 5, 1.0, 0.8, 0.0}, Case{2, 3, 0.5, 1.0, 1.0},
                       Case{1, 5, 1.0, 2.0, 0.5}, Case{0, 0, 1.0, 2.0, 0.5}}) {
    SCOPED_TRACE(testing::Message() << "P=" << c.slices << " steps=" << c.steps);
    sqa::SqaOptions o;
    o.slices = c.slices;
    o.steps = c.steps;
    o.beta = c.beta;
    o.gamma_start = c.g0;
    o.gamma_end = c.g1;
    o.sweeps_per_step = 2;
    std::uint64_t counter = 0;
    const sqa::SqaResult r = sqa::anneal(g, o, 5, &counter);
    const std::uint64_t P = std::max<std::uint64_t>(c.slices, 1);
    const std::uint64_t S = std::max<std::uint64_t>(c.steps, 1);
    EXPECT_EQ(r.updates, P * S * 2 * g.n);
    EXPECT_EQ(counter, r.updates);
    EXPECT_EQ(r.energy, g.energy(r.spins));
    EXPECT_LE(r.flips, r.updates);
    if (P == 1) {
      EXPECT_EQ(r.max_coupling, 0.0);
      continue;
    }
    // The field falls, so the largest coupling is the last step's, taken at
    // the end field (at 1e-9 when it is 0).
    const double gamma = std::max(c.g1, 1e-9);
    const double expected = -std::log(std::tanh(gamma * c.beta / static_cast<double>(P))) /
                            (2.0 * c.beta);
    EXPECT_NEAR(r.max_coupling, expected, 1e-12 * expected);
  }
}

TEST(SqaAnneal, NoSpins) {
  const graph::Graph g = graph::Graph::from_builder(graph::GraphBuilder(0));
  std::uint64_t counter = 0;
  const sqa::SqaResult r = sqa::anneal(g, sqa::SqaOptions{}, 1, &counter);
  EXPECT_TRUE(r.spins.empty());
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(r.updates, 0u);
  EXPECT_EQ(counter, 0u);
  SimPtr s = sim_of(graph::Graph::from_builder(graph::GraphBuilder(0)));
  EXPECT_EQ(qv_sqa(s.get(), 4, 1.0, 1.0, 0.1, 3), 0.0);
}

// ---- the export ---------------------------------------------------------------------

TEST(SqaExport, LedgerSeedAndRefusals) {
  const graph::Graph g = glass(10, 20, 12, 0.4);
  struct Count {
    std::uint32_t slices, steps;
    std::uint64_t visits;  // P * steps after 0 -> 1
  };
  for (const Count c : {Count{0, 0, 1}, Count{1, 1, 1}, Count{4, 3, 12}, Count{3, 0, 3}}) {
    SCOPED_TRACE(testing::Message() << c.slices << " " << c.steps);
    SimPtr s = sim_of(g, 1.0, 3);
    const double e = qv_sqa(s.get(), c.slices, 2.0, 2.0, 0.1, c.steps);
    EXPECT_EQ(qv_ledger_updates(s.get()), c.visits * g.n);
    EXPECT_EQ(e, qv_energy(s.get()));
    // The same seed repeats: the Sim's spins are not the start.
    const auto spins = spins_of(s.get());
    EXPECT_EQ(qv_sqa(s.get(), c.slices, 2.0, 2.0, 0.1, c.steps), e);
    EXPECT_EQ(spins_of(s.get()), spins);
  }

  SimPtr s = sim_of(glass(2000, 3000, 13, 0.4), 1.0, 3);
  const auto spins = spins_of(s.get());
  struct Bad {
    std::uint32_t slices;
    double beta, g0, g1;
  };
  for (const Bad b : {Bad{2, 0.0, 1.0, 0.5}, Bad{2, -1.0, 1.0, 0.5}, Bad{2, kNaN, 1.0, 0.5},
                      Bad{2, 1.0, 0.0, 0.0}, Bad{2, 1.0, kNaN, 0.5}, Bad{2, 1.0, 1.0, -0.1},
                      Bad{2, 1.0, 1.0, kNaN}, Bad{2, 1.0, 0.5, 1.0},
                      // 2^32 - 1 slices of 2000 spins cannot be held.
                      Bad{0xFFFFFFFFu, 1.0, 1.0, 0.5}}) {
    SCOPED_TRACE(testing::Message() << b.slices << " " << b.beta << " " << b.g0 << " " << b.g1);
    EXPECT_TRUE(std::isnan(qv_sqa(s.get(), b.slices, b.beta, b.g0, b.g1, 3)));
    EXPECT_EQ(spins_of(s.get()), spins);
    EXPECT_EQ(qv_ledger_updates(s.get()), 0u);
  }
  EXPECT_TRUE(std::isnan(qv_sqa(nullptr, 2, 1.0, 1.0, 0.5, 3)));
}

}  // namespace
