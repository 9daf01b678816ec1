// The exact likelihood against brute-force sums and the restricted machine's
// closed form, its bounds, patterns far below the most likely state against
// closed forms and per-pattern sums, and the data checks with their texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// Two spins, both visible. A coupling J: the row (+1, -1) has probability
// e^-J / (2 e^J + 2 e^-J), so ln P = -2J - ln 2 - ln(1 + e^-2J). A field h on
// spin 0 alone: ln P(-1, +1) = -2h - ln 2 - ln(1 + e^-2h) and
// ln P(+1, +1) = -ln 2 - ln(1 + e^-2h). Past J = 354 the row's share of the
// largest weight is subnormal, past 373 it is 0; at h = 1e308 the log itself
// is below the doubles.
TEST(Likelihood, FarPatternsMatchTheirClosedForm) {
  auto tail = [](double x) { return std::log(2.0) + std::log1p(std::exp(-2.0 * x)); };
  struct Case {
    const char* what;
    ebmtest::Problem p;
    std::vector<Row> rows;
    double expected;
  };
  const std::vector<Case> cases = {
      {"J 300, ordinary", {2, {0.0, 0.0}, {{0, 1, 300.0}}}, {{1, -1}}, -600.0 - tail(300.0)},
      {"J 370, subnormal", {2, {0.0, 0.0}, {{0, 1, 370.0}}}, {{1, -1}}, -740.0 - tail(370.0)},
      {"J 400", {2, {0.0, 0.0}, {{0, 1, 400.0}}}, {{1, -1}}, -800.0 - tail(400.0)},
      {"J 1000", {2, {0.0, 0.0}, {{0, 1, 1000.0}}}, {{1, -1}}, -2000.0 - tail(1000.0)},
      {"J 1000, both rows of the pattern", {2, {0.0, 0.0}, {{0, 1, 1000.0}}},
       {{1, -1}, {-1, 1}, {1, -1}}, -2000.0 - tail(1000.0)},
      {"h 1000 with an ordinary row", {2, {1000.0, 0.0}, {}}, {{-1, 1}, {1, 1}},
       ((-2000.0 - tail(1000.0)) + -tail(1000.0)) / 2},
      {"h 1e308", {2, {1e308, 0.0}, {}}, {{-1, 1}}, -INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(value_of(log_likelihood(c.p.graph(), Dataset{c.rows, 2})), c.expected);
  }
}

// The edges and fields of a Graph, for the independent energy of support.h.
ebmtest::Problem problem_of(const quorvel::graph::Graph& g) {
  ebmtest::Problem p{g.n, g.h, {}};
  for (std::uint32_t i = 0; i < g.n; ++i)
    for (std::uint64_t q = g.offsets[i]; q < g.offsets[i + 1]; ++q)
      if (g.ids[q] > i) p.edges.push_back({i, g.ids[q], g.couplings[q]});
  return p;
}

// The average ln P(row), each visible pattern and ln Z summed around its own
// largest weight. `reaches` tells whether a row's pattern, summed around the
// largest weight of all states, falls below the normal doubles.
struct Stable {
  double value;
  bool reaches;
};
Stable stable_log_likelihood(const ebmtest::Problem& p, const Dataset& d) {
  const std::uint64_t states = std::uint64_t{1} << p.n, patterns = std::uint64_t{1} << d.visible;
  std::vector<double> lw(states);
  double top = -INFINITY;
  std::vector<double> pattern_top(patterns, -INFINITY);
  for (std::uint64_t s = 0; s < states; ++s) {
    lw[s] = -ebmtest::energy(p, s);
    top = std::max(top, lw[s]);
    pattern_top[s % patterns] = std::max(pattern_top[s % patterns], lw[s]);
  }
  double z = 0.0;
  std::vector<double> shifted(patterns, 0.0), own(patterns, 0.0);
  for (std::uint64_t s = 0; s < states; ++s) {
    z += std::exp(lw[s] - top);
    shifted[s % patterns] += std::exp(lw[s] - top);
    own[s % patterns] += std::exp(lw[s] - pattern_top[s % patterns]);
  }
  const double log_z = std::log(z) + top;
  Stable out{0.0, false};
  for (const auto& row : d.rows) {
    const std::uint64_t x = ebmtest::index_of(row);
    out.value += std::log(own[x]) + pattern_top[x] - log_z;
    out.reaches = out.reaches || shifted[x] < std::numeric_limits<double>::min();
  }
  out.value /= static_cast<double>(d.rows.size());
  return out;
}

// A random machine: n spins, the first v visible, each pair coupled with
// probability `density`, weights drawn from [-scale, scale).
struct RandomMachine {
  std::uint64_t n, v;
  double density, scale;
  ebmtest::Problem draw(std::uint64_t seed) const {
    return ebmtest::random_problem(n, density, scale, seed);
  }
};

// Couplings and fields of a few hundred, as after a large learning rate: some
// patterns lie hundreds below the most likely state. Machine k is drawn with
// seed 400 + k.
constexpr RandomMachine kFarMachines[] = {{3, 2, 1.0, 500.0}, {6, 3, 0.7, 300.0},
                                          {8, 4, 0.5, 150.0}, {10, 6, 0.4, 100.0},
                                          {12, 3, 0.3, 600.0}};

// The far machines and one trained on bars-and-stripes at rate 1000.
TEST(Likelihood, FarPatternsMatchPerPatternSums) {
  for (std::uint64_t k = 0; k < std::size(kFarMachines); ++k) {
    const RandomMachine& c = kFarMachines[k];
    SCOPED_TRACE(k);
    const auto p = c.draw(400 + k);
    const Dataset d{ebmtest::all_patterns(c.v), c.v};
    const Stable truth = stable_log_likelihood(p, d);
    ASSERT_TRUE(truth.reaches);
    EXPECT_NEAR(value_of(log_likelihood(p.graph(), d)), truth.value, 1e-12 * std::abs(truth.value));
  }
  const Dataset bas{quorvel::ebm::bars_and_stripes(2), 4};
  const auto trained = quorvel::ebm::train(quorvel::ebm::rbm(4, 4), bas, {40, 1, 1, 1000.0, 2}, 7);
  ASSERT_TRUE(std::holds_alternative<quorvel::graph::Graph>(trained));
  const auto& g = std::get<quorvel::graph::Graph>(trained);
  const Stable truth = stable_log_likelihood(problem_of(g), bas);
  ASSERT_TRUE(truth.reaches);
  EXPECT_NEAR(value_of(log_likelihood(g, bas)), truth.value, 1e-12 * std::abs(truth.value));
}

// Rows whose patterns do not underflow keep the sums around the one largest
// weight, formed here in the same order, bit for bit: on machines where no
// pattern underflows, and on the far machines, scored on their other rows.
TEST(Likelihood, OrdinaryPatternsKeepTheSharedMaximumBitForBit) {
  const RandomMachine near[] = {{5, 2, 0.8, 1.0}, {9, 4, 0.5, 3.0}, {11, 5, 0.4, 20.0}};
  auto check = [](const RandomMachine& c, std::uint64_t seed, bool far) {
    SCOPED_TRACE(seed);
    const auto g = c.draw(seed).graph();
    const std::uint64_t states = std::uint64_t{1} << c.n, patterns = std::uint64_t{1} << c.v;
    std::vector<double> lw(states);
    double M = -INFINITY;
    for (std::uint64_t s = 0; s < states; ++s) {
      std::vector<std::int8_t> spins(c.n);
      for (std::uint64_t i = 0; i < c.n; ++i)
        spins[i] = static_cast<std::int8_t>(ebmtest::spin(s, i));
      lw[s] = -g.energy(spins);
      M = std::max(M, lw[s]);
    }
    double Z = 0.0;
    std::vector<double> P(patterns, 0.0);
    for (std::uint64_t s = 0; s < states; ++s) {
      const double w = std::exp(lw[s] - M);
      Z = Z + w;
      P[s % patterns] += w;
    }
    std::vector<Row> rows;
    for (const auto& row : ebmtest::all_patterns(c.v))
      if (P[ebmtest::index_of(row)] >= std::numeric_limits<double>::min()) rows.push_back(row);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.size() < patterns, far);
    double total = 0.0;
    for (const auto& row : rows)
      total = total + ((std::log(P[ebmtest::index_of(row)]) + M) - (std::log(Z) + M));
    const double expected = total / static_cast<double>(rows.size());
    EXPECT_EQ(value_of(log_likelihood(g, Dataset{rows, c.v})), expected);
  };
  for (std::uint64_t k = 0; k < std::size(near); ++k) check(near[k], 500 + k, false);
  for (std::uint64_t k = 0; k < std::size(kFarMachines); ++k) check(kFarMachines[k], 400 + k, true);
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
