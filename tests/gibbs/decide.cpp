// The heat-bath decision without exp: the estimate of p against the full
// evaluation (1 / (exp(x) + 1) with the C library's exp), the decision at and
// beside its boundary, at the ends of exp's range and for NaN and infinite
// fields and betas, over millions of random draws, and inside real sweeps
// where u falls next to p.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gibbs/gibbs.h"
#include "graph/graph.h"
#include "rng/rng.h"

using namespace quorvel;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;

// The bound the decision relies on: |q - p| below kHeatBathError - 2^-53.
constexpr double kMargin = gibbs::kHeatBathError - 0x1.0p-53;

// The sweep's estimate of p, from the table it reads.
double estimate(double x) { return gibbs::heat_bath_estimate(x, gibbs::heat_bath_table()); }

// The update's rule as written: u = U * 2^-53 < 1 / (exp((beta * -2) * g) + 1).
bool plain_up(std::uint64_t U, double beta, double g) {
  const double p = 1.0 / (std::exp((beta * -2.0) * g) + 1.0);
  return static_cast<double>(U) * 0x1.0p-53 < p;
}

// The sweep's way: the estimate's decision, the exact threshold when it
// cannot tell. `decided` reports which.
bool fast_up(std::uint64_t U, double beta, double g, bool* decided = nullptr) {
  const double mb = beta * -2.0;
  const int d = gibbs::heat_bath_decide(static_cast<std::uint32_t>(U >> 27),
                                        estimate(mb * g));
  if (decided) *decided = d >= 0;
  if (d >= 0) return d == 1;
  return U < gibbs::heat_bath_threshold(mb, g);
}

std::string show(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", x);
  return buf;
}

// x values where the estimate or exp change regime: the clamp at +-24, the
// shortcuts at +-37, exp's overflow near 709.78 and underflow near -745.13,
// zero of both signs, the subnormals and the infinities.
std::vector<double> edge_xs() {
  std::vector<double> xs = {0.0,     -0.0,     1e-300,  -1e-300, 4.9e-324, 0.5,     -0.5,
                            0.3465,  -0.3466,  0.6931,  36.0,    36.7,     36.74,   36.75,
                            37.0,    -37.0,    23.999,  24.0,    -24.0,    24.001,  -24.001,
                            100.0,   -100.0,   708.0,   -708.0,  709.0,    709.78,  709.79,
                            710.0,   -745.13,  -745.14, -746.0,  800.0,    -800.0,  1e300,
                            -1e300,  1.7e308,  -1.7e308, kInf,   -kInf};
  for (double c : {gibbs::HeatBathTable::kClamp, 37.0, 709.0, 709.782712893384, 710.0,
                   745.1332191019411})
    for (double y : {c, -c})
      for (double to : {0.0, 2 * y}) {
        double z = y;
        for (int k = 0; k < 3; ++k) xs.push_back(z = std::nextafter(z, to));
      }
  // Every point where the estimate changes node, halfway between two.
  const int per_unit = gibbs::HeatBathTable::kPerUnit;
  for (int j = -30 * per_unit; j <= 30 * per_unit; ++j) {
    const double x = (j + 0.5) / per_unit;
    xs.push_back(x);
    xs.push_back(std::nextafter(x, -kInf));
    xs.push_back(std::nextafter(x, kInf));
  }
  return xs;
}

TEST(HeatBathEstimate, WithinTheBoundAtTheEdgesOfExpsRange) {
  for (double x : edge_xs()) {
    const double p = gibbs::heat_bath(1.0, x);
    const double q = estimate(x);
    EXPECT_LT(std::fabs(q - p), kMargin) << show(x) << " p = " << p << " q = " << q;
  }
}

TEST(HeatBathEstimate, WithinTheBoundOverMillionsOfArguments) {
  // Dense in [-45, 45], where p moves; sparse beyond, on a log scale.
  Pcg32 r(41, 1);
  double worst = 0.0, worst_x = 0.0;
  for (int k = 0; k < 3'000'000; ++k) {
    double x = (r.next_f64() - 0.5) * 90.0;
    if (k % 8 == 0) x = std::copysign(std::exp(r.next_f64() * 710.0), r.next_f64() - 0.5);
    const double err = std::fabs(estimate(x) - gibbs::heat_bath(1.0, x));
    if (!(err < worst)) worst = err, worst_x = x;
  }
  EXPECT_LT(worst, kMargin) << "at x = " << show(worst_x);
}

TEST(HeatBathEstimate, NaNNeverDecidesUp) {
  // A NaN p gives -1 whatever u is, so a NaN argument may decide -1 or
  // nothing, never +1; nor may a NaN estimate.
  for (double x : {kNaN, -kNaN})
    for (std::uint32_t high : {0u, 1u, 2u, 3u, (1u << 25), (1u << 26) - 1}) {
      EXPECT_NE(gibbs::heat_bath_decide(high, estimate(x)), 1) << high;
      EXPECT_EQ(gibbs::heat_bath_decide(high, kNaN), -1) << high;
    }
}

// ---- the decision ---------------------------------------------------------------

// Draws at and beside the decision boundary for one (beta, g): u = p when p
// is on u's grid, the grid points next to p * 2^53, and both ends of every
// high part next to q - e - 2^-26, q - e, q + e and p.
std::vector<std::uint64_t> boundary_draws(double beta, double g) {
  const double p = gibbs::heat_bath(beta * -2.0, g);
  const double q = estimate((beta * -2.0) * g);
  std::vector<std::uint64_t> us = {0, 1, kTwo53 - 1};
  auto near = [&](double y) {
    if (!(y > -1.0 && y < 2.0)) return;
    const double scaled = std::floor(y * 0x1.0p53);
    for (std::int64_t d = -2; d <= 2; ++d) {
      const double U = scaled + static_cast<double>(d);
      if (U >= 0 && U < 0x1.0p53) us.push_back(static_cast<std::uint64_t>(U));
    }
    const double high = std::floor(y * 0x1.0p26);
    for (std::int64_t d = -1; d <= 1; ++d) {
      const double H = high + static_cast<double>(d);
      if (H < 0 || H >= 0x1.0p26) continue;
      const auto base = static_cast<std::uint64_t>(H) << 27;
      us.push_back(base);
      us.push_back(base + (std::uint64_t{1} << 27) - 1);
    }
  };
  const double e = gibbs::kHeatBathError;
  for (double y : {p, std::nextafter(p, 0.0), std::nextafter(p, 2.0), q, q - e, q + e,
                   q - e - 0x1.0p-26})
    near(y);
  return us;
}

TEST(HeatBathDecision, AtAndBesideTheBoundary) {
  std::vector<std::pair<double, double>> cases;  // (beta, g)
  for (double beta : {0.0, -0.0, 0.44, 1.0, 3.0, -1.5})
    for (double g : {0.0, 0.1, -0.3, 1.0, -2.25, 0.731, 5.5, -6.1, 12.0, 19.9, -20.0})
      cases.push_back({beta, g});
  for (double x : edge_xs()) cases.push_back({0.5, -x});  // beta * -2 = -1: (mb * g) = x
  for (auto [beta, g] : cases)
    for (std::uint64_t U : boundary_draws(beta, g))
      ASSERT_EQ(fast_up(U, beta, g), plain_up(U, beta, g))
          << "beta " << show(beta) << " g " << show(g) << " U " << U;
}

TEST(HeatBathDecision, NaNAndInfiniteFieldsAndBetas) {
  // NaN p gives -1 always; beta = inf follows the sign of g and gives -1 for
  // g = 0; an infinite field saturates p at 0 or 1.
  const std::vector<double> values = {0.0, -0.0, 1e-300, -1e-300, 0.5, -0.5, 1.0, 1e300,
                                      -1e300, kInf, -kInf, kNaN};
  Pcg32 r(6, 6);
  for (double beta : values)
    for (double g : values) {
      std::vector<std::uint64_t> us = boundary_draws(beta, g);
      for (int k = 0; k < 64; ++k)
        us.push_back((static_cast<std::uint64_t>(r.next_u32() >> 6) << 27) | (r.next_u32() >> 5));
      for (std::uint64_t U : us)
        ASSERT_EQ(fast_up(U, beta, g), plain_up(U, beta, g))
            << "beta " << show(beta) << " g " << show(g) << " U " << U;
    }
}

TEST(HeatBathDecision, MillionsOfRandomDrawsAgreeWithTheFullEvaluation) {
  Pcg32 r(77, 3);
  std::uint64_t undecided = 0;
  constexpr int kDraws = 4'000'000;
  for (int k = 0; k < kDraws; ++k) {
    const std::uint64_t U = (static_cast<std::uint64_t>(r.next_u32() >> 6) << 27) |
                            (r.next_u32() >> 5);
    // Fields of real-valued graphs (sums of a few Gaussians) at betas from
    // 0 to 5, and now and then fields far out.
    double g = rng::gaussian(r) * 2.0;
    if (k % 64 == 0) g *= 1e3;
    const double beta = r.next_f64() * 5.0;
    bool decided = false;
    ASSERT_EQ(fast_up(U, beta, g, &decided), plain_up(U, beta, g))
        << "beta " << show(beta) << " g " << show(g) << " U " << U;
    undecided += !decided;
  }
  // The estimate leaves undecided only u in a window of 2e + 2^-26 around q
  // (about one in 4 * 10^6 for e = 2^-23); many more would mean the estimate
  // is far off, which costs exp.
  const double window = 2 * gibbs::kHeatBathError + 0x1.0p-26;
  EXPECT_LE(static_cast<double>(undecided), 3.0 * window * kDraws + 10.0);
}

// ---- inside the sweeps --------------------------------------------------------------

// One free spin in field h, its first update's draw u: with h chosen so
// that p is as close to u as doubles allow, the estimate cannot decide and
// the sweep takes the exact comparison. Either way the spin must be the
// plain rule's, for the serial sweep and for the visit of one colour class.
TEST(HeatBathDecision, SweepsTakeTheExactPathWhenUIsNextToP) {
  int exact_path = 0, ups = 0;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    Pcg32 stream = gibbs::chain_stream(seed, 1);
    Pcg32 copy = stream;
    const double u = copy.next_f64();
    if (u <= 0.0) continue;
    for (double beta : {0.44, 1.0, 3.0}) {
      // p(h) = 1 / (exp(-2 beta h) + 1) = u  <=>  h = ln(u / (1 - u)) / (2 beta).
      const double h0 = std::log(u / (1.0 - u)) / (2.0 * beta);
      for (double h : {h0, std::nextafter(h0, -kInf), std::nextafter(h0, kInf)}) {
        graph::GraphBuilder b(1);
        b.add_field(0, h);
        const graph::Graph g = graph::Graph::from_builder(std::move(b));
        const auto U = static_cast<std::uint64_t>(u * 0x1.0p53);
        const bool want = plain_up(U, beta, h);
        exact_path += gibbs::heat_bath_decide(static_cast<std::uint32_t>(U >> 27),
                                              estimate((beta * -2.0) * h)) < 0;
        ups += want;

        gibbs::Sampler s(g, beta, seed);
        ASSERT_EQ(s.rng.state, stream.state);
        s.memo.resting = 1;  // the estimate's path, not the memo's
        s.sweep();
        EXPECT_EQ(s.spins[0], want ? 1 : -1) << seed << " " << show(h);

        std::vector<std::int8_t> spins = {1};
        Pcg32 list_stream = stream;
        gibbs::FieldMemo memo;
        gibbs::KeptRows kept;
        memo.prepare(beta);
        memo.resting = 1;  // the estimate's path, not the memo's
        memo.begin_sweep();
        gibbs::update_class(g, 0, beta, spins.data(), list_stream, memo, kept);
        EXPECT_EQ(spins[0], want ? 1 : -1) << seed << " " << show(h);
        EXPECT_EQ(list_stream.state, copy.state);
      }
    }
  }
  // Nearly every case is undecided by construction, with both outcomes.
  EXPECT_GT(exact_path, 3000);
  EXPECT_GT(ups, 100);
  EXPECT_LT(ups, 3500);
}

}  // namespace
