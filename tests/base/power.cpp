// Integer powers against exact integer arithmetic: n^k held in 128 bits and
// converted once (the conversion rounds to nearest, ties to even), scaled by
// powers of two, with the signs, the special values and the ends of the range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/power.h"

namespace {

using quorvel::pow_int;
using u128 = unsigned __int128;

constexpr double kInf = std::numeric_limits<double>::infinity();

// n^k exactly, or false when it does not fit in 128 bits.
bool exact_power(std::uint64_t n, std::uint64_t k, u128& out) {
  u128 r = 1;
  for (std::uint64_t i = 0; i < k; ++i) {
    if (r > ~u128{0} / n) return false;
    r *= n;
  }
  out = r;
  return true;
}

TEST(PowInt, IntegerBasesRoundLikeTheExactPower) {
  for (std::uint64_t n : {2u, 3u, 5u, 7u, 10u, 11u, 13u, 255u, 1001u, 65537u, 999983u, 4294967291u}) {
    u128 exact = 0;
    for (std::uint64_t k = 0; exact_power(n, k, exact); ++k) {
      SCOPED_TRACE(testing::Message() << n << "^" << k);
      EXPECT_EQ(pow_int(static_cast<double>(n), k), static_cast<double>(exact));
    }
  }
}

TEST(PowInt, ExactMidpointsRoundToEven) {
  // An odd power between 2^53 and 2^54 lies half way between two doubles.
  struct Case {
    std::uint64_t n, k;
  };
  for (const Case c : {Case{3, 34}, Case{5, 23}, Case{7, 19}, Case{29, 11}, Case{101, 8}}) {
    u128 exact = 0;
    ASSERT_TRUE(exact_power(c.n, c.k, exact));
    ASSERT_EQ(exact % 2, 1u);
    ASSERT_GE(exact, u128{1} << 53);
    ASSERT_LT(exact, u128{1} << 54);
    const std::uint64_t v = static_cast<std::uint64_t>(exact);
    const std::uint64_t even = (v / 2) % 2 == 0 ? v - 1 : v + 1;
    EXPECT_EQ(pow_int(static_cast<double>(c.n), c.k), static_cast<double>(even)) << c.n << "^" << c.k;
  }
}

TEST(PowInt, BasesScaledByPowersOfTwo) {
  // (n / 2^j)^k = n^k / 2^(jk): 1.5, 1.25, 0.75, 1.0009765625, 0.3125, ...
  struct Case {
    std::uint64_t n;
    int j;
  };
  for (const Case c : {Case{3, 1}, Case{5, 2}, Case{3, 2}, Case{1025, 10}, Case{5, 4}, Case{65537, 16}}) {
    u128 exact = 0;
    for (std::uint64_t k = 0; exact_power(c.n, k, exact); ++k) {
      const double x = std::ldexp(static_cast<double>(c.n), -c.j);
      EXPECT_EQ(pow_int(x, k), std::ldexp(static_cast<double>(exact), -c.j * static_cast<int>(k)))
          << c.n << "/2^" << c.j << " to the " << k;
    }
  }
}

TEST(PowInt, SignsSpecialValuesAndTheEndsOfTheRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x;
    std::uint64_t k;
    double want;
  };
  const Case cases[] = {
      {-3.0, 5, -243.0},
      {-3.0, 4, 81.0},
      {-0.5, 3, -0.125},
      {nan, 0, 1.0},
      {kInf, 0, 1.0},
      {0.0, 0, 1.0},
      {0.0, 3, 0.0},
      {-0.0, 3, -0.0},
      {-0.0, 2, 0.0},
      {kInf, 2, kInf},
      {-kInf, 3, -kInf},
      {1.0, std::uint64_t{1} << 63, 1.0},
      {-1.0, (std::uint64_t{1} << 63) + 1, -1.0},
      {2.0, 1023, std::ldexp(1.0, 1023)},
      {2.0, 1024, kInf},
      {-2.0, 1025, -kInf},
      {10.0, 400, kInf},
      {1.0000001, ~std::uint64_t{0}, kInf},
      {0.5, 1022, std::ldexp(1.0, -1022)},
      {0.5, 1074, std::ldexp(1.0, -1074)},
      {0.5, 1200, 0.0},
      {0.9999999, ~std::uint64_t{0}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "^" << c.k);
    const double got = pow_int(c.x, c.k);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(std::signbit(got), std::signbit(c.want));
  }
  EXPECT_TRUE(std::isnan(pow_int(nan, 3)));
}

}  // namespace
