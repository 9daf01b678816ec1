// Minimum-weight perfect matching against every perfect matching enumerated
// (up to 12 vertices) and an exact subset recursion (up to 20), with ties,
// missing edges and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "matching/matching.h"

namespace {

namespace matching = quorvel::matching;
using matching::kNoEdge;

// Marks both a missing pair in random_distances and an infeasible result in the two exact solvers.
constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::max();

// The least cost over all perfect matchings that use only pairs below
// kNoEdge, by enumeration: the lowest unmatched vertex takes each partner.
std::int64_t enumerate(std::uint64_t m, const std::vector<std::int64_t>& D,
                       std::vector<bool>& used, std::int64_t sum) {
  // Fixing the lowest unmatched vertex reaches each perfect matching exactly once; for m = 12 that
  // is 11*9*7*5*3*1 = 10395 leaves.
  std::uint64_t i = 0;
  while (i < m && used[i]) ++i;
  // Every vertex is matched, so sum is one complete matching's cost.
  if (i == m) return sum;
  std::int64_t best = kUnset;
  used[i] = true;
  for (std::uint64_t j = i + 1; j < m; ++j) {
    // Only pairs below kNoEdge are added.
    if (used[j] || D[i * m + j] >= kNoEdge) continue;
    used[j] = true;
    best = std::min(best, enumerate(m, D, used, sum + D[i * m + j]));
    used[j] = false;
  }
  // used is restored before returning so the caller's loop sees only its own marks.
  used[i] = false;
  // Stays kUnset when no partner of i leads to a full matching.
  return best;
}

// The same least cost by a recursion over subsets (lowest vertex first).
std::int64_t subset_minimum(std::uint64_t m, const std::vector<std::int64_t>& D) {
  // best[set] is the least cost of a perfect matching on exactly the vertices in set; the table
  // has 2^m entries, 8 MiB at m = 20.
  const std::uint64_t full = (std::uint64_t{1} << m) - 1;
  std::vector<std::int64_t> best(full + 1, kUnset);
  best[0] = 0;
  for (std::uint64_t set = 1; set <= full; ++set) {
    // Odd sets have no perfect matching and keep kUnset.
    if (__builtin_popcountll(set) % 2 != 0) continue;
    // The lowest vertex must be paired, so only its partners are tried; for example set 0b0110
    // pairs 1 with 2 and reads best[0] = 0.
    const std::uint64_t i = static_cast<std::uint64_t>(__builtin_ctzll(set));
    for (std::uint64_t j = i + 1; j < m; ++j) {
      if (!((set >> j) & 1) || D[i * m + j] >= kNoEdge) continue;
      // Clearing two bits gives a smaller number, which the ascending loop has already filled in.
      const std::int64_t rest = best[set & ~(std::uint64_t{1} << i) & ~(std::uint64_t{1} << j)];
      // The kUnset guard keeps rest + D from overflowing.
      if (rest != kUnset) best[set] = std::min(best[set], rest + D[i * m + j]);
    }
  }
  return best[full];
}

std::vector<std::int64_t> random_distances(std::uint64_t m, std::mt19937_64& rng,
                                           std::int64_t range, double missing) {
  // Symmetric with a zero diagonal; each pair is missing with probability missing and otherwise
  // uniform in [0, range]. d is drawn only for present pairs, so later draws depend on which pairs
  // went missing.
  std::vector<std::int64_t> D(m * m, 0);
  std::uniform_int_distribution<std::int64_t> d(0, range);
  std::uniform_real_distribution<double> u(0, 1);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = i + 1; j < m; ++j)
      D[i * m + j] = D[j * m + i] = u(rng) < missing ? kUnset : d(rng);
  return D;
}

// A result is a perfect matching whose cost is its own sum.
void expect_valid(std::uint64_t m, const std::vector<std::int64_t>& D,
                  const matching::Matching& r) {
  // Requires mates to pair every vertex with another over present pairs, each pair agreeing both
  // ways, and counts each pair once from its lower end.
  ASSERT_EQ(r.mates.size(), m);
  std::int64_t sum = 0;
  for (std::uint64_t i = 0; i < m; ++i) {
    ASSERT_LT(r.mates[i], m);
    EXPECT_NE(r.mates[i], i);
    EXPECT_EQ(r.mates[r.mates[i]], i);
    EXPECT_LT(D[i * m + r.mates[i]], kNoEdge);
    if (i < r.mates[i]) sum += D[i * m + r.mates[i]];
  }
  EXPECT_EQ(r.cost, sum);
}

TEST(Matching, AgainstEnumeration) {
  std::mt19937_64 rng(21);
  for (int rep = 0; rep < 400; ++rep) {
    // Even sizes from 2 to 12, small enough to enumerate.
    const std::uint64_t m = 2 * (1 + rng() % 6);
    // Small ranges give many ties, which exercise the blossoms most.
    const std::int64_t range = rep % 3 == 0 ? 2 : rep % 3 == 1 ? 10 : 1000;
    const auto D = random_distances(m, rng, range, 0.0);
    SCOPED_TRACE(testing::Message() << "rep " << rep << " m " << m);
    const auto r = matching::min_weight_perfect_matching(m, D);
    ASSERT_TRUE(r.has_value());
    expect_valid(m, D, *r);
    std::vector<bool> used(m, false);
    EXPECT_EQ(r->cost, enumerate(m, D, used, 0));
  }
}

TEST(Matching, AgainstSubsetRecursion) {
  std::mt19937_64 rng(8);
  for (int rep = 0; rep < 30; ++rep) {
    // Sizes 14 to 20, past enumeration but within the 2^m table; odd reps use range 3 for many
    // ties, even ones 100000.
    const std::uint64_t m = 14 + 2 * (rng() % 4);
    const auto D = random_distances(m, rng, rep % 2 ? 3 : 100000, 0.0);
    SCOPED_TRACE(testing::Message() << "rep " << rep << " m " << m);
    const auto r = matching::min_weight_perfect_matching(m, D);
    ASSERT_TRUE(r.has_value());
    expect_valid(m, D, *r);
    EXPECT_EQ(r->cost, subset_minimum(m, D));
  }
}

TEST(Matching, MetricDistancesOfPointsOnALine) {
  // Shortest-path distances, as the T-join passes them: |x_i - x_j|.
  std::mt19937_64 rng(2);
  for (int rep = 0; rep < 30; ++rep) {
    const std::uint64_t m = 2 + 2 * (rng() % 8);
    std::vector<std::int64_t> x(m), D(m * m);
    for (auto& v : x) v = static_cast<std::int64_t>(rng() % 50);
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t j = 0; j < m; ++j) D[i * m + j] = std::max(x[i] - x[j], x[j] - x[i]);
    const auto r = matching::min_weight_perfect_matching(m, D);
    ASSERT_TRUE(r.has_value());
    // On a line the best pairs neighbours in sorted order.
    std::sort(x.begin(), x.end());
    std::int64_t expected = 0;
    // For example x = {7, 1, 4, 9} sorts to 1, 4, 7, 9 and costs (4 - 1) + (9 - 7) = 5.
    for (std::uint64_t k = 0; k < m; k += 2) expected += x[k + 1] - x[k];
    EXPECT_EQ(r->cost, expected);
  }
}

TEST(Matching, MissingEdges) {
  // A result that comes back is perfect and optimal over the present pairs.
  std::mt19937_64 rng(4);
  int found = 0;
  for (int rep = 0; rep < 300; ++rep) {
    const std::uint64_t m = 2 * (1 + rng() % 6);
    const auto D = random_distances(m, rng, 20, 0.3);
    std::vector<bool> used(m, false);
    // kUnset here means no perfect matching exists over the present pairs.
    const std::int64_t best = enumerate(m, D, used, 0);
    const auto r = matching::min_weight_perfect_matching(m, D);
    SCOPED_TRACE(rep);
    if (best == kUnset) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    // A rep where a matching exists but none comes back is skipped; found counts the checked reps
    // and must be positive so skipping cannot pass the whole test.
    if (!r) continue;
    ++found;
    expect_valid(m, D, *r);
    EXPECT_EQ(r->cost, best);
  }
  EXPECT_GT(found, 0);
}

TEST(Matching, SmallCasesAndRefusals) {
  const std::int64_t far = kNoEdge;
  struct Case {
    const char* name;
    std::uint64_t m;
    std::vector<std::int64_t> D;
    std::optional<std::vector<std::uint64_t>> mates;
    std::int64_t cost;
  };
  // In four, pairs 0-1 and 2-3 cost 1 + 1 = 2 against 5 + 5 and 9 + 9 for the other pairings;
  // wrong size gives three entries for a 2x2 matrix, and all far sets every pair to kNoEdge
  // itself.
  const std::vector<Case> cases = {
      {"empty", 0, {}, std::vector<std::uint64_t>{}, 0},
      {"one pair", 2, {0, 7, 7, 0}, std::vector<std::uint64_t>{1, 0}, 7},
      {"four", 4, {0, 1, 5, 9, 1, 0, 9, 5, 5, 9, 0, 1, 9, 5, 1, 0},
       std::vector<std::uint64_t>{1, 0, 3, 2}, 2},
      {"odd", 3, {0, 1, 1, 1, 0, 1, 1, 1, 0}, std::nullopt, 0},
      {"wrong size", 2, {0, 1, 1}, std::nullopt, 0},
      {"all far", 4, {0, far, far, far, far, 0, far, far, far, far, 0, far, far, far, far, 0},
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = matching::min_weight_perfect_matching(c.m, c.D);
    ASSERT_EQ(r.has_value(), c.mates.has_value());
    if (!r) continue;
    EXPECT_EQ(r->mates, *c.mates);
    EXPECT_EQ(r->cost, c.cost);
  }
}

TEST(Matching, EqualDistancesAreDeterministic) {
  const std::uint64_t m = 10;
  std::vector<std::int64_t> D(m * m, 3);
  for (std::uint64_t i = 0; i < m; ++i) D[i * m + i] = 0;
  // Two runs on a fully tied matrix must agree, and five pairs of cost 3 give 15.
  const auto a = matching::min_weight_perfect_matching(m, D);
  const auto b = matching::min_weight_perfect_matching(m, D);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->mates, b->mates);
  EXPECT_EQ(a->cost, 15);
}

TEST(Matching, WorkingBytes) {
  // Only whether a size is accepted is checked, not the byte count.
  EXPECT_TRUE(matching::working_bytes(1000).has_value());
  // Far past any memory: refused before allocating.
  EXPECT_FALSE(matching::working_bytes(std::uint64_t{1} << 40).has_value());
  EXPECT_FALSE(matching::working_bytes(std::uint64_t{1} << 28).has_value());
}

}  // namespace
