// The exact-elimination exports: refusals, untouched destinations, and
// agreement of the returned state with the returned energy.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ffi/ffi.h"
#include "quorvel.h"

namespace {

// A 3 x 4 grid with fields: width 3 under any order the library picks.
QvSim* grid_sim() {
  // Spin v sits in column v % 3 and row v / 3 of the 3 x 4 grid, so row r holds spins 3r, 3r + 1
  // and 3r + 2.
  QvBuilder* b = qv_builder_new(12);
  for (uint32_t v = 0; v < 12; ++v) {
    // A horizontal coupling is made only when v is not in the last column, so rows do not wrap;
    // odd v gets 0.7 and even v gets -1.1, e.g. 0–1 at -1.1 and 1–2 at 0.7.
    if (v % 3 != 2) qv_builder_couple(b, v, v + 1, v % 2 ? 0.7 : -1.1);
    // The vertical coupling to the spin one row down grows with v: v = 0 gives 0.4 and v = 8 gives
    // 1.2. Spins 9 to 11 have none.
    if (v + 3 < 12) qv_builder_couple(b, v, v + 3, 0.4 + 0.1 * v);
    // Biases run from -0.3 at v = 0 up to 0.25 at v = 11.
    qv_builder_bias(b, v, 0.05 * v - 0.3);
  }
  return qv_builder_build(b, 1.0, 7);
}

TEST(ExactExports, NullHandle) {
  // The destinations hold 5 so the test can see that a null handle writes nothing into them.
  int8_t spins[1] = {5};
  double p[1] = {5.0};
  EXPECT_TRUE(std::isnan(qv_exact_ground(nullptr, 10)));
  EXPECT_EQ(qv_exact_ground_state(nullptr, 10, spins, 1), 0u);
  EXPECT_TRUE(std::isnan(qv_exact_log_z(nullptr, 1.0, 10)));
  EXPECT_EQ(qv_exact_marginals(nullptr, 1.0, 10, p, 1), 0u);
  EXPECT_EQ(qv_exact_width(nullptr), 0u);
  EXPECT_EQ(spins[0], 5);
  EXPECT_EQ(p[0], 5.0);
}

TEST(ExactExports, GroundStateAndEnergyAgreeAndTheSimIsUnchanged) {
  QvSim* s = grid_sim();
  // The spins are copied first to show that the ground-state search leaves the Sim's own state as
  // it was.
  const std::vector<int8_t> before(qv_spins(s), qv_spins(s) + 12);
  const uint32_t w = qv_exact_width(s);
  EXPECT_GE(w, 3u);
  // The limit passed here is the reported width itself, which must be accepted.
  const double e = qv_exact_ground(s, w);
  std::vector<int8_t> ground(12, 0);
  ASSERT_EQ(qv_exact_ground_state(s, w, ground.data(), 12), 1u);
  EXPECT_EQ(std::vector<int8_t>(qv_spins(s), qv_spins(s) + 12), before);
  // Loading the returned state and evaluating it must give the returned energy to 1e-12.
  ASSERT_EQ(qv_set_spins(s, ground.data(), 12), 1u);
  EXPECT_NEAR(qv_energy(s), e, 1e-12);
  // No state of the 4096 is lower.
  for (uint32_t b = 0; b < 4096; ++b) {
    std::vector<int8_t> t(12);
    // Bit i of b chooses spin i: b = 5 gives +1, -1, +1, then -1 for spins 3 to 11.
    for (uint32_t i = 0; i < 12; ++i) t[i] = (b >> i) & 1 ? 1 : -1;
    qv_set_spins(s, t.data(), 12);
    EXPECT_GE(qv_energy(s), e - 1e-12);
  }
  qv_free(s);
}

TEST(ExactExports, RefusalsLeaveTheDestinationUntouched) {
  QvSim* s = grid_sim();
  const uint32_t w = qv_exact_width(s);
  struct Case {
    const char* name;
    double beta;
    uint32_t limit, len;
    bool null_dst;
  };
  // A limit one below the width is too narrow, lengths 11 and 13 miss the 12 spins, and NaN or
  // infinite beta is refused.
  const std::vector<Case> cases = {
      {"too wide", 1.0, w - 1, 12, false}, {"short", 1.0, w, 11, false},
      {"long", 1.0, w, 13, false},         {"null dst", 1.0, w, 12, true},
      {"beta NaN", NAN, w, 12, false},     {"beta inf", INFINITY, w, 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffers have 13 slots filled with 9, so a write to any slot, even one past the spins,
    // shows up.
    std::vector<int8_t> spins(13, 9);
    std::vector<double> p(13, 9.0);
    // The ground-state export takes no beta, so the beta cases exercise only the marginals.
    const bool beta_only = std::isnan(c.beta) || std::isinf(c.beta);
    if (!beta_only) {
      EXPECT_EQ(qv_exact_ground_state(s, c.limit, c.null_dst ? nullptr : spins.data(), c.len), 0u);
    }
    EXPECT_EQ(qv_exact_marginals(s, c.beta, c.limit, c.null_dst ? nullptr : p.data(), c.len), 0u);
    EXPECT_EQ(spins, std::vector<int8_t>(13, 9));
    EXPECT_EQ(p, std::vector<double>(13, 9.0));
  }
  // Exports that return a double report a refusal as NaN. The check after them shows that the same
  // call at limit w succeeds.
  EXPECT_TRUE(std::isnan(qv_exact_ground(s, w - 1)));
  EXPECT_TRUE(std::isnan(qv_exact_log_z(s, 1.0, w - 1)));
  EXPECT_FALSE(std::isnan(qv_exact_log_z(s, 1.0, w)));
  qv_free(s);
}

TEST(ExactExports, MarginalsAndLogZAgreeWithEnumeration) {
  QvSim* s = grid_sim();
  const double beta = 0.8;
  std::vector<double> p(12);
  ASSERT_EQ(qv_exact_marginals(s, beta, 12, p.data(), 12), 1u);
  double z = 0.0;
  std::vector<double> plus(12, 0.0);
  for (uint32_t b = 0; b < 4096; ++b) {
    std::vector<int8_t> t(12);
    for (uint32_t i = 0; i < 12; ++i) t[i] = (b >> i) & 1 ? 1 : -1;
    qv_set_spins(s, t.data(), 12);
    // Each state weighs exp(-beta E). z sums every weight and plus[i] sums those with spin i up,
    // so plus[i] / z is P(spin i = +1).
    const double w = std::exp(-beta * qv_energy(s));
    z += w;
    for (uint32_t i = 0; i < 12; ++i)
      if (t[i] == 1) plus[i] += w;
  }
  // The tolerance is relative to |ln Z|.
  EXPECT_NEAR(qv_exact_log_z(s, beta, 12), std::log(z), 1e-12 * std::abs(std::log(z)));
  for (uint32_t i = 0; i < 12; ++i) EXPECT_NEAR(p[i], plus[i] / z, 1e-12);
  // ln Z takes any beta; at 0 it is n ln 2.
  EXPECT_NEAR(qv_exact_log_z(s, 0.0, 12), 12 * std::log(2.0), 1e-12);
  qv_free(s);
}

// Every export that takes a width limit refuses a complete graph of 1500
// spins at once, by its degeneracy, and leaves the destinations as they were.
TEST(ExactExports, DenseProblemsAreRefusedAtOnce) {
  constexpr uint32_t n = 1500;
  quorvel::graph::GraphBuilder b(n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j) b.couple(i, j, (i + j) % 3 ? 1.0 : -1.0);
  // The Sim is made through the internal constructor, not through the builder export.
  QvSim* s = quorvel::ffi::new_sim(quorvel::graph::Graph::from_builder(std::move(b)), 1.0, 1);
  ASSERT_NE(s, nullptr);
  // The complete graph has degeneracy 1499, so even 1498, one below it, must be refused without
  // any elimination being tried.
  for (uint32_t limit : {24u, 64u, 1498u}) {
    SCOPED_TRACE(limit);
    std::vector<int8_t> spins(n, 9);
    std::vector<double> p(n, 9.0);
    EXPECT_TRUE(std::isnan(qv_exact_ground(s, limit)));
    EXPECT_EQ(qv_exact_ground_state(s, limit, spins.data(), n), 0u);
    EXPECT_TRUE(std::isnan(qv_exact_log_z(s, 0.5, limit)));
    EXPECT_EQ(qv_exact_marginals(s, 0.5, limit, p.data(), n), 0u);
    EXPECT_EQ(spins, std::vector<int8_t>(n, 9));
    EXPECT_EQ(p, std::vector<double>(n, 9.0));
  }
  // qv_ln_z_exact takes no limit and still gives NaN here.
  EXPECT_TRUE(std::isnan(qv_ln_z_exact(s, 0.5)));
  qv_free(s);
}

// The builder export refuses zero spins; other constructors can make such a Sim.
TEST(ExactExports, NoSpins) {
  QvSim* s = quorvel::ffi::new_sim(quorvel::graph::Graph::from_builder(quorvel::graph::GraphBuilder(0)),
                                   1.0, 1);
  ASSERT_NE(s, nullptr);
  int8_t spin = 3;
  double p = 3.0;
  // With no spins the one empty state gives ground energy 0 and Z = 1, so ln Z is 0.
  EXPECT_EQ(qv_exact_ground(s, 0), 0.0);
  // At length 0 a non-null destination is accepted and a null one refused. Either way nothing is
  // written.
  EXPECT_EQ(qv_exact_ground_state(s, 0, &spin, 0), 1u);
  EXPECT_EQ(qv_exact_ground_state(s, 0, nullptr, 0), 0u);
  EXPECT_EQ(qv_exact_log_z(s, 2.0, 0), 0.0);
  EXPECT_EQ(qv_exact_marginals(s, 2.0, 0, &p, 0), 1u);
  EXPECT_EQ(qv_exact_width(s), 0u);
  EXPECT_EQ(spin, 3);
  qv_free(s);
}

}  // namespace
