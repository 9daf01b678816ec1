// The classic models solved through qv_model_solve_by by every searching
// method: each answer is feasible and optimal by enumeration of the model's
// own values, and only branch and bound says that it proved it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "model/classics.h"
#include "quorvel.h"
#include "model/solving_support.h"

using qvsolve::fresh;
using qvsolve::Handle;

namespace {

// Reads back the values of declared variables 0 to count-1 with qv_model_value, in declaration
// order, so a check can index them by the order its build declared them.
std::vector<std::int64_t> values_of(QvModel* m, std::uint32_t count) {
  std::vector<std::int64_t> v;
  for (std::uint32_t i = 0; i < count; ++i) v.push_back(qv_model_value(m, i));
  return v;
}

// Each row pairs a builder with a check that runs only after compiling, solving and the
// feasibility test have all passed.
struct Classic {
  const char* name;
  std::function<void(QvModel*)> build;
  std::function<void(QvModel*)> check;  // the answer is an optimum
};

// std::next_permutation starts from the sorted order {0,1,2,3}, so the loop visits all 24
// row-to-column assignments and keeps the least total cost.
double assignment_optimum() {
  std::vector<int> p = {0, 1, 2, 3};
  double best = INFINITY;
  do {
    double c = 0;
    for (int i = 0; i < 4; ++i) c += qvclassic::kAssignmentCost[i][p[i]];
    best = std::min(best, c);
  } while (std::next_permutation(p.begin(), p.end()));
  return best;
}

// The knapsack builder and its check share these vectors, so both see the same six items.
const std::vector<double> kValues = {10, 13, 7, 8, 9, 4}, kWeights = {5, 7, 3, 4, 6, 2};

// Each of the 64 bit masks is one subset, with bit i meaning item i is taken. For example, items
// 0, 1 and 2 weigh 5+7+3=15, which fits the capacity exactly, and are worth 30. Starting best at 0
// is sound because the empty subset always fits.
double knapsack_optimum() {
  double best = 0;
  for (std::uint32_t bits = 0; bits < 64; ++bits) {
    double v = 0, w = 0;
    for (std::uint32_t i = 0; i < 6; ++i)
      if ((bits >> i) & 1) {
        v += kValues[i];
        w += kWeights[i];
      }
    if (w <= 15) best = std::max(best, v);
  }
  return best;
}

const Classic kClassics[] = {
    {"petersen",
     [](QvModel* m) { qvclassic::colouring(m, 10, qvclassic::petersen_edges(), 3); },
     [](QvModel* m) {
       // The first ten variables are the vertex colours, and every edge must join two different
       // colours.
       const auto c = values_of(m, 10);
       for (auto [a, b] : qvclassic::petersen_edges()) EXPECT_NE(c[a], c[b]);
     }},
    {"assignment categorical", qvclassic::assignment_categorical,
     [](QvModel* m) { EXPECT_EQ(qv_model_objective(m), assignment_optimum()); }},
    {"assignment binary", qvclassic::assignment_binary,
     [](QvModel* m) { EXPECT_EQ(qv_model_objective(m), assignment_optimum()); }},
    {"knapsack", [](QvModel* m) { qvclassic::knapsack(m, kValues, kWeights, 15.0); },
     [](QvModel* m) {
       EXPECT_EQ(qv_model_objective(m), knapsack_optimum());
       const auto take = values_of(m, 6);
       double w = 0;
       for (std::size_t i = 0; i < 6; ++i) w += kWeights[i] * static_cast<double>(take[i]);
       EXPECT_LE(w, 15.0);
     }},
    {"six queens", [](QvModel* m) { qvclassic::queens(m, 6); },
     [](QvModel* m) {
       // q[r] is the column of the queen in row r. Equal columns, or a column gap equal to the row
       // gap, would mean a shared column or diagonal.
       const auto q = values_of(m, 6);
       for (int r1 = 0; r1 < 6; ++r1)
         for (int r2 = r1 + 1; r2 < 6; ++r2) {
           EXPECT_NE(q[r1], q[r2]);
           EXPECT_NE(std::abs(q[r1] - q[r2]), r2 - r1);
         }
     }},
    {"cubic",
     [](QvModel* m) {
       for (int i = 0; i < 3; ++i) qv_model_binary(m);
       for (std::uint32_t v = 0; v < 3; ++v) qv_model_lit(m, v, 1);
       qv_model_objective_product(m, 0, -5.0);
       for (std::uint32_t v = 0; v < 3; ++v) qv_model_objective_term(m, 0, 1.0, v, 1);
     },
     [](QvModel* m) {
       double best = INFINITY;
       for (int bits = 0; bits < 8; ++bits) {
         const int x = bits & 1, y = (bits >> 1) & 1, z = (bits >> 2) & 1;
         // Over the eight states the least value is -2, reached at x=y=z=1: -5+1+1+1.
         best = std::min(best, -5.0 * (x * y * z) + x + y + z);
       }
       EXPECT_EQ(qv_model_objective(m), best);
     }},
};

struct ClassicRun {
  std::size_t classic;
  std::uint32_t method;
  std::uint64_t budget;
};

class Classics : public ::testing::TestWithParam<ClassicRun> {};

// The run fails at the first of these steps that does not succeed: compile, solve, feasibility,
// then the row's own check.
TEST_P(Classics, SearchingMethodsReachTheOptima) {
  const Classic& c = kClassics[GetParam().classic];
  const std::uint32_t method = GetParam().method;
  SCOPED_TRACE(std::string(c.name) + ", method " + std::to_string(method));
  Handle m = fresh();
  c.build(m.get());
  ASSERT_GT(qv_model_compile(m.get()), 0u);
  ASSERT_EQ(qv_model_solve_by(m.get(), method, GetParam().budget), 1u);
  ASSERT_EQ(qv_model_feasible(m.get()), 1u);
  c.check(m.get());
  // Only branch and bound proves its answer optimal.
  EXPECT_EQ(qv_model_proved(m.get()), method == 3 ? 1u : 0u);
}

// Six classics times methods 1, 2 and 3 gives 18 runs.
std::vector<ClassicRun> classic_runs() {
  std::vector<ClassicRun> runs;
  for (std::size_t c = 0; c < std::size(kClassics); ++c)
    for (std::uint32_t method : {1u, 2u, 3u}) {
      // The knapsack row's squared penalty makes couplings of several
      // hundred: at the default 50000 iterations tabu search ends on a
      // feasible value of 29 (as a single default anneal mostly does), and
      // reaches 30 with ten times as many.
      const bool knapsack_tabu = std::string(kClassics[c].name) == "knapsack" && method == 1;
      // Only tabu search on the knapsack gets an explicit budget. Every other run passes 0.
      runs.push_back({c, method, knapsack_tabu ? 500000u : 0u});
    }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Models, Classics, ::testing::ValuesIn(classic_runs()));

}  // namespace
