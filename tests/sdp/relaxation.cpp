// The cost matrix, the mixing method and the Lanczos estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "linalg/linalg.h"
#include "sdp/instances.h"
#include "sdp/sdp.h"

namespace {

using namespace quorvel;
using inst::Edge;

// Computes x^T C x for a row-major dim x dim matrix by summing every entry, O(dim^2).
double quadratic(const std::vector<double>& C, std::uint64_t dim, const std::vector<double>& x) {
  double s = 0.0;
  for (std::uint64_t r = 0; r < dim; ++r)
    for (std::uint64_t c = 0; c < dim; ++c) s += C[r * dim + c] * x[r] * x[c];
  return s;
}

TEST(SdpProblem, QuadraticFormIsTheEnergyOfEveryState) {
  struct Case {
    const char* what;
    graph::Graph g;
    bool has_field;
  };
  Case cases[] = {
      {"couplings only", inst::random_graph(7, 0.6, 1, [](Pcg32& r) { return 2 * r.next_f64() - 1; }, false), false},
      {"with fields", inst::random_graph(7, 0.6, 2, [](Pcg32& r) { return 2 * r.next_f64() - 1; }, true), true},
      {"one field", inst::make(3, {{0, 1, 1.0}, {1, 2, -2.0}}, {0.0, 0.0, 0.75}), true},
      {"negative zero field", inst::make(3, {{0, 1, 1.0}}, {-0.0, 0.0, 0.0}), false},
  };
  for (const Case& c : cases) {
    const sdp::SdpProblem p = sdp::SdpProblem::from_graph(c.g);
    EXPECT_EQ(p.has_field, c.has_field) << c.what;
    // A field adds one row and column beyond the spins.
    ASSERT_EQ(p.dim, c.g.n + (c.has_field ? 1 : 0)) << c.what;
    std::vector<double> C;
    sdp::dense_matrix(p, C);
    for (std::uint64_t r = 0; r < p.dim; ++r) {
      // A zero diagonal keeps x_i^2 = 1 from adding a constant to the form, and symmetry lets C be
      // read either way round.
      EXPECT_EQ(C[r * p.dim + r], 0.0) << c.what;
      for (std::uint64_t q = 0; q < p.dim; ++q) EXPECT_EQ(C[r * p.dim + q], C[q * p.dim + r]);
    }
    for (std::uint64_t bits = 0; bits < (1u << c.g.n); ++bits) {
      std::vector<std::int8_t> s(c.g.n);
      std::vector<double> x;
      if (p.has_field) x.push_back(1.0);
      for (std::uint64_t i = 0; i < c.g.n; ++i) {
        s[i] = (bits >> i) & 1 ? 1 : -1;
        x.push_back(s[i]);
      }
      // 2^7 = 128 states per random case, each matching its energy to 1e-12.
      EXPECT_NEAR(quadratic(C, p.dim, x), c.g.energy(s), 1e-12) << c.what;
    }
  }
}

TEST(SdpProblem, SparseRowsHoldExactlyTheNonZeroEntries) {
  const double nan = NAN;
  struct Case {
    const char* what;
    graph::Graph g;
  };
  Case cases[] = {
      {"zero coupling", inst::make(3, {{0, 1, 0.0}, {1, 2, 3.0}})},
      {"NaN field", inst::make(2, {{0, 1, 1.0}}, {nan, 0.0})},
      {"isolated spins", inst::make(4, {{2, 3, -1.0}})},
      {"fields and couplings", inst::random_graph(9, 0.5, 3, [](Pcg32& r) { return r.next_f64() < 0.2 ? 0.0 : r.next_f64(); }, true)},
  };
  for (const Case& c : cases) {
    const sdp::SdpProblem p = sdp::SdpProblem::from_graph(c.g);
    std::vector<double> C;
    sdp::dense_matrix(p, C);
    ASSERT_EQ(p.row_offsets.size(), p.dim + 1);
    EXPECT_EQ(p.row_offsets[0], 0u);
    std::uint64_t nonzero = 0;
    // NaN != 0.0 holds, so a NaN entry is counted and must have its own stored slot.
    for (double v : C) nonzero += v != 0.0;  // NaN counts
    EXPECT_EQ(p.cols.size(), nonzero) << c.what;
    for (std::uint64_t r = 0; r < p.dim; ++r)
      for (std::uint64_t q = p.row_offsets[r]; q < p.row_offsets[r + 1]; ++q) {
        if (q > p.row_offsets[r]) {
          // Columns strictly increase within a row: sorted and no duplicates.
          EXPECT_LT(p.cols[q - 1], p.cols[q]) << c.what;
        }
        // A zero coupling produces no stored entry at all.
        EXPECT_NE(p.vals[q], 0.0);
      }
  }
  // A NaN field makes row 0 and column 0 NaN where that spin sits.
  const sdp::SdpProblem p = sdp::SdpProblem::from_graph(inst::make(2, {{0, 1, 1.0}}, {nan, 0.0}));
  ASSERT_TRUE(p.has_field);
  std::vector<double> C;
  sdp::dense_matrix(p, C);
  // The matrix is 3 x 3 (ancilla plus two spins); only spin 0 carries the NaN field, so entry (0,
  // 2) stays 0.
  EXPECT_TRUE(std::isnan(C[0 * 3 + 1]) && std::isnan(C[1 * 3 + 0]));
  EXPECT_EQ(C[0 * 3 + 2], 0.0);
}

TEST(DefaultRank, LeavesNoSpuriousLocalOptimum) {
  // Rank k with k (k + 1) / 2 > dim is the width beyond which every local
  // optimum of the factored problem is global (generic costs).
  EXPECT_EQ(sdp::default_rank(0), 0u);
  // For dim = 10, k = 4 gives 10, not above 10, so the rank must be at least 5 (15 > 10) unless it
  // equals dim.
  for (std::uint64_t dim = 1; dim <= 5000; ++dim) {
    const std::uint64_t k = sdp::default_rank(dim);
    ASSERT_LE(k, dim);
    if (k < dim) {
      ASSERT_GT(k * (k + 1) / 2, dim) << dim;
    }
  }
  // The lower limit 1 wins over a limit of 0, and a request above the limit is cut to it.
  EXPECT_EQ(sdp::clamp_rank(0, 5), 1u);
  EXPECT_EQ(sdp::clamp_rank(9, 5), 5u);
  EXPECT_EQ(sdp::clamp_rank(9, 0), 1u);
}

// The row values add up to the objective <C, V V^T>, as the next test checks directly.
double objective(const sdp::MixingResult& m) {
  double s = 0.0;
  for (double e : m.row_values) s += e;
  return s;
}

TEST(MixingMethod, FactorsAreUnitRowsAndRowValuesSumToTheObjective) {
  const graph::Graph g = inst::random_graph(25, 0.3, 4, [](Pcg32& r) { return 2 * r.next_f64() - 1; }, true);
  const sdp::SdpProblem p = sdp::SdpProblem::from_graph(g);
  std::vector<double> C;
  sdp::dense_matrix(p, C);
  // Zero sweeps is included so the starting factors are also checked for unit rows.
  for (std::uint64_t sweeps : {0u, 1u, 30u}) {
    const sdp::MixingResult m = sdp::mixing_method(p, 6, sweeps, 11);
    ASSERT_EQ(m.rank, 6u);
    ASSERT_EQ(m.factors.size(), p.dim * 6);
    double direct = 0.0;
    for (std::uint64_t r = 0; r < p.dim; ++r) {
      double len = 0.0;
      for (std::uint64_t d = 0; d < 6; ++d) len += m.factors[r * 6 + d] * m.factors[r * 6 + d];
      EXPECT_NEAR(len, 1.0, 1e-14);
      for (std::uint64_t c = 0; c < p.dim; ++c) {
        double x = 0.0;
        for (std::uint64_t d = 0; d < 6; ++d) x += m.factors[r * 6 + d] * m.factors[c * 6 + d];
        // Accumulates C_rc times the inner product of rows r and c, giving <C, V V^T> in O(dim^2
        // k).
        direct += C[r * p.dim + c] * x;
      }
    }
    EXPECT_NEAR(objective(m), direct, 1e-12) << sweeps;
  }
}

TEST(MixingMethod, EverySweepLowersTheObjectiveAndRepeatsExactly) {
  const graph::Graph g = inst::random_graph(30, 0.2, 5, [](Pcg32& r) { return r.next_u32() & 1 ? 1.0 : -1.0; }, false);
  const sdp::SdpProblem p = sdp::SdpProblem::from_graph(g);
  double last = INFINITY;
  for (std::uint64_t sweeps = 0; sweeps <= 12; ++sweeps) {
    const sdp::MixingResult m = sdp::mixing_method(p, 0, sweeps, 3);  // rank 0 runs as 1
    EXPECT_EQ(m.rank, 1u);
    // Runs with one more sweep from the same seed may not raise the objective beyond 1e-12.
    EXPECT_LE(objective(m), last + 1e-12) << sweeps;
    last = objective(m);
  }
  const sdp::MixingResult a = sdp::mixing_method(p, 7, 20, 8), b = sdp::mixing_method(p, 7, 20, 8),
                          c = sdp::mixing_method(p, 7, 20, 9);
  // The same seed gives bit-identical factors and row values; another seed gives different
  // factors.
  EXPECT_EQ(a.factors, b.factors);
  EXPECT_EQ(a.row_values, b.row_values);
  EXPECT_NE(a.factors, c.factors);
}

TEST(MixingMethod, ReachesKnownRelaxationValues) {
  struct Case {
    const char* what;
    graph::Graph g;
    double value;
  };
  Case cases[] = {
      {"ring 5", inst::ring(5), -5 * std::cos(std::numbers::pi / 5)},
      {"ring 9", inst::ring(9), -9 * std::cos(std::numbers::pi / 9)},
      {"ring 21", inst::ring(21), -21 * std::cos(std::numbers::pi / 21)},
      {"Petersen (max-cut SDP 12.5 of 15 edges)", inst::petersen(), 15 - 2 * 12.5},
  };
  for (const Case& c : cases) {
    const sdp::SdpProblem p = sdp::SdpProblem::from_graph(c.g);
    const sdp::MixingResult m = sdp::mixing_method(p, sdp::default_rank(p.dim), 3000, 1);
    EXPECT_NEAR(objective(m), c.value, 1e-6) << c.what;
  }
}

TEST(MixingMethod, IsolatedAndEmptyRowsStayAtTheirStart) {
  const sdp::SdpProblem empty = sdp::SdpProblem::from_graph(inst::make(0, {}));
  const sdp::MixingResult m0 = sdp::mixing_method(empty, 4, 10, 1);
  // Even with no rows the reported rank is 1, not the 4 asked for.
  EXPECT_EQ(m0.rank, 1u);
  EXPECT_TRUE(m0.factors.empty());
  EXPECT_TRUE(m0.row_values.empty());

  const sdp::SdpProblem p = sdp::SdpProblem::from_graph(inst::make(3, {{0, 1, 1.0}}));
  const sdp::MixingResult start = sdp::mixing_method(p, 3, 0, 2), after = sdp::mixing_method(p, 3, 5, 2);
  // Spin 2 has no couplings, so five sweeps leave its row exactly as the zero-sweep start and its
  // row value is 0.
  for (int d = 0; d < 3; ++d) EXPECT_EQ(after.factors[2 * 3 + d], start.factors[2 * 3 + d]);
  EXPECT_EQ(after.row_values[2], 0.0);
  // The coupled pair aligns (J > 0 lowers the energy when aligned).
  EXPECT_NEAR(after.row_values[0] + after.row_values[1], -1.0, 1e-12);
}

TEST(Gaussian, DeviatesHaveUnitVarianceAndUseFourOutputs) {
  // The shadow generator is advanced four outputs per deviate; equal states prove exactly four are
  // consumed each time.
  Pcg32 r(1, 2), shadow(1, 2);
  double sum = 0.0, sq = 0.0;
  const int count = 200000;
  for (int i = 0; i < count; ++i) {
    const double x = sdp::gaussian(r);
    for (int k = 0; k < 4; ++k) shadow.next_u32();
    ASSERT_EQ(r.state, shadow.state);
    sum += x;
    sq += x * x;
  }
  // Standard errors are 1/sqrt(count) and sqrt(2/count); 6 of them.
  EXPECT_NEAR(sum / count, 0.0, 6 / std::sqrt(count));
  // The square of a standard normal has variance 2, giving 6 sqrt(2/200000), about 0.019.
  EXPECT_NEAR(sq / count, 1.0, 6 * std::sqrt(2.0 / count));
  Pcg32 u(3, 4);
  for (double x : sdp::uniform_pm1(u, 1000)) EXPECT_TRUE(x >= -1.0 && x < 1.0);
}

TEST(Lanczos, EstimateMatchesTheSmallestEigenvalue) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const graph::Graph g = inst::random_graph(20, 0.4, seed, [](Pcg32& r) { return 2 * r.next_f64() - 1; }, true);
    const sdp::SdpProblem p = sdp::SdpProblem::from_graph(g);
    Pcg32 r(seed, 5);
    std::vector<double> e = sdp::uniform_pm1(r, p.dim);
    std::vector<double> M;
    sdp::dense_matrix(p, M);
    // M = C - diag(e); after jacobi_eigen its diagonal holds the eigenvalues, read off below.
    for (std::uint64_t i = 0; i < p.dim; ++i) M[i * p.dim + i] -= e[i];
    linalg::jacobi_eigen(M, p.dim);
    double lo = INFINITY;
    for (std::uint64_t i = 0; i < p.dim; ++i) lo = std::min(lo, M[i * p.dim + i]);
    // A full Krylov space finds it; a short one stays above it.
    EXPECT_NEAR(sdp::lanczos_min_eigenvalue(p, e, 64, seed), lo, 1e-10);
    for (std::uint64_t steps : {1u, 3u, 6u})
      EXPECT_GE(sdp::lanczos_min_eigenvalue(p, e, steps, seed), lo - 1e-10) << steps;
  }
}

TEST(GridRound, EntriesBecomeMultiplesOfOnePowerOfTwoRoundedDown) {
  struct Case {
    const char* what;
    std::vector<double> z;
  };
  const Case cases[] = {
      {"unit", {-1.3, 0.7, 0.1, -0.001}},
      {"huge", {-3e150, 1e149, 7.5e140}},
      {"tiny", {-3e-150, 1e-151, 2e-160}},
      {"mixed", {1e8, -1e-8, 3.0}},
      {"near the subnormal range", {0x1p-1010, -0x1p-1020}},
  };
  for (const Case& c : cases) {
    std::vector<double> z = c.z;
    sdp::grid_round(z);
    double a = 0.0;
    for (double v : c.z) a = std::max(a, std::fabs(v));
    int e = 0;
    // frexp gives 2^(e-1) <= a * size < 2^e; for "unit", a * size = 5.2, e = 3 and g = 2^-49.
    std::frexp(a * c.z.size(), &e);
    const double g = std::ldexp(1.0, e - 52);  // at least a * dim * 2^-52, at most twice that
    for (std::size_t i = 0; i < z.size(); ++i) {
      // Each entry is rounded down by less than one grid step onto a multiple of g.
      EXPECT_LE(z[i], c.z[i]) << c.what;
      EXPECT_GT(z[i], c.z[i] - g) << c.what;
      EXPECT_EQ(std::floor(z[i] / g), z[i] / g) << c.what;
    }
  }
  // A grid finer than the smallest subnormal is 0: every entry becomes NaN,
  // a candidate no Cholesky test accepts.
  std::vector<double> sub = {0x1p-1060, -0x1p-1070};
  // Here a * size = 2^-1059, so g = 2^-1110, below the smallest subnormal 2^-1074.
  sdp::grid_round(sub);
  EXPECT_TRUE(std::isnan(sub[0]) && std::isnan(sub[1]));
  std::vector<double> zero = {0.0, -0.0}, inf = {1.0, INFINITY};
  sdp::grid_round(zero);
  sdp::grid_round(inf);
  // With an infinite entry present, the finite entry 1.0 must come back unchanged; zeros stay 0.
  EXPECT_EQ(inf[0], 1.0);
  EXPECT_EQ(zero[0], 0.0);
}

}  // namespace
