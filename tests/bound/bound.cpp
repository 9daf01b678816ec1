// Lower bounds against enumeration and exact elimination: never above the
// ground energy, the known small cases, and the null handle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <variant>
#include <vector>

#include "bound/bound.h"
#include "exact/exact.h"
#include "planar/support.h"

namespace {

using namespace planar_test;
namespace bound = quorvel::bound;

// Random graphs with fields: sparse, dense, +-J and Gaussian couplings.
Graph random_problem(std::uint32_t n, std::mt19937_64& rng, int rep) {
  std::vector<Weighted> w;
  std::normal_distribution<double> gauss(0.0, 1.0);
  // The rep number picks the mix: an odd rep gives edge density 0.3 and an even one 0.7, a rep
  // divisible by 3 draws ±1 couplings and any other Gaussian ones, and a rep divisible by 4 leaves
  // every field at zero.
  const double p = rep % 2 ? 0.3 : 0.7;
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j)
      if (std::uniform_real_distribution<double>(0, 1)(rng) < p)
        w.push_back({i, j, rep % 3 == 0 ? (rng() % 2 ? 1.0 : -1.0) : gauss(rng)});
  std::vector<double> h(n);
  for (auto& x : h) x = rep % 4 == 0 ? 0.0 : 0.5 * gauss(rng);
  return graph_of(n, w, h);
}

TEST(Bounds, NeverAboveTheGroundEnergy) {
  std::mt19937_64 rng(19);
  for (int rep = 0; rep < 40; ++rep) {
    // Reps 0 to 34 draw n from 1 to 14, and the last five from 1 to 22; for example, rng() % 14 ==
    // 13 gives n = 14.
    const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng() % (rep < 35 ? 14 : 22));
    const Graph g = random_problem(n, rng, rep);
    SCOPED_TRACE(testing::Message() << "rep " << rep << " n " << n);
    const double ground = brute_force_minimum(g);
    // The slack grows with the ground's size: a ground of -50 allows 1e-9 * 51 = 5.1e-8 of
    // rounding above it.
    const double slack = 1e-9 * (1.0 + std::fabs(ground));
    const double dec = bound::decoupled(g).value;
    EXPECT_LE(dec, ground + slack);
    for (std::uint64_t len : {3, 4, 6, 10}) {
      const bound::Bound odd = bound::odd_cycle(g, len);
      EXPECT_LE(odd.value, ground + slack) << "max_len " << len;
      // Each odd-cycle bound must be at least the decoupled bound exactly, while the forest check
      // below allows the slack.
      EXPECT_GE(odd.value, dec);
    }
    for (std::uint64_t it : {0, 1, 5, 40}) {
      const bound::Bound f = bound::forest(g, it);
      EXPECT_LE(f.value, ground + slack) << "iterations " << it;
      EXPECT_GE(f.value, dec - slack);
      // Fewer iterations than the budget may run, and the best one found is among those that ran.
      EXPECT_LE(f.iterations, it);
      EXPECT_LE(f.best_iteration, f.iterations);
    }
  }
}

TEST(Bounds, OpenGridsAgainstExactElimination) {
  std::mt19937_64 rng(3);
  for (std::uint32_t L : {6u, 12u, 20u}) {
    SCOPED_TRACE(L);
    // The 12 by 12 grid takes weights drawn between -3 and 3, and the other sizes take ±J.
    std::vector<Weighted> w = L == 12 ? with_weights(grid(L, L), rng, -3, 3) : pm_j(grid(L, L), rng);
    std::vector<double> h(L * L);
    // rng() % 3 gives 0, 1 or 2, so each field is -1, 0 or +1.
    for (auto& x : h) x = static_cast<double>(static_cast<int>(rng() % 3) - 1);
    const Graph g = graph_of(L * L, w, h);
    const auto out = quorvel::exact::eliminate(g, 24, 1.0, true);
    // The energy is read only after elimination is required to return the Ground alternative.
    ASSERT_TRUE(std::holds_alternative<quorvel::exact::Ground>(out));
    const double ground = std::get<quorvel::exact::Ground>(out).energy;
    EXPECT_LE(bound::decoupled(g).value, ground);
    EXPECT_LE(bound::odd_cycle(g, 8).value, ground + 1e-9);
    EXPECT_LE(bound::forest(g, 20).value, ground + 1e-9);
  }
}

TEST(Bounds, KnownCases) {
  const Graph triangle = graph_of(3, {{0, 1, -1}, {1, 2, -1}, {0, 2, -1}});
  // The decoupled value -3 is minus the sum of the three coupling magnitudes.
  EXPECT_EQ(bound::decoupled(triangle).value, -3.0);
  // A maximum length of 3 admits the triangle as one odd cycle, which lifts the bound from -3 to
  // -1; a length of 2 admits none and leaves -3.
  EXPECT_EQ(bound::odd_cycle(triangle, 3).value, -1.0);
  EXPECT_EQ(bound::odd_cycle(triangle, 3).count, 1u);
  EXPECT_EQ(bound::odd_cycle(triangle, 2).value, -3.0);

  const Graph mixed = graph_of(3, {{0, 1, 1}, {0, 2, 1}, {1, 2, -1}});
  const bound::Bound f0 = bound::forest(mixed, 0);
  // With no iterations, the forest bound on this mixed triangle equals the decoupled -3 and
  // reports a count of 2.
  EXPECT_EQ(f0.value, -3.0);
  EXPECT_EQ(f0.count, 2u);
  for (std::uint64_t it : {1, 3, 50}) {
    const double v = bound::forest(mixed, it).value;
    // Any number of iterations must land between the decoupled -3 and -1.
    EXPECT_LE(v, -1.0);
    EXPECT_GE(v, -3.0);
  }

  // A tree without fields: one forest, exact at once.
  const Graph tree = graph_of(5, {{0, 1, 2}, {1, 2, -1}, {1, 3, 0.5}, {3, 4, -3}});
  const bound::Bound ft = bound::forest(tree, 10);
  EXPECT_EQ(ft.count, 1u);
  EXPECT_EQ(ft.value, brute_force_minimum(tree));
  // A tree takes a single forest, so no iterations run and the value already equals the enumerated
  // minimum.
  EXPECT_EQ(ft.iterations, 0u);

  // An even cycle of any signs adds nothing; fields alone are exact.
  const Graph square = graph_of(4, {{0, 1, -1}, {1, 2, 1}, {2, 3, -1}, {0, 3, 1}});
  // Two negative couplings give an even count, so no frustrated cycle can raise the bound.
  EXPECT_EQ(bound::odd_cycle(square, 10).value, bound::decoupled(square).value);
  const Graph fields = graph_of(3, std::vector<Weighted>{}, {1.5, -2, 0.25});
  // With fields only, -(1.5 + 2 + 0.25) = -3.75 from both bounds.
  EXPECT_EQ(bound::forest(fields, 5).value, -3.75);
  EXPECT_EQ(bound::decoupled(fields).value, -3.75);
}

TEST(Bounds, Exports) {
  SimPtr tri = sim_of(graph_of(3, {{0, 1, -1}, {1, 2, -1}, {0, 2, -1}}));
  const std::vector<std::int8_t> before(qv_spins(tri.get()), qv_spins(tri.get()) + 3);
  EXPECT_EQ(qv_bound_decoupled(tri.get()), -3.0);
  EXPECT_EQ(qv_bound_odd_cycle(tri.get(), 3), -1.0);
  EXPECT_LE(qv_bound_forest(tri.get(), 10), -1.0);
  // Computing bounds leaves the spins of the sim unchanged.
  EXPECT_EQ(std::vector<std::int8_t>(qv_spins(tri.get()), qv_spins(tri.get()) + 3), before);
  EXPECT_TRUE(std::isnan(qv_bound_decoupled(nullptr)));
  EXPECT_TRUE(std::isnan(qv_bound_forest(nullptr, 3)));
  EXPECT_TRUE(std::isnan(qv_bound_odd_cycle(nullptr, 3)));
  // No spins: every bound is 0.
  SimPtr none = sim_of(Graph::from_builder(quorvel::graph::GraphBuilder(0)));
  // A sim with no spins gives 0, whereas a null handle gives NaN.
  EXPECT_EQ(qv_bound_decoupled(none.get()), 0.0);
  EXPECT_EQ(qv_bound_forest(none.get(), 4), 0.0);
  EXPECT_EQ(qv_bound_odd_cycle(none.get(), 4), 0.0);
}

TEST(Bounds, NaNCouplingNeverCountsAsTheWeakest) {
  const double nan = std::nan("");
  // One negative coupling: frustrated, and the weakest is 1, not the NaN.
  const Graph g = graph_of(3, {{0, 1, -1}, {1, 2, 2}, {0, 2, nan}});
  // The NaN coupling makes the decoupled sum NaN, yet the frustrated cycle is still counted once.
  EXPECT_TRUE(std::isnan(bound::decoupled(g).value));
  EXPECT_EQ(bound::odd_cycle(g, 3).count, 1u);
  // Two negative couplings: not frustrated, whatever the NaN.
  const Graph even = graph_of(3, {{0, 1, -1}, {1, 2, -2}, {0, 2, nan}});
  EXPECT_EQ(bound::odd_cycle(even, 3).count, 0u);
}

}  // namespace
