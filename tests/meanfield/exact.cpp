// The exact ln Z export against enumeration and closed forms, and the
// variational estimates against it: naive mean field never above it, Bethe
// equal to it on trees and forests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "exact/exact.h"
#include "free_energy/support.h"

using namespace quorvel;
using namespace fe_test;

namespace {

constexpr double kLn2 = 0.6931471805599453;

Graph complete(std::uint32_t n, double J) {
  GraphBuilder b(n);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j) b.couple(i, j, J);
  return Graph::from_builder(std::move(b));
}

struct Named {
  std::string name;
  Graph graph;
};

std::vector<Named> named_problems() {
  std::vector<Named> out;
  out.push_back({"ferro ring", ring(10, 1.0)});
  out.push_back({"antiferro odd ring in a field", ring(9, -1.0, 0.5)});
  out.push_back({"isolated spins", isolated({0.5, -2.0, 0.0, 1.0})});
  out.push_back({"4x4 ferro torus", torus(4, 4, 1.0)});
  out.push_back({"random forest", forest(14, 4, 1.0, 3)});
  for (std::uint64_t s = 0; s < 3; ++s) {
    out.push_back({"random +-1 graph " + std::to_string(s), random_graph(14, 3, false, 110 + s)});
    out.push_back({"gaussian graph " + std::to_string(s), random_graph(12, 5, true, 120 + s)});
  }
  return out;
}

// Each problem is checked against the eigenvalue-based Spectrum reference over a spread of beta,
// from 0 to 50; the tolerance is relative 1e-12 with an absolute floor of 1e-12.
TEST(ExactLnZ, AgreesWithEnumeration) {
  for (const auto& p : named_problems()) {
    const Spectrum sp(p.graph);
    auto sim = make_sim(p.graph, 1);
    for (double beta : {0.0, 0.3, 1.0, 3.0, 50.0}) {
      const double want = sp.ln_z(beta);
      EXPECT_NEAR(qv_ln_z_exact(sim.get(), beta), want, 1e-12 * std::fabs(want) + 1e-12)
          << p.name << " beta=" << beta;
    }
  }
}

TEST(ExactLnZ, ClosedForms) {
  // Computes ln(2 cosh x) as |x| + log1p(exp(-2|x|)), which stays finite where cosh overflows: for
  // x = 80, exp(-160) is negligible and the result is about 80.
  auto ln_2cosh = [](double x) { return std::fabs(x) + std::log1p(std::exp(-2 * std::fabs(x))); };
  struct Case {
    std::string name;
    Graph graph;
    double beta, want;
  };
  std::vector<Case> cases;
  // Ring of n: Z = (2 cosh K)^n + (2 sinh K)^n.
  for (double beta : {0.4, 1.5}) {
    const double K = beta;
    // The closed form is rewritten as n ln(2 cosh K) + log1p(tanh(K)^n), which is the same
    // quantity without forming the two large powers; K = beta because every coupling is 1.
    cases.push_back({"ring of 30", ring(30, 1.0), beta,
                     30 * std::log(2 * std::cosh(K)) +
                         std::log1p(std::pow(std::tanh(K), 30))});
  }
  // Open chain: Z = 2 prod 2 cosh(K_i).
  const std::vector<double> J = {1.0, -0.5, 2.0, 0.25, -3.0};
  for (double beta : {0.7, 40.0}) {
    // Five couplings join six spins: ln 2 for the free end spin, plus ln(2 cosh(beta J_i)) for
    // each bond; beta 40 exercises the overflow-free form of ln_2cosh.
    double sum = kLn2;
    for (double x : J) sum += ln_2cosh(beta * x);
    cases.push_back({"open chain", chain(J), beta, sum});
  }
  const std::vector<double> h = {0.5, -2.0, 0.0};
  double sum = 0;
  for (double x : h) sum += ln_2cosh(1.3 * x);
  // A zero field contributes ln 2, so the 0.0 entry checks the unbiased spin.
  cases.push_back({"isolated spins", isolated(h), 1.3, sum});
  // With no spins, Z is the empty sum's single state, so ln Z is exactly 0.
  cases.push_back({"no spins", isolated({}), 1.0, 0.0});
  for (const auto& c : cases) {
    auto sim = make_sim(c.graph, 1);
    EXPECT_NEAR(qv_ln_z_exact(sim.get(), c.beta), c.want, 1e-12 * std::fabs(c.want) + 1e-12)
        << c.name << " beta=" << c.beta;
  }
  // beta = 0 (either sign) counts the states.
  auto sim = make_sim(random_graph(40, 2, true, 5), 1);
  // Negative zero is accepted like +0 and gives ln(2^40) whatever the couplings, while any
  // strictly negative beta is refused further down.
  EXPECT_NEAR(qv_ln_z_exact(sim.get(), -0.0), 40 * kLn2, 1e-12);
}

TEST(ExactLnZ, VariationalEstimatesAgainstIt) {
  for (const auto& p : named_problems()) {
    auto sim = make_sim(p.graph, 1);
    for (double beta : {0.2, 1.0, 2.0}) {
      const double exact = qv_ln_z_exact(sim.get(), beta);
      // Naive mean field must not exceed the exact value; the 1e-12 slack absorbs rounding only.
      EXPECT_LE(qv_ln_z_mean_field(sim.get(), beta), exact + 1e-12) << p.name << " " << beta;
    }
  }
  for (std::uint64_t s = 0; s < 4; ++s) {
    // On 60-spin forests, Bethe must reproduce the exact value, up to beta 500.
    auto sim = make_sim(forest(60, 5, 1.0, 130 + s), 1);
    for (double beta : {0.5, 2.0, 500.0}) {
      const double exact = qv_ln_z_exact(sim.get(), beta);
      EXPECT_NEAR(qv_ln_z_bethe(sim.get(), beta), exact, 1e-9 * std::fabs(exact) + 1e-7)
          << s << " beta=" << beta;
    }
  }
}

TEST(ExactLnZ, TooWideAndRefused) {
  // Complete graphs: the first spin eliminated has all others as neighbours.
  const Graph narrow = complete(12, 0.3), wide = complete(27, 0.3);
  // The complete graph on 12 spins has width 11, within the limit of 24; on 27 spins it has width
  // 26, beyond it.
  ASSERT_LE(exact::elimination_order(narrow).width, 24u);
  ASSERT_GT(exact::elimination_order(wide).width, 24u);
  auto a = make_sim(narrow, 1), b = make_sim(wide, 1);
  EXPECT_NEAR(qv_ln_z_exact(a.get(), 0.5), exact_ln_z(narrow, 0.5), 1e-11);
  // Past the width limit, the exact export gives NaN rather than an approximation.
  EXPECT_TRUE(std::isnan(qv_ln_z_exact(b.get(), 0.5)));
  // A wide problem still has its variational estimates.
  EXPECT_TRUE(std::isfinite(qv_ln_z_mean_field(b.get(), 0.5)));
  // Every negative beta, even -1e-300, is refused, as are infinity and NaN.
  for (double beta : {-1e-300, -1.0, kInf, kNaN})
    EXPECT_TRUE(std::isnan(qv_ln_z_exact(a.get(), beta))) << beta;
  EXPECT_TRUE(std::isnan(qv_ln_z_exact(nullptr, 1.0)));
  // The spin state is snapshotted so that the exact export can be shown to leave it untouched.
  const std::vector<std::int8_t> spins = a->spins;
  qv_ln_z_exact(a.get(), 1.0);
  EXPECT_EQ(a->spins, spins);
}

}  // namespace
