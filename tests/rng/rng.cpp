// Pcg32 streams and the mappings built on them.
#include <gtest/gtest.h>

#include <cmath>

#include "rng/rng.h"

using quorvel::Pcg32;
namespace rng = quorvel::rng;

TEST(Pcg32, ReferenceSequence) {
  // Seed 42 on stream 54; six fixed outputs pin both the step and the output function.
  Pcg32 r(42, 54);
  const std::uint32_t want[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330,
                                0x83d2f293, 0xbfa4784b, 0xcbed606e};
  for (auto w : want) EXPECT_EQ(r.next_u32(), w);
}

TEST(Pcg32, SeedingFormula) {
  Pcg32 zero(0, 0);
  // inc = 2·0 + 1; state 0 steps to 1, adds seed 0, then steps to kMultiplier + 1, hence the final
  // 2E.
  EXPECT_EQ(zero.inc, 1u);
  EXPECT_EQ(zero.state, 0x5851F42D4C957F2Eull);
  // Equals: state 0, one step, add the seed, one more step.
  Pcg32 r(12345, 0x5EED);
  // inc = 2·0x5EED + 1 = 48603.
  std::uint64_t inc = 2 * 0x5EEDull + 1, s = 0;
  s = s * Pcg32::kMultiplier + inc;
  s += 12345;
  s = s * Pcg32::kMultiplier + inc;
  EXPECT_EQ(r.state, s);
  EXPECT_EQ(r.inc, 48603u);
}

TEST(Pcg32, DoubleFromTwoOutputs) {
  Pcg32 a(9, 2), b(9, 2);
  double u = a.next_f64();
  std::uint32_t hi = b.next_u32(), lo = b.next_u32();
  // The top 26 bits of the first output above the top 27 bits of the second form 53 bits, scaled
  // by 2^-53 into [0, 1).
  EXPECT_EQ(u, static_cast<double>((std::uint64_t{hi >> 6} << 27) | (lo >> 5)) / 9007199254740992.0);
  // next_f64 consumes exactly two outputs.
  EXPECT_EQ(a.state, b.state);
  // The largest value is (2^53 - 1) 2^-53 < 1.
  double top = static_cast<double>((std::uint64_t{0xFFFFFFFFu >> 6} << 27) | (0xFFFFFFFFu >> 5)) *
               0x1.0p-53;
  EXPECT_LT(top, 1.0);
  EXPECT_EQ(top, 1.0 - 0x1.0p-53);
}

TEST(Pcg32, StreamsDiffer) {
  // a and c share seed and stream and must agree; b differs only in stream.
  Pcg32 a(5, 1), b(5, 2), c(5, 1);
  bool differ = false;
  for (int k = 0; k < 8; ++k) {
    std::uint32_t x = a.next_u32(), y = b.next_u32(), z = c.next_u32();
    differ = differ || x != y;
    EXPECT_EQ(x, z);
  }
  EXPECT_TRUE(differ);
}

TEST(RandomSpins, MappingsAreOppositeAndConsumeTwoOutputsEach) {
  Pcg32 a(77, 0x5EED), b(77, 0x5EED), c(77, 0x5EED);
  auto s = rng::random_spins(a, 100);
  auto r = rng::random_spins_reversed(b, 100);
  ASSERT_EQ(s.size(), 100u);
  // The reversed mapping is the exact negation, spin by spin.
  for (std::size_t k = 0; k < s.size(); ++k) EXPECT_EQ(s[k], -r[k]);
  // 100 spins consume 200 outputs.
  for (int k = 0; k < 200; ++k) c.next_u32();
  EXPECT_EQ(a.state, c.state);
  EXPECT_EQ(b.state, c.state);
  std::vector<std::int8_t> appended{1, -1};
  Pcg32 d(77, 0x5EED);
  // Elements already present are kept; the new spins follow them.
  rng::append_random_spins_reversed(d, 100, appended);
  ASSERT_EQ(appended.size(), 102u);
  EXPECT_TRUE(std::equal(r.begin(), r.end(), appended.begin() + 2));
}

TEST(Gaussian, FourOutputsAndMoments) {
  Pcg32 a(3, 9), b(3, 9);
  double u1 = b.next_f64(), u2 = b.next_f64();
  double g = rng::gaussian(a);
  // Cosine branch of Box–Muller from two doubles, that is four raw outputs.
  EXPECT_EQ(g, std::cos(u2 * 6.283185307179586) * std::sqrt(-2.0 * std::log(u1)));
  EXPECT_EQ(a.state, b.state);
  // Sample moments of many deviates: mean 0, variance 1 (standard error ~0.003).
  Pcg32 r(1, 1);
  double sum = 0, sq = 0;
  // For N = 200000 the standard error is about 0.0022 for the mean and 0.0032 for the variance, so
  // 0.02 is a wide margin.
  const int N = 200000;
  for (int k = 0; k < N; ++k) {
    double x = rng::gaussian(r);
    sum += x;
    sq += x * x;
  }
  EXPECT_NEAR(sum / N, 0.0, 0.02);
  EXPECT_NEAR(sq / N, 1.0, 0.02);
}
