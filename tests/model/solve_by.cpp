// Solving a compiled model by a chosen method: the refusals and their
// messages, the answer list and error text after a run, the anneal method
// against the annealing solve, branch and bound's proof flag and counters,
// and the warm start rebuilt from decoded values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/classics.h"
#include "model/model.h"
#include "model/solving_support.h"
#include "quorvel.h"

using namespace quorvel;
using qvsolve::error_text;
using qvsolve::fresh;
using qvsolve::Handle;

namespace {

Handle compiled_assignment() {
  Handle m = fresh();
  qvclassic::assignment_categorical(m.get());
  EXPECT_GT(qv_model_compile(m.get()), 0u);
  return m;
}

// ---- Refusals ----------------------------------------------------------------------

TEST(SolveBy, UncompiledModelIsRefusedFirst) {
  for (std::uint32_t method : {0u, 1u, 2u, 3u, 4u, 99u}) {
    Handle m = fresh();
    qv_model_binary(m.get());
    EXPECT_EQ(qv_model_solve_by(m.get(), method, 10), 0u);
    EXPECT_EQ(error_text(m.get()), "compile the model before solving it") << method;
    EXPECT_EQ(qv_model_answers(m.get()), 0u);
  }
}

TEST(SolveBy, UnknownMethodNamesItAndChangesOnlyTheErrorText) {
  Handle m = compiled_assignment();
  ASSERT_EQ(qv_model_solve(m.get(), 2), 1u);
  const double energy = qv_model_energy(m.get());
  for (std::uint32_t method : {4u, 17u, 0xFFFFFFFFu}) {
    EXPECT_EQ(qv_model_solve_by(m.get(), method, 0), 0u);
    EXPECT_EQ(error_text(m.get()), "unknown method " + std::to_string(method) +
                                       "; 0 anneal, 1 tabu, 2 breakout, 3 branch");
    EXPECT_EQ(qv_model_answers(m.get()), 2u);
    EXPECT_EQ(qv_model_energy(m.get()), energy);
  }
}

TEST(SolveBy, NullHandle) { EXPECT_EQ(qv_model_solve_by(nullptr, 0, 0), 0u); }

// ---- One run, one answer --------------------------------------------------------------

TEST(SolveBy, EachMethodLeavesOneAnswerAndAnEmptyErrorText) {
  for (std::uint32_t method : {0u, 1u, 2u, 3u}) {
    Handle m = compiled_assignment();
    ASSERT_EQ(qv_model_solve(m.get(), 3), 1u);
    ASSERT_EQ(qv_model_solve_by(m.get(), 9, 0), 0u);
    ASSERT_FALSE(error_text(m.get()).empty());
    ASSERT_EQ(qv_model_solve_by(m.get(), method, 0), 1u) << method;
    EXPECT_EQ(error_text(m.get()), "") << method;
    ASSERT_EQ(qv_model_answers(m.get()), 1u);
    EXPECT_EQ(qv_model_agreed(m.get()), 1u);
    EXPECT_EQ(qv_model_tries(m.get()), 1u);
    EXPECT_EQ(m->answers[0].energy, qv_model_energy(m.get()));
    EXPECT_EQ(m->answers[0].assignment, m->answer->assignment);
    // Solving again gives the same answer: every stream has a fixed seed.
    const model::Answer first = *m->answer;
    ASSERT_EQ(qv_model_solve_by(m.get(), method, 0), 1u);
    EXPECT_EQ(m->answer->assignment, first.assignment) << method;
    EXPECT_EQ(m->answer->energy, first.energy) << method;
    EXPECT_EQ(m->answer->updates, first.updates) << method;
  }
}

TEST(SolveBy, AnnealIgnoresTheBudgetAndIsTheSolveRunOfSeedOne) {
  Handle m = compiled_assignment();
  ASSERT_EQ(qv_model_solve(m.get(), 2), 1u);
  const model::Answer seed_one = m->answers[1];
  for (std::uint64_t budget : {123u, 0u}) {
    ASSERT_EQ(qv_model_solve_by(m.get(), 0, budget), 1u);
    EXPECT_EQ(m->answer->assignment, seed_one.assignment) << budget;
    EXPECT_EQ(m->answer->energy, seed_one.energy) << budget;
    EXPECT_EQ(m->answer->updates, seed_one.updates) << budget;
    EXPECT_EQ(m->answer->reads, seed_one.reads) << budget;
    EXPECT_EQ(m->answer->writes, seed_one.writes) << budget;
    EXPECT_EQ(qv_model_proved(m.get()), 0u);
  }
}

TEST(SolveBy, SearchCountersAreUpdatesOnly) {
  Handle m = compiled_assignment();
  const std::uint64_t n = m->compiled->graph.n;
  struct Case {
    std::uint32_t method;
    std::uint64_t budget;
    std::uint64_t updates;  // tabu: n per iteration; breakout: n per flip, at most
  };
  for (const Case c : {Case{1, 0, 50000 * n}, Case{1, 700, 700 * n}, Case{2, 0, 50000 * n},
                       Case{2, 900, 900 * n}}) {
    ASSERT_EQ(qv_model_solve_by(m.get(), c.method, c.budget), 1u);
    if (c.method == 1) EXPECT_EQ(qv_model_cost_samples(m.get()), c.updates);
    else EXPECT_LE(qv_model_cost_samples(m.get()), c.updates);
    EXPECT_GT(qv_model_cost_samples(m.get()), 0u);
    EXPECT_EQ(qv_model_cost_reads(m.get()), 0u);
    EXPECT_EQ(qv_model_cost_writes(m.get()), 0u);
    EXPECT_EQ(qv_model_proved(m.get()), 0u);
  }
}

TEST(SolveBy, BranchCopiesItsProofAndTheAnnealsCounters) {
  Handle m = compiled_assignment();
  ASSERT_EQ(qv_model_solve_by(m.get(), 0, 0), 1u);
  const model::Answer anneal = *m->answer;
  ASSERT_EQ(qv_model_solve_by(m.get(), 3, 0), 1u);
  EXPECT_EQ(qv_model_proved(m.get()), 1u);
  EXPECT_EQ(qv_model_cost_samples(m.get()), anneal.updates);
  EXPECT_EQ(qv_model_cost_reads(m.get()), anneal.reads);
  EXPECT_EQ(qv_model_cost_writes(m.get()), anneal.writes);
  // The proved answer is a ground state of the compiled graph.
  const model::Answer proved = *m->answer;
  EXPECT_LE(proved.energy, anneal.energy);
  // A budget of one node cannot prove anything; the anneal's state comes back.
  ASSERT_EQ(qv_model_solve_by(m.get(), 3, 1), 1u);
  EXPECT_EQ(qv_model_proved(m.get()), 0u);
  EXPECT_EQ(m->answer->assignment, anneal.assignment);
  EXPECT_EQ(m->answer->energy, anneal.energy);
}

// ---- Equal constraints that repeat a pair or close a cycle -------------------------------

// Branch and bound proves the compiled problem's optimum; with Equal
// constraints stated pairwise, repeated or around a cycle, that optimum must
// be a valid assignment that satisfies them, however the objective leans
// and however large the penalty.
TEST(SolveBy, ProvedOptimumOfRepeatedOrCyclicEqualsIsFeasible) {
  const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> shapes = {
      {{0, 1}, {1, 0}},                  // one pair twice
      {{0, 1}, {1, 2}, {2, 0}},          // a cycle
      {{0, 1}, {1, 2}, {0, 2}, {0, 1}},  // a clique with a repeat
  };
  for (std::size_t shape = 0; shape < shapes.size(); ++shape)
    for (double penalty : {2.0, 50.0, 1e6}) {
      Handle m = fresh();
      for (int v = 0; v < 3; ++v) qv_model_integer(m.get(), 0, 2);
      for (auto [a, b] : shapes[shape]) ASSERT_EQ(qv_model_equal(m.get(), a, b), 1u);
      ASSERT_EQ(qv_model_objective_pair(m.get(), 1, 3.0, 0, 1, 1, 2), 1u);
      ASSERT_EQ(qv_model_fixed_penalty(m.get(), penalty), 1u);
      ASSERT_GT(qv_model_compile(m.get()), 0u);
      ASSERT_EQ(qv_model_solve_by(m.get(), 3, 0), 1u);
      EXPECT_EQ(qv_model_proved(m.get()), 1u) << shape << " " << penalty;
      EXPECT_EQ(qv_model_feasible(m.get()), 1u) << shape << " " << penalty;
      for (auto [a, b] : shapes[shape]) {
        EXPECT_GE(qv_model_value(m.get(), a), 0) << shape << " " << penalty;
        EXPECT_EQ(qv_model_value(m.get(), a), qv_model_value(m.get(), b)) << shape << " " << penalty;
      }
    }
}

// Four one-hot categorical variables joined by Equal constraints as a tree,
// then with one pair repeated, then with one edge closing a cycle; a small
// objective pair leans towards two different values. The proved optimum
// decodes and satisfies every constraint.
TEST(SolveBy, ProvedOptimumOfEqualTreesRepeatsAndCyclesIsFeasible) {
  const std::pair<std::uint32_t, std::uint32_t> tree[] = {{0, 1}, {1, 2}, {1, 3}};
  const std::pair<std::uint32_t, std::uint32_t> extra[] = {{0, 0}, {1, 2}, {0, 3}};  // none, repeat, cycle
  for (std::size_t e = 0; e < 3; ++e)
    for (std::uint32_t va = 0; va < 3; ++va)
      for (std::uint32_t vb = 0; vb < 3; ++vb) {
        Handle m = fresh();
        for (int v = 0; v < 4; ++v) qv_model_categorical(m.get(), 3);
        for (auto [a, b] : tree) ASSERT_EQ(qv_model_equal(m.get(), a, b), 1u);
        if (e > 0) {
          ASSERT_EQ(qv_model_equal(m.get(), extra[e].first, extra[e].second), 1u);
        }
        ASSERT_EQ(qv_model_objective_pair(m.get(), 1, 1.5, 0, va, 3, vb), 1u);
        ASSERT_EQ(qv_model_fixed_penalty(m.get(), 50.0), 1u);
        ASSERT_GT(qv_model_compile(m.get()), 0u);
        ASSERT_EQ(qv_model_solve_by(m.get(), 3, 0), 1u);
        EXPECT_EQ(qv_model_proved(m.get()), 1u);
        EXPECT_EQ(qv_model_feasible(m.get()), 1u) << e << " " << va << " " << vb;
        EXPECT_EQ(qv_model_violations(m.get()), 0u);
        const std::int64_t a = qv_model_value(m.get(), 0);
        for (std::uint32_t v = 1; v < 4; ++v) EXPECT_EQ(qv_model_value(m.get(), v), a);
        // Values that the objective pair rewards together exist only when va == vb.
        if (va == vb) {
          EXPECT_EQ(a, va);
        }
      }
}

// A soft row that no assignment keeps, as the model's only soft constraint,
// over binaries x, y and a three-valued c with a few objective terms: the
// model compiles, every assignment's lowest energy is the objective plus
// price x amount^2 (up to one constant), and branch and bound's proved answer
// minimises objective + soft cost over every assignment.
TEST(SolveBy, ProvedOptimumPaysTheLeastForASoftRowThatNeverHolds) {
  struct Term {
    std::uint32_t var;
    std::int64_t value;
    double coefficient;
  };
  struct Row {
    std::vector<Term> terms;
    std::uint32_t relation;  // 0 <=, 1 >=, 2 =
    double rhs;
  };
  const std::vector<Row> rows = {
      {{{0, 1, 1.0}}, 1, 2.0},                      // x >= 2
      {{{0, 1, 2.0}}, 2, 1.0},                      // 2x = 1
      {{{0, 1, 1.0}, {1, 1, 1.0}}, 0, -1.0},        // x + y <= -1
      {{{0, 1, 2.0}, {1, 1, 2.0}}, 2, 3.0},         // 2x + 2y = 3
      {{{0, 1, 2.0}, {1, 1, 4.0}}, 1, 7.0},         // 2x + 4y >= 7
      {{{0, 1, 2.0}, {1, 1, 4.0}}, 2, 10.0},        // 2x + 4y = 10
      {{{2, 1, 3.0}, {2, 2, 3.0}, {1, 1, 1.0}}, 2, 8.0},  // 3[c=1] + 3[c=2] + y = 8
  };
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (double price : {0.5, 3.0}) {
      const Row& row = rows[r];
      auto amount = [&](const std::vector<std::int64_t>& v) {
        double lhs = 0.0;
        for (const Term& t : row.terms) lhs += v[t.var] == t.value ? t.coefficient : 0.0;
        const double d = lhs - row.rhs;
        return row.relation == 0 ? std::max(0.0, d) : row.relation == 1 ? std::max(0.0, -d) : std::fabs(d);
      };
      auto objective = [](const std::vector<std::int64_t>& v) {
        return (v[0] == 1 ? -1.0 : 0.0) + (v[1] == 1 ? -2.5 : 0.0) + (v[2] == 2 ? -1.5 : 0.0) +
               (v[0] == 1 && v[2] == 1 ? -2.0 : 0.0);
      };
      qvsolve::Truth truth{{{0, 1}, {0, 1}, {0, 1, 2}},
                           [](const std::vector<std::int64_t>&) { return true; },
                           [&](const std::vector<std::int64_t>& v) {
                             return objective(v) + price * amount(v) * amount(v);
                           }};

      Handle m = fresh();
      qv_model_binary(m.get());
      qv_model_binary(m.get());
      qv_model_categorical(m.get(), 3);
      ASSERT_EQ(qv_model_objective_term(m.get(), 0, -1.0, 0, 1), 1u);
      ASSERT_EQ(qv_model_objective_term(m.get(), 0, -2.5, 1, 1), 1u);
      ASSERT_EQ(qv_model_objective_term(m.get(), 0, -1.5, 2, 2), 1u);
      ASSERT_EQ(qv_model_objective_pair(m.get(), 0, -2.0, 0, 1, 2, 1), 1u);
      for (const Term& t : row.terms) ASSERT_EQ(qv_model_lit_weighted(m.get(), t.var, t.value, t.coefficient), 1u);
      ASSERT_EQ(qv_model_close_linear_soft(m.get(), row.relation, row.rhs, price), 1u);
      // Two values of c on at once would bring the last row closer than any
      // assignment can; a firm penalty keeps the blocks valid.
      ASSERT_EQ(qv_model_fixed_penalty(m.get(), 1000.0), 1u);
      ASSERT_GT(qv_model_compile(m.get()), 0u) << r << ": " << error_text(m.get());
      EXPECT_EQ(error_text(m.get()), "");
      EXPECT_EQ(qv_model_caveats(m.get()), 1u);
      qvsolve::expect_brute_force_equivalence(m.get(), truth);

      ASSERT_EQ(qv_model_solve_by(m.get(), 3, 0), 1u);
      EXPECT_EQ(qv_model_proved(m.get()), 1u) << r;
      ASSERT_EQ(qv_model_feasible(m.get()), 1u) << r;
      std::vector<std::int64_t> values;
      for (std::uint32_t v = 0; v < 3; ++v) values.push_back(qv_model_value(m.get(), v));
      ASSERT_EQ(qv_model_violations(m.get()), 1u);
      EXPECT_EQ(qv_model_violation_is_hard(m.get(), 0), 0u);
      EXPECT_NEAR(qv_model_soft_cost(m.get()), price * amount(values) * amount(values), 1e-12);
      EXPECT_NEAR(qv_model_objective(m.get()), objective(values), 1e-12);
      const std::optional<double> best = qvsolve::direct_optimum(truth);
      ASSERT_TRUE(best.has_value());
      EXPECT_NEAR(qv_model_objective(m.get()) + qv_model_soft_cost(m.get()), *best, 1e-9)
          << r << " at price " << price;
    }
}

// The compiled problem charges a broken soft fix its price whatever the
// amount, and a soft at_most_one price x c(c - 1), while the report costs
// both price x amount^2. Branch and bound's proved answer minimises the
// objective plus the charge, which here is not the assignment of least
// objective plus reported soft cost.
TEST(SolveBy, AnswersAreRankedByTheCompiledChargeNotTheReportedCost) {
  struct Example {
    const char* what;
    std::function<void(QvModel*)> build;
    qvsolve::Truth truth;  // cost: objective + the compiled charge
    std::function<double(const std::vector<std::int64_t>&)> reported;  // objective + soft cost
  };
  const std::vector<Example> examples = {
      {"soft fix on an integer",
       [](QvModel* m) {
         qv_model_integer(m, 0, 3);
         qv_model_fix(m, 0, 3);
         qv_model_soften_last(m, 1.0);
         qv_model_objective_term(m, 0, -1.5, 0, 0);
         qv_model_fixed_penalty(m, 100);
       },
       {{{0, 1, 2, 3}},
        [](const std::vector<std::int64_t>&) { return true; },
        [](const std::vector<std::int64_t>& v) { return -1.5 * (v[0] == 0) + 1.0 * (v[0] != 3); }},
       [](const std::vector<std::int64_t>& v) {
         const double amount = static_cast<double>(3 - v[0]);
         return -1.5 * (v[0] == 0) + amount * amount;
       }},
      {"soft at_most_one",
       [](QvModel* m) {
         qv_model_binary(m);
         qv_model_binary(m);
         qv_model_lit(m, 0, 1);
         qv_model_lit(m, 1, 1);
         qv_model_close_soft(m, 4, 0, 1.0);
         qv_model_objective_term(m, 0, -1.5, 0, 1);
         qv_model_objective_term(m, 0, -1.5, 1, 1);
       },
       {{{0, 1}, {0, 1}},
        [](const std::vector<std::int64_t>&) { return true; },
        [](const std::vector<std::int64_t>& v) {
          const double c = static_cast<double>(v[0] + v[1]);
          return -1.5 * c + c * (c - 1);
        }},
       [](const std::vector<std::int64_t>& v) {
         const double c = static_cast<double>(v[0] + v[1]);
         return -1.5 * c + (c > 1 ? (c - 1) * (c - 1) : 0.0);
       }},
  };
  for (const Example& ex : examples) {
    SCOPED_TRACE(ex.what);
    Handle m = fresh();
    ex.build(m.get());
    ASSERT_GT(qv_model_compile(m.get()), 0u) << error_text(m.get());
    qvsolve::expect_brute_force_equivalence(m.get(), ex.truth);
    ASSERT_EQ(qv_model_solve_by(m.get(), 3, 0), 1u);
    EXPECT_EQ(qv_model_proved(m.get()), 1u);
    ASSERT_EQ(qv_model_feasible(m.get()), 1u);
    std::vector<std::int64_t> values;
    for (std::uint32_t v = 0; v < ex.truth.values.size(); ++v) values.push_back(qv_model_value(m.get(), v));
    EXPECT_NEAR(qv_model_objective(m.get()) + qv_model_soft_cost(m.get()), ex.reported(values), 1e-12);
    const std::optional<double> charged = qvsolve::direct_optimum(ex.truth);
    ASSERT_TRUE(charged.has_value());
    EXPECT_NEAR(ex.truth.cost(values), *charged, 1e-12);
    double least_reported = INFINITY;
    qvsolve::each_assignment(ex.truth, [&](const std::vector<std::int64_t>& v) {
      least_reported = std::min(least_reported, ex.reported(v));
    });
    EXPECT_GT(ex.reported(values), least_reported + 0.25);
  }
}

// ---- The warm start ------------------------------------------------------------------

TEST(WarmStart, ReEncodesTheDecodedValues) {
  Handle m = fresh();
  qv_model_binary(m.get());
  qv_model_integer(m.get(), -3, 4);
  qv_model_integer_as(m.get(), 2, 6, 2);
  qv_model_categorical_as(m.get(), 5, 1);
  // Only one-hot variables may appear in constraints.
  qv_model_lit(m.get(), 0, 1);
  qv_model_lit(m.get(), 1, 2);
  qv_model_close(m.get(), 4, 0);
  ASSERT_GT(qv_model_compile(m.get()), 0u);
  const model::CompiledModel& c = *m->compiled;
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    // A state spelling chosen value indices in every block.
    std::vector<std::int8_t> state(c.graph.n, 1);
    for (std::size_t v = 0; v < c.layouts.size(); ++v)
      c.layouts[v].encode((seed * 7 + v * 3) % c.layouts[v].k, state);
    const model::Answer a = model::report(c, state);
    ASSERT_TRUE(a.undecoded.empty());
    const auto w = model::warm_start(c, a);
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(w->size(), c.graph.n);
    EXPECT_EQ(model::report(c, *w).assignment, a.assignment);
    // Spins of no declared variable stay -1.
    std::vector<bool> owned(c.graph.n, false);
    for (const auto& l : c.layouts)
      for (std::uint64_t k = 0; k < l.width(); ++k) owned[l.first + k] = true;
    for (std::uint64_t i = 0; i < c.graph.n; ++i)
      if (!owned[i]) {
        EXPECT_EQ((*w)[i], -1) << i;
      }

    model::Answer missing = a;
    missing.assignment.erase(c.names[1]);
    EXPECT_FALSE(model::warm_start(c, missing).has_value());
    model::Answer outside = a;
    outside.assignment[c.names[1]] = 5;
    EXPECT_FALSE(model::warm_start(c, outside).has_value());
    outside.assignment[c.names[1]] = a.assignment.at(c.names[1]);
    outside.assignment[c.names[0]] = 2;  // a binary variable takes 0 or 1
    EXPECT_FALSE(model::warm_start(c, outside).has_value());
  }
  // A state that leaves a one-hot block empty does not decode.
  const model::Answer undecoded = model::report(c, std::vector<std::int8_t>(c.graph.n, -1));
  ASSERT_FALSE(undecoded.undecoded.empty());
  EXPECT_FALSE(model::warm_start(c, undecoded).has_value());
}

}  // namespace
