// Naive mean field and Bethe: the variational bound against enumeration,
// closed forms, exactness of Bethe on trees and forests (also where plain
// exponentials overflow), the beta = 0 limit, convergence and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "free_energy/support.h"
#include "meanfield/meanfield.h"

using namespace quorvel;
using namespace fe_test;

namespace {

constexpr double kLn2 = 0.6931471805599453;

// ln(2 cosh x) in long double, finite far beyond where double cosh overflows.
double ln_2cosh(double x) {
  const long double a = std::fabs(static_cast<long double>(x));
  return static_cast<double>(a + std::log1p(std::exp(-2 * a)));
}

struct Named {
  std::string name;
  Graph graph;
};

// Every graph here has cycles (rings, a torus, random graphs), so Bethe is only approximate on
// them; they serve for the bound and the high-temperature checks.
std::vector<Named> loopy_problems() {
  std::vector<Named> out;
  out.push_back({"ferro ring", ring(10, 1.0)});
  out.push_back({"antiferro odd ring in a field", ring(9, -1.0, 0.5)});
  out.push_back({"4x4 ferro torus", torus(4, 4, 1.0)});
  for (std::uint64_t s = 0; s < 4; ++s) {
    out.push_back({"random +-1 graph " + std::to_string(s), random_graph(12, 3, false, 60 + s)});
    out.push_back({"gaussian graph " + std::to_string(s), random_graph(11, 4, true, 70 + s)});
  }
  return out;
}

// Graphs that the Bethe tests treat as acyclic: a chain with fields, a star, and outputs of
// forest(), on which belief propagation must be exact.
std::vector<Named> forests() {
  std::vector<Named> out;
  out.push_back({"chain", chain({1.0, -2.0, 0.5, 1.5, -1.0}, {0.2, 0.0, -0.4, 1.0})});
  out.push_back({"star", [] {
                   GraphBuilder b(7);
                   // The star's odd leaves (1, 3, 5) get coupling 1.0 and its even leaves (2, 4,
                   // 6) get -0.7, so both signs meet at the hub, which also carries a field of
                   // 0.3.
                   for (int v = 1; v < 7; ++v) b.couple(0, v, v % 2 ? 1.0 : -0.7);
                   b.add_field(0, 0.3);
                   return Graph::from_builder(std::move(b));
                 }()});
  for (std::uint64_t s = 0; s < 4; ++s) {
    out.push_back({"random tree " + std::to_string(s), forest(13, 0, 1.0, 80 + s)});
    out.push_back({"random forest " + std::to_string(s), forest(14, 4, 1.0, 90 + s)});
  }
  return out;
}

// ---- naive mean field ----------------------------------------------------------------

TEST(MeanField, NeverExceedsTheExactValue) {
  for (const auto& p : loopy_problems()) {
    for (double beta : {0.1, 0.5, 1.0, 2.5}) {
      const double exact = exact_ln_z(p.graph, beta);
      auto sim = make_sim(p.graph, 1);
      const double mf = qv_ln_z_mean_field(sim.get(), beta);
      EXPECT_LE(mf, exact + 1e-12) << p.name << " beta=" << beta;
      // At high temperature the gap is about beta^2 / 2 * sum_{i<j} J_ij^2
      // (the first correction beyond mean field): the bound is not vacuous.
      double sum_j2 = 0;
      for (double J : p.graph.couplings) sum_j2 += J * J / 2;
      // Only the smallest beta, 0.1, gets the tight check, since the quoted gap is a leading-order
      // estimate that holds only as beta goes to 0.
      if (beta <= 0.1) {
        EXPECT_NEAR(mf, exact, beta * beta * sum_j2) << p.name;
      }
    }
  }
}

TEST(MeanField, FunctionalIsABoundAtAnyMagnetisations) {
  const Graph g = random_graph(10, 4, true, 7);
  Pcg32 r(3, 3);
  for (int k = 0; k < 50; ++k) {
    std::vector<double> m(g.n);
    // Random magnetisations, not the converged ones, show the functional is a lower bound anywhere
    // in its domain and not just at the fixed point.
    for (double& x : m) x = 2 * r.next_f64() - 1;
    if (k == 0) m.assign(g.n, 1.0);  // a pure state: energy term only
    EXPECT_LE(meanfield::ln_z_functional(g, 0.8, m), exact_ln_z(g, 0.8) + 1e-12);
  }
  // At m = +-1 the entropy vanishes and the functional is -beta E(s).
  std::vector<double> m(g.n);
  const auto s = state(0x2B5, g.n);
  for (std::uint64_t i = 0; i < g.n; ++i) m[i] = s[i];
  EXPECT_NEAR(meanfield::ln_z_functional(g, 0.8, m), -0.8 * g.energy(s), 1e-12);
}

TEST(MeanField, IsolatedSpinsAreExact) {
  const std::vector<double> h = {0.7, -1.3, 0.0, 3.0};
  // For isolated spins the fixed point is m_i = tanh(beta h_i), and the functional there equals
  // the sum of ln(2 cosh(beta h_i)), which is exact; 0.3 is the weight of the old value, as the
  // zero-beta trace shows.
  const auto r = meanfield::mean_field(isolated(h), 1.1, 2000, 0.3);
  double want = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    EXPECT_NEAR(r.magnetizations[i], std::tanh(1.1 * h[i]), 1e-12);
    want += ln_2cosh(1.1 * h[i]);
  }
  EXPECT_NEAR(r.ln_z, want, 1e-12);
  EXPECT_LE(r.residual, 1e-13);
}

TEST(MeanField, ZeroBetaDecaysGeometrically) {
  const Graph g = random_graph(9, 3, true, 8);
  const auto r = meanfield::mean_field(g, 0.0, 2000, 0.3);
  // m goes 0.01, 0.003, 0.0009, ...: the change of sweep t is 0.007 * 0.3^(t-1).
  EXPECT_EQ(r.iterations, 22u);
  EXPECT_NEAR(r.residual, 0.007 * std::pow(0.3, 21), 1e-25);
  for (double m : r.magnetizations) EXPECT_NEAR(m, 0.01 * std::pow(0.3, 22), 1e-20);
  // Magnetisations of order 1e-14 leave the entropy at its maximum, so ln Z is 9 ln 2 for 9 spins.
  EXPECT_NEAR(r.ln_z, 9 * kLn2, 1e-12);
  auto sim = make_sim(g, 1);
  EXPECT_NEAR(qv_ln_z_mean_field(sim.get(), -0.0), 9 * kLn2, 1e-12);
}

TEST(MeanField, IterationLimits) {
  const Graph g = ring(5, 1.0);
  // With no sweeps allowed, the magnetisations stay at their starting 0.01 each and the residual
  // is infinite.
  const auto none = meanfield::mean_field(g, 1.0, 0, 0.3);
  EXPECT_EQ(none.iterations, 0u);
  EXPECT_EQ(none.residual, kInf);
  EXPECT_EQ(none.magnetizations, std::vector<double>(5, 0.01));
  const auto one = meanfield::mean_field(g, 1.0, 1, 0.3);
  EXPECT_EQ(one.iterations, 1u);
  EXPECT_GT(one.residual, 0.0);
  // An empty graph still counts one sweep, with nothing to change, so the residual is 0 and ln Z
  // is 0.
  const auto empty = meanfield::mean_field(isolated({}), 1.0, 10, 0.3);
  EXPECT_EQ(empty.iterations, 1u);
  EXPECT_EQ(empty.residual, 0.0);
  EXPECT_EQ(empty.ln_z, 0.0);
  // A magnetisation vector of size 1 against a 5-spin graph must abort with a message mentioning
  // magnetizations.
  EXPECT_DEATH(meanfield::ln_z_functional(g, 1.0, {0.0}), "magnetizations");
}

// ---- Bethe -------------------------------------------------------------------------

TEST(Bethe, ExactOnTreesAndForests) {
  for (const auto& p : forests()) {
    for (double beta : {0.3, 1.0, 3.0}) {
      auto sim = make_sim(p.graph, 1);
      EXPECT_NEAR(qv_ln_z_bethe(sim.get(), beta), exact_ln_z(p.graph, beta), 1e-7)
          << p.name << " beta=" << beta;
    }
  }
}

TEST(Bethe, ExactOnTreesWherePlainExponentialsOverflow) {
  // beta (|J| + |c|) far above 709: exp of the edge terms would be inf and
  // tanh of the products rounds to 1.
  for (const auto& p : forests()) {
    for (double beta : {40.0, 800.0, 1e5}) {
      auto sim = make_sim(p.graph, 1);
      const double got = qv_ln_z_bethe(sim.get(), beta);
      const double exact = exact_ln_z(p.graph, beta);
      ASSERT_TRUE(std::isfinite(got)) << p.name << " beta=" << beta;
      EXPECT_NEAR(got, exact, 1e-9 * std::fabs(exact) + 1e-7) << p.name << " beta=" << beta;
    }
  }
}

TEST(Bethe, ClosedForms) {
  struct Case {
    std::string name;
    Graph graph;
    double beta, want;
  };
  std::vector<Case> cases;
  for (double J : {1.0, -0.6, 2.5})
    for (double beta : {0.5, 2.0, 900.0})
      cases.push_back({"pair J=" + std::to_string(J), chain({J}), beta,
                       std::log(2.0) + ln_2cosh(beta * J)});
  const std::vector<double> h = {0.5, -2.0, 0.0, 1.0};
  for (double beta : {0.7, 1000.0}) {
    double sum = 0;
    for (double x : h) sum += ln_2cosh(beta * x);
    cases.push_back({"isolated spins", isolated(h), beta, sum});
  }
  for (const auto& c : cases) {
    auto sim = make_sim(c.graph, 1);
    EXPECT_NEAR(qv_ln_z_bethe(sim.get(), c.beta), c.want, 1e-12 * std::fabs(c.want) + 1e-12)
        << c.name << " beta=" << c.beta;
  }
  // The pair without fields keeps its messages at 0: one sweep, residual 0.
  const auto r = meanfield::bethe(chain({1.0}), 2.0, 2000, 0.5);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_EQ(r.residual, 0.0);
}

TEST(Bethe, ZeroBetaIsItsLimit) {
  for (const auto& p : loopy_problems()) {
    for (double beta : {0.0, -0.0}) {
      auto sim = make_sim(p.graph, 1);
      EXPECT_NEAR(qv_ln_z_bethe(sim.get(), beta), p.graph.n * kLn2, 1e-12) << p.name;
    }
    // And it is continuous there.
    auto sim = make_sim(p.graph, 1);
    // A positive beta of 1e-9 must land within 1e-6 of n ln 2, so the beta = 0 value is not a
    // special case cut off from its neighbours.
    EXPECT_NEAR(qv_ln_z_bethe(sim.get(), 1e-9), p.graph.n * kLn2, 1e-6) << p.name;
  }
}

TEST(Bethe, LoopyGraphsAreCloseAtHighTemperature) {
  for (const auto& p : loopy_problems()) {
    auto sim = make_sim(p.graph, 1);
    const double got = qv_ln_z_bethe(sim.get(), 0.1);
    // At beta 0.1 Bethe is within 0.01 of exact on every loopy graph, and its error is no larger
    // than mean field's.
    EXPECT_NEAR(got, exact_ln_z(p.graph, 0.1), 0.01) << p.name;
    // Bethe improves on naive mean field here.
    EXPECT_LE(std::fabs(got - exact_ln_z(p.graph, 0.1)),
              std::fabs(qv_ln_z_mean_field(sim.get(), 0.1) - exact_ln_z(p.graph, 0.1)) + 1e-12)
        << p.name;
  }
}

TEST(Bethe, UnconvergedRunsGiveNan) {
  // A dense Gaussian spin glass at low temperature: the messages keep
  // oscillating, so the export has no value to give whatever the last one.
  const Graph glass = random_graph(12, 6, true, 200);
  // With 2000 as the sweep cap, hitting exactly 2000 with residual above 1e-8 means the run ended
  // without converging.
  const auto r = meanfield::bethe(glass, 2.0, 2000, 0.5);
  EXPECT_EQ(r.iterations, 2000u);
  EXPECT_GT(r.residual, 1e-8);
  EXPECT_TRUE(std::isfinite(r.ln_z));
  auto sim = make_sim(glass, 1);
  // The raw result still has a finite ln_z, but the export gives NaN for this unconverged run.
  EXPECT_TRUE(std::isnan(qv_ln_z_bethe(sim.get(), 2.0)));
  // The same glass at high temperature converges and has a value.
  EXPECT_TRUE(std::isfinite(qv_ln_z_bethe(sim.get(), 0.2)));

  const Graph g = random_graph(12, 3, false, 61);
  // A single sweep on a loopy graph leaves a residual above 1e-8, and zero sweeps leave it
  // infinite, as with mean field.
  const auto short_run = meanfield::bethe(g, 1.0, 1, 0.5);
  EXPECT_EQ(short_run.iterations, 1u);
  EXPECT_GT(short_run.residual, 1e-8);
  const auto none = meanfield::bethe(g, 1.0, 0, 0.5);
  EXPECT_EQ(none.iterations, 0u);
  EXPECT_EQ(none.residual, kInf);
}

TEST(Bethe, SlotOwnersAndReverseSlots) {
  const Graph g = random_graph(10, 4, true, 9);
  const auto owners = meanfield::slot_owners(g);
  const auto reverse = meanfield::reverse_edges(g, owners);
  ASSERT_EQ(owners.size(), g.ids.size());
  for (std::uint64_t k = 0; k < g.ids.size(); ++k) {
    // Slot k must lie in its owner's range offsets[o]..offsets[o+1].
    EXPECT_GE(k, g.offsets[owners[k]]);
    EXPECT_LT(k, g.offsets[owners[k] + 1]);
    // reverse[k] must be the slot of the same edge seen from the other end, so applying it twice
    // returns k.
    EXPECT_EQ(owners[reverse[k]], g.ids[k]);
    EXPECT_EQ(g.ids[reverse[k]], owners[k]);
    EXPECT_EQ(reverse[reverse[k]], k);
  }
}

TEST(MeanFieldExports, RefusalsAndEmptyProblems) {
  auto sim = make_sim(ring(5, 1.0), 1);
  // All negatives including -1e-300, both infinities and NaN are refused with NaN by both exports.
  for (double beta : {-1e-300, -1.0, kInf, -kInf, kNaN}) {
    EXPECT_TRUE(std::isnan(qv_ln_z_mean_field(sim.get(), beta))) << beta;
    EXPECT_TRUE(std::isnan(qv_ln_z_bethe(sim.get(), beta))) << beta;
  }
  EXPECT_TRUE(std::isnan(qv_ln_z_mean_field(nullptr, 1.0)));
  EXPECT_TRUE(std::isnan(qv_ln_z_bethe(nullptr, 1.0)));
  auto empty = make_sim(isolated({}), 1);
  // An empty problem gives exactly 0 from both exports, not NaN.
  EXPECT_EQ(qv_ln_z_mean_field(empty.get(), 1.0), 0.0);
  EXPECT_EQ(qv_ln_z_bethe(empty.get(), 1.0), 0.0);
  // Both variational exports must leave the sim's spins as they were.
  const std::vector<std::int8_t> spins = sim->spins;
  qv_ln_z_mean_field(sim.get(), 1.0);
  qv_ln_z_bethe(sim.get(), 1.0);
  EXPECT_EQ(sim->spins, spins);
}

}  // namespace
