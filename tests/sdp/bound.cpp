// The verified lower bound: never above the exact ground energy, close on
// problems whose relaxation value is known, and its dual point checked in
// exact arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <variant>

#include "sdp/exact.h"
#include "sdp/instances.h"
#include "sdp/sdp.h"

namespace {

using namespace quorvel;
using inst::Edge;

using inst::options;

// The proven value, failing the test when there is none.
double proven(const sdp::DualPoint& point, const graph::Graph& g) {
  // verify_dual gives either a proven value or an error; NAN on failure makes every later
  // comparison with it fail as well.
  const sdp::Verified v = sdp::verify_dual(point, g);
  EXPECT_TRUE(std::holds_alternative<double>(v)) << "no bound proven";
  return std::holds_alternative<double>(v) ? std::get<double>(v) : NAN;
}

// pm1 takes +1 or -1 from the low bit; uniform is in [-1, 1).
double pm1(Pcg32& r) { return r.next_u32() & 1 ? 1.0 : -1.0; }
double uniform(Pcg32& r) { return 2 * r.next_f64() - 1; }

// A label plus a factory, so each test builds its own graph from the list.
struct Instance {
  std::string what;
  std::function<graph::Graph()> make;
};

// Problems small enough to enumerate, across signs, densities and scales.
std::vector<Instance> instances() {
  // The 1e150, 1e-150 and 2^600 scales push magnitudes toward the ends of the double range, and
  // the mixed cases put very different magnitudes in one problem.
  std::vector<Instance> out = {
      {"+-J sparse 16", [] { return inst::random_graph(16, 0.25, 1, pm1, false); }},
      {"+-J dense 12", [] { return inst::random_graph(12, 1.0, 2, pm1, false); }},
      {"uniform with fields 15", [] { return inst::random_graph(15, 0.4, 3, uniform, true); }},
      {"+-J with fields 20", [] { return inst::random_graph(20, 0.2, 4, pm1, true); }},
      {"scale 1e150", [] { return inst::random_graph(14, 0.4, 5, [](Pcg32& r) { return 1e150 * uniform(r); }, true); }},
      {"scale 1e-150", [] { return inst::random_graph(14, 0.4, 6, [](Pcg32& r) { return 1e-150 * uniform(r); }, true); }},
      {"scale 2^600", [] { return inst::random_graph(13, 0.5, 7, [](Pcg32& r) { return 0x1p600 * pm1(r); }, false); }},
      {"mixed magnitudes", [] {
         return inst::random_graph(15, 0.5, 8, [](Pcg32& r) {
           // Each coupling picks one of four magnitudes at random before the uniform factor.
           const double m[] = {1e6, 1.0, 1e-6, 1e-12};
           return m[r.next_u32() % 4] * uniform(r);
         }, true);
       }},
      {"mixed 1e150 and 1e-150", [] {
         return inst::random_graph(12, 0.5, 9, [](Pcg32& r) { return (r.next_u32() & 1 ? 1e150 : 1e-150) * uniform(r); }, false);
       }},
      {"odd ring 15", [] { return inst::ring(15); }},
      {"unfrustrated with fields 14", [] { return inst::unfrustrated(14, 0.4, 10, true); }},
      {"single spin with field", [] { return inst::make(1, {}, {0.3}); }},
      {"two isolated spins", [] { return inst::make(2, {}); }},
  };
  return out;
}

TEST(SdpBound, NeverExceedsTheExactGroundEnergy) {
  for (const Instance& c : instances()) {
    const graph::Graph g = c.make();
    const inst::Ground truth = inst::ground(g);
    for (std::uint64_t sweeps : {1u, 100u}) {
      // With 1 and 100 sweeps, every instance must be verified, and its proven value must be at or
      // below the exact ground energy and the reported bound.
      const sdp::SdpBound b = sdp::bound(g, options(sweeps), 1);
      ASSERT_TRUE(b.verified) << c.what;
      EXPECT_STREQ(b.message, sdp::kVerified);
      const double v = proven(b.point, g);
      // exact::compare orders the two values exactly, so rounding cannot hide a proven value above
      // the ground energy; truth.approx only feeds the message.
      EXPECT_LE(exact::compare(v, truth.energy), 0) << c.what << " sweeps " << sweeps << ": " << v
                                                    << " above " << truth.approx;
      EXPECT_LE(v, b.bound) << c.what;
      EXPECT_EQ(b.point.value, b.bound);
      EXPECT_EQ(b.point.y.size(), sdp::SdpProblem::from_graph(g).dim);
    }
  }
}

TEST(SdpBound, DualPointIsPositiveDefiniteInExactArithmetic) {
  // Every instance of dimension at most 16, with both kinds of winning point:
  // the Gershgorin point (no sweeps help it little) and the mixing point.
  int gershgorin = 0, mixing = 0;
  for (const Instance& c : instances()) {
    const graph::Graph g = c.make();
    const sdp::SdpProblem p = sdp::SdpProblem::from_graph(g);
    // Only problems of dimension 16 or less get the exact definiteness check.
    if (p.dim > 16) continue;
    for (std::uint64_t sweeps : {0u, 200u}) {
      const sdp::SdpBound b = sdp::bound(p, options(sweeps), 2);
      ASSERT_TRUE(b.verified) << c.what;
      (b.point.mixing_sweeps > 0 ? mixing : gershgorin)++;
      std::vector<double> A;
      sdp::dense_matrix(p, A);
      // The diagonal is overwritten with -y, forming the matrix the dual point must make positive
      // definite.
      for (std::uint64_t r = 0; r < p.dim; ++r) A[r * p.dim + r] = -b.point.y[r];
      EXPECT_TRUE(exact::positive_definite(A, p.dim)) << c.what << " sweeps " << sweeps;
      const sdp::Verified v = sdp::verify_dual(b.point, p);
      ASSERT_TRUE(std::holds_alternative<double>(v)) << c.what;
      // The proven value may not exceed the exact sum of the entries of y.
      EXPECT_LE(exact::compare(std::get<double>(v), exact::exact_sum(b.point.y)), 0) << c.what;
    }
  }
  EXPECT_GT(mixing, 0);
  EXPECT_GT(gershgorin, 0);
}

TEST(SdpBound, AcceptanceNearTheSingularPointImpliesExactDefiniteness) {
  // Ferromagnetic and unfrustrated problems have a dual optimum y* at which
  // C - diag(y*) is singular. Points y* + t (all entries moved by t) are
  // positive definite exactly for t < 0; the verifier may reject them when t
  // is within rounding, but must never accept one that is not definite.
  struct Case {
    const char* what;
    graph::Graph g;
    double scale;
  };
  Case cases[] = {
      {"pair", inst::make(2, {{0, 1, 1.0}}), 1.0},
      {"pair 1e150", inst::make(2, {{0, 1, 1e150}}), 1e150},
      {"triangle 1e-150", inst::make(3, {{0, 1, 1e-150}, {1, 2, 1e-150}, {0, 2, 1e-150}}), 1e-150},
      {"unfrustrated 10", inst::unfrustrated(10, 0.6, 3, false), 1.0},
  };
  for (const Case& c : cases) {
    const sdp::SdpProblem p = sdp::SdpProblem::from_graph(c.g);
    // y*_r = -sum_c |C[r][c]|: C - diag(y*) is then a signed Laplacian, singular.
    const std::vector<double> star = sdp::row_l1_norms(p);
    bool accepted_far = false;
    // Offsets run from +1e-3 down to -1e-3 and are multiplied by the case's scale, so the tests
    // reach every magnitude.
    for (double t : {1e-3, 1e-9, 1e-14, 0.0, -1e-16, -1e-14, -1e-12, -1e-9, -1e-6, -1e-3}) {
      sdp::DualPoint point;
      // y_r = -|row r| + t * scale.
      for (double s : star) point.y.push_back(-s + t * c.scale);
      point.value = 0.0;
      std::vector<double> A;
      sdp::dense_matrix(p, A);
      for (std::uint64_t r = 0; r < p.dim; ++r) A[r * p.dim + r] = -point.y[r];
      const bool exact_pd = exact::positive_definite(A, p.dim);
      // Exact definiteness needs t < 0 and a shift that survives rounding; a tiny t such as -1e-16
      // can round -s + t back to -s, leaving the matrix singular. Only entry 0 is used to tell.
      EXPECT_EQ(exact_pd, t < 0.0 && point.y[0] != -star[0]) << c.what << " t=" << t;
      const sdp::Verified v = sdp::verify_dual(point, p);
      if (std::holds_alternative<double>(v)) {
        EXPECT_TRUE(exact_pd) << c.what << " accepted at t=" << t;
        // At least one point with t <= -1e-6 must be accepted, so a verifier that always refuses
        // fails.
        if (t <= -1e-6) accepted_far = true;
      } else {
        // Every refusal here must be NotPositiveDefinite, not another error.
        EXPECT_TRUE(std::holds_alternative<sdp::NotPositiveDefinite>(std::get<sdp::VerifyError>(v)));
      }
    }
    EXPECT_TRUE(accepted_far) << c.what;
  }
}

TEST(SdpBound, ReachesKnownRelaxationValues) {
  struct Case {
    std::string what;
    graph::Graph g;
    double value;   // the relaxation value (for tight cases the ground energy)
    double slack;   // how far below it the verified value may lie
  };
  std::vector<Case> cases;
  for (std::uint32_t n : {5u, 7u, 11u, 25u})
    cases.push_back({"ring " + std::to_string(n), inst::ring(n), -static_cast<double>(n) * std::cos(std::numbers::pi / n), 1e-5 * n});
  cases.push_back({"Petersen", inst::petersen(), -10.0, 1e-4});
  for (std::uint64_t seed : {1u, 2u}) {
    graph::Graph g = inst::unfrustrated(30, 0.2, seed, seed == 2);
    // For an unfrustrated graph the tight value is -sum |J|, and the slack is a relative 1e-6 of
    // it; seed 2 adds fields.
    const double tight = -inst::sum_abs(g);
    cases.push_back({"unfrustrated " + std::to_string(seed), std::move(g), tight, 1e-6 * -tight});
  }
  for (const Case& c : cases) {
    // 2000 sweeps with seed 3; the mixing point must win, as mixing_sweeps shows.
    const sdp::SdpBound b = sdp::bound(c.g, options(2000), 3);
    const double v = proven(b.point, c.g);
    EXPECT_LE(v, c.value + 1e-12) << c.what;
    EXPECT_GE(v, c.value - c.slack) << c.what;
    EXPECT_EQ(b.point.mixing_sweeps, 2000u) << c.what;
  }
}

TEST(SdpBound, EmptyAndSingleSpinProblems) {
  // The empty graph gives kEmptyGraph, bound 0 and verified false, yet verifying its empty point
  // proves exactly 0.
  const graph::Graph empty = inst::make(0, {});
  const sdp::SdpBound b0 = sdp::bound(empty, options(5), 1);
  EXPECT_STREQ(b0.message, sdp::kEmptyGraph);
  EXPECT_EQ(b0.bound, 0.0);
  EXPECT_FALSE(b0.verified);
  EXPECT_TRUE(b0.point.y.empty());
  EXPECT_EQ(b0.point.rank, 0u);
  const sdp::Verified v0 = sdp::verify_dual(b0.point, empty);
  ASSERT_TRUE(std::holds_alternative<double>(v0));
  EXPECT_EQ(std::get<double>(v0), 0.0);

  // One free spin: ground energy 0. The mixing stage wins with a point just
  // below zero; the proven value is negative and tiny, never positive.
  const graph::Graph one = inst::make(1, {});
  const sdp::SdpBound b1 = sdp::bound(one, options(3), 1);
  ASSERT_TRUE(b1.verified);
  EXPECT_EQ(b1.point.mixing_sweeps, 3u);
  EXPECT_EQ(b1.point.rank, 1u);
  // The reported bound lies above -2^-40.
  EXPECT_GT(b1.bound, -0x1p-40);
  const double v1 = proven(b1.point, one);
  EXPECT_LT(v1, 0.0);
  EXPECT_GT(v1, -1e-14);
}

TEST(SdpBound, VerifierRefusesMalformedPoints) {
  const graph::Graph g = inst::random_graph(6, 0.5, 4, uniform, false);
  const sdp::SdpBound b = sdp::bound(g, options(50), 1);
  ASSERT_TRUE(b.verified);
  struct Case {
    const char* what;
    std::function<void(sdp::DualPoint&)> spoil;
    std::function<bool(const sdp::VerifyError&)> expected;
  };
  // Builds a predicate that matches a LengthMismatch with the given length and an expected length
  // of 6, the dimension of this 6-spin graph without fields.
  auto length = [](std::uint64_t got) {
    return [got](const sdp::VerifyError& e) {
      const auto* m = std::get_if<sdp::LengthMismatch>(&e);
      return m && m->got == got && m->expected == 6;
    };
  };
  auto non_finite = [](const sdp::VerifyError& e) { return std::holds_alternative<sdp::NonFinite>(e); };
  auto not_pd = [](const sdp::VerifyError& e) { return std::holds_alternative<sdp::NotPositiveDefinite>(e); };
  const Case cases[] = {
      {"one entry too many", [](sdp::DualPoint& p) { p.y.push_back(-1.0); }, length(7)},
      {"one entry too few", [](sdp::DualPoint& p) { p.y.pop_back(); }, length(5)},
      {"infinite value", [](sdp::DualPoint& p) { p.value = INFINITY; }, non_finite},
      {"NaN value", [](sdp::DualPoint& p) { p.value = NAN; }, non_finite},
      {"NaN entry", [](sdp::DualPoint& p) { p.y[2] = NAN; }, non_finite},
      {"raised entry", [](sdp::DualPoint& p) { p.y[0] += 10.0; }, not_pd},
  };
  for (const Case& c : cases) {
    sdp::DualPoint p = b.point;
    c.spoil(p);
    const sdp::Verified v = sdp::verify_dual(p, g);
    ASSERT_TRUE(std::holds_alternative<sdp::VerifyError>(v)) << c.what;
    EXPECT_TRUE(c.expected(std::get<sdp::VerifyError>(v))) << c.what;
  }
  // The shift and the counters play no part in verification.
  sdp::DualPoint p = b.point;
  p.shift = 1e300;
  p.rank = 99;
  EXPECT_EQ(proven(p, g), proven(b.point, g));
}

TEST(SdpBound, PointOfAnotherGraphFailsOrBoundsTheGraphGiven) {
  // A point built for graph a, verified against graph b, is either refused or still bounds b's
  // exact ground energy.
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const graph::Graph a = inst::random_graph(10, 0.5, seed, pm1, false);
    const graph::Graph b = inst::random_graph(10, 0.5, seed + 100, pm1, false);
    const sdp::SdpBound from_a = sdp::bound(a, options(100), 1);
    const sdp::Verified v = sdp::verify_dual(from_a.point, b);
    if (!std::holds_alternative<double>(v)) continue;
    EXPECT_LE(exact::compare(std::get<double>(v), inst::ground(b).energy), 0) << seed;
  }
  // Four times as negative, a's point is deep inside the dual region of b.
  const graph::Graph a = inst::random_graph(10, 0.5, 1, pm1, false);
  sdp::DualPoint point = sdp::bound(a, options(100), 1).point;
  for (double& y : point.y) y *= 4.0;
  const graph::Graph b = inst::random_graph(10, 0.5, 101, pm1, false);
  const sdp::Verified v = sdp::verify_dual(point, b);
  ASSERT_TRUE(std::holds_alternative<double>(v));
  EXPECT_LE(exact::compare(std::get<double>(v), inst::ground(b).energy), 0);
}

TEST(SdpBound, NonFiniteInputVerifiesNothing) {
  // A NaN or infinite coupling or field gives no dual point, a bound of -infinity and an empty y,
  // which verification refuses as LengthMismatch.
  const double nan = NAN, inf = INFINITY;
  const graph::Graph cases[] = {
      inst::make(3, {{0, 1, nan}, {1, 2, 1.0}}),
      inst::make(3, {{0, 1, inf}}),
      inst::make(3, {{0, 1, 1.0}}, {0.0, -inf, 0.0}),
      inst::make(2, {{0, 1, 1.0}}, {nan, 0.0}),
  };
  for (const graph::Graph& g : cases) {
    const sdp::SdpBound b = sdp::bound(g, options(10), 1);
    EXPECT_FALSE(b.verified);
    EXPECT_STREQ(b.message, sdp::kNoDualPoint);
    EXPECT_EQ(b.bound, -INFINITY);
    EXPECT_TRUE(b.point.y.empty());
    const sdp::Verified v = sdp::verify_dual(b.point, g);
    ASSERT_TRUE(std::holds_alternative<sdp::VerifyError>(v));
    EXPECT_TRUE(std::holds_alternative<sdp::LengthMismatch>(std::get<sdp::VerifyError>(v)));
  }
}

TEST(SdpBound, SameArgumentsGiveTheSameBound) {
  const graph::Graph g = inst::random_graph(40, 0.1, 12, uniform, true);
  // The same graph, options and seed 5 give identical y, bound and shift.
  const sdp::SdpBound a = sdp::bound(g, options(30), 5), b = sdp::bound(g, options(30), 5);
  EXPECT_EQ(a.point.y, b.point.y);
  EXPECT_EQ(a.bound, b.bound);
  EXPECT_EQ(a.point.shift, b.point.shift);
  sdp::SdpOptions ranked = options(30);
  ranked.rank = 1000;  // kept unclamped in the point, clamped in the solver
  EXPECT_EQ(sdp::bound(g, ranked, 5).point.rank, 1000u);
  // For this 40-spin graph with fields, the default rank is the one for 41.
  EXPECT_EQ(a.point.rank, sdp::default_rank(41));
}

TEST(SdpBound, DimensionsWhoseWorkingMatrixCannotBeHeldAreRefused) {
  // 400000 rows need 1.28e12 bytes for the Cholesky copy alone.
  const std::uint64_t n = 400000;
  // The 64 passed to bound_fits is the same for both sizes; only the dimension and its default
  // rank differ between the refused and accepted calls.
  EXPECT_FALSE(sdp::bound_fits(n, sdp::default_rank(n), 64));
  EXPECT_TRUE(sdp::bound_fits(1000, sdp::default_rank(1000), 64));
  const graph::Graph g = inst::make(n, {});
  const sdp::SdpBound b = sdp::bound(g, options(1), 1);
  EXPECT_FALSE(b.verified);
  EXPECT_STREQ(b.message, sdp::kNoDualPoint);
  sdp::DualPoint point;
  // A point of n entries of -1 is refused as TooLarge, and the error reports the full dimension n.
  point.y.assign(n, -1.0);
  const sdp::Verified v = sdp::verify_dual(point, g);
  ASSERT_TRUE(std::holds_alternative<sdp::VerifyError>(v));
  const auto* big = std::get_if<sdp::TooLarge>(&std::get<sdp::VerifyError>(v));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->dim, n);
}

}  // namespace
