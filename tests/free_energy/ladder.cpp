// Ladder sampling: the palindromic sweep against its rule written out, its
// stationary distribution against enumeration, the rungs' streams and
// independence, the ladder checks and the rung statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "free_energy/free_energy.h"
#include "free_energy/support.h"

using namespace quorvel;
using namespace fe_test;

namespace {

// Pairs a graph with the label that failure messages print.
struct GraphCase {
  std::string name;
  Graph graph;
};

// Every sweep test runs over this whole list, so a new graph here is checked bit for bit against
// the reference sweep and for its draw count.
std::vector<GraphCase> sweep_graphs() {
  std::vector<GraphCase> out;
  out.push_back({"ferro torus 8x6", torus(8, 6, 1.0)});
  out.push_back({"odd ring with field", ring(7, -1.0, 0.25)});
  out.push_back({"integer random", random_graph(40, 4, false, 3)});
  out.push_back({"gaussian random", random_graph(40, 5, true, 4)});
  out.push_back({"isolated spins, one class", isolated({0.5, -1.0, 0.0, 2.0})});
  // With n = 0 a sweep must leave the stream untouched: four outputs per spin comes to zero.
  out.push_back({"no spins", isolated({})});
  // Integer rows in classes long enough for the lane-row loop: even and odd
  // sides, and an odd ring with an integer field (classes ending mid-group).
  out.push_back({"ferro torus 32x32", torus(32, 32, 1.0)});
  out.push_back({"antiferro torus 21x20, J = -2", torus(21, 20, -2.0)});
  out.push_back({"odd ring of 101 with field 1", ring(101, 1.0, 1.0)});
  return out;
}

// ---- the palindromic sweep ----------------------------------------------------------

TEST(PalindromicSweep, MatchesItsRuleBitForBit) {
  // 80 sweeps at changing betas through one memo: the memo's fill, rest
  // periods and beta changes must not show in spins or stream.
  const std::vector<double> betas = {0.0, 0.3, 0.3, 1.7, 4.0, 0.3, kInf, 25.0};
  // Both generators share seed and stream and both spin vectors come from them, so the two paths
  // start identical and any divergence comes from the sweeps alone.
  for (const auto& [name, g] : sweep_graphs()) {
    Pcg32 a(9, 2), b(9, 2);
    std::vector<std::int8_t> s = start_spins(a, g.n);
    std::vector<std::int8_t> t = start_spins(b, g.n);
    // Memo and kept rows live outside the loop, so each sweep inherits whatever the previous
    // sweep, at another beta, left in them.
    gibbs::FieldMemo memo;
    gibbs::KeptRows kept;
    for (int k = 0; k < 80; ++k) {
      // The index cycles through the eight betas ten times; for example k = 9 gives betas[1] =
      // 0.3, so every beta, kInf included, returns after the memo has seen others.
      const double beta = betas[static_cast<std::size_t>(k) % betas.size()];
      free_energy::sweep(g, beta, s, a, memo, kept);
      reference_sweep(g, beta, t, b);
      ASSERT_EQ(s, t) << name << " sweep " << k;
      // Equal generator states show the sweep consumed exactly as many outputs as the reference,
      // not merely reached the same spins.
      ASSERT_EQ(a.state, b.state) << name << " sweep " << k;
    }
    // The form without a memo agrees as well.
    free_energy::sweep(g, 0.8, s, a);
    reference_sweep(g, 0.8, t, b);
    EXPECT_EQ(s, t) << name;
    EXPECT_EQ(a.state, b.state) << name;
  }
}

TEST(PalindromicSweep, DrawsFourOutputsPerSpinWhateverTheOutcome) {
  for (const auto& [name, g] : sweep_graphs()) {
    // The count must hold even where probabilities saturate (kInf) or are NaN, so the stream
    // position never depends on the spins.
    for (double beta : {0.0, 1.0, kInf, kNaN}) {
      Pcg32 rng(1, 5), counter(1, 5);
      std::vector<std::int8_t> s(g.n, 1);
      free_energy::sweep(g, beta, s, rng);
      // A copy advanced by 4n outputs must land on the same state; for the 8x6 torus that is 192
      // outputs.
      for (std::uint64_t k = 0; k < 4 * g.n; ++k) counter.next_u32();
      EXPECT_EQ(rng.state, counter.state) << name << " beta " << beta;
    }
  }
}

// Since the outcome at beta = 0 ignores the current spin, the starting value {1, 1} cannot leak
// into the result.
TEST(PalindromicSweep, VisitsTheLastClassTwiceInARow) {
  // Two isolated spins with no field at beta = 0: p = 1/2, so each visit
  // sets the spin from its own uniform. One class holds both, visited twice:
  // the result is decided by the second visit's draws.
  const Graph g = isolated({0.0, 0.0});
  ASSERT_EQ(g.classes.size(), 1u);
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    Pcg32 rng(seed, 1), copy(seed, 1);
    std::vector<std::int8_t> s = {1, 1};
    free_energy::sweep(g, 0.0, s, rng);
    // These two draws belong to the first visit, whose values the second visit overwrites, so they
    // are skipped.
    copy.next_f64();
    copy.next_f64();
    // Here first and second name the class's two spins, both set by the second visit; a uniform
    // below 1/2 gives +1.
    const std::int8_t first = copy.next_f64() < 0.5 ? 1 : -1;
    const std::int8_t second = copy.next_f64() < 0.5 ? 1 : -1;
    EXPECT_EQ(s[g.classes[0][0]], first);
    EXPECT_EQ(s[g.classes[0][1]], second);
  }
}

TEST(PalindromicSweep, SamplesTheBoltzmannDistribution) {
  struct Case {
    std::string name;
    Graph graph;
    double beta;
  };
  std::vector<Case> cases;
  cases.push_back({"frustrated triangle-rich graph", random_graph(6, 3, false, 8), 0.9});
  cases.push_back({"gaussian graph", random_graph(5, 4, true, 2), 1.2});
  cases.push_back({"ring in a field", ring(6, 1.0, 0.3), 0.7});
  constexpr int kSweeps = 60000;
  for (const auto& c : cases) {
    const Graph& g = c.graph;
    // One bin per configuration, 2^n of them; n is at most 6 here, so 64 bins.
    const std::uint64_t count = std::uint64_t{1} << g.n;
    std::vector<double> hist(count, 0.0);
    Pcg32 rng(17, 3);
    std::vector<std::int8_t> s = start_spins(rng, g.n);
    gibbs::FieldMemo memo;
    gibbs::KeptRows kept;
    // Burn-in sweeps are not tallied, so the histogram starts away from the arbitrary start_spins
    // state.
    for (int k = 0; k < 200; ++k) free_energy::sweep(g, c.beta, s, rng, memo, kept);
    for (int k = 0; k < kSweeps; ++k) {
      free_energy::sweep(g, c.beta, s, rng, memo, kept);
      std::uint64_t x = 0;
      // Bit i is set when spin i is +1; the index must follow the same bit order that state() uses
      // below.
      for (std::uint64_t i = 0; i < g.n; ++i) x |= std::uint64_t{s[i] > 0} << i;
      hist[x] += 1.0;
    }
    const double ln_z = exact_ln_z(g, c.beta);
    double tv = 0.0;
    for (std::uint64_t x = 0; x < count; ++x) {
      const double p = std::exp(-c.beta * g.energy(state(x, g.n)) - ln_z);
      // Accumulates the total variation distance: half the summed absolute gap between empirical
      // frequency and exact Boltzmann probability.
      tv += 0.5 * std::abs(hist[x] / kSweeps - p);
    }
    // Noise floor at these sizes is about sqrt(states / sweeps) / 2 < 0.02.
    EXPECT_LT(tv, 0.03) << c.name;
  }
}

// ---- ladders ------------------------------------------------------------------------

TEST(Ladder, Checks) {
  struct Case {
    std::vector<double> betas;
    const char* fault;  // nullptr: accepted
  };
  const char* kShort = "a ladder needs at least the reference rung and the target";
  const char* kZero = "the ladder must start at beta = 0, where ln Z = n ln 2 is known";
  const char* kUp = "the ladder must increase strictly";
  // The cases fix the order of checks: {0.1} reports the short ladder rather than the nonzero
  // start; -0.0 counts as zero at the start but {0.0, -0.0} is not strictly increasing; a NaN
  // first rung fails the zero check, a later NaN the increase check; kInf is a valid top rung.
  const std::vector<Case> cases = {
      {{0.0, 1.0}, nullptr},
      {{-0.0, 1.0}, nullptr},
      {{0.0, 0.1, 0.5, kInf}, nullptr},
      {{}, kShort},
      {{0.0}, kShort},
      {{0.1, 1.0}, kZero},
      {{kNaN, 1.0}, kZero},
      {{0.1}, kShort},
      {{0.0, 0.5, 0.5}, kUp},
      {{0.0, 0.0}, kUp},
      {{0.0, -0.0}, kUp},
      {{0.0, 1.0, 2.0, 1.5, 3.0}, kUp},
      {{0.0, kNaN, 1.0}, kUp},
      {{0.0, 1.0, kNaN}, kUp},
  };
  for (const auto& c : cases) {
    // ladder_ok answers for every case; check_ladder must abort with the exact message only on the
    // rejected ones.
    EXPECT_EQ(free_energy::ladder_ok(c.betas), c.fault == nullptr) << c.betas.size();
    if (c.fault != nullptr) {
      EXPECT_DEATH(free_energy::check_ladder(c.betas), c.fault);
    }
  }
  const Graph g = ring(4, 1.0);
  // Three draws fall below the minimum of four, while zero burn sweeps are accepted.
  EXPECT_DEATH(free_energy::sample_ladder(g, {0.0, 1.0}, 0, 3, 1), "assertion failed: draws >= 4");
  // sample_ladder applies the ladder checks itself, aborting with the same message.
  EXPECT_DEATH(free_energy::sample_ladder(g, {0.2, 1.0}, 0, 3, 1), kZero);
}

TEST(Ladder, LinearLadderEndsExactlyAtBetaAndFailsOnlyWhereArithmeticDoes) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double beta;
    std::uint64_t d;
    bool ok;
  };
  // Failures come only from too few representable doubles: 1e-320 spans about 2024 multiples of
  // denorm_min, fewer than the 4999 gaps 5000 rungs need, and denorm_min itself admits only 0 and
  // one step, so 64 rungs must repeat.
  const std::vector<Case> cases = {
      {1.0, 2, true},       {0.7, 64, true},       {1e300, 64, true},  {kTiny, 2, true},
      {kTiny, 64, false},   {kMax, 3, true},       {kMax, 4, false},   {kMax, 64, false},
      {1e-310, 7, true},    {1e-320, 5000, false},
  };
  for (const auto& c : cases) {
    const std::vector<double> b = free_energy::linear_ladder(c.beta, c.d);
    ASSERT_EQ(b.size(), c.d);
    // The top rung must equal beta exactly, not a rounded multiple of the step.
    EXPECT_EQ(b.back(), c.beta);
    EXPECT_EQ(b.front(), 0.0);
    EXPECT_FALSE(std::signbit(b.front()));
    EXPECT_EQ(free_energy::ladder_ok(b), c.ok) << c.beta << " " << c.d;
  }
}

TEST(Ladder, RungsFollowTheirOwnStreams) {
  const Graph g = random_graph(12, 3, false, 6);
  const std::uint64_t seed = 44, burn = 5, draws = 30;
  const std::vector<double> betas = {-0.0, 0.4, 1.1};
  const auto rungs = free_energy::sample_ladder(g, betas, burn, draws, seed);
  ASSERT_EQ(rungs.size(), betas.size());

  // Rung 0: stored at +0.0, energies of uniform states from stream (seed, 0).
  EXPECT_EQ(rungs[0].beta, 0.0);
  EXPECT_FALSE(std::signbit(rungs[0].beta));
  // Rung 0 neither burns nor sweeps: each draw is a fresh uniform state from stream (seed, 0).
  Pcg32 r0(seed, 0);
  std::vector<double> expect0;
  for (std::uint64_t k = 0; k < draws; ++k) expect0.push_back(g.energy(start_spins(r0, g.n)));
  EXPECT_EQ(rungs[0].energies, expect0);

  // Rung g: stream (seed, g), burn sweeps, then a sweep and an energy per draw.
  for (std::size_t i = 1; i < betas.size(); ++i) {
    Pcg32 r(seed, i);
    std::vector<std::int8_t> s = start_spins(r, g.n);
    // reference_sweep stands in for the real sweep, which the palindromic tests show match it bit
    // for bit.
    for (std::uint64_t k = 0; k < burn; ++k) reference_sweep(g, betas[i], s, r);
    std::vector<double> expect;
    for (std::uint64_t k = 0; k < draws; ++k) {
      reference_sweep(g, betas[i], s, r);
      expect.push_back(g.energy(s));
    }
    EXPECT_EQ(rungs[i].beta, betas[i]);
    EXPECT_EQ(rungs[i].energies, expect) << "rung " << i;
  }
}

TEST(Ladder, RungsAreIndependentOfEachOther) {
  const Graph g = random_graph(16, 3, true, 9);
  const auto a = free_energy::sample_ladder(g, {0.0, 0.3, 1.0}, 10, 20, 7);
  const auto b = free_energy::sample_ladder(g, {0.0, 0.8, 1.0, 2.0}, 3, 20, 7);
  // Rung 0 ignores burn and the other betas, so only the seed decides it.
  EXPECT_EQ(a[0].energies, b[0].energies);  // any burn, any ladder
  // Rung 1 differs in beta (0.3 vs 0.8) and burn, so its energies must differ.
  EXPECT_NE(a[1].energies, b[1].energies);
  const auto c = free_energy::sample_ladder(g, {0.0, 0.8, 1.0}, 10, 20, 7);
  // Same index, beta, burn and seed give the same draws regardless of the rest of the ladder.
  EXPECT_EQ(a[2].energies, c[2].energies);  // other rungs' betas do not matter
  const auto d = free_energy::sample_ladder(g, {0.0, 0.3, 1.0}, 10, 20, 8);
  EXPECT_NE(a[0].energies, d[0].energies);
  EXPECT_NE(a[2].energies, d[2].energies);
}

TEST(Ladder, NoSpinsGiveZeroEnergies) {
  // With no spins every energy is 0, yet each rung still returns all 6 draws.
  const auto rungs = free_energy::sample_ladder(isolated({}), {0.0, 0.5, 2.0}, 3, 6, 1);
  ASSERT_EQ(rungs.size(), 3u);
  for (const auto& r : rungs) EXPECT_EQ(r.energies, std::vector<double>(6, 0.0));
}

TEST(Ladder, RungMeansMatchExactMeanEnergies) {
  struct Case {
    std::string name;
    Graph graph;
    std::vector<double> betas;
  };
  std::vector<Case> cases;
  // Betas where the chains mix well within the draws (slow modes beyond the
  // draws would leave tau underestimated).
  cases.push_back({"random +-1", random_graph(10, 3, false, 12), {0.0, 0.3, 0.8, 1.0}});
  cases.push_back({"gaussian", random_graph(9, 4, true, 13), {0.0, 0.5, 1.0}});
  cases.push_back({"antiferro ring", ring(10, -1.0), {0.0, 0.7, 2.0}});
  for (const auto& c : cases) {
    // 100 burn sweeps and 4000 draws from seed 3 feed the statistics.
    const auto stats = free_energy::rung_stats(free_energy::sample_ladder(c.graph, c.betas, 100, 4000, 3));
    ASSERT_EQ(stats.size(), c.betas.size());
    for (std::size_t i = 0; i < stats.size(); ++i) {
      const double exact = exact_mean_energy(c.graph, i == 0 ? 0.0 : c.betas[i]);
      ASSERT_TRUE(std::isfinite(stats[i].se)) << c.name;
      EXPECT_GT(stats[i].se, 0.0) << c.name;
      EXPECT_LE(std::abs(stats[i].mean - exact), 5.0 * stats[i].se)
          << c.name << " rung " << i << " mean " << stats[i].mean << " exact " << exact;
      // Independent draws give tau near 1/2, so tau below that or an effective size above the 4000
      // draws would be inconsistent.
      EXPECT_GE(stats[i].tau, 0.5);
      EXPECT_LE(stats[i].ess, 4000.0);
    }
  }
}

// ---- rung statistics ------------------------------------------------------------------

TEST(RungStats, DegenerateSeries) {
  struct Case {
    std::string name;
    std::vector<double> energies;
    bool mean_nan, tau_nan, tau_inf;
  };
  // Under sixteen draws tau, ess and se are NaN while a nonempty mean is still given; a constant
  // series of at least sixteen gets infinite tau, ess 0, NaN se and the constant as its mean.
  const std::vector<Case> cases = {
      {"empty", {}, true, true, false},
      {"four draws", {1.0, 2.0, 3.0, 5.0}, false, true, false},
      {"fifteen draws", std::vector<double>(15, 2.0), false, true, false},
      {"constant, sixteen draws", std::vector<double>(16, -3.0), false, false, true},
      {"constant, forty draws", std::vector<double>(40, 0.5), false, false, true},
  };
  for (const auto& c : cases) {
    // The rung is built in place from beta 0.25 and the energies; beta must pass through
    // unchanged.
    const free_energy::RungStats s = free_energy::rung_stat({0.25, c.energies});
    EXPECT_EQ(s.beta, 0.25) << c.name;
    EXPECT_EQ(std::isnan(s.mean), c.mean_nan) << c.name;
    if (c.tau_nan) {
      EXPECT_TRUE(std::isnan(s.tau)) << c.name;
      EXPECT_TRUE(std::isnan(s.ess)) << c.name;
      EXPECT_TRUE(std::isnan(s.se)) << c.name;
    }
    if (c.tau_inf) {
      EXPECT_EQ(s.tau, kInf) << c.name;
      EXPECT_EQ(s.ess, 0.0) << c.name;
      EXPECT_TRUE(std::isnan(s.se)) << c.name;
      EXPECT_EQ(s.mean, c.energies[0]) << c.name;
    }
  }
}

TEST(RungStats, IndependentDrawsHaveTheTextbookError) {
  // Rung 0's energies are independent: tau near 1/2, se near sd / sqrt(N).
  const Graph g = random_graph(30, 4, false, 21);
  const auto rungs = free_energy::sample_ladder(g, {0.0, 1.0}, 0, 4000, 5);
  const auto& e = rungs[0].energies;
  // The reference mean and sample standard deviation (divisor N - 1) are accumulated in long
  // double.
  long double sum = 0, sq = 0;
  for (double x : e) sum += x;
  const long double mean = sum / e.size();
  for (double x : e) sq += (x - mean) * (x - mean);
  const double sd = std::sqrt(static_cast<double>(sq / (e.size() - 1)));
  const auto s = free_energy::rung_stats(rungs)[0];
  EXPECT_NEAR(s.mean, static_cast<double>(mean), 1e-9);
  EXPECT_LT(s.tau, 0.8);
  EXPECT_GT(s.ess, 0.6 * 4000);
  // Allows 30% slack on the textbook sd / sqrt(N).
  EXPECT_NEAR(s.se, sd / std::sqrt(4000.0), 0.3 * sd / std::sqrt(4000.0));
}

TEST(NextDownUp, EdgeValues) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    double x, down, up;
  };
  // Below 1.0 doubles are spaced 2^-53, above it 2^-52; both zeros step to plus or minus
  // denorm_min; each infinity steps inward one way and stays put the other.
  const std::vector<Case> cases = {
      {1.0, 1.0 - 0x1.0p-53, 1.0 + 0x1.0p-52},
      {0.0, -kTiny, kTiny},
      {-0.0, -kTiny, kTiny},
      {kInf, kMax, kInf},
      {-kInf, -kInf, -kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(free_energy::next_down(c.x), c.down) << c.x;
    EXPECT_EQ(free_energy::next_up(c.x), c.up) << c.x;
  }
  EXPECT_TRUE(std::isnan(free_energy::next_down(kNaN)));
  EXPECT_TRUE(std::isnan(free_energy::next_up(kNaN)));
}

}  // namespace
