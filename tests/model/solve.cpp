// Solving compiled models by annealing: the ladders, the runs and their
// counters, the refusals of the solve exports, and classic models solved end
// to end through the C interface with fixed seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/power.h"
#include "model/model.h"
#include "model/classics.h"
#include "model/solving_support.h"
#include "quorvel.h"
#include "tempering/tempering.h"

using namespace quorvel;
using qvsolve::error_text;
using qvsolve::violation_texts;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using qvsolve::fresh;
using qvsolve::Handle;

// The default name of variable i.
std::string vname(std::uint64_t i) {
  std::string s = "v";
  s += std::to_string(i);
  return s;
}

// A small model with an objective, a constraint and a slack variable.
Handle small_model() {
  Handle m = fresh();
  for (int i = 0; i < 3; ++i) qv_model_categorical(m.get(), 3);
  qv_model_not_equal(m.get(), 0, 1);
  qv_model_lit(m.get(), 0, 2);
  qv_model_lit(m.get(), 1, 2);
  qv_model_lit(m.get(), 2, 2);
  qv_model_close(m.get(), 1, 2);
  qv_model_objective_term(m.get(), 1, 2.0, 2, 2);
  qv_model_objective_pair(m.get(), 0, 1.0, 0, 1, 1, 0);
  EXPECT_GT(qv_model_compile(m.get()), 0u);
  return m;
}

// Everything a host can read of an answer list.
struct Snapshot {
  std::vector<double> energies;
  std::vector<std::map<std::string, std::int64_t>> assignments;
  double energy;
  std::uint32_t agreed, tries;
  std::uint64_t samples, reads;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(QvModel* m) {
  Snapshot s{{}, {}, qv_model_energy(m), qv_model_agreed(m), qv_model_tries(m),
             qv_model_cost_samples(m), qv_model_cost_reads(m)};
  for (const model::Answer& a : m->answers) {
    s.energies.push_back(a.energy);
    s.assignments.push_back(a.assignment);
  }
  return s;
}

// ---- Ladders ---------------------------------------------------------------------------

TEST(Ladders, DefaultLadderValues) {
  const model::Ladder d = model::default_ladder();
  const auto stages = d.stages();
  ASSERT_EQ(stages.size(), 120u);
  for (std::size_t k = 0; k < stages.size(); ++k) {
    EXPECT_EQ(stages[k].beta, quorvel::rung_power(1.0435710354669083, k) * 0.05);
    EXPECT_EQ(stages[k].sweeps, 40u);
    EXPECT_EQ(stages[k].domain_wall_penalty, 1.0);
    EXPECT_EQ(stages[k].copy_penalty, 1.0);
  }
  EXPECT_EQ(stages.front().beta, 0.05);
  EXPECT_EQ(stages.back().beta, 8.00000000000004);
  // The default is the geometric ladder that qv_model_solve_with builds when
  // every argument is 0: 120 rungs of 40 sweeps from 0.05 to 8.
  const model::Ladder g = model::Ladder::geometric(0.05, 8.0, 120, 40);
  EXPECT_EQ(g.base, d.base);
  const auto from_ends = g.stages();
  ASSERT_EQ(from_ends.size(), stages.size());
  for (std::size_t k = 0; k < stages.size(); ++k) EXPECT_EQ(from_ends[k].beta, stages[k].beta);
}

TEST(Ladders, AHugeLadderTakesNoMemoryAndKeepsItsValues) {
  const std::uint64_t rungs = 0xFFFFFFFFu;
  const model::Ladder l = model::Ladder::geometric(0.05, 8.0, rungs, 40);
  const double base = std::pow(8.0 / 0.05, 1.0 / static_cast<double>(rungs - 1));
  EXPECT_EQ(l.rungs, rungs);
  for (std::uint64_t i : {std::uint64_t{0}, std::uint64_t{12345}, rungs - 1})
    EXPECT_EQ(l.stage(i).beta, quorvel::rung_power(base, i) * 0.05);
  EXPECT_NEAR(l.stage(rungs - 1).beta, 8.0, 1e-4);  // rounding of the base, raised to 2^32
}

// ---- Runs --------------------------------------------------------------------------------

TEST(Runs, AnnealRunIsTheStagedAnnealOfTheCompiledGraph) {
  Handle m = small_model();
  const model::CompiledModel& c = *m->compiled;
  const model::Ladder ladders[] = {model::default_ladder(), model::Ladder::geometric(0.2, 3.0, 7, 5)};
  for (const model::Ladder& l : ladders)
    for (std::uint64_t seed : {0u, 1u, 17u}) {
      prices::Ledger ledger;
      const auto want = tempering::anneal_stages(c.graph, l.stages(), seed, &ledger);
      const model::Answer a = model::anneal_run(c, l, seed);
      EXPECT_EQ(a.energy, want.energy);
      EXPECT_EQ(a.energy, c.graph.energy(want.spins));
      EXPECT_EQ(a.assignment, model::report(c, want.spins).assignment);
      EXPECT_EQ(a.updates, ledger.updates);
      EXPECT_EQ(a.reads, ledger.reads);
      EXPECT_EQ(a.writes, 0u);
      EXPECT_EQ(a.agreed, 1u);
      EXPECT_EQ(a.tries, 1u);
    }
}

TEST(Runs, CountersOfTheDefaultSolve) {
  Handle m = small_model();
  const std::uint64_t n = m->compiled->graph.n;
  ASSERT_EQ(qv_model_solve(m.get(), 3), 1u);
  ASSERT_EQ(qv_model_answers(m.get()), 3u);
  for (const model::Answer& a : m->answers) {
    EXPECT_EQ(a.updates, 4800 * n);
    EXPECT_EQ(a.reads, 4800 * n);
    EXPECT_EQ(a.writes, 0u);
    EXPECT_EQ(a.agreed, 1u);
    EXPECT_EQ(a.tries, 1u);
  }
  EXPECT_EQ(qv_model_cost_samples(m.get()), 3 * 4800 * n);
  EXPECT_EQ(qv_model_cost_reads(m.get()), 3 * 4800 * n);
  EXPECT_EQ(qv_model_cost_writes(m.get()), 0u);
  EXPECT_EQ(qv_model_tries(m.get()), 3u);
  EXPECT_EQ(qv_model_joules(m.get(), 7.09e-15, 1.692e-12, 1.536e-10),
            (7.09e-15 * (3.0 * 4800 * n) + 1.692e-12 * (3.0 * 4800 * n)) + 0.0);
  // Each answer is the report of its own state: energy recomputed from its values.
  for (const model::Answer& a : m->answers) {
    std::vector<std::int8_t> s(n, -1);
    for (std::size_t v = 0; v < 3; ++v)
      m->compiled->layouts[v].encode(static_cast<std::uint64_t>(a.assignment.at(vname(v))), s);
    EXPECT_TRUE(a.undecoded.empty());
    EXPECT_EQ(model::report(*m->compiled, s).assignment, a.assignment);
  }
}

TEST(Runs, ZeroRunsMakeOneRunWithSeedZero) {
  Handle m = small_model();
  ASSERT_EQ(qv_model_solve(m.get(), 0), 1u);
  ASSERT_EQ(qv_model_answers(m.get()), 1u);
  const model::Answer one = model::anneal_run(*m->compiled, model::default_ladder(), 0);
  EXPECT_EQ(m->answers[0].energy, one.energy);
  EXPECT_EQ(m->answers[0].assignment, one.assignment);
  EXPECT_EQ(qv_model_agreed(m.get()), 1u);
  EXPECT_EQ(qv_model_tries(m.get()), 1u);
}

TEST(Runs, SameArgumentsSameAnswersWhateverCameBefore) {
  Handle m = small_model();
  ASSERT_EQ(qv_model_solve(m.get(), 5), 1u);
  const Snapshot first = snapshot(m.get());
  ASSERT_EQ(qv_model_solve_with(m.get(), 2, 0.5, 2.0, 3, 1), 1u);
  ASSERT_EQ(qv_model_solve(m.get(), 5), 1u);
  EXPECT_EQ(snapshot(m.get()), first);
  // Seeds 0 .. r-1 in order: the list of five starts with the list of two.
  ASSERT_EQ(qv_model_solve(m.get(), 2), 1u);
  EXPECT_EQ(snapshot(m.get()).energies,
            (std::vector<double>{first.energies[0], first.energies[1]}));
}

TEST(Runs, SolveWithZerosIsTheDefaultSolve) {
  Handle m = small_model();
  ASSERT_EQ(qv_model_solve(m.get(), 4), 1u);
  const Snapshot by_default = snapshot(m.get());
  ASSERT_EQ(qv_model_solve_with(m.get(), 4, 0.0, 0.0, 0, 0), 1u);
  EXPECT_EQ(snapshot(m.get()), by_default);
  // A negative beta_min also starts at 0.05.
  ASSERT_EQ(qv_model_solve_with(m.get(), 2, -1.0, 3.0, 0, 0), 1u);
  const Snapshot negative = snapshot(m.get());
  ASSERT_EQ(qv_model_solve_with(m.get(), 2, 0.05, 3.0, 120, 40), 1u);
  EXPECT_EQ(snapshot(m.get()), negative);
}

TEST(Runs, RefusalsChangeNothing) {
  EXPECT_EQ(qv_model_solve(nullptr, 1), 0u);
  EXPECT_EQ(qv_model_solve_with(nullptr, 1, 0, 0, 0, 0), 0u);
  Handle never = fresh();
  qv_model_binary(never.get());
  EXPECT_EQ(qv_model_solve(never.get(), 1), 0u);
  EXPECT_EQ(qv_model_solve_with(never.get(), 1, 0, 0, 0, 0), 0u);
  EXPECT_EQ(qv_model_answers(never.get()), 0u);

  Handle m = small_model();
  ASSERT_EQ(qv_model_solve(m.get(), 2), 1u);
  const Snapshot before = snapshot(m.get());
  const std::tuple<double, double, std::uint32_t, std::uint32_t> refused[] = {
      {2.0, 1.0, 0, 0}, {0.0, 0.01, 0, 0}, {1.0, 1.0, 0, 0},  {kNaN, 3.0, 0, 0},
      {0.1, kNaN, 0, 0}, {0.1, kInf, 0, 0}, {kInf, kInf, 0, 0}, {0.1, 3.0, 1, 0},
      {0.0, 0.0, 1, 5}};
  for (auto [a, b, rungs, sweeps] : refused) {
    EXPECT_EQ(qv_model_solve_with(m.get(), 3, a, b, rungs, sweeps), 0u) << a << " " << b << " " << rungs;
    EXPECT_EQ(snapshot(m.get()), before);
  }
}

TEST(Runs, SolvingLeavesTheErrorText) {
  Handle m = small_model();
  qv_model_fixed_penalty(m.get(), kNaN);
  const std::string e = error_text(m.get());
  ASSERT_FALSE(e.empty());
  ASSERT_EQ(qv_model_solve(m.get(), 1), 1u);
  ASSERT_EQ(qv_model_solve_with(m.get(), 1, 0.1, 1.0, 3, 2), 1u);
  EXPECT_EQ(error_text(m.get()), e);
}

TEST(Runs, LadderOfTwoRungsSweepsTwice) {
  Handle m = small_model();
  const std::uint64_t n = m->compiled->graph.n;
  ASSERT_EQ(qv_model_solve_with(m.get(), 1, 0.1, 10.0, 2, 1), 1u);
  EXPECT_EQ(qv_model_cost_samples(m.get()), 2 * n);
  EXPECT_EQ(qv_model_cost_reads(m.get()), 2 * n);
}

TEST(Runs, SoftBreachIsReportedWithItsCost) {
  // Hard x = 2 against a soft x = 0 of price 0.5: the answer keeps the hard
  // one and pays 0.5 x 2^2 for the soft one.
  Handle m = fresh();
  qv_model_integer(m.get(), 0, 2);
  qv_model_fix(m.get(), 0, 2);
  qv_model_fix(m.get(), 0, 0);
  ASSERT_EQ(qv_model_soften_last(m.get(), 0.5), 1u);
  ASSERT_EQ(qv_model_compile(m.get()), 3u);
  ASSERT_EQ(qv_model_solve(m.get(), 2), 1u);
  ASSERT_EQ(qv_model_feasible(m.get()), 1u);
  EXPECT_EQ(qv_model_value(m.get(), 0), 2);
  ASSERT_EQ(qv_model_violations(m.get()), 1u);
  EXPECT_EQ(violation_texts(m.get()), (std::vector<std::string>{"v0 must be 0, and it is 2"}));
  EXPECT_EQ(qv_model_violation_amount(m.get(), 0), 2.0);
  EXPECT_EQ(qv_model_violation_is_hard(m.get(), 0), 0u);
  EXPECT_EQ(qv_model_soft_cost(m.get()), 2.0);
}

// ---- Classic models, end to end -----------------------------------------------------------

std::vector<std::int64_t> values_of(QvModel* m, std::uint32_t count) {
  std::vector<std::int64_t> v;
  for (std::uint32_t i = 0; i < count; ++i) v.push_back(qv_model_value(m, i));
  return v;
}

TEST(Classics, PetersenGraphHasAThreeColouring) {
  Handle m = fresh();
  const auto edges = qvclassic::petersen_edges();
  qvclassic::colouring(m.get(), 10, edges, 3);
  ASSERT_EQ(qv_model_compile(m.get()), 30u);
  ASSERT_EQ(qv_model_solve(m.get(), 4), 1u);
  ASSERT_EQ(qv_model_feasible(m.get()), 1u);
  EXPECT_EQ(qv_model_violations(m.get()), 0u);
  const auto colour = values_of(m.get(), 10);
  for (auto [a, b] : edges) EXPECT_NE(colour[a], colour[b]);
  for (std::int64_t c : colour) EXPECT_TRUE(c >= 0 && c < 3);
  EXPECT_EQ(qv_model_has_objective(m.get()), 0u);
}

TEST(Classics, PetersenGraphWithTwoColoursBreaksThreeEdges) {
  // Domain-wall colours: each vertex is one spin, so every state decodes and
  // the best state is a maximum cut (12 of the 15 edges). With one-hot
  // blocks an empty block costs one penalty and silences up to three broken
  // edges, so the lowest energies there are undecoded states.
  Handle m = fresh();
  const auto edges = qvclassic::petersen_edges();
  for (int v = 0; v < 10; ++v) qv_model_categorical_as(m.get(), 2, 2);
  for (auto [a, b] : edges) qv_model_not_equal(m.get(), a, b);
  ASSERT_EQ(qv_model_compile(m.get()), 10u);
  ASSERT_EQ(qv_model_solve(m.get(), 4), 1u);
  EXPECT_EQ(qv_model_feasible(m.get()), 0u);
  ASSERT_EQ(qv_model_violations(m.get()), 3u);
  const auto colour = values_of(m.get(), 10);
  std::set<std::string> broken;
  for (auto [a, b] : edges)
    if (colour[a] == colour[b])
      broken.insert(vname(a) + " and " + vname(b) + " must differ, and both are " +
                    std::to_string(colour[a]));
  const auto texts = violation_texts(m.get());
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), broken);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(qv_model_violation_amount(m.get(), i), 1.0);
    EXPECT_EQ(qv_model_violation_is_hard(m.get(), i), 1u);
  }
  // Brute force over the 2^10 colourings: no colouring breaks fewer than 3 edges.
  std::size_t fewest = edges.size();
  for (std::uint32_t bits = 0; bits < 1024; ++bits) {
    std::size_t same = 0;
    for (auto [a, b] : edges) same += ((bits >> a) & 1) == ((bits >> b) & 1);
    fewest = std::min(fewest, same);
  }
  EXPECT_EQ(fewest, 3u);
}

TEST(Classics, AssignmentWithCategoricalsAndAllDifferent) {
  Handle m = fresh();
  qvclassic::assignment_categorical(m.get());
  ASSERT_EQ(qv_model_compile(m.get()), 16u);
  ASSERT_EQ(qv_model_solve(m.get(), 4), 1u);
  ASSERT_EQ(qv_model_feasible(m.get()), 1u);
  ASSERT_EQ(qv_model_has_objective(m.get()), 1u);
  EXPECT_EQ(qv_model_objective(m.get()), 13.0);
  const auto job = values_of(m.get(), 4);
  EXPECT_EQ(job, (std::vector<std::int64_t>{1, 0, 2, 3}));
  // 16 spins: the compiled problem also matches the model state by state.
  qvsolve::Truth truth{std::vector<std::vector<std::int64_t>>(4, {0, 1, 2, 3}),
                       [](const std::vector<std::int64_t>& v) {
                         return std::set<std::int64_t>(v.begin(), v.end()).size() == 4;
                       },
                       [](const std::vector<std::int64_t>& v) {
                         double c = 0;
                         for (std::size_t i = 0; i < 4; ++i) c += qvclassic::kAssignmentCost[i][v[i]];
                         return c;
                       }};
  qvsolve::expect_brute_force_equivalence(m.get(), truth);
  EXPECT_EQ(*qvsolve::direct_optimum(truth), 13.0);
}

TEST(Classics, AssignmentWithBinariesAndExactlyOneRows) {
  // Eight runs: a single default anneal reaches the optimum in most runs, not all.
  Handle m = fresh();
  qvclassic::assignment_binary(m.get());
  ASSERT_EQ(qv_model_compile(m.get()), 32u);
  ASSERT_EQ(qv_model_solve(m.get(), 8), 1u);
  ASSERT_EQ(qv_model_feasible(m.get()), 1u);
  EXPECT_EQ(qv_model_objective(m.get()), 13.0);
  const auto b = values_of(m.get(), 16);
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::int64_t row = 0, col = 0;
    for (std::uint32_t j = 0; j < 4; ++j) {
      row += b[4 * i + j];
      col += b[4 * j + i];
    }
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 1);
  }
  EXPECT_EQ(b[1] + b[4] + b[10] + b[15], 4);
}

TEST(Classics, Knapsack) {
  // A single default anneal rarely reaches the optimum: the row's squared
  // penalty makes couplings of several hundred, so beta 0.05 is already
  // cold. A ladder from beta 0.001 over 200 rungs reaches it in about half of
  // the runs; twenty runs are used.
  const std::vector<double> values = {10, 13, 7, 8, 9, 4}, weights = {5, 7, 3, 4, 6, 2};
  Handle m = fresh();
  qvclassic::knapsack(m.get(), values, weights, 15.0);
  ASSERT_EQ(qv_model_compile(m.get()), 16u);
  ASSERT_EQ(qv_model_solve_with(m.get(), 20, 0.001, 8.0, 200, 40), 1u);
  ASSERT_EQ(qv_model_feasible(m.get()), 1u);
  EXPECT_EQ(qv_model_objective(m.get()), 30.0);
  const auto take = values_of(m.get(), 6);
  double value = 0, weight = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    value += values[i] * static_cast<double>(take[i]);
    weight += weights[i] * static_cast<double>(take[i]);
  }
  EXPECT_EQ(value, 30.0);
  EXPECT_LE(weight, 15.0);
  // The optimum by enumeration of the 64 choices.
  double best = 0;
  for (std::uint32_t bits = 0; bits < 64; ++bits) {
    double v = 0, w = 0;
    for (std::uint32_t i = 0; i < 6; ++i)
      if ((bits >> i) & 1) {
        v += values[i];
        w += weights[i];
      }
    if (w <= 15) best = std::max(best, v);
  }
  EXPECT_EQ(best, 30.0);
}

TEST(Classics, SixQueens) {
  Handle m = fresh();
  qvclassic::queens(m.get(), 6);
  ASSERT_EQ(qv_model_compile(m.get()), 36u);
  ASSERT_EQ(qv_model_solve(m.get(), 6), 1u);
  // The solutions by enumeration of all column permutations.
  std::set<std::vector<std::int64_t>> solutions;
  std::vector<std::int64_t> q = {0, 1, 2, 3, 4, 5};
  do {
    bool ok = true;
    for (int r1 = 0; r1 < 6; ++r1)
      for (int r2 = r1 + 1; r2 < 6; ++r2) ok = ok && std::abs(q[r1] - q[r2]) != r2 - r1;
    if (ok) solutions.insert(q);
  } while (std::next_permutation(q.begin(), q.end()));
  ASSERT_EQ(solutions.size(), 4u);
  ASSERT_EQ(qv_model_feasible(m.get()), 1u);
  EXPECT_TRUE(solutions.count(values_of(m.get(), 6)));
  // Every clean answer of the solve is one of them.
  const std::uint32_t optima = qv_model_optima(m.get(), 1e9);
  ASSERT_GE(optima, 1u);
  for (std::uint32_t i = 0; i < optima; ++i) {
    ASSERT_EQ(qv_model_select_optimum(m.get(), i, 1e9), 1u);
    EXPECT_TRUE(solutions.count(values_of(m.get(), 6)));
    EXPECT_EQ(qv_model_violations(m.get()), 0u);
  }
  std::size_t clean = 0;
  for (const model::Answer& a : m->answers) {
    if (!model::clean(a)) continue;
    ++clean;
    std::vector<std::int64_t> cols;
    for (const auto& [name, value] : a.assignment) cols.push_back(value);
    EXPECT_TRUE(solutions.count(cols));
  }
  EXPECT_GE(clean, 1u);
}

TEST(Classics, CubicObjectiveThroughTheReduction) {
  // The ancilla penalty of the reduction is large, so the default ladder
  // starts cold and a third of the runs end in a local minimum; a ladder from
  // beta 0.005 solves every run tried, and eight runs are used.
  Handle m = fresh();
  for (int i = 0; i < 3; ++i) qv_model_binary(m.get());
  for (std::uint32_t v = 0; v < 3; ++v) qv_model_lit(m.get(), v, 1);
  ASSERT_EQ(qv_model_objective_product(m.get(), 0, -5.0), 1u);
  for (std::uint32_t v = 0; v < 3; ++v) qv_model_objective_term(m.get(), 0, 1.0, v, 1);
  const std::uint32_t n = qv_model_compile(m.get());
  ASSERT_GT(qv_model_ancillas(m.get()), 0u);
  ASSERT_EQ(n, 6u + qv_model_ancillas(m.get()));
  ASSERT_EQ(qv_model_solve_with(m.get(), 8, 0.005, 0.0, 0, 0), 1u);
  ASSERT_EQ(qv_model_feasible(m.get()), 1u);
  // Brute force over the eight assignments.
  double best = INFINITY;
  for (int bits = 0; bits < 8; ++bits) {
    const int x = bits & 1, y = (bits >> 1) & 1, z = (bits >> 2) & 1;
    best = std::min(best, -5.0 * (x * y * z) + x + y + z);
  }
  EXPECT_EQ(qv_model_objective(m.get()), best);
  EXPECT_EQ(values_of(m.get(), 3), (std::vector<std::int64_t>{1, 1, 1}));
  qvsolve::Truth truth{std::vector<std::vector<std::int64_t>>(3, {0, 1}),
                       [](const std::vector<std::int64_t>&) { return true; },
                       [](const std::vector<std::int64_t>& v) {
                         return -5.0 * static_cast<double>(v[0] * v[1] * v[2]) +
                                static_cast<double>(v[0] + v[1] + v[2]);
                       }};
  qvsolve::expect_brute_force_equivalence(m.get(), truth);
}

}  // namespace
