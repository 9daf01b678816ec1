// The checked constructor of higher-order terms: check order, reported
// variable, accepted forms and the texts of every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hubo/hubo.h"
#include "rng/rng.h"

using quorvel::hubo::Factor;
using quorvel::hubo::FactorError;

namespace {

// Tests Factor::make, which takes 64-bit variable indices, a weight and a variable count and
// returns either a Factor or a FactorError. The checks run in a fixed order: an empty list, then a
// non-finite weight, then the first index not below n in the given order, then the smallest index
// that repeats, with its total count. Accepted factors keep the given order, the exact weight and
// 32-bit indices. The display, debug and tag of each error kind, and the sort helper behind the
// repeat check, are pinned as well.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One refusal: the inputs to Factor::make and the single error expected from them.
struct RefusalCase {
  const char* what;
  std::vector<std::uint64_t> vars;
  double weight;
  std::uint64_t n;
  FactorError expected;
};

TEST(Factor, RefusalsFollowTheCheckOrder) {
  // Most cases break two checks at once to show which wins, e.g. an empty list with a NaN weight
  // reports Empty, and {9, 2, 2} reports the range before the repeat.
  const std::vector<RefusalCase> cases = {
      {"empty before non-finite", {}, kNaN, 3, {FactorError::Empty{}}},
      {"empty with a fine weight", {}, 1.0, 3, {FactorError::Empty{}}},
      {"non-finite before range", {7}, kInf, 3, {FactorError::NonFinite{}}},
      {"negative infinity", {0}, -kInf, 3, {FactorError::NonFinite{}}},
      {"NaN weight", {0, 1}, kNaN, 3, {FactorError::NonFinite{}}},
      {"first out-of-range in given order", {2, 9, 5}, 1.0, 4, {FactorError::OutOfRange{9, 4}}},
      {"range before repeats", {9, 2, 2}, 1.0, 4, {FactorError::OutOfRange{9, 4}}},
      {"index equal to n", {4}, 1.0, 4, {FactorError::OutOfRange{4, 4}}},
      {"nothing fits n = 0", {0}, 1.0, 0, {FactorError::OutOfRange{0, 0}}},
      {"smallest repeated variable", {3, 1, 3, 1, 3}, 1.0, 5,
       {FactorError::RepeatedVariable{1, 2}}},
      {"repeat counted over the whole term", {4, 0, 4, 2, 4}, 1.0, 5,
       {FactorError::RepeatedVariable{4, 3}}},
      {"plain pair repeat", {0, 0}, 1.0, 3, {FactorError::RepeatedVariable{0, 2}}},
  };
  for (const RefusalCase& c : cases) {
    auto r = Factor::make(c.vars, c.weight, c.n);
    ASSERT_TRUE(std::holds_alternative<FactorError>(r)) << c.what;
    // The debug text is printed on a mismatch so the variant and its fields are visible.
    EXPECT_EQ(std::get<FactorError>(r), c.expected)
        << c.what << ": got " << std::get<FactorError>(r).debug();
  }
}

TEST(Factor, LongTermsReportTheSmallestRepeat) {
  // More than 20 variables takes the merge-sort path; the answer must not change.
  std::vector<std::uint64_t> vars;
  // Thirty distinct indices from 40 down to 11, so the term is already long before any repeat is
  // added.
  for (std::uint64_t v = 40; v > 10; --v) vars.push_back(v);
  // 33 is already present, so 33 ends up three times and 17 twice; the smaller repeated index, 17,
  // is reported with count 2, not the first or most frequent repeat.
  vars.push_back(33);
  vars.push_back(17);
  vars.push_back(33);
  auto r = Factor::make(vars, 1.0, 50);
  ASSERT_TRUE(std::holds_alternative<FactorError>(r));
  EXPECT_EQ(std::get<FactorError>(r), (FactorError{FactorError::RepeatedVariable{17, 2}}));

  // Dropping the three extras leaves 30 distinct descending indices, which must be accepted in
  // that same order.
  vars.pop_back();
  vars.pop_back();
  vars.pop_back();
  auto ok = Factor::make(vars, -2.5, 50);
  ASSERT_TRUE(std::holds_alternative<Factor>(ok));
  const Factor& f = std::get<Factor>(ok);
  ASSERT_EQ(f.variables.size(), vars.size());
  for (std::size_t k = 0; k < vars.size(); ++k) EXPECT_EQ(f.variables[k], vars[k]);
}

TEST(Factor, AcceptedTermsKeepTheirOrderAndWeight) {
  auto a = Factor::make(std::vector<std::uint64_t>{2, 0, 1}, -0.5, 3);
  ASSERT_TRUE(std::holds_alternative<Factor>(a));
  // Variables stay in the order given, not sorted.
  EXPECT_EQ(std::get<Factor>(a).variables, (std::vector<std::uint32_t>{2, 0, 1}));
  EXPECT_EQ(std::get<Factor>(a).weight, -0.5);

  // A zero weight is finite and so is accepted.
  auto zero = Factor::make(std::vector<std::uint64_t>{0}, 0.0, 1);
  ASSERT_TRUE(std::holds_alternative<Factor>(zero));
  EXPECT_EQ(std::get<Factor>(zero).weight, 0.0);

  // The smallest subnormal is finite too and is kept bit for bit.
  const double tiny = std::numeric_limits<double>::denorm_min();
  auto sub = Factor::make(std::vector<std::uint64_t>{5, 4}, tiny, 6);
  ASSERT_TRUE(std::holds_alternative<Factor>(sub));
  EXPECT_EQ(std::get<Factor>(sub).weight, tiny);
}

TEST(Factor, IndicesBeyondU32AreRefused) {
  // A spin count above 2^32 cannot make an index that does not fit the stored width valid.
  const std::uint64_t big = std::uint64_t{1} << 32;
  // 2^32 is below n = 2^32 + 5 but is still refused as out of range, and the error reports the
  // given n.
  auto r = Factor::make(std::vector<std::uint64_t>{1, big}, 1.0, big + 5);
  ASSERT_TRUE(std::holds_alternative<FactorError>(r));
  EXPECT_EQ(std::get<FactorError>(r), (FactorError{FactorError::OutOfRange{big, big + 5}}));
  // 2^32 - 1 is the largest index that fits and is stored as 0xFFFFFFFF.
  auto top = Factor::make(std::vector<std::uint64_t>{big - 1}, 1.0, big + 5);
  ASSERT_TRUE(std::holds_alternative<Factor>(top));
  EXPECT_EQ(std::get<Factor>(top).variables[0], 0xFFFFFFFFu);
}

TEST(Factor, DisplayAndDebugTexts) {
  EXPECT_EQ(FactorError{FactorError::Empty{}}.display(), "a factor needs at least one variable");
  EXPECT_EQ(FactorError{FactorError::NonFinite{}}.display(), "a factor's weight must be finite");
  EXPECT_EQ((FactorError{FactorError::OutOfRange{9, 4}}.display()),
            "variable 9 is out of range for a model of 4 variables");
  EXPECT_EQ((FactorError{FactorError::RepeatedVariable{1, 2}}.display()),
            "variable 1 appears 2 times in one factor; s*s = 1, so this is not the factor you "
            "wrote -- an even count collapses it to a constant and an odd count lowers its order");

  EXPECT_EQ(FactorError{FactorError::Empty{}}.debug(), "Empty");
  EXPECT_EQ(FactorError{FactorError::NonFinite{}}.debug(), "NonFinite");
  EXPECT_EQ((FactorError{FactorError::RepeatedVariable{1, 2}}.debug()),
            "RepeatedVariable { var: 1, times: 2 }");
  EXPECT_EQ((FactorError{FactorError::OutOfRange{9, 4}}.debug()), "OutOfRange { var: 9, n: 4 }");

  // Tags do not follow the check order: Empty 0, RepeatedVariable 1, OutOfRange 2, NonFinite 3.
  EXPECT_EQ(FactorError{FactorError::Empty{}}.tag(), 0);
  EXPECT_EQ((FactorError{FactorError::RepeatedVariable{1, 2}}.tag()), 1);
  EXPECT_EQ((FactorError{FactorError::OutOfRange{1, 2}}.tag()), 2);
  EXPECT_EQ(FactorError{FactorError::NonFinite{}}.tag(), 3);
}

TEST(Factor, SortedVariablesMatchesAStandardSort) {
  quorvel::Pcg32 r(11, 3);
  // Lengths around 20 straddle the switch to the merge sort, and 0 covers the empty input.
  for (std::size_t len : {0u, 1u, 2u, 5u, 19u, 20u, 21u, 64u}) {
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<std::uint64_t> v(len);
      for (auto& x : v) x = r.next_u32() % 16;  // many repeats
      std::vector<std::uint64_t> expect = v;
      std::sort(expect.begin(), expect.end());
      EXPECT_EQ(quorvel::hubo::sorted_variables(v), expect) << "length " << len;
    }
  }
}

TEST(Factor, RandomTermsAgreeWithADirectCount) {
  // Independent truth: count occurrences directly and pick the smallest repeated index.
  quorvel::Pcg32 r(5, 9);
  for (int rep = 0; rep < 500; ++rep) {
    // n runs from 1 to 12 and indices up to n + 1, so some indices are out of range and repeats
    // are common.
    const std::uint64_t n = 1 + r.next_u32() % 12;
    const std::size_t len = 1 + r.next_u32() % 30;
    std::vector<std::uint64_t> v(len);
    for (auto& x : v) x = r.next_u32() % (n + 2);
    auto got = Factor::make(v, 1.0, n);
    // Weight 1.0 and a length of at least 1 rule out Empty and NonFinite, leaving only the range
    // and repeat checks.
    std::optional<FactorError> expect;
    // The first out-of-range index in the given order wins over any repeat.
    for (std::uint64_t x : v)
      if (x >= n) {
        expect = FactorError{FactorError::OutOfRange{x, n}};
        break;
      }
    if (!expect) {
      // Scanning x upward finds the smallest repeated index, and std::count gives its full count.
      for (std::uint64_t x = 0; x < n && !expect; ++x) {
        auto times = static_cast<std::uint64_t>(std::count(v.begin(), v.end(), x));
        if (times >= 2) expect = FactorError{FactorError::RepeatedVariable{x, times}};
      }
    }
    if (expect) {
      ASSERT_TRUE(std::holds_alternative<FactorError>(got));
      EXPECT_EQ(std::get<FactorError>(got), *expect);
    } else {
      ASSERT_TRUE(std::holds_alternative<Factor>(got));
      // An accepted term keeps every variable, so its size equals the input length.
      EXPECT_EQ(std::get<Factor>(got).variables.size(), len);
    }
  }
}

}  // namespace
