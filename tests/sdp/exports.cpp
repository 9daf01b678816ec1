// The C interface of the SDP bound and hyperplane rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ffi/ffi.h"
#include "quorvel.h"
#include "sdp/instances.h"

namespace {

// Builds a Sim from (i, j, J) triples plus optional per-spin biases, with the same 1.0 and seed 42
// that sim_of passes to new_sim, so Sims from both routes are set up alike.
QvSim* build(uint32_t n, const std::vector<std::tuple<uint32_t, uint32_t, double>>& edges,
             const std::vector<double>& h = {}) {
  QvBuilder* b = qv_builder_new(n);
  for (auto [i, j, J] : edges) qv_builder_couple(b, i, j, J);
  for (uint32_t i = 0; i < h.size(); ++i) qv_builder_bias(b, i, h[i]);
  return qv_builder_build(b, 1.0, 42);
}

// Problems the builder refuses (no spins, non-finite couplings) through the
// one Sim constructor.
QvSim* sim_of(quorvel::graph::Graph g) { return quorvel::ffi::new_sim(std::move(g), 1.0, 42); }

// Copies the spins out of the raw pointer, so later calls that change the Sim leave the copy as it
// was.
std::vector<int8_t> spins(QvSim* s) {
  const int8_t* p = qv_spins(s);
  return std::vector<int8_t>(p, p + qv_len(s));
}

// A frustrated problem small enough to enumerate.
QvSim* frustrated() {
  std::vector<std::tuple<uint32_t, uint32_t, double>> e;
  const double J[] = {1.0, -1.0, 0.5, -2.0, 1.5, -0.25, 1.0, -1.0, 0.75, -0.5};
  // Each spin gets a chord to i + 3 and a ring edge to i + 1; the ring weights are the chord
  // weights reversed and negated, so both signs meet on short cycles.
  for (uint32_t i = 0; i < 10; ++i) e.emplace_back(i, (i + 3) % 10, J[i]);
  for (uint32_t i = 0; i < 10; ++i) e.emplace_back(i, (i + 1) % 10, -J[9 - i]);
  return build(10, e, {0.1, 0, 0, -0.3, 0, 0, 0.2, 0, 0, 0});
}

// Tries all 2^n states (1024 for n = 10) through the public setter and energy, then restores the
// saved spins so that checks on the spins after the call still see the caller's state.
double ground(QvSim* s) {
  const uint32_t n = qv_len(s);
  std::vector<int8_t> saved = spins(s), x(n);
  double best = INFINITY;
  for (uint32_t bits = 0; bits < (1u << n); ++bits) {
    for (uint32_t i = 0; i < n; ++i) x[i] = (bits >> i) & 1 ? 1 : -1;
    qv_set_spins(s, x.data(), n);
    best = std::min(best, qv_energy(s));
  }
  qv_set_spins(s, saved.data(), n);
  return best;
}

TEST(BoundSdpExport, BoundsTheGroundEnergyAndKeepsNothing) {
  QvSim* s = frustrated();
  const std::vector<int8_t> before = spins(s);
  const double v = qv_bound_sdp(s, 100, 3);
  EXPECT_LE(v, ground(s));
  // Besides lying below the ground energy, the bound may be at most half of |ground| too low.
  EXPECT_GT(v, ground(s) - 0.5 * std::fabs(ground(s)));
  EXPECT_EQ(qv_bound_sdp(s, 100, 3), v);
  EXPECT_EQ(qv_bound_sdp(s, 0, 3), qv_bound_sdp(s, 1, 3));  // 0 sweeps run one
  // Computing the bound, even three more times, must leave the Sim's spins untouched.
  EXPECT_EQ(spins(s), before);
  qv_free(s);
}

TEST(BoundSdpExport, EmptyNullAndNonFiniteProblems) {
  EXPECT_TRUE(std::isnan(qv_bound_sdp(nullptr, 10, 1)));
  QvSim* empty = sim_of(inst::make(0, {}));
  EXPECT_EQ(qv_bound_sdp(empty, 10, 1), 0.0);
  qv_free(empty);
  QvSim* bad = sim_of(inst::make(3, {{0, 1, INFINITY}}));
  EXPECT_TRUE(std::isnan(qv_bound_sdp(bad, 10, 1)));
  qv_free(bad);
  // 400000 spins and no couplings: the refusal shows up as NaN, the same value as for a null or
  // non-finite problem.
  QvSim* huge = build(400000, {});  // its Cholesky copy cannot be held
  EXPECT_TRUE(std::isnan(qv_bound_sdp(huge, 1, 1)));
  qv_free(huge);
}

TEST(GwRoundExport, CutSpinsAndSlot) {
  // Weighted max-cut: the Sim's spins take the best cut found.
  QvSim* s = build(10, {{0, 1, -1}, {1, 2, -2}, {2, 3, -1}, {3, 4, -1}, {4, 0, -3}, {5, 6, -1},
                        {6, 7, -1}, {7, 8, -2}, {8, 9, -1}, {9, 5, -1}, {0, 5, -1}, {2, 7, -1}});
  // Before any rounding the flag reads 0.
  EXPECT_EQ(qv_gw_guaranteed(s), 0u);  // no result yet
  const double cut = qv_gw_round(s, 30, 5);
  const std::vector<int8_t> x = spins(s);
  // Every coupling here is negative, so each cut edge adds |J|; total is -16 for these twelve
  // edges.
  double recomputed = 0.0, total = 0.0;
  const std::vector<std::tuple<uint32_t, uint32_t, double>> e = {
      {0, 1, -1}, {1, 2, -2}, {2, 3, -1}, {3, 4, -1}, {4, 0, -3}, {5, 6, -1},
      {6, 7, -1}, {7, 8, -2}, {8, 9, -1}, {9, 5, -1}, {0, 5, -1}, {2, 7, -1}};
  for (auto [i, j, J] : e) {
    total += J;
    if (x[i] != x[j]) recomputed -= J;
  }
  EXPECT_EQ(cut, recomputed);
  // Uncut edges give s_i s_j = 1 and cut ones -1, so E = -(total - 2 sum of cut J) = -total - 2
  // cut; here 16 - 2 cut.
  EXPECT_EQ(qv_energy(s), -total - 2 * cut);
  EXPECT_EQ(qv_gw_guaranteed(s), 1u);

  // The spins held before play no part; the same call repeats.
  std::vector<int8_t> other(10, -1);
  // The spins are reset to all -1 so the next call could only match by ignoring them.
  qv_set_spins(s, other.data(), 10);
  EXPECT_EQ(qv_gw_round(s, 30, 5), cut);
  EXPECT_EQ(spins(s), x);
  EXPECT_EQ(qv_gw_round(s, 0, 5), qv_gw_round(s, 1, 5));
  qv_free(s);

  // Any nonzero field clears the guarantee flag, though a finite cut is still returned.
  QvSim* field = build(2, {{0, 1, -1}}, {0.5, 0});
  EXPECT_FALSE(std::isnan(qv_gw_round(field, 3, 1)));
  EXPECT_EQ(qv_gw_guaranteed(field), 0u);
  qv_free(field);

  EXPECT_TRUE(std::isnan(qv_gw_round(nullptr, 3, 1)));
  EXPECT_EQ(qv_gw_guaranteed(nullptr), 0u);
  QvSim* empty = sim_of(inst::make(0, {}));
  // With no spins the cut is 0 and the flag is set, unlike the null Sim.
  EXPECT_EQ(qv_gw_round(empty, 3, 1), 0.0);
  EXPECT_EQ(qv_gw_guaranteed(empty), 1u);
  qv_free(empty);
}

}  // namespace
