// Planted instances: known ground energies against brute-force enumeration,
// reproducibility and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "gibbs/gibbs.h"
#include "ising/support.h"
#include "planted/planted.h"
#include "quorvel.h"

namespace {

using namespace instances_test;

// ---- Planted frustrated loops ------------------------------------------------

struct LoopCase {
  std::uint32_t L;
  std::uint32_t loops;
  std::uint64_t seed;
};

// Each case pairs a lattice side with a loop count, including counts above L * L such as 20 loops
// on a 3 x 3 lattice, and checks the reported ground energy both against -2 per loop and against
// full enumeration of the 2^(L*L) states, which is still feasible at L = 4.
TEST(PlantedLoops, GroundEnergyIsTheBruteForceMinimum) {
  for (const LoopCase c : {LoopCase{3, 1, 1}, LoopCase{3, 4, 2}, LoopCase{3, 20, 3},
                           LoopCase{4, 3, 4}, LoopCase{4, 9, 5}, LoopCase{4, 30, 6}}) {
    SCOPED_TRACE(testing::Message() << "L=" << c.L << " loops=" << c.loops);
    // Arguments are side, loop count, seed, then beta; the handle is released by SimPtr.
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
    // qv_set_spins returns 1 when the spins were accepted; only then does qv_energy describe the
    // planted state.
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
    // One loop on a 5 x 5 lattice leaves exactly four couplings, so every other vertex has degree
    // 0.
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
      // A square that wraps across the boundary has coordinates 0 and L - 1, for example columns 0
      // and 4 at L = 5, giving d = 4 instead of 1.
      const std::uint64_t d = (*coords)[1] - (*coords)[0];
      EXPECT_TRUE(d == 1 || d == L - 1);
    }
    double product = 1.0;
    int unsatisfied = 0;
    for (std::uint64_t v : touched)
      for (std::uint64_t q = g.offsets[v]; q < g.offsets[v + 1]; ++q) {
        const std::uint32_t u = g.ids[q];
        // Both ends of every edge are in touched, so keeping only u > v visits each of the four
        // couplings once.
        if (u < v) continue;
        EXPECT_EQ(std::fabs(g.couplings[q]), 1.0);
        product *= g.couplings[q];
        // A coupling counts as unsatisfied when J times the two planted spins is negative; an odd
        // product around the square forces at least one such edge, and the planted state has
        // exactly one.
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
  // Six further seeds give at least one different graph, which shows the seed reaches the
  // generator.
  for (std::uint64_t seed = 124; seed < 130; ++seed) {
    SimPtr c(qv_planted_frustrated(4, 7, seed, 0.25));
    ASSERT_NE(c, nullptr);
    some_differ |= !same_graph(sim_of(a).graph, sim_of(c).graph);
  }
  EXPECT_TRUE(some_differ);
}

TEST(PlantedLoops, Refusals) {
  // Every case returns null: sides 0, 1 and 2 (the last with 5 loops), zero loops, and sides 65536
  // and 0xFFFFFFFF, whose squares reach or exceed 2^32.
  for (const LoopCase c : {LoopCase{2, 5, 1}, LoopCase{4, 0, 1}, LoopCase{0, 1, 1},
                           LoopCase{1, 1, 1}, LoopCase{65536, 1, 1},
                           LoopCase{0xFFFFFFFFu, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << "L=" << c.L << " loops=" << c.loops);
    EXPECT_EQ(qv_planted_frustrated(c.L, c.loops, c.seed, 0.5), nullptr);
  }
  // A valid call after the refusals still builds, with ground energy -2 times 3 loops.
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
  // The expected counts fit rounding alpha * n up with a minimum of 1: 10 * 0.25 = 2.5 gives 3, 5
  // * 0.1 = 0.5 gives 1, and 3 * 1e300 saturates at the largest uint64.
  for (const Case c : {Case{10, 0.01, 1}, Case{10, 0.25, 3}, Case{10, 0.35, 4}, Case{5, 0.1, 1},
                       Case{8, 2.0, 16}, Case{3, 1e300, std::numeric_limits<std::uint64_t>::max()}}) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.alpha);
    EXPECT_EQ(quorvel::planted::wishart_columns(c.n, c.alpha), c.M);
  }
  // The instance's count field equals the column count from wishart_columns for the same n and
  // alpha.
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
    // Every pair is coupled: n = 16 gives 16 * 15 / 2 = 120 edges.
    EXPECT_EQ(g.m, std::uint64_t{c.n} * (c.n - 1) / 2);  // a complete graph
    const double ground = qv_ground_energy(s.get());
    ASSERT_TRUE(std::isfinite(ground));
    EXPECT_LT(ground, 0.0);
    // These energies are compared within a tolerance relative to the ground magnitude, not exactly
    // as in the loop tests.
    const double tol = 1e-9 * (1.0 + std::fabs(ground));
    const double minimum = brute_force_minimum(g);
    EXPECT_NEAR(minimum, ground, tol);
    // The enumerated minimum must not fall below the reported ground beyond the tolerance, so the
    // planted value is a true minimum and not only close.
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
  // Changing only the seed from 77 to 78 changes the couplings.
  EXPECT_FALSE(same_graph(sim_of(a).graph, sim_of(c).graph));
  EXPECT_EQ(sim_of(a).seed, 77u);
  EXPECT_EQ(sim_of(a).beta, 1.5);
}

// Each case returns null: n of 0 or 2, alpha zero, negative, NaN, infinite or so large that the
// column count cannot be stored, and n = 0xFFFFFFFF.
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
