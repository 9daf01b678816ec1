// Answers: decoding, the text and amount of every kind of violation, costs,
// the objective value, the reading exports, and the choice among the answers
// of a solve (the best answer, agreement, optima and their selection).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/model.h"
#include "model/solving_support.h"
#include "quorvel.h"

using namespace quorvel;
using model::Answer;
using model::Constraint;
using model::Literal;
using model::ModelSpec;
using qvsolve::violation_text;
using qvsolve::violation_texts;

namespace {

// kMin doubles as the "no value" answer of qv_model_value, and kNaN as the price of a hard
// constraint.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using qvsolve::fresh;
using qvsolve::Handle;

// A hard constraint carries NaN as its price and 1 as its last field; a soft one carries its price
// and 0. Hard violations are expected to cost 0.
Constraint hard(model::ConstraintKind k) { return {std::move(k), kNaN, 1}; }
Constraint soft(model::ConstraintKind k, double price) { return {std::move(k), price, 0}; }

using qvsolve::compiled_of;

// The state in which every declared variable spells the given value; other
// spins are -1.
std::vector<std::int8_t> state_of(const model::CompiledModel& c, const std::vector<std::int64_t>& values) {
  // Spins start at -1; each value is looked up in its variable's domain and encoded by that
  // variable's layout. A value outside the domain fails the check and leaves that variable's spins
  // at -1.
  std::vector<std::int8_t> s(c.graph.n, -1);
  for (std::size_t v = 0; v < values.size(); ++v) {
    const auto idx = c.domains[v].index_of(values[v]);
    EXPECT_TRUE(idx.has_value());
    if (idx) c.layouts[v].encode(*idx, s);
  }
  return s;
}

Answer report_of(const ModelSpec& spec, const std::vector<std::int64_t>& values) {
  const model::CompiledModel c = compiled_of(spec);
  // A model that compiles to no spins yields a default Answer instead of a report.
  if (c.graph.n == 0) return {};
  return model::report(c, state_of(c, values));
}

// ---- Violations: text, amount, hardness and cost ---------------------------------

struct ViolationCase {
  const char* label;
  ModelSpec spec;
  std::vector<std::int64_t> values;
  std::string text;
  double amount;
  bool hard;
  double cost;
};

std::vector<ViolationCase> violation_cases() {
  std::vector<ViolationCase> out;
  // Variables in order: x (binary, index 0), y (binary, index 1), c (categorical with 4 values,
  // index 2); literals name a variable and a value, so {2, 3} means c = 3.
  auto three = [] {
    ModelSpec s;
    s.binary("x");
    s.binary("y");
    s.categorical("c", 4);
    return s;
  };
  {
    ModelSpec s = three();
    s.constraints.push_back(hard(model::NotEqual{2, 1}));
    // NotEqual{2, 1}: c = 1 and y = 1 collide, amount 1; hard, so it costs 0.
    out.push_back({"not equal", s, {0, 1, 1}, "c and y must differ, and both are 1", 1.0, true, 0.0});
  }
  {
    ModelSpec s;
    s.integer("a", -5, 5);
    s.integer("b", -5, 5);
    s.constraints.push_back(soft(model::Equal{0, 1}, 0.5));
    // The amount is |(-4) - 3| = 7, and a soft cost is price times amount squared: 0.5 * 49 =
    // 24.5.
    out.push_back({"equal", s, {-4, 3}, "a and b must agree, and they are -4 and 3", 7.0, false, 24.5});
  }
  {
    ModelSpec s;
    s.integer("i", -3, 3);
    s.constraints.push_back(hard(model::Fix{0, 2}));
    // Amount |(-3) - 2| = 5.
    out.push_back({"fix", s, {-3}, "i must be 2, and it is -3", 5.0, true, 0.0});
  }
  {
    ModelSpec s = three();
    s.constraints.push_back(soft(model::ExactlyOne{{{0, 1}, {1, 1}, {2, 3}}}, 2.0));
    out.push_back({"exactly one, none", s, {0, 0, 0}, "exactly one of 3 must hold, and 0 do", 1.0, false, 2.0});
    // With x = 1, y = 1 and c = 3, all three literals hold: amount |3 - 1| = 2, cost 2.0 * 2^2 =
    // 8; with none holding, amount 1 and cost 2.
    out.push_back({"exactly one, three", s, {1, 1, 3}, "exactly one of 3 must hold, and 3 do", 2.0, false, 8.0});
  }
  {
    ModelSpec s = three();
    s.constraints.push_back(hard(model::AtMostOne{{{0, 1}, {1, 1}, {2, 0}}}));
    // x = 1, y = 1 and c = 0 make three hold where one may: the amount is the excess, 3 - 1 = 2.
    out.push_back({"at most one", s, {1, 1, 0}, "at most one of 3 may hold, and 3 do", 2.0, true, 0.0});
  }
  {
    ModelSpec s = three();
    s.constraints.push_back(hard(model::Exactly{{{0, 1}, {1, 1}, {2, 2}}, 2}));
    // Exactly 2 are needed and none hold, so the amount is 2.
    out.push_back({"exactly k", s, {0, 0, 1}, "exactly 2 of 3 must hold, and 0 do", 2.0, true, 0.0});
  }
  {
    ModelSpec s = three();
    s.constraints.push_back(soft(model::AtMost{{{0, 1}, {1, 1}, {2, 2}}, 1}, 2.5));
    // Three of three hold against a limit of 1: amount 2, cost 2.5 * 4 = 10.
    out.push_back({"at most k", s, {1, 1, 2}, "at most 1 of 3 may hold, and 3 do", 2.0, false, 10.0});
  }
  {
    ModelSpec s = three();
    s.constraints.push_back(hard(model::AtLeast{{{0, 1}, {1, 1}, {2, 2}}, 3}));
    // Only x holds against a need of 3: the shortfall is 2.
    out.push_back({"at least k", s, {1, 0, 0}, "at least 3 of 3 must hold, and 1 do", 2.0, true, 0.0});
  }
  {
    ModelSpec s;
    for (const char* n : {"x", "y", "z", "w"}) s.categorical(n, 4);
    s.constraints.push_back(hard(model::AllDifferent{{0, 1, 2, 3}}));
    // Each group of equal values adds its size minus one: the pairs x, y and z, w give 1 + 1 = 2.
    out.push_back({"all different, two groups", s, {1, 1, 2, 2},
                   "4 must all differ, and x and y both take 1; z and w both take 2", 2.0, true, 0.0});
  }
  {
    ModelSpec s;
    for (const char* n : {"p", "q", "r", "t"}) s.categorical(n, 4);
    s.constraints.push_back(soft(model::AllDifferent{{3, 0, 1, 2}}, 1.0));
    // Names follow the constraint's own order {3, 0, 1, 2}, so t comes first; the group t, p, r
    // adds 3 - 1 = 2, cost 1.0 * 4 = 4.
    out.push_back({"all different, a group of three", s, {2, 0, 2, 2},
                   "4 must all differ, and t and p and r both take 2", 2.0, false, 4.0});
  }
  {
    ModelSpec s = three();
    s.constraints.push_back(hard(model::Linear{{{{0, 1}, 3.0}, {{2, 2}, -2.0}}, 1.0, model::Relation::Le}));
    // The left side is 3 * 1 - 2 * 0 = 3, and the amount is its excess over 1, which is 2.
    out.push_back({"row, less or equal", s, {1, 0, 0},
                   "3\u00b7x \u2212 2\u00b7(c=2) \u2264 1, and the left side comes to 3", 2.0, true, 0.0});
  }
  {
    ModelSpec s = three();
    s.constraints.push_back(soft(model::Linear{{{{0, 1}, 2.0}, {{1, 1}, 2.0}}, 3.0, model::Relation::Ge}, 3.0));
    // The left side is 2 * 1 + 2 * 0 = 2, short of 3 by 1, so the cost is 3.0 * 1 = 3.
    out.push_back({"row, greater or equal", s, {1, 0, 0},
                   "2\u00b7x + 2\u00b7y \u2265 3, and the left side comes to 2", 1.0, false, 3.0});
  }
  {
    ModelSpec s = three();
    s.constraints.push_back(hard(model::Linear{{{{0, 1}, 0.25}, {{2, 3}, 0.5}}, 0.5, model::Relation::Eq}));
    // The left side is 0.25 + 0.5 = 0.75, and the amount is |0.75 - 0.5| = 0.25.
    out.push_back({"row, real equality", s, {1, 1, 3},
                   "0.25\u00b7x + 0.5\u00b7(c=3) = 0.5, and the left side comes to 0.75", 0.25, true, 0.0});
  }
  return out;
}

TEST(Violations, TextAmountHardnessAndCostOfEveryKind) {
  for (const ViolationCase& c : violation_cases()) {
    SCOPED_TRACE(c.label);
    const Answer a = report_of(c.spec, c.values);
    ASSERT_TRUE(a.undecoded.empty());
    ASSERT_EQ(a.violations.size(), 1u);
    EXPECT_EQ(a.violations[0].text, c.text);
    EXPECT_EQ(a.violations[0].amount, c.amount);
    EXPECT_EQ(a.violations[0].hard, c.hard);
    EXPECT_EQ(a.violations[0].cost, c.cost);
    // An answer is clean exactly when it has no hard violation, and soft_cost sums only soft
    // costs.
    EXPECT_EQ(model::clean(a), !c.hard);
    EXPECT_EQ(model::soft_cost(a), c.hard ? 0.0 : c.cost);
  }
}

TEST(Violations, SatisfiedConstraintsAddNothing) {
  for (ViolationCase c : violation_cases()) {
    SCOPED_TRACE(c.label);
    // Find an assignment that keeps the constraint by brute force over the
    // declared values, and check its report is silent exactly then.
    const model::CompiledModel comp = compiled_of(c.spec);
    // idx runs like an odometer over the domain index of each variable, so every combination of
    // declared values is reported once.
    std::vector<std::uint64_t> idx(comp.domains.size(), 0);
    std::size_t silent = 0, total = 0;
    while (true) {
      std::vector<std::int64_t> values;
      for (std::size_t v = 0; v < idx.size(); ++v) values.push_back(comp.domains[v].value_at(idx[v]));
      const Answer a = model::report(comp, state_of(comp, values));
      silent += a.violations.empty();
      ++total;
      // Each reported violation must have a positive amount; a zero amount would mean a satisfied
      // constraint was reported.
      for (const model::Violation& v : a.violations) EXPECT_GT(v.amount, 0.0);
      std::size_t v = 0;
      for (; v < idx.size(); ++v) {
        // Increment the lowest digit; on wrapping, reset it and carry to the next. The loop ends
        // when the carry passes the last variable.
        if (++idx[v] < static_cast<std::uint64_t>(comp.domains[v].size())) break;
        idx[v] = 0;
      }
      if (v == idx.size()) break;
    }
    // Each constraint must be kept by some assignment and broken by another, so silent answers are
    // neither missing nor universal.
    EXPECT_GT(silent, 0u);
    EXPECT_LT(silent, total);
  }
}

TEST(Violations, EqualAndFixAmountsAreExactAcrossTheWholeI64Range) {
  ModelSpec s;
  s.integer("lo", kMin, kMin + 1);
  s.integer("hi", kMax - 1, kMax);
  s.constraints.push_back(hard(model::Equal{0, 1}));
  s.constraints.push_back(hard(model::Fix{1, kMax}));
  // lo = kMin and hi = kMax - 1 differ by 2^64 - 2, more than any int64 can hold, so the amount is
  // formed outside int64.
  const Answer a = report_of(s, {kMin, kMax - 1});
  ASSERT_EQ(a.violations.size(), 2u);
  EXPECT_EQ(a.violations[0].text,
            "lo and hi must agree, and they are -9223372036854775808 and 9223372036854775806");
  // 2^64 - 2, rounded to the nearest double: 2^64.
  EXPECT_EQ(a.violations[0].amount, 18446744073709551616.0);
  EXPECT_EQ(a.violations[1].text, "hi must be 9223372036854775807, and it is 9223372036854775806");
  // kMax vs kMax - 1 differ by 1, and the amount stays exactly 1.0.
  EXPECT_EQ(a.violations[1].amount, 1.0);
}

TEST(Violations, LinearRowsToleranceOfOneBillionth) {
  auto row = [](double rhs) {
    ModelSpec s;
    s.binary("x");
    s.constraints.push_back(hard(model::Linear{{{{0, 1}, 1.0}}, rhs, model::Relation::Eq}));
    return s;
  };
  // A right side off by 1e-10 is inside the 1e-9 tolerance and counts as kept; one off by 1e-6 is
  // reported with amount 1e-6.
  EXPECT_TRUE(report_of(row(1.0 + 1e-10), {1}).violations.empty());
  const Answer a = report_of(row(1.0 + 1e-6), {1});
  ASSERT_EQ(a.violations.size(), 1u);
  EXPECT_NEAR(a.violations[0].amount, 1e-6, 1e-15);
  EXPECT_EQ(a.violations[0].text, "1\u00b7x = 1.000001, and the left side comes to 1");
}

TEST(Violations, NamesAreThoseOfTheCompile) {
  Handle m = fresh();
  qv_model_binary(m.get());
  qv_model_binary(m.get());
  qv_model_not_equal(m.get(), 0, 1);
  qv_model_fix(m.get(), 0, 1);
  qv_model_fix(m.get(), 1, 1);
  ASSERT_GT(qv_model_compile(m.get()), 0u);
  const std::string late = "renamed";
  // The new name is given after the compile (7 bytes, "renamed"), so violation texts and
  // assignment keys keep the compiled names v0 and v1.
  qv_model_name(m.get(), 0, reinterpret_cast<const std::uint8_t*>(late.data()), 7);
  const Answer a = model::report(*m->compiled, state_of(*m->compiled, {1, 1}));
  ASSERT_EQ(a.violations.size(), 1u);
  // The state {1, 1} satisfies both fixes, so only the NotEqual is reported.
  EXPECT_EQ(a.violations[0].text, "v0 and v1 must differ, and both are 1");
  EXPECT_EQ(a.assignment.count("v0"), 1u);
}

// ---- Decoding, objective and energy --------------------------------------------------

TEST(Report, UndecodedVariableHasNoViolationsAndNoObjective) {
  Handle m = fresh();
  qv_model_categorical(m.get(), 3);
  qv_model_binary(m.get());
  qv_model_not_equal(m.get(), 0, 1);
  qv_model_objective_term(m.get(), 0, 2.0, 1, 1);
  ASSERT_EQ(qv_model_compile(m.get()), 5u);
  const model::CompiledModel& c = *m->compiled;
  // Two +1 spins in the first three make the categorical variable undecodable, while the binary
  // one still decodes as 0.
  std::vector<std::int8_t> s = {1, 1, -1, 1, -1};  // two hot spins in the categorical block
  Answer a = model::report(c, s);
  EXPECT_EQ(a.undecoded, (std::vector<std::string>{"v0"}));
  // A constraint or objective term touching an undecoded variable is not evaluated, so there are
  // no violations and no objective, yet the answer is not clean.
  EXPECT_TRUE(a.violations.empty());
  EXPECT_FALSE(a.objective.has_value());
  EXPECT_EQ(a.assignment.size(), 1u);
  EXPECT_EQ(a.assignment.at("v1"), 0);
  EXPECT_EQ(a.energy, c.graph.energy(s));
  EXPECT_FALSE(model::clean(a));
  // A lone report sets agreed and tries to 1, proved to false and the cost counters to 0;
  // pick_best replaces these for a solve.
  EXPECT_EQ(a.agreed, 1u);
  EXPECT_EQ(a.tries, 1u);
  EXPECT_FALSE(a.proved);
  EXPECT_EQ(a.updates + a.reads + a.writes, 0u);
  m->answer = a;
  EXPECT_EQ(qv_model_feasible(m.get()), 0u);
  // The undecoded variable reads as kMin, while the decoded one still reads its value.
  EXPECT_EQ(qv_model_value(m.get(), 0), kMin);
  EXPECT_EQ(qv_model_value(m.get(), 1), 0);
  EXPECT_EQ(qv_model_has_objective(m.get()), 0u);
  EXPECT_TRUE(std::isnan(qv_model_objective(m.get())));
  EXPECT_EQ(qv_model_energy(m.get()), c.graph.energy(s));
}

TEST(Report, ObjectiveInTheUsersDirection) {
  ModelSpec s;
  s.binary("x");
  s.categorical("c", 3);
  s.add_objective(true, model::Monomial::single(3.0, {0, 1}));
  s.add_objective(true, model::Monomial::pair(2.0, {0, 1}, {1, 2}));
  // An empty product always holds, so its 0.5 is always added.
  s.add_objective(true, model::Monomial::product(0.5, {}));  // always counts
  const Answer both = report_of(s, {1, 2});
  ASSERT_TRUE(both.objective.has_value());
  // x = 1 and c = 2: 3 + 2 + 0.5 = 5.5; with x = 0, only the 0.5 remains.
  EXPECT_EQ(*both.objective, 5.5);
  EXPECT_EQ(*report_of(s, {0, 2}).objective, 0.5);
  // Minimised terms and a constant.
  ModelSpec t;
  t.binary("x");
  t.add_objective(false, {{{{{0, 0}}, -1.25}}, 4.0});
  // The constant 4 plus -1.25 when x = 0 gives 2.75; with x = 1 the term is off and the value is
  // 4.
  EXPECT_EQ(*report_of(t, {0}).objective, 2.75);
  EXPECT_EQ(*report_of(t, {1}).objective, 4.0);
}

TEST(Report, SenseTwoHasNoObjectiveEvenWithAConstant) {
  ModelSpec s;
  s.binary("x");
  s.objective_constant = 5.0;
  // Sense 2 arises both with no terms and with mixed directions, and then no objective is reported
  // even when a constant is set.
  ASSERT_EQ(s.sense, 2);
  EXPECT_FALSE(report_of(s, {1}).objective.has_value());
  ModelSpec mixed;
  mixed.binary("x");
  mixed.add_objective(false, model::Monomial::single(1.0, {0, 1}));
  mixed.add_objective(true, model::Monomial::single(1.0, {0, 0}));
  ASSERT_EQ(mixed.sense, 2);
  EXPECT_FALSE(report_of(mixed, {1}).objective.has_value());
}

TEST(Report, ValuesOfEveryDomainAndEncoding) {
  ModelSpec s;
  s.integer_as("i", -2, 4, encode::Encoding::DomainWall);
  s.categorical_as("b", 4, encode::Encoding::Binary);
  s.integer("j", 10, 12);
  s.variables.push_back({model::Domain{model::Domain::Spin{}}, "s", encode::Encoding::OneHot});
  const model::CompiledModel c = compiled_of(s);
  // Each encoding (domain wall, binary, default, one-hot spin) must round-trip every combination
  // of the chosen values.
  for (std::int64_t i : {-2, 0, 4})
    for (std::int64_t b : {0, 3})
      for (std::int64_t sp : {-1, 1}) {
        const Answer a = model::report(c, state_of(c, {i, b, 11, sp}));
        EXPECT_EQ(a.assignment, (std::map<std::string, std::int64_t>{{"i", i}, {"b", b}, {"j", 11}, {"s", sp}}));
      }
}

// ---- The reading exports --------------------------------------------------------------

TEST(AnswerExports, EmptyValuesWithoutAnAnswer) {
  // A null model and a fresh one without an answer must give the same neutral readings.
  for (QvModel* m : {static_cast<QvModel*>(nullptr), qv_model_new()}) {
    EXPECT_TRUE(std::isnan(qv_model_energy(m)));
    EXPECT_EQ(qv_model_feasible(m), 0u);
    EXPECT_EQ(qv_model_value(m, 0), kMin);
    EXPECT_EQ(qv_model_violations(m), 0u);
    EXPECT_EQ(qv_model_violation(m, 0, nullptr, 0), 0u);
    EXPECT_TRUE(std::isnan(qv_model_violation_amount(m, 0)));
    // A missing violation reads as hard.
    EXPECT_EQ(qv_model_violation_is_hard(m, 0), 1u);
    const double sc = qv_model_soft_cost(m);
    EXPECT_EQ(sc, 0.0);
    // The empty soft cost is +0.0, not -0.0.
    EXPECT_FALSE(std::signbit(sc));
    EXPECT_EQ(qv_model_cost_samples(m), 0u);
    EXPECT_EQ(qv_model_cost_reads(m), 0u);
    EXPECT_EQ(qv_model_cost_writes(m), 0u);
    EXPECT_TRUE(std::isnan(qv_model_joules(m, 1.0, 1.0, 1.0)));
    EXPECT_EQ(qv_model_answers(m), 0u);
    EXPECT_EQ(qv_model_agreed(m), 0u);
    EXPECT_EQ(qv_model_tries(m), 0u);
    EXPECT_EQ(qv_model_proved(m), 0u);
    EXPECT_EQ(qv_model_optima(m, 0.0), 0u);
    EXPECT_EQ(qv_model_select_optimum(m, 0, 0.0), 0u);
    qv_model_free(m);
  }
}

TEST(AnswerExports, ReadTheCurrentAnswer) {
  Handle m = fresh();
  qv_model_binary(m.get());
  qv_model_binary(m.get());
  qv_model_binary(m.get());
  ASSERT_GT(qv_model_compile(m.get()), 0u);
  Answer a;
  a.assignment = {{"v0", 1}, {"v1", 0}, {"v2", 1}};
  // The fields are text, cost, amount and hard: the soft costs 4.5 + 2.0 give 6.5, and the amount
  // of index 1 is 1.5.
  a.violations = {{"hard one", 0.0, 1.0, true}, {"soft one", 4.5, 1.5, false}, {"soft two", 2.0, 1.0, false}};
  a.energy = -7.25;
  a.updates = 1000;
  a.reads = 10;
  a.writes = 0;
  a.agreed = 3;
  a.tries = 5;
  a.proved = true;
  m->answer = a;
  EXPECT_EQ(qv_model_energy(m.get()), -7.25);
  // The single hard violation makes the answer infeasible.
  EXPECT_EQ(qv_model_feasible(m.get()), 0u);
  EXPECT_EQ(qv_model_value(m.get(), 2), 1);
  // Index 3 is beyond the three variables, so the value is kMin.
  EXPECT_EQ(qv_model_value(m.get(), 3), kMin);
  EXPECT_EQ(qv_model_violations(m.get()), 3u);
  EXPECT_EQ(violation_texts(m.get()), (std::vector<std::string>{"hard one", "soft one", "soft two"}));
  std::uint8_t buf[4];
  // A 4-byte buffer receives the first 4 bytes of "soft one", and the call returns 4.
  EXPECT_EQ(qv_model_violation(m.get(), 1, buf, 4), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "soft");
  EXPECT_EQ(qv_model_violation(m.get(), 3, nullptr, 0), 0u);
  EXPECT_EQ(qv_model_violation_amount(m.get(), 1), 1.5);
  EXPECT_TRUE(std::isnan(qv_model_violation_amount(m.get(), 3)));
  EXPECT_EQ(qv_model_violation_is_hard(m.get(), 0), 1u);
  EXPECT_EQ(qv_model_violation_is_hard(m.get(), 1), 0u);
  EXPECT_EQ(qv_model_violation_is_hard(m.get(), 3), 1u);
  EXPECT_EQ(qv_model_soft_cost(m.get()), 6.5);
  EXPECT_EQ(qv_model_cost_samples(m.get()), 1000u);
  EXPECT_EQ(qv_model_cost_reads(m.get()), 10u);
  EXPECT_EQ(qv_model_cost_writes(m.get()), 0u);
  EXPECT_EQ(qv_model_agreed(m.get()), 3u);
  EXPECT_EQ(qv_model_tries(m.get()), 5u);
  EXPECT_EQ(qv_model_proved(m.get()), 1u);
  // Prices: a zero counter costs nothing whatever its price.
  EXPECT_EQ(qv_model_joules(m.get(), 1e-15, 2e-12, kNaN), (1000 * 1e-15 + 10 * 2e-12) + 0.0);
  // A NaN price on a nonzero counter gives NaN, and an infinite price gives NaN rather than
  // infinity.
  EXPECT_TRUE(std::isnan(qv_model_joules(m.get(), 1e-15, kNaN, kNaN)));
  EXPECT_TRUE(std::isnan(qv_model_joules(m.get(), kInf, 0.0, 0.0)));
  m->answer->reads = 0;
  EXPECT_EQ(qv_model_joules(m.get(), 1e-15, kNaN, kNaN), 1000 * 1e-15);
  // Removing the only hard violation makes the answer feasible even though two soft violations
  // remain.
  m->answer->violations.erase(m->answer->violations.begin());
  EXPECT_EQ(qv_model_feasible(m.get()), 1u);
}

TEST(AnswerExports, ValueOfARenamedVariableIsNeverAnothersValue) {
  Handle m = fresh();
  // Renames variable var through the byte-and-length export and returns its result.
  auto rename = [&](std::uint32_t var, const std::string& n) {
    return qv_model_name(m.get(), var, reinterpret_cast<const std::uint8_t*>(n.data()),
                         static_cast<std::uint32_t>(n.size()));
  };
  qv_model_integer(m.get(), 0, 3);
  qv_model_integer(m.get(), 0, 3);
  ASSERT_EQ(rename(0, "x"), 1u);
  ASSERT_EQ(rename(1, "y"), 1u);
  qv_model_fix(m.get(), 0, 1);
  qv_model_fix(m.get(), 1, 3);
  ASSERT_GT(qv_model_compile(m.get()), 0u);
  ASSERT_EQ(qv_model_solve(m.get(), 4), 1u);
  ASSERT_EQ(qv_model_feasible(m.get()), 1u);
  ASSERT_EQ(qv_model_value(m.get(), 0), 1);
  ASSERT_EQ(qv_model_value(m.get(), 1), 3);
  ASSERT_EQ(rename(1, "t"), 1u);
  ASSERT_EQ(rename(0, "y"), 1u);
  // Values are looked up by the variable's current name against the compiled names, so after the
  // swap, variable 0 named y must not read y's value 3 and gets kMin.
  EXPECT_EQ(qv_model_value(m.get(), 0), kMin);  // not y's value 3
  EXPECT_EQ(qv_model_value(m.get(), 1), kMin);
  // Back under their compiled names they read again.
  ASSERT_EQ(rename(0, "x"), 1u);
  ASSERT_EQ(rename(1, "y"), 1u);
  EXPECT_EQ(qv_model_value(m.get(), 0), 1);
  EXPECT_EQ(qv_model_value(m.get(), 1), 3);
  // A variable declared after the compile has no value, even under a free name.
  qv_model_binary(m.get());
  // A variable declared after the compile has no value in the compiled answer.
  EXPECT_EQ(qv_model_value(m.get(), 2), kMin);
  // The next compile and solve read the new names.
  ASSERT_EQ(rename(0, "z"), 1u);
  ASSERT_GT(qv_model_compile(m.get()), 0u);
  ASSERT_EQ(qv_model_solve(m.get(), 4), 1u);
  // Recompiling and solving build an assignment keyed by the new name z, so variable 0 reads
  // again.
  EXPECT_EQ(qv_model_value(m.get(), 0), 1);
}

// ---- Selection -------------------------------------------------------------------------

Answer answer(double energy, bool is_clean, std::map<std::string, std::int64_t> assignment = {},
              std::uint64_t updates = 0) {
  Answer a;
  a.energy = energy;
  a.assignment = std::move(assignment);
  if (!is_clean) a.violations.push_back({"broken", 0.0, 1.0, true});
  a.updates = updates;
  // Reads are twice the updates and writes are updates mod 3, so the summed counters can be
  // traced: for 1 through 8, 36 updates, 72 reads and 9 writes.
  a.reads = 2 * updates;
  a.writes = updates % 3;
  return a;
}

TEST(Selection, EightRunsOfTheWorkedExample) {
  std::vector<Answer> runs = {answer(-30.0, false, {}, 1),
                              answer(-12.0, true, {{"x", 1}}, 2),
                              answer(-12.0, true, {{"x", 2}}, 3),
                              answer(-40.0, false, {}, 4),
                              answer(-11.0, true, {{"x", 3}}, 5),
                              answer(-12.0 + 1e-12, true, {{"x", 4}}, 6),
                              answer(-12.0, true, {{"x", 5}}, 7),
                              answer(-12.0, false, {}, 8)};
  // Run 0 has no violations but an undecoded variable, so it stays unclean, and its -30 cannot
  // win.
  runs[0].undecoded = {"y"};
  runs[0].violations.clear();
  const Answer best = model::pick_best(runs);
  EXPECT_EQ(best.assignment.at("x"), 1);
  // The clean answers within the band of -12 are x = 1, 2, 4 and 5 (the 1e-12 offset is inside 12
  // * 1e-9); -11 is outside, and the unclean -12 is not counted.
  EXPECT_EQ(best.agreed, 4u);
  EXPECT_EQ(best.tries, 8u);
  EXPECT_EQ(best.updates, 36u);
  EXPECT_EQ(best.reads, 72u);
  EXPECT_EQ(best.writes, 1u + 2 + 0 + 1 + 2 + 0 + 1 + 2);
}

TEST(Selection, CleanBeatsLowerUncleanAndTiesKeepTheFirst) {
  std::vector<Answer> runs = {answer(-20.0, false, {{"a", 0}}), answer(-10.0, true, {{"a", 1}}),
                              answer(-10.0, true, {{"a", 2}})};
  // The clean -10 beats the unclean -20, and of the two clean -10 answers the first one is kept.
  EXPECT_EQ(model::pick_best(runs).assignment.at("a"), 1);
  std::vector<Answer> unclean = {answer(-5.0, false, {{"a", 0}}), answer(-9.0, false, {{"a", 1}}),
                                 answer(-9.0, false, {{"a", 2}}), answer(-9.0, true, {{"a", 3}})};
  unclean.pop_back();
  const Answer w = model::pick_best(unclean);
  EXPECT_EQ(w.assignment.at("a"), 1);
  // With only unclean answers, the first -9 wins, and the two unclean answers at -9 agree with it
  // out of 3 tries.
  EXPECT_EQ(w.agreed, 2u);
  EXPECT_EQ(w.tries, 3u);
}

TEST(Selection, NaNNeverReplacesAndAgreesWithNothing) {
  std::vector<Answer> runs = {answer(kNaN, true, {{"a", 0}}), answer(-3.0, true, {{"a", 1}}),
                              answer(kNaN, true, {{"a", 2}})};
  const Answer w = model::pick_best(runs);
  // A later -3 does not displace a NaN chosen first, and NaN agrees with nothing, not even itself,
  // so agreed is 0.
  EXPECT_EQ(w.assignment.at("a"), 0);
  EXPECT_EQ(w.agreed, 0u);
  std::vector<Answer> later = {answer(-3.0, true, {{"a", 1}}), answer(kNaN, true, {{"a", 2}})};
  EXPECT_EQ(model::pick_best(later).assignment.at("a"), 1);
  EXPECT_EQ(model::pick_best(later).agreed, 1u);
}

TEST(Selection, CountersWrapAndAgreementUsesTheRelativeBand) {
  std::vector<Answer> runs = {answer(-1e6, true), answer(-1e6 + 5e-4, true), answer(-1e6 + 2e-3, true)};
  runs[0].updates = std::numeric_limits<std::uint64_t>::max();
  runs[1].updates = 2;
  const Answer w = model::pick_best(runs);
  // The updates wrap modulo 2^64: max + 2 = 1, plus the third run's 0.
  EXPECT_EQ(w.updates, 1u + runs[2].updates);
  // 5e-4 is inside the 1e-3 band and 2e-3 is outside, so 2 answers agree.
  EXPECT_EQ(w.agreed, 2u);  // the band is 1e6 * 1e-9 = 1e-3
  // Below magnitude 1 the band is 1e-9.
  std::vector<Answer> small = {answer(0.5, true), answer(0.5 + 5e-10, true), answer(0.5 + 2e-9, true)};
  // 5e-10 is inside the 1e-9 band and 2e-9 is outside.
  EXPECT_EQ(model::pick_best(small).agreed, 2u);
  // The chosen answer need not be in the list.
  const auto [agreed, tries] = model::count_agreeing(answer(0.5, true), small);
  EXPECT_EQ(agreed, 2u);
  EXPECT_EQ(tries, 3u);
  // An unclean chosen answer gets no agreement from clean answers.
  EXPECT_EQ(model::count_agreeing(answer(0.5, false), small).first, 0u);
}

TEST(Optima, DistinctSortedAndWithinTolerance) {
  std::vector<Answer> runs = {answer(-4.0, true, {{"a", 2}, {"b", 0}}),
                              answer(-5.0, true, {{"a", 1}, {"b", 1}}),
                              answer(-4.0, true, {{"a", 1}, {"b", 1}, {"c", 0}}),
                              answer(-5.0, true, {{"a", 1}, {"b", 1}}),
                              answer(-5.0, true, {{"a", 0}, {"b", 3}}),
                              answer(-9.0, false, {{"a", 7}}),
                              answer(-4.5, true, {{"a", 1}}),
                              answer(kNaN, true, {{"a", 9}})};
  // At tolerance 0, only clean, non-NaN answers at the lowest energy -5 count; the duplicate {a1,
  // b1} is kept once, and {a0, b3} sorts before it.
  const auto exact = model::optima(runs, 0.0);
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[0].assignment.at("a"), 0);
  EXPECT_EQ(exact[1].assignment.at("a"), 1);
  const auto wide = model::optima(runs, 1.0);
  // Within 1 of -5, there are the two at -5, then -4.5, then the two at -4; the unclean -9 and the
  // NaN are excluded.
  ASSERT_EQ(wide.size(), 5u);
  const double energies[] = {-5.0, -5.0, -4.5, -4.0, -4.0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(wide[i].energy, energies[i]);
  // At -4.0 the map {a:1, b:1, c:0} comes before {a:2, b:0}.
  EXPECT_EQ(wide[3].assignment.size(), 3u);
  EXPECT_EQ(wide[4].assignment.at("a"), 2);
  // A prefix comes first.
  std::vector<Answer> prefix = {answer(1.0, true, {{"a", 1}, {"b", 0}}), answer(1.0, true, {{"a", 1}})};
  // Assignments compare as ordered maps, so {a1} sorts before {a1, b0}.
  EXPECT_EQ(model::optima(prefix, 0.0)[0].assignment.size(), 1u);
  std::vector<Answer> none = {answer(-1.0, false, {{"a", 0}}), answer(-2.0, false, {{"a", 1}})};
  EXPECT_TRUE(model::optima(none, 10.0).empty());
  std::vector<Answer> all_nan = {answer(kNaN, true, {{"a", 0}})};
  EXPECT_TRUE(model::optima(all_nan, 1.0).empty());
}

TEST(Optima, ToleranceGivenToTheExports) {
  EXPECT_EQ(model::optimum_tolerance(0.25), 0.25);
  EXPECT_EQ(model::optimum_tolerance(-0.0), -0.0);
  EXPECT_EQ(model::optimum_tolerance(4.9e-324), 4.9e-324);
  // Finite nonnegative tolerances pass through unchanged, including -0.0 and the smallest
  // subnormal; NaN, negatives and infinities become 0.
  for (double bad : {kNaN, -1.0, kInf, -kInf}) EXPECT_EQ(model::optimum_tolerance(bad), 0.0);
  Handle m = fresh();
  m->answers = {answer(-5.0, true, {{"a", 1}}), answer(-5.0, true, {{"a", 2}}), answer(-4.0, true, {{"a", 3}}),
                answer(-5.0, true, {{"a", 1}})};
  m->answer = model::pick_best(m->answers);
  // At tolerance 0 the optima are {a1} and {a2} at -5, the repeated {a1} counted once; a bad
  // tolerance behaves like 0.
  EXPECT_EQ(qv_model_optima(m.get(), 0.0), 2u);
  for (double tol : {kNaN, -1.0, kInf}) EXPECT_EQ(qv_model_optima(m.get(), tol), 2u);
  EXPECT_EQ(qv_model_optima(m.get(), 1.0), 3u);
}

TEST(Optima, SelectingKeepsTheSolveCountersAndRecountsAgreement) {
  Handle m = fresh();
  m->answers = {answer(-5.0, true, {{"a", 1}}, 10), answer(-5.0, true, {{"a", 2}}, 20),
                answer(-4.0, true, {{"a", 3}}, 30), answer(-4.0, true, {{"a", 4}}, 40),
                answer(-4.0, false, {{"a", 5}}, 50)};
  m->answer = model::pick_best(m->answers);
  ASSERT_EQ(m->answer->updates, 150u);
  ASSERT_EQ(m->answer->agreed, 2u);
  // Within 1 of -5 the optima are a1, a2, a3, a4 (a5 is unclean), so index 2 selects a3.
  EXPECT_EQ(qv_model_select_optimum(m.get(), 2, 1.0), 1u);
  EXPECT_EQ(m->answer->assignment.at("a"), 3);
  // The selected answer keeps the solve's totals of 150 updates and 300 reads, while agreement is
  // recounted for its energy.
  EXPECT_EQ(qv_model_cost_samples(m.get()), 150u);
  EXPECT_EQ(qv_model_cost_reads(m.get()), 300u);
  EXPECT_EQ(qv_model_agreed(m.get()), 2u);  // the two clean answers at -4
  EXPECT_EQ(qv_model_tries(m.get()), 5u);
  EXPECT_EQ(qv_model_energy(m.get()), -4.0);
  // i equal to the number of optima changes nothing.
  EXPECT_EQ(qv_model_select_optimum(m.get(), 4, 1.0), 0u);
  EXPECT_EQ(m->answer->assignment.at("a"), 3);
  EXPECT_EQ(qv_model_answers(m.get()), 5u);
  // The optima and their order do not change between selections.
  EXPECT_EQ(qv_model_select_optimum(m.get(), 0, 1.0), 1u);
  EXPECT_EQ(m->answer->assignment.at("a"), 1);
  EXPECT_EQ(qv_model_cost_samples(m.get()), 150u);
  // Without a current answer the optimum keeps its own counters.
  m->answer.reset();
  EXPECT_EQ(qv_model_select_optimum(m.get(), 1, 0.0), 1u);
  // Without a current answer there are no solve totals to keep, so index 1 (a2) shows its own 20
  // updates.
  EXPECT_EQ(qv_model_cost_samples(m.get()), 20u);
}

}  // namespace
