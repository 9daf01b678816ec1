// Training: parameter steps checked where the chains are forced (fields and
// couplings so strong that every draw is certain), learning on
// bars-and-stripes scored by the closed-form likelihood, convergence of
// fields to the data means, determinism and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "ebm/ebm.h"
#include "support.h"

namespace {

using quorvel::ebm::Dataset;
using quorvel::ebm::FitError;
using quorvel::ebm::TrainConfig;
using quorvel::graph::Graph;
using Row = std::vector<std::int8_t>;

Graph trained(const Graph& g, const Dataset& d, const TrainConfig& c, std::uint64_t seed) {
  auto r = quorvel::ebm::train(g, d, c, seed);
  if (const auto* e = std::get_if<FitError>(&r)) {
    ADD_FAILURE() << e->display();
    return g;
  }
  return std::get<Graph>(std::move(r));
}

// A field of 1e6 at beta 1 makes +1 certain: exp(-2e6) is 0, so the
// heat-bath probability is exactly 1.
constexpr double kHuge = 1e6;

// Sum over the epochs of the learning rate: linear from rate to 0.1 rate,
// so the mean is 0.55 rate, unless there is one epoch.
double rate_sum(double rate, std::uint64_t epochs) {
  return epochs < 2 ? rate * epochs : 0.55 * rate * static_cast<double>(epochs);
}

std::uint64_t groups(std::uint64_t rows, std::uint64_t batch) {
  const std::uint64_t b = batch == 0 ? 1 : batch;
  return (rows + b - 1) / b;
}

TEST(TrainSteps, EachMinibatchMovesAForcedFieldByTwiceTheRate) {
  // Data -1 against a free chain that always gives +1: every row adds -2 to
  // the field's accumulator, and a group of b rows moves it by -2 b (lr / b).
  struct Case {
    std::uint64_t rows, batch, epochs;
    double rate;
  };
  const Case cases[] = {{1, 8, 1, 0.05}, {10, 4, 1, 0.05}, {10, 4, 7, 0.03},  {10, 0, 3, 0.1},
                        {5, 5, 2, 0.2},  {5, 20, 4, 0.05}, {9, 2, 300, 0.05}, {3, 1, 2, -0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.rows << " rows, batch " << c.batch << ", " << c.epochs << " epochs");
    ebmtest::Problem p{2, {kHuge, kHuge}, {}};
    const Dataset d{std::vector<Row>(c.rows, Row{-1, -1}), 2};
    const Graph g = trained(p.graph(), d, {c.epochs, 1, 1, c.rate, c.batch}, 4);
    const double expected = kHuge - 2.0 * rate_sum(c.rate, c.epochs) * groups(c.rows, c.batch);
    for (std::uint64_t i = 0; i < 2; ++i) EXPECT_NEAR(g.h[i], expected, 1e-6);
  }
}

TEST(TrainSteps, ForcedCouplingsMoveByTheirPhaseDifference) {
  // Spins 0 and 1 visible, coupled by +1e6, so the free chain always aligns
  // them; data rows have them opposed, so each row adds -2 to the coupling.
  // Spin 2 is hidden and coupled to spin 0 by -1e6: the clamped chain must
  // set it opposite to spin 0, as the free chain does, so that coupling
  // never moves.
  ebmtest::Problem p{3, {0.0, 0.0, 0.0}, {{0, 1, kHuge}, {0, 2, -kHuge}}};
  const Dataset d{{{1, -1}, {-1, 1}, {1, -1}, {-1, 1}, {1, -1}, {1, -1}}, 2};
  for (std::uint64_t batch : {1, 2, 4}) {
    SCOPED_TRACE(batch);
    const Graph g = trained(p.graph(), d, {5, 2, 2, 0.05, batch}, 11);
    ASSERT_EQ(g.m, 2u);
    // Row 0 lists neighbour 1, then neighbour 2.
    EXPECT_NEAR(g.couplings[g.offsets[0]], kHuge - 2.0 * rate_sum(0.05, 5) * groups(6, batch),
                1e-6);
    EXPECT_EQ(g.couplings[g.offsets[0] + 1], -kHuge);
  }
}

TEST(Train, KeepsTheStructureAndIsReproducible) {
  const Graph start = quorvel::ebm::dbm(4, {3, 2});
  const Dataset d{{{1, -1, 1, -1}, {1, 1, -1, -1}, {-1, -1, -1, 1}}, 4};
  const TrainConfig c{20, 2, 2, 0.1, 2};
  const Graph a = trained(start, d, c, 7);
  const Graph b = trained(start, d, c, 7);
  const Graph other = trained(start, d, c, 8);
  EXPECT_EQ(a.offsets, start.offsets);
  EXPECT_EQ(a.ids, start.ids);
  EXPECT_EQ(a.colour, start.colour);
  EXPECT_EQ(a.classes, start.classes);
  EXPECT_EQ(a.couplings, b.couplings);
  EXPECT_EQ(a.h, b.h);
  EXPECT_NE(a.couplings, other.couplings);
  EXPECT_NE(a.couplings, start.couplings);
}

TEST(Train, RaisesTheLikelihoodOfBarsAndStripes) {
  const auto rows = quorvel::ebm::bars_and_stripes(3);
  const Dataset d{rows, 9};
  const Graph start = quorvel::ebm::rbm(9, 16);
  const double before = ebmtest::rbm_log_likelihood(start, d);
  EXPECT_NEAR(before, -9 * std::log(2.0), 1e-12);
  const Graph a = trained(start, d, {}, 1);
  const double after = ebmtest::rbm_log_likelihood(a, d);
  // The best any model can do on 14 distinct rows is ln(1/14) = -2.64; the
  // start is -6.24.
  EXPECT_LE(after, -std::log(14.0) + 1e-12);
  EXPECT_GT(after, before + 2.0);
  const Graph b = trained(start, d, {}, 1);
  EXPECT_EQ(a.couplings, b.couplings);
  EXPECT_EQ(a.h, b.h);
}

TEST(Train, FieldsAloneConvergeToTheDataMeans) {
  // Without couplings the free chain draws each spin with mean tanh(h), so
  // the fixed point of the updates is h = atanh(data mean).
  const Dataset d{{{1, 1, 1},
                   {1, -1, -1},
                   {1, -1, 1},
                   {-1, 1, -1},
                   {1, -1, 1},
                   {1, 1, -1},
                   {-1, -1, 1},
                   {1, -1, -1}},
                  3};
  const double means[3] = {0.5, -0.25, 0.0};
  ebmtest::Problem p{3, {0.0, 0.0, 0.0}, {}};
  const Graph g = trained(p.graph(), d, {600, 1, 1, 0.05, 8}, 5);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(std::tanh(g.h[i]), means[i], 0.1);
  }
}

TEST(Train, RefusesRatesAndParametersThatAreNotFinite) {
  ebmtest::Problem p{2, {kHuge, kHuge}, {}};
  const Dataset d{std::vector<Row>(4, Row{-1, -1}), 2};
  struct Case {
    double rate;
    std::uint8_t tag;
    std::string text;
  };
  const Case cases[] = {
      {NAN, 5, "the learning rate is NaN, and training needs a finite rate"},
      {INFINITY, 5, "the learning rate is inf, and training needs a finite rate"},
      {-INFINITY, 5, "the learning rate is -inf, and training needs a finite rate"},
      // -2 b (1e308 / b) overflows in the first update.
      {1e308, 6,
       "training made a parameter non-finite in epoch 0, so the machine is left as it was; a "
       "smaller learning rate may help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto r = quorvel::ebm::train(p.graph(), d, {3, 1, 1, c.rate, 2}, 0);
    ASSERT_TRUE(std::holds_alternative<FitError>(r));
    EXPECT_EQ(std::get<FitError>(r).tag(), c.tag);
    EXPECT_EQ(std::get<FitError>(r).display(), c.text);
  }
}

}  // namespace
