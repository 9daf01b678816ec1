// Hyperplane rounding against brute-force max-cuts and the 0.878 guarantee.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "sdp/instances.h"
#include "sdp/sdp.h"

namespace {

using namespace quorvel;
using inst::Edge;

using inst::options;

double cut_of(const graph::Graph& g, const std::vector<std::int8_t>& s) {
  double cut = 0.0;
  for (std::uint64_t i = 0; i < g.n; ++i)
    for (std::uint64_t q = g.offsets[i]; q < g.offsets[i + 1]; ++q)
      if (g.ids[q] > i && s[i] != s[g.ids[q]]) cut -= g.couplings[q];
  return cut;
}

double max_cut(const graph::Graph& g) {
  double best = -INFINITY;
  std::vector<std::int8_t> s(g.n);
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << g.n); ++bits) {
    for (std::uint64_t i = 0; i < g.n; ++i) s[i] = (bits >> i) & 1 ? 1 : -1;
    best = std::max(best, cut_of(g, s));
  }
  return best;
}

double sum_couplings(const graph::Graph& g) {
  double s = 0.0;
  for (double J : g.couplings) s += J * 0.5;
  return s;
}

double weight(Pcg32& r) { return -(0.1 + r.next_f64()); }

TEST(GwRound, ResultIsConsistentAndNeverBeatsTheMaxCut) {
  struct Case {
    const char* what;
    graph::Graph g;
  };
  Case cases[] = {
      {"weighted max-cut 14", inst::random_graph(14, 0.4, 1, weight, false)},
      {"+-J 12", inst::random_graph(12, 0.5, 2, [](Pcg32& r) { return r.next_u32() & 1 ? 1.0 : -1.0; }, false)},
      {"odd ring 13", inst::ring(13)},
      {"Petersen", inst::petersen()},
      {"with fields 12", inst::random_graph(12, 0.5, 3, [](Pcg32& r) { return 2 * r.next_f64() - 1; }, true)},
  };
  for (const Case& c : cases) {
    const std::optional<sdp::GwResult> r = sdp::gw_round(c.g, options(200), 7, 20);
    ASSERT_TRUE(r) << c.what;
    ASSERT_EQ(r->spins.size(), c.g.n);
    for (std::int8_t s : r->spins) EXPECT_TRUE(s == 1 || s == -1);
    EXPECT_EQ(r->rounds, 20u);
    EXPECT_EQ(r->energy, c.g.energy(r->spins)) << c.what;
    EXPECT_EQ(r->cut, cut_of(c.g, r->spins)) << c.what;
    EXPECT_LE(r->cut, max_cut(c.g) + 1e-12) << c.what;
    if (!sdp::SdpProblem::from_graph(c.g).has_field) {
      EXPECT_NEAR(r->energy, -sum_couplings(c.g) - 2 * r->cut, 1e-12) << c.what;
    }
  }
  // Known max-cuts: an odd ring cuts all edges but one, Petersen cuts 12.
  EXPECT_EQ(sdp::gw_round(inst::ring(13), options(200), 1, 50)->cut, 12.0);
  EXPECT_EQ(sdp::gw_round(inst::petersen(), options(200), 1, 50)->cut, 12.0);
}

TEST(GwRound, MeanCutOfOneHyperplaneIsAtLeastTheGuarantee) {
  // Each seed gives fresh factors and one hyperplane; the mean cut over the
  // seeds is at least 0.878 of the relaxation's cut value. That value is at
  // most (W - v) / 2 with v the verified lower bound on min <C, X>, so the
  // check below is the stronger one. The mean of 150 fixed draws sits far
  // above the guarantee in practice (about 0.91), so it has wide room.
  for (std::uint64_t instance : {1u, 2u, 3u}) {
    const graph::Graph g = inst::random_graph(40, 0.15, instance, weight, false);
    sdp::SdpOptions o = options(500);
    const sdp::Verified v = sdp::verify_dual(sdp::bound(g, o, 1).point, g);
    ASSERT_TRUE(std::holds_alternative<double>(v));
    const double sdp_cut = (-sum_couplings(g) - std::get<double>(v)) / 2;
    double total = 0.0;
    const int draws = 150;
    for (int seed = 0; seed < draws; ++seed) total += sdp::gw_round(g, options(200), seed, 1)->cut;
    EXPECT_GE(total / draws, 0.878 * sdp_cut) << instance;
    EXPECT_LE(total / draws, sdp_cut + 1e-9) << instance;
  }
}

TEST(GwRound, FieldsAreReadAgainstTheAncilla) {
  // On an unfrustrated problem with fields the factors collapse onto one
  // direction together with the ancilla row, so every single hyperplane,
  // read relative to the ancilla's side, gives the hidden ground state.
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    std::vector<std::int8_t> tau;
    const graph::Graph g = inst::unfrustrated(16, 0.3, seed, true, &tau);
    const std::optional<sdp::GwResult> r = sdp::gw_round(g, options(300), seed, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->spins, tau) << seed;
    EXPECT_NEAR(r->energy, -inst::sum_abs(g), 1e-12);
  }
}

TEST(GwRound, GuaranteeFlagAndEdgeCases) {
  const double nan = NAN;
  struct Case {
    const char* what;
    graph::Graph g;
    bool guaranteed;
  };
  Case cases[] = {
      {"antiferromagnetic", inst::ring(5), true},
      {"zero coupling", inst::make(3, {{0, 1, 0.0}, {1, 2, -1.0}}), true},
      {"negative zero field", inst::make(2, {{0, 1, -1.0}}, {-0.0, 0.0}), true},
      {"ferromagnetic coupling", inst::make(3, {{0, 1, 0.5}, {1, 2, -1.0}}), false},
      {"a field", inst::make(2, {{0, 1, -1.0}}, {0.0, 1e-300}), false},
      {"NaN coupling", inst::make(2, {{0, 1, nan}}), false},
  };
  for (const Case& c : cases) {
    const std::optional<sdp::GwResult> r = sdp::gw_round(c.g, options(10), 1, 3);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->guaranteed, c.guaranteed) << c.what;
  }
  // A NaN coupling makes every energy NaN: the all-+1 start stays.
  const std::optional<sdp::GwResult> r = sdp::gw_round(inst::make(2, {{0, 1, nan}}), options(10), 1, 3);
  EXPECT_EQ(r->spins, (std::vector<std::int8_t>{1, 1}));

  const std::optional<sdp::GwResult> e = sdp::gw_round(inst::make(0, {}), options(10), 1, 3);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->spins.empty());
  EXPECT_EQ(e->cut, 0.0);
  EXPECT_EQ(e->rounds, 0u);
  EXPECT_TRUE(e->guaranteed);

  EXPECT_EQ(sdp::gw_round(inst::ring(5), options(10), 1, 0)->rounds, 1u);
}

TEST(GwRound, FactorsThatCannotBeHeldAreRefused) {
  // 400000 rows at full rank need 1.28e12 bytes of factors.
  sdp::SdpOptions o = options(1);
  o.rank = 400000;
  EXPECT_FALSE(sdp::gw_round(inst::make(400000, {}), o, 1, 1));
}

}  // namespace
