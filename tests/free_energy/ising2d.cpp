// ln Z of the ferromagnetic Ising model on m x n tori against Kaufman's
// exact finite-lattice partition function: the formula itself against
// enumeration, its approach to Onsager's limit at the critical point, and
// the sampling estimators (BAR, TI, population annealing) and mean field
// against it, with the per-spin value at the critical point approaching
// Onsager's as L grows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "free_energy/support.h"

using namespace fe_test;

namespace {

using real = long double;
const real kPi = std::acos(static_cast<real>(-1));
const double kBetaC = 0.5 * std::log(1.0 + std::sqrt(2.0));
constexpr double kOnsager = 0.9296953983;  // ln Z / N at the critical point, N -> inf

real ln_2cosh(real x) { return std::fabs(x) + std::log1p(std::exp(-2 * std::fabs(x))); }
// ln |2 sinh x|.
real ln_2sinh_abs(real x) {
  const real a = std::fabs(x);
  return a + std::log1p(-std::exp(-2 * a));
}

// Kaufman (1949): for m rows and n columns with periodic boundaries and K =
// beta J,
//   Z = 1/2 (2 sinh 2K)^{mn/2} (Z1 + Z2 + Z3 + Z4),
//   Z1 = prod_{r<n} 2 cosh(m g_{2r+1} / 2),  Z2 = prod 2 sinh(m g_{2r+1} / 2),
//   Z3 = prod_{r<n} 2 cosh(m g_{2r} / 2),    Z4 = prod 2 sinh(m g_{2r} / 2),
// with cosh g_l = cosh 2K coth 2K - cos(pi l / n) and the signed
// g_0 = 2K + ln tanh K, which turns negative below the critical temperature.
double kaufman_ln_z(std::uint32_t m, std::uint32_t n, double beta) {
  const real K = beta;
  auto gamma = [&](std::uint32_t l) -> real {
    if (l == 0) return 2 * K + std::log(std::tanh(K));
    return std::acosh(std::cosh(2 * K) / std::tanh(2 * K) - std::cos(kPi * l / n));
  };
  real l1 = 0, l2 = 0, l3 = 0, l4 = 0;
  int sign4 = 1;
  for (std::uint32_t r = 0; r < n; ++r) {
    const real odd = m * gamma(2 * r + 1) / 2, even = m * gamma(2 * r) / 2;
    l1 += ln_2cosh(odd);
    l2 += ln_2sinh_abs(odd);
    l3 += ln_2cosh(even);
    l4 += ln_2sinh_abs(even);
    if (even < 0) sign4 = -sign4;
  }
  const real top = std::max(std::max(l1, l2), std::max(l3, l4));
  const real sum = std::exp(l1 - top) + std::exp(l2 - top) + std::exp(l3 - top) +
                   sign4 * std::exp(l4 - top);
  const real prefactor = static_cast<real>(m) * n / 2 * std::log(2 * std::sinh(2 * K));
  return static_cast<double>(-std::log(static_cast<real>(2)) + prefactor + top + std::log(sum));
}

TEST(Kaufman, FormulaAgreesWithEnumeration) {
  for (auto [w, h] : {std::pair{3u, 3u}, {4u, 4u}, {3u, 5u}, {5u, 3u}, {4u, 3u}}) {
    const Spectrum sp(torus(w, h, 1.0));
    for (double beta : {0.1, 0.3, kBetaC, 0.6, 1.2}) {
      EXPECT_NEAR(kaufman_ln_z(h, w, beta), sp.ln_z(beta), 1e-10)
          << w << "x" << h << " beta=" << beta;
    }
  }
}

TEST(Kaufman, CriticalValueApproachesOnsager) {
  double previous = 1.0;
  for (std::uint32_t L : {8u, 16u, 32u, 64u, 128u, 256u}) {
    const double gap = std::fabs(kaufman_ln_z(L, L, kBetaC) / (L * L) - kOnsager);
    EXPECT_LT(gap, previous) << L;
    previous = gap;
  }
  EXPECT_LT(previous, 1e-5);
}

struct Lattice {
  std::uint32_t L;
  double beta;
};

const std::vector<Lattice> kLattices = {{8, 0.3}, {8, kBetaC}, {8, 0.6}, {16, kBetaC}};

TEST(Ising2d, BarAndTiAgreeWithKaufman) {
  for (const auto& c : kLattices) {
    const double exact = kaufman_ln_z(c.L, c.L, c.beta);
    auto sim = make_sim(torus(c.L, c.L, 1.0), 41);
    double err = kNaN, lo = kNaN, hi = kNaN;
    const double bar = qv_ln_z_bar(sim.get(), c.beta, 24, 200, 800, &err);
    EXPECT_NEAR(bar, exact, 4 * err) << c.L << " beta=" << c.beta;
    qv_ln_z_ti(sim.get(), c.beta, 24, 200, 800, 3.0, &lo, &hi);
    EXPECT_LE(lo, exact) << c.L << " beta=" << c.beta;
    EXPECT_GE(hi, exact) << c.L << " beta=" << c.beta;
    EXPECT_LE(qv_ln_z_mean_field(sim.get(), c.beta), exact) << c.L << " beta=" << c.beta;
  }
}

TEST(Ising2d, PopulationAnnealingAgreesWithKaufman) {
  for (const auto& c : kLattices) {
    const double exact = kaufman_ln_z(c.L, c.L, c.beta);
    auto sim = make_sim(torus(c.L, c.L, 1.0), 43);
    qv_popanneal(sim.get(), 500, 2, c.beta, 40);
    const double se = qv_popanneal_ln_z_stderr(sim.get());
    ASSERT_TRUE(std::isfinite(se)) << c.L;
    EXPECT_NEAR(qv_popanneal_ln_z(sim.get()), exact, 4 * se + 1e-3) << c.L << " beta=" << c.beta;
  }
}

TEST(Ising2d, CriticalValuePerSpinApproachesOnsager) {
  double previous = 1.0;
  for (std::uint32_t L : {8u, 16u, 32u}) {
    const double n = L * L;
    auto sim = make_sim(torus(L, L, 1.0), 47);
    double err = kNaN;
    const double per_spin = qv_ln_z_bar(sim.get(), kBetaC, 24, 100, 400, &err) / n;
    EXPECT_NEAR(per_spin, kaufman_ln_z(L, L, kBetaC) / n, 4 * err / n) << L;
    const double gap = std::fabs(per_spin - kOnsager);
    EXPECT_LT(gap, previous) << L;
    previous = gap;
  }
}

}  // namespace
