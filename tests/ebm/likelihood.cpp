// The exact likelihood against brute-force sums and the restricted machine's
// closed form, its bounds, and the data checks with their texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

#include "ebm/ebm.h"
#include "support.h"

namespace {

using quorvel::ebm::Dataset;
using quorvel::ebm::FitError;
using quorvel::ebm::log_likelihood;
using Row = std::vector<std::int8_t>;

double value_of(const quorvel::ebm::LikelihoodResult& r) {
  if (const auto* e = std::get_if<FitError>(&r)) ADD_FAILURE() << e->display();
  return std::holds_alternative<double>(r) ? std::get<double>(r) : NAN;
}

// Rows drawn uniformly from the patterns of width v.
std::vector<Row> random_rows(std::uint64_t count, std::uint64_t v, std::uint64_t seed) {
  quorvel::Pcg32 r(seed, 3);
  std::vector<Row> rows(count, Row(v));
  for (auto& row : rows)
    for (auto& x : row) x = r.next_u32() & 1 ? 1 : -1;
  return rows;
}

TEST(Likelihood, EqualsBruteForceOnGeneralGraphs) {
  struct Case {
    std::uint64_t n, v;
    double density, scale;
  };
  const Case cases[] = {{1, 1, 0.0, 1.0}, {4, 2, 1.0, 0.8}, {6, 6, 0.5, 1.5},
                        {7, 3, 0.6, 2.0}, {9, 4, 0.4, 0.5}, {10, 1, 0.3, 3.0}};
  for (std::uint64_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(k);
    const auto p = ebmtest::random_problem(c.n, c.density, c.scale, 100 + k);
    const Dataset d{random_rows(5, c.v, k), c.v};
    const double expected = ebmtest::brute_log_likelihood(p, d);
    EXPECT_NEAR(value_of(log_likelihood(p.graph(), d)), expected, 1e-10 * (1 + std::abs(expected)));
  }
}

TEST(Likelihood, EqualsTheClosedFormOfRestrictedMachines) {
  struct Case {
    std::uint64_t v, h;
  };
  // The last case sits at the enumeration limit.
  const Case cases[] = {{1, 1}, {3, 4}, {5, 2}, {4, 8}, {20, 2}};
  for (std::uint64_t k = 0; k < std::size(cases); ++k) {
    const auto [v, h] = cases[k];
    SCOPED_TRACE(k);
    quorvel::Pcg32 r(k, 9);
    ebmtest::Problem p;
    p.n = v + h;
    for (std::uint64_t i = 0; i < p.n; ++i) p.h.push_back(r.next_f64() - 0.5);
    for (std::uint32_t i = 0; i < v; ++i)
      for (std::uint32_t j = 0; j < h; ++j)
        p.edges.push_back({i, static_cast<std::uint32_t>(v + j), 1.5 * (r.next_f64() - 0.5)});
    const auto g = p.graph();
    const Dataset d{random_rows(7, v, 50 + k), v};
    const double expected = ebmtest::rbm_log_likelihood(g, d);
    EXPECT_NEAR(value_of(log_likelihood(g, d)), expected, 1e-10 * (1 + std::abs(expected)));
  }
}

TEST(Likelihood, ZeroWeightsScoreMinusVisibleTimesLnTwo) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, 0}, {2, 0}, {1, 1}, {3, 5}, {9, 9}};
  for (auto [v, h] : cases) {
    SCOPED_TRACE(testing::Message() << v << "x" << h);
    const Dataset d{random_rows(4, v, v * 31 + h), v};
    const double expected = -static_cast<double>(v) * std::log(2.0);
    EXPECT_NEAR(value_of(log_likelihood(quorvel::ebm::rbm(v, h), d)), expected, 1e-13 * v);
  }
}

TEST(Likelihood, DistinctRowsAverageAtMostMinusLnOfTheirCount) {
  // The rows' probabilities sum to at most 1, so by concavity of ln their
  // average log is at most ln(1 / count).
  for (std::uint64_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const std::uint64_t v = 2 + k % 4;
    const auto p = ebmtest::random_problem(v + 3, 0.7, 2.0, 200 + k);
    auto rows = ebmtest::all_patterns(v);
    rows.resize(rows.size() - k % 3);
    const double ll = value_of(log_likelihood(p.graph(), Dataset{rows, v}));
    EXPECT_LE(ll, -std::log(static_cast<double>(rows.size())) + 1e-12);
  }
}

TEST(Likelihood, AnUnderflowedPatternGivesMinusInfinity) {
  ebmtest::Problem p{2, {1000.0, 0.0}, {}};
  const double ll = value_of(log_likelihood(p.graph(), Dataset{{{-1, 1}, {1, 1}}, 2}));
  EXPECT_TRUE(std::isinf(ll) && ll < 0);
}

TEST(Likelihood, RefusalsComeInOrderWithTheirTexts) {
  struct Case {
    const char* what;
    quorvel::graph::Graph graph;
    Dataset data;
    std::uint8_t tag;
    std::string text;
  };
  const std::string too_many =
      "this model has 23 spins and the exact likelihood enumerates every state, which is "
      "refused above 22. It is refused rather than estimated because a likelihood is what "
      "expressivity is JUDGED by here, and an estimate is worst exactly where sampling is "
      "worst. Fit fewer hidden units, or score the model by something other than the exact "
      "likelihood.";
  Case cases[] = {
      {"no rows", quorvel::ebm::rbm(2, 0), Dataset{{}, 2}, 0,
       "no data rows; there is nothing to fit"},
      {"wider than the model, before rows", quorvel::ebm::rbm(3, 0),
       Dataset{{{1, 1}, {0, 0, 0, 0}}, 4}, 3, "the model has 3 spins and the data needs 4 visible"},
      {"short row", quorvel::ebm::rbm(2, 1), Dataset{{{1, 1}, {1}}, 2}, 1,
       "row 1 has 1 visible entries, and the dataset declares 2"},
      {"entry 0", quorvel::ebm::rbm(2, 0), Dataset{{{1, 1}, {-1, 0}, {1, 1}}, 2}, 2,
       "row 1 position 1 is 0, and a spin is -1 or +1"},
      {"negative entry", quorvel::ebm::rbm(3, 0), Dataset{{{1, -1, -7}}, 3}, 2,
       "row 0 position 2 is -7, and a spin is -1 or +1"},
      {"row error before the size limit", quorvel::ebm::rbm(1, 22), Dataset{{{2}}, 1}, 2,
       "row 0 position 0 is 2, and a spin is -1 or +1"},
      {"23 spins", quorvel::ebm::rbm(1, 22), Dataset{{{1}}, 1}, 4, too_many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = log_likelihood(c.graph, c.data);
    ASSERT_TRUE(std::holds_alternative<FitError>(r));
    EXPECT_EQ(std::get<FitError>(r).tag(), c.tag);
    EXPECT_EQ(std::get<FitError>(r).display(), c.text);
    // Training applies the same data checks.
    const auto t = quorvel::ebm::train(c.graph, c.data, {}, 0);
    if (c.tag != 4) {
      ASSERT_TRUE(std::holds_alternative<FitError>(t));
      EXPECT_EQ(std::get<FitError>(t).display(), c.text);
    }
  }
}

TEST(Likelihood, NoSpinLimitWhenTraining) {
  const auto g = quorvel::ebm::rbm(1, 22);
  const auto t = quorvel::ebm::train(g, Dataset{{{1}}, 1}, {1, 1, 1, 0.05, 1}, 0);
  EXPECT_TRUE(std::holds_alternative<quorvel::graph::Graph>(t));
}

}  // namespace
