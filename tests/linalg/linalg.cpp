/*
 * Checks the symmetric Jacobi eigen-solver and the Cholesky test against closed forms,
 * reconstructions and a plain reference loop. Random symmetric matrices come from a seeded Pcg32.
 * Positive definite ones are built from them as B B^T plus a diagonal shift, so every case repeats
 * exactly. jacobi_eigen is expected to leave the eigenvalues on the diagonal of its argument and
 * return the eigenvectors as rows. cholesky_succeeds is expected to report success and leave L
 * transposed in the upper triangle, bit for bit what reference_cholesky produces.
 */
#include "linalg/linalg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "rng/rng.h"

namespace {

using quorvel::Pcg32;
using quorvel::linalg::cholesky_succeeds;
using quorvel::linalg::jacobi_eigen;

// Fills the upper triangle in row order and mirrors each value, so the same seed always gives the
// same matrix; each value is next_f64 mapped through 2x - 1 and multiplied by scale.
std::vector<double> random_symmetric(std::size_t m, std::uint64_t seed, double scale) {
  Pcg32 r(seed, 3);
  std::vector<double> a(m * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = i; j < m; ++j) a[i * m + j] = a[j * m + i] = (2 * r.next_f64() - 1) * scale;
  return a;
}

// B B^T + shift I, positive definite for shift > 0.
std::vector<double> gram(std::size_t m, std::uint64_t seed, double shift) {
  const std::vector<double> b = random_symmetric(m, seed, 1.0);
  std::vector<double> a(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      double s = 0.0;
      // Row i of b dotted with row j is (B B^T)[i][j]; the shift is added only on the diagonal.
      for (std::size_t k = 0; k < m; ++k) s += b[i * m + k] * b[j * m + k];
      a[i * m + j] = s + (i == j ? shift : 0.0);
    }
  return a;
}

TEST(JacobiEigen, RowsOfVAreOrthonormalEigenvectors) {
  struct Case {
    std::size_t m;
    std::uint64_t seed;
    double scale;
  };
  for (const Case& c : {Case{1, 1, 1.0}, Case{2, 2, 1.0}, Case{5, 3, 1e-8}, Case{12, 4, 1e6},
                        Case{30, 5, 1.0}}) {
    // The solver overwrites a, so a0 keeps the original to test A v = lambda v against.
    const std::vector<double> a0 = random_symmetric(c.m, c.seed, c.scale);
    std::vector<double> a = a0;
    const std::vector<double> v = jacobi_eigen(a, c.m);
    ASSERT_EQ(v.size(), c.m * c.m);
    double trace0 = 0.0, trace = 0.0;
    for (std::size_t i = 0; i < c.m; ++i) {
      trace0 += a0[i * c.m + i];
      trace += a[i * c.m + i];
    }
    // Rotations preserve the trace; the tolerances grow with scale and m so that the 1e-8 and 1e6
    // cases are held to a relative bar.
    EXPECT_NEAR(trace, trace0, 1e-12 * c.scale * c.m) << "m=" << c.m;
    for (std::size_t i = 0; i < c.m; ++i) {
      const double lambda = a[i * c.m + i];
      for (std::size_t r = 0; r < c.m; ++r) {
        double av = 0.0;
        // av is row r of a0 times eigenvector i, which must equal lambda_i times component r of
        // that vector.
        for (std::size_t k = 0; k < c.m; ++k) av += a0[r * c.m + k] * v[i * c.m + k];
        EXPECT_NEAR(av, lambda * v[i * c.m + r], 1e-11 * c.scale * c.m) << "m=" << c.m;
      }
      for (std::size_t j = 0; j < c.m; ++j) {
        double d = 0.0;
        for (std::size_t k = 0; k < c.m; ++k) d += v[i * c.m + k] * v[j * c.m + k];
        // Orthonormality uses an absolute bar whatever the scale, since unit eigenvectors do not
        // depend on the size of the entries.
        EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-12);
      }
    }
  }
}

// For m = 3 the formula gives 0.5 - 2.5 cos(pi/4), about -1.268, then 0.5 and about 2.268; both
// lists are sorted because no order of the solver's diagonal is assumed.
TEST(JacobiEigen, TridiagonalToeplitzHasClosedFormSpectrum) {
  // a on the diagonal, b beside it: eigenvalues a + 2b cos(k pi / (m + 1)).
  for (std::size_t m : {3u, 8u, 20u}) {
    const double a = 0.5, b = -1.25;
    std::vector<double> t(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
      t[i * m + i] = a;
      if (i + 1 < m) t[i * m + i + 1] = t[(i + 1) * m + i] = b;
    }
    jacobi_eigen(t, m);
    std::vector<double> got, want;
    for (std::size_t i = 0; i < m; ++i) got.push_back(t[i * m + i]);
    for (std::size_t k = 1; k <= m; ++k)
      want.push_back(a + 2 * b * std::cos(static_cast<double>(k) * std::numbers::pi / (m + 1)));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    for (std::size_t i = 0; i < m; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "m=" << m;
  }
}

TEST(JacobiEigen, EmptyAndDiagonalMatricesAreLeftAlone) {
  std::vector<double> empty;
  EXPECT_TRUE(jacobi_eigen(empty, 0).empty());
  std::vector<double> d = {3.0, 0.0, 0.0, 0.0, -2.0, 0.0, 0.0, 0.0, 0.0};
  const std::vector<double> v = jacobi_eigen(d, 3);
  // An already diagonal matrix must come back unchanged with the identity as eigenvectors, the
  // zero eigenvalue included.
  EXPECT_EQ(d, (std::vector<double>{3.0, 0.0, 0.0, 0.0, -2.0, 0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(v, (std::vector<double>{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}));
}

// The textbook left-looking loop in the order the factorisation promises.
bool reference_cholesky(std::vector<double>& a, std::size_t m) {
  std::vector<double> L(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    double o = a[i * m + i];
    // Each subtraction is its own rounded step in ascending j, so the blocked code can match bit
    // for bit only by accumulating in this same order.
    for (std::size_t j = 0; j < i; ++j) o = o - L[i * m + j] * L[i * m + j];
    // The negated comparison also refuses NaN, since every comparison with NaN is false; zero,
    // negative and infinite pivots fail as well.
    if (!(o > 0.0 && o < INFINITY)) return false;
    L[i * m + i] = std::sqrt(o);
    for (std::size_t k = i + 1; k < m; ++k) {
      double w = a[i * m + k];
      for (std::size_t j = 0; j < i; ++j) w = w - L[k * m + j] * L[i * m + j];
      w = w / L[i * m + i];
      // A NaN or infinite off-diagonal entry reaches w and is refused here even when every pivot
      // is fine.
      if (!std::isfinite(w)) return false;
      L[k * m + i] = w;
    }
  }
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t k = i; k < m; ++k) a[i * m + k] = L[k * m + i];
  return true;
}

TEST(Cholesky, BlockedFactorIsBitIdenticalToThePlainLoop) {
  // Sizes on both sides of the row and column blocks.
  for (std::size_t m : {1u, 3u, 4u, 5u, 31u, 32u, 33u, 70u, 129u, 200u}) {
    // The seed equals m, so each size gets its own matrix, and shift 0.5 keeps it positive
    // definite.
    std::vector<double> a = gram(m, m, 0.5), b = a;
    ASSERT_TRUE(cholesky_succeeds(a, m)) << m;
    ASSERT_TRUE(reference_cholesky(b, m)) << m;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t k = i; k < m; ++k)
        ASSERT_EQ(a[i * m + k], b[i * m + k]) << "m=" << m << " at " << i << "," << k;
  }
}

TEST(Cholesky, FactorReproducesTheMatrix) {
  const std::size_t m = 40;
  const std::vector<double> a0 = gram(m, 9, 1.0);
  std::vector<double> a = a0;
  ASSERT_TRUE(cholesky_succeeds(a, m));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;  // (L L^T)[i][j], L[k][c] stored at a[c*m + k]
      // L is lower triangular, so the product needs only columns c up to j.
      for (std::size_t c = 0; c <= j; ++c) s += a[c * m + i] * a[c * m + j];
      EXPECT_NEAR(s, a0[i * m + j], 1e-12 * m);
    }
}

TEST(Cholesky, RefusesWhatIsNotPositiveDefinite) {
  const double inf = INFINITY, nan = NAN;
  struct Case {
    const char* what;
    std::vector<double> a;
    std::size_t m;
    bool ok;
  };
  // Worked pivots: singular gives 1 - 1*1 = 0, indefinite gives 1 - 2*2 = -3, and definite gives 2
  // - (1/sqrt 2)^2 = 1.5 as its second pivot; the smallest subnormal is still positive, so it
  // passes.
  const Case cases[] = {
      {"empty", {}, 0, true},
      {"one positive", {2.0}, 1, true},
      {"zero pivot", {0.0}, 1, false},
      {"negative", {-1.0}, 1, false},
      {"singular 2x2", {1.0, 1.0, 1.0, 1.0}, 2, false},
      {"indefinite 2x2", {1.0, 2.0, 2.0, 1.0}, 2, false},
      {"definite 2x2", {2.0, 1.0, 1.0, 2.0}, 2, true},
      {"infinite pivot", {inf}, 1, false},
      {"NaN off-diagonal", {1.0, nan, nan, 1.0}, 2, false},
      {"infinite off-diagonal", {1.0, inf, inf, 1.0}, 2, false},
      {"subnormal pivot", {0x1p-1074}, 1, true},
  };
  for (const Case& c : cases) {
    std::vector<double> a = c.a;
    EXPECT_EQ(cholesky_succeeds(a, c.m), c.ok) << c.what;
  }
  // A Gram matrix shifted below its smallest eigenvalue fails.
  std::vector<double> a = gram(50, 4, -1e3);
  EXPECT_FALSE(cholesky_succeeds(a, 50));
}

}  // namespace
