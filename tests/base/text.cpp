// The number notation of messages and qvp text, and the template filler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "rng/rng.h"
#include "base/text.h"

using quorvel::text::fill;
using quorvel::text::fixed;
using quorvel::text::real;

// Each value prints in positional notation with the shortest digits that read back, padded with
// zeros up to the point: 2^64 prints as 17 digits, then 000. Negative zero keeps its sign, but NaN
// prints without one.
TEST(Real, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1e-7, "0.0000001"},
      {1.0, "1"},
      {18446744073709551616.0, "18446744073709552000"},
      {1e23, "100000000000000000000000"},
      {-0.0, "-0"},
      {0.0, "0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      {1.5e-5, "0.000015"},
      {100.0, "100"},
      {0.30000000000000004, "0.30000000000000004"},
      {8.00000000000004, "8.00000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(real(c.v), c.want) << c.want;
}

// The smallest subnormal prints as "0." with 323 zeros and then 5, so 326 characters. The largest
// double prints its 17 significant digits followed by zeros, 309 digits in all.
TEST(Real, ExtremesArePositional) {
  std::string tiny = real(5e-324);
  EXPECT_EQ(tiny.substr(0, 2), "0.");
  EXPECT_EQ(tiny.size(), 2u + 324u);
  EXPECT_EQ(tiny.back(), '5');
  std::string big = real(std::numeric_limits<double>::max());
  EXPECT_EQ(big.size(), 309u);
  EXPECT_EQ(big.substr(0, 17), "17976931348623157");
  EXPECT_EQ(big.find_first_not_of('0', 17), std::string::npos);
}

// Random 64-bit patterns cover every exponent. Non-finite patterns are skipped, and every other
// one must print with no exponent and parse back to the same bits.
TEST(Real, ReadsBackToTheSameDouble) {
  quorvel::Pcg32 r(11, 3);
  for (int k = 0; k < 20000; ++k) {
    std::uint64_t bits = (std::uint64_t{r.next_u32()} << 32) | r.next_u32();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string s = real(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

// The stored binary value decides the rounding, not the decimal literal. An exact tie goes to even
// (0.125 gives 0.12, 2.5 gives 2), and 2.675 is stored just below itself, so it gives 2.67.
TEST(Fixed, RoundsTheExactBinaryValue) {
  struct Case {
    double v;
    int n;
    const char* want;
  } cases[] = {
      {0.125, 2, "0.12"},  // exact tie, rounded to even
      {0.375, 2, "0.38"},
      {2.675, 2, "2.67"},  // binary value lies below 2.675
      {1.005, 2, "1.00"},
      {-1.5, 0, "-2"},
      {2.5, 0, "2"},
      {1.0, 3, "1.000"},
      {-0.0, 1, "-0.0"},
      {1e-7, 3, "0.000"},
      {std::nan(""), 2, "NaN"},
      {-std::numeric_limits<double>::infinity(), 4, "-inf"},
      {123456789.987654321, 4, "123456789.9877"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.v, c.n), c.want) << c.want;
}

// Arguments fill the {} placeholders left to right. Placeholders past the last argument, and
// malformed ones, are copied as written.
TEST(Fill, PlaceholdersInOrder) {
  EXPECT_EQ(fill("bad edge ({},{}) n={}", {std::uint64_t{3}, 3u, 5}), "bad edge (3,3) n=5");
  EXPECT_EQ(fill("x = {} and y = {:.3}", {0.5, 2.0 / 3.0}), "x = 0.5 and y = 0.667");
  EXPECT_EQ(fill("name `{}` weight {}", {"a", -0.0}), "name `a` weight -0");
  EXPECT_EQ(fill("{}{}", {std::int64_t{-9223372036854775807 - 1}, std::uint64_t{18446744073709551615ull}}),
            "-922337203685477580818446744073709551615");
  // Placeholders without arguments and malformed ones stay as written.
  EXPECT_EQ(fill("a {} b {} c", {1}), "a 1 b {} c");
  EXPECT_EQ(fill("{:.x} {", {1}), "{:.x} {");
  // A precision suffix gives that many fixed decimals, even for an integer argument.
  EXPECT_EQ(fill("{:.2}", {3}), "3.00");
}
