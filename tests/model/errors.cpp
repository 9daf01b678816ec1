/*
 * Checks that model lowering refuses bad or unsatisfiable models with exact, explanatory messages,
 * and checks how single linear rows are planned before lowering. The refusal table pairs a lambda
 * that builds a ModelSpec with the full text `lower_message` must return. Several cases hold more
 * than one fault, so the table also pins down which fault is reported first. The boundary test
 * builds specs just inside each limit and expects them to lower. The row-planning tests call
 * `plan_row` through the `plan` helper and check divisors, integer coefficients, slack weights,
 * caveats and the spin layout, and they call `slack_weights` and `coefficient_spread` directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/alloc.h"
#include "model/model.h"
#include "model/support.h"

using namespace quorvel;
using model::Constraint;
using model::Linear;
using model::ModelSpec;
using model::Relation;
using qvtest::lower_message;

namespace {

// Non-finite and extreme values used to trip each finiteness and range check; kMin..kMax is the
// whole i64 range, which spans 2^64 values.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Shared tail of every infinite-value message; each expected text is a prefix naming the offending
// quantity followed by this explanation.
const std::string kInfWhy =
    "an infinite coefficient makes every state's energy infinite, so no state compares better "
    "than any other and the search degenerates to its first sample. (Coefficients are stored as "
    "'minimise this', so a maximised term appears here negated.)";
// Shared tail of every NaN message, appended the same way as kInfWhy.
const std::string kNaNWhy =
    "every comparison against NaN is false, so a sampler carrying one silently stops improving "
    "and returns a feasible-looking answer that ignores every preference in the model. "
    "(Coefficients are stored as 'minimise this', so a maximised term appears here negated.)";
// Shared tail of every "has no answer" row message, appended after the best value the left side
// can reach.
const std::string kNoAnswer =
    "Refused rather than annealed, for the same reason as the pigeonhole check -- a model with "
    "no answer returns infeasible for a reason no penalty and no longer ladder will fix.";

// Expected refusal when a variable whose encoding is not one-hot is used in an expression;
// `encoding` is spelled like the enumerator ("Binary", "DomainWall") because the message quotes it
// that way.
std::string encoding_message(const std::string& name, const std::string& encoding) {
  return "'" + name + "' is " + encoding +
         "-encoded and appears in an expression. A one-hot indicator is linear in spins, so a "
         "product of two is quadratic and fits pairwise hardware; a domain-wall indicator is "
         "already a product, so a product of two is quartic. Use Encoding::OneHot for variables "
         "that appear in an objective, or keep this one to constraints only";
}

// Expected refusal for a non-integer inequality row; `value` appears twice in the text, once as
// the offending number and once in the explanation.
std::string non_integer_message(const std::string& row, const std::string& what,
                                const std::string& value) {
  return "the weighted row " + row + " has a non-integer " + what + " of " + value +
         ". An inequality is lowered with a slack variable that ranges over the INTEGER residual, "
         "and a coefficient of " +
         value +
         " leaves no integer residual for it to range over: the smallest overshoot becomes an "
         "arbitrary positive real, so the gap between the allowed states and the forbidden ones "
         "shrinks toward zero and no penalty orders them correctly. Multiply the row through by "
         "its common denominator and state it in whole numbers -- and note that doing so "
         "multiplies the slack span by the same factor: 2.5a + 1.5b <= 4 becomes 5a + 3b <= 8. "
         "This is not done for you, because recovering a denominator from a float is a guess and "
         "solving a nearby problem silently is the failure this compiler exists to refuse. An "
         "EQUALITY takes any finite coefficient, because it needs no slack at all.";
}

// Appends a linear row as a constraint; the third Constraint field is the hard flag, set to 1 when
// price is NaN (the default), so omitting price gives a hard row and any real price gives a soft
// one.
void add_row(ModelSpec& spec, std::vector<model::LinearTerm> terms, Relation rel, double rhs,
             double price = kNaN) {
  const bool soft = !std::isnan(price);
  spec.constraints.push_back(
      Constraint{Linear{std::move(terms), rhs, rel}, price, static_cast<std::uint8_t>(soft ? 0 : 1)});
}

// Variables get indices in the order given and names are not checked here, so {"x","y","x"} gives
// three variables, which is how the duplicate-name cases are built.
ModelSpec binaries(std::initializer_list<const char*> names) {
  ModelSpec spec;
  for (const char* n : names) spec.binary(n);
  return spec;
}

// One refusal case: `what` labels a failing expectation, `build` creates a fresh spec each time it
// is called, and `message` is the exact expected text.
struct Case {
  const char* what;
  std::function<ModelSpec()> build;
  std::string message;
};

TEST(CompileErrors, EveryRefusalAndItsMessage) {
  // 201 zeros; big.substr(1) gives 200, so "1" + big.substr(1) is 1e200 written out in full, as
  // the squared-row message prints it.
  const std::string big(201, '0');
  const std::vector<Case> table = {
      {"no variables", [] { return ModelSpec{}; }, "a model with no variables compiles to nothing"},
      {"duplicate", [] { return binaries({"x", "y", "x"}); },
       "two variables are both called 'x'. An answer is keyed by name, so a second one does not "
       "shadow the first -- it replaces it, and one of the two silently disappears from the "
       "result"},
      {"i64 range",
       [] {
         // kMin..kMax spans 2^64 values, which is more than any u32 spin index can address.
         ModelSpec s;
         s.integer("wide", kMin, kMax);
         return s;
       },
       "'wide' spans 18446744073709551616 values, and spin indices are u32 so at most 4294967295 "
       "can be addressed. Narrow the range: a domain this size cannot be laid out, let alone "
       "annealed"},
      {"2^32 values",
       [] {
         // 0..4294967295 is 2^32 values, one past the limit; the count of values is refused even
         // though the variable is Binary-encoded.
         ModelSpec s;
         s.binary("ok");
         s.integer_as("n", 0, 4294967295, encode::Encoding::Binary);
         return s;
       },
       "'n' spans 4294967296 values, and spin indices are u32 so at most 4294967295 can be "
       "addressed. Narrow the range: a domain this size cannot be laid out, let alone annealed"},
      {"objective constant",
       [] {
         // Both the constant (inf) and the term (NaN) are bad; the expected text names only the
         // constant, so the constant is checked before objective terms.
         ModelSpec s = binaries({"x"});
         s.objective_constant = kInf;
         s.objective.push_back({{{0, 1}}, kNaN});
         return s;
       },
       "a objective constant is inf, which is not a finite number: " + kInfWhy},
      {"objective coefficient",
       [] {
         // The maximised inf term is reported as -inf because it is stored negated; the NaN term
         // added after it is never reached.
         ModelSpec s = binaries({"x"});
         s.add_objective(false, model::Monomial::single(1.0, {0, 1}));
         s.add_objective(true, model::Monomial::single(kInf, {0, 1}));
         s.add_objective(false, model::Monomial::single(kNaN, {0, 1}));
         return s;
       },
       "a objective coefficient is -inf, which is not a finite number: " + kInfWhy},
      {"objective NaN",
       [] {
         // A single minimised NaN term, so the NaN tail is used rather than the infinity tail.
         ModelSpec s = binaries({"x"});
         s.add_objective(false, model::Monomial::single(kNaN, {0, 1}));
         return s;
       },
       "a objective coefficient is NaN, which is not a finite number: " + kNaNWhy},
      {"soft weight",
       [] {
         // The hard NotEqual carries a NaN price and is accepted, so price is only checked on soft
         // constraints; the soft Equal with an infinite weight is the one refused.
         ModelSpec s = binaries({"x", "y"});
         s.constraints.push_back({model::NotEqual{0, 1}, kNaN, 1});
         s.constraints.push_back({model::Equal{0, 1}, kInf, 0});
         return s;
       },
       "a soft constraint weight is inf, which is not a finite number: " + kInfWhy},
      {"pigeonhole",
       [] {
         // Three hard-distinct binaries need three values, but {0,1} holds only two.
         ModelSpec s = binaries({"x", "y", "z"});
         s.constraints.push_back({model::AllDifferent{{0, 1, 2}}, kNaN, 1});
         return s;
       },
       "all_different over 3 variables, but between them their domains hold only 2 distinct "
       "value(s). No assignment can satisfy that, so this is refused rather than annealed: a model "
       "with no answer returns infeasible for a reason no penalty and no longer ladder will fix."},
      {"pigeonhole over overlapping ranges",
       [] {
         // Variables are made with empty names and renamed afterwards, so all six have distinct
         // names when lowered.
         ModelSpec s;
         for (int v = 0; v < 6; ++v) s.integer("", 0, 1);
         for (int v = 0; v < 6; ++v) s.variables[v].name = std::string(1, char('a' + v));
         // The count is of the union of the domains: four {0,1} domains, 1..3 and a spin domain
         // give 5 distinct values, although their sizes add up to 13.
         s.variables[2].domain = model::Domain{model::Domain::Integer{1, 3}};
         s.variables[3].domain = model::Domain{model::Domain::Spin{}};
         s.constraints.push_back({model::AllDifferent{{0, 1, 2, 3, 4, 5}}, kNaN, 1});
         return s;
       },
       "all_different over 6 variables, but between them their domains hold only 5 distinct "
       "value(s). No assignment can satisfy that, so this is refused rather than annealed: a model "
       "with no answer returns infeasible for a reason no penalty and no longer ladder will fix."},
      {"non-integer coefficient",
       [] {
         // Both coefficients are non-integer; only the first in term order, the 2.5 on a, is
         // named.
         ModelSpec s = binaries({"a", "b"});
         add_row(s, {{{0, 1}, 2.5}, {{1, 1}, 1.5}}, Relation::Le, 4.0);
         return s;
       },
       non_integer_message("2.5\u00b7a + 1.5\u00b7b \u2264 4", "coefficient on a", "2.5")},
      {"non-integer rhs",
       [] {
         // The literal {1, 0} reads y=0 and is printed as "(y=0)"; the coefficients are whole, so
         // the right-hand side is what gets refused.
         ModelSpec s = binaries({"x", "y"});
         add_row(s, {{{0, 1}, 1.0}, {{1, 0}, 1.0}}, Relation::Ge, 1.5);
         return s;
       },
       non_integer_message("1\u00b7x + 1\u00b7(y=0) \u2265 1.5", "right-hand side", "1.5")},
      {"integer too large",
       [] {
         // 2^53 + 2 is exactly representable and whole, but it is past 2^53, so it is refused.
         ModelSpec s = binaries({"x", "y"});
         add_row(s, {{{0, 1}, 1.0}, {{1, 1}, 9007199254740994.0}}, Relation::Le, 1.0);
         return s;
       },
       "the weighted row 1\u00b7x + 9007199254740994\u00b7y \u2264 1 has a coefficient on y of "
       "9007199254740994, which is a whole number but larger than 9007199254740992 (2^53), past "
       "which an f64 no longer holds every integer. The slack arithmetic -- gcd, floor division, "
       "the residual span -- would stop being exact, and an inexact slack admits or forbids the "
       "wrong assignments silently. Scale the row down, or state it as an EQUALITY, which needs "
       "no slack."},
      {"rhs too large",
       [] {
         // The size test is on magnitude: -1e16 is refused as "larger" than 2^53.
         ModelSpec s = binaries({"x"});
         add_row(s, {{{0, 1}, 1.0}}, Relation::Ge, -1e16);
         return s;
       },
       "the weighted row 1\u00b7x \u2265 -10000000000000000 has a right-hand side of "
       "-10000000000000000, which is a whole number but larger than 9007199254740992 (2^53), past "
       "which an f64 no longer holds every integer. The slack arithmetic -- gcd, floor division, "
       "the residual span -- would stop being exact, and an inexact slack admits or forbids the "
       "wrong assignments silently. Scale the row down, or state it as an EQUALITY, which needs "
       "no slack."},
      {"row below its range",
       [] {
         // With binaries the left side is at least 0, so it can never be at most -1.
         ModelSpec s = binaries({"x", "y"});
         add_row(s, {{{0, 1}, 1.0}, {{1, 1}, 1.0}}, Relation::Le, -1.0);
         return s;
       },
       "the weighted row 1\u00b7x + 1\u00b7y \u2264 -1 has no answer: the best the left side can "
       "reach on the constrained side is 0. " + kNoAnswer},
      {"row above its range",
       [] {
         // The left side reaches at most 2, so it can never be at least 3.
         ModelSpec s = binaries({"x", "y"});
         add_row(s, {{{0, 1}, 1.0}, {{1, 1}, 1.0}}, Relation::Ge, 3.0);
         return s;
       },
       "the weighted row 1\u00b7x + 1\u00b7y \u2265 3 has no answer: the best the left side can "
       "reach on the constrained side is 2. " + kNoAnswer},
      {"equality off the lattice",
       [] {
         // 2x + 2y takes only 0, 2 or 4, never 3; even numbers cannot reach an odd right-hand
         // side.
         ModelSpec s = binaries({"x", "y"});
         add_row(s, {{{0, 1}, 2.0}, {{1, 1}, 2.0}}, Relation::Eq, 3.0);
         return s;
       },
       "the weighted row 2\u00b7x + 2\u00b7y = 3 has no answer: the best the left side can reach "
       "on the constrained side is 0. " + kNoAnswer},
      {"equality beyond its range",
       [] {
         // 3x - 6y takes 0, 3, -6 or -3, and its largest value, 3, falls short of 6.
         ModelSpec s = binaries({"x", "y"});
         add_row(s, {{{0, 1}, 3.0}, {{1, 1}, -6.0}}, Relation::Eq, 6.0);
         return s;
       },
       "the weighted row 3\u00b7x \u2212 6\u00b7y = 6 has no answer: the best the left side can "
       "reach on the constrained side is 3. " + kNoAnswer},
      {"terms that cancel",
       [] {
         // Both terms are on the same literal and merge to a zero coefficient, so the row reads 0
         // = 2; the message still prints the row as written.
         ModelSpec s = binaries({"x"});
         add_row(s, {{{0, 1}, 1.0}, {{0, 1}, -1.0}}, Relation::Eq, 2.0);
         return s;
       },
       "the weighted row 1\u00b7x \u2212 1\u00b7x = 2 has no answer: the best the left side can "
       "reach on the constrained side is 0. " + kNoAnswer},
      {"slack from 2^53",
       [] {
         // The left side ranges down to -2^53 and the bound is 1, so the slack must cover 2^53 +
         // 1, that is 2^53 + 2 values, which needs 54 bits.
         ModelSpec s = binaries({"x", "y"});
         add_row(s, {{{0, 1}, -9007199254740992.0}, {{1, 1}, 3.0}}, Relation::Le, 1.0);
         return s;
       },
       "the weighted row \u22129007199254740992\u00b7x + 3\u00b7y \u2264 1 needs a slack spanning "
       "9007199254740994 values, which is 54 spins. The slack is logarithmic in the numeric value "
       "of the bound, so reaching this at all means the row's span does not fit an i64. Scale the "
       "row down, or state it as an objective term -- knowing that an objective term is not a "
       "constraint and feasible() will stop knowing about this row."},
      {"linear coefficient",
       [] {
         // An out-of-domain literal, then a NaN coefficient, then a NaN right-hand side: only the
         // literal is reported, so terms are checked in order and before the right-hand side.
         ModelSpec s = binaries({"x"});
         add_row(s, {{{0, 1}, 1.0}, {{0, 7}, 1.0}, {{0, 0}, kNaN}}, Relation::Le, kNaN);
         return s;
       },
       "'x' takes 0 or 1; 7 is not one of them"},
      {"linear coefficient first",
       [] {
         // Same terms in a different order; the NaN now comes first and is the one reported.
         ModelSpec s = binaries({"x"});
         add_row(s, {{{0, 1}, 1.0}, {{0, 0}, kNaN}, {{0, 7}, 1.0}}, Relation::Le, kNaN);
         return s;
       },
       "a linear coefficient is NaN, which is not a finite number: " + kNaNWhy},
      {"linear rhs",
       [] {
         // A non-finite right-hand side on an equality is refused the same way as on an
         // inequality.
         ModelSpec s = binaries({"x"});
         add_row(s, {{{0, 1}, 1.0}}, Relation::Eq, -kInf);
         return s;
       },
       "a linear right-hand side is -inf, which is not a finite number: " + kInfWhy},
      {"binary-encoded not_equal",
       [] {
         // q (index 0) is Binary-encoded and c (index 1) uses the default encoding; the NotEqual
         // touches both, and only q is named.
         ModelSpec s;
         s.categorical_as("q", 4, encode::Encoding::Binary);
         s.categorical("c", 4);
         s.constraints.push_back({model::NotEqual{1, 0}, kNaN, 1});
         return s;
       },
       encoding_message("q", "Binary")},
      {"domain-wall in a counting constraint",
       [] {
         // The hard Fix on the domain-wall w is accepted; the soft AtMostOne that uses a literal
         // of w is what gets refused.
         ModelSpec s;
         s.categorical("c", 4);
         s.categorical_as("w", 4, encode::Encoding::DomainWall);
         s.constraints.push_back({model::Fix{1, 2}, kNaN, 1});
         s.constraints.push_back({model::AtMostOne{{{0, 1}, {1, 1}}}, 3.0, 0});
         return s;
       },
       encoding_message("w", "DomainWall")},
      {"domain-wall in a row",
       [] {
         // The literal value 9 is outside w's 0..3, and that domain error is reported rather than
         // the encoding refusal.
         ModelSpec s;
         s.categorical("c", 4);
         s.categorical_as("w", 4, encode::Encoding::DomainWall);
         add_row(s, {{{0, 1}, 1.0}, {{1, 9}, 1.0}}, Relation::Eq, 1.0);
         return s;
       },
       "'w' takes the 4 values 0..3; 9 is not one of them"},
      {"row refusals come before lowering",
       [] {
         // The NotEqual on the Binary-encoded q comes first in the list, yet the infeasible row is
         // reported: row refusals happen before lowering.
         ModelSpec s;
         s.categorical_as("q", 4, encode::Encoding::Binary);
         s.categorical("c", 4);
         s.constraints.push_back({model::NotEqual{1, 0}, kNaN, 1});
         add_row(s, {{{1, 1}, 1.0}}, Relation::Ge, 2.0);
         return s;
       },
       "the weighted row 1\u00b7(c=1) \u2265 2 has no answer: the best the left side can reach on "
       "the constrained side is 1. " + kNoAnswer},
      {"global checks before rows",
       [] {
         // The duplicate name is reported ahead of the infeasible row, so whole-model checks run
         // before row checks.
         ModelSpec s = binaries({"x", "y", "x"});
         add_row(s, {{{0, 1}, 1.0}}, Relation::Ge, 2.0);
         return s;
       },
       "two variables are both called 'x'. An answer is keyed by name, so a second one does not "
       "shadow the first -- it replaces it, and one of the two silently disappears from the "
       "result"},
      {"spins beyond u32",
       [] {
         // Each variable alone passes the per-variable value check; together their one-hot blocks
         // need 2 × 4294967295 spins.
         ModelSpec s;
         s.integer("a", 0, 4294967294);
         s.integer("b", 0, 4294967294);
         return s;
       },
       "the compiled problem needs 8589934590 spins, and spin indices are u32 so at most "
       "4294967295 can be addressed. Narrow the domains or use fewer variables: a layout this size "
       "cannot be built, let alone annealed"},
      {"couplings beyond the budget",
       [] {
         // The expected text includes alloc_limit() at run time, so the test does not depend on
         // how much memory the process may use.
         ModelSpec s;
         s.integer("a", 0, 1000000);
         return s;
       },
       // 1000001 one-hot spins with every pair coupled: 500000500000 couplings,
       // 128 bytes each and 256 per spin.
       "the compiled problem needs 500000500000 couplings over 1000001 spins, about "
       "64000320000256 bytes while the graph is put together, and this process can hold at most " +
           std::to_string(quorvel::alloc_limit()) +
           " bytes at once. A one-hot block of k values alone costs k(k-1)/2 couplings; narrow the "
           "domains, or use a domain-wall encoding for variables that only appear in equal, "
           "not_equal and fix"},
      {"merged row coefficient",
       [] {
         // Each 1e308 is finite, but merging two terms on the same literal overflows to inf.
         ModelSpec s = binaries({"x"});
         add_row(s, {{{0, 1}, 1e308}, {{0, 1}, 1e308}}, Relation::Eq, 0.0);
         return s;
       },
       "a merged linear coefficient is inf, which is not a finite number: " + kInfWhy},
      {"merged objective coefficient",
       [] {
         // The two pair monomials list the same literals in swapped order and merge into one term;
         // the sum overflows, and the maximised term appears as -inf.
         ModelSpec s = binaries({"x", "y"});
         s.add_objective(true, model::Monomial::pair(1e308, {0, 1}, {1, 1}));
         s.add_objective(true, model::Monomial::pair(1e308, {1, 1}, {0, 1}));
         return s;
       },
       "a merged objective coefficient is -inf, which is not a finite number: " + kInfWhy},
      {"penalty weight",
       [] {
         // The coefficient itself is finite; the penalty weight derived from it is the value that
         // overflows.
         ModelSpec s = binaries({"x"});
         s.add_objective(false, model::Monomial::single(1e308, {0, 1}));
         return s;
       },
       "a penalty weight is inf, which is not a finite number: " + kInfWhy},
      {"validity penalty",
       [] {
         // With auto_penalty off, the penalty of 1e308 is used as given, and the validity term
         // built for 'k' overflows.
         ModelSpec s;
         s.categorical("k", 6);
         s.penalty = 1e308;
         s.auto_penalty = false;
         return s;
       },
       "a validity penalty of 'k' is -inf, which is not a finite number: " + kInfWhy},
      {"counting penalty",
       [] {
         // The hard Fix is constraint 0, so the soft Exactly is "constraint 1": constraints are
         // numbered from zero in the message.
         ModelSpec s = binaries({"x", "y"});
         s.constraints.push_back({model::Fix{0, 1}, kNaN, 1});
         s.constraints.push_back({model::Exactly{{{0, 1}, {1, 1}}, 1}, 1e308, 0});
         return s;
       },
       "a penalty term of constraint 1 (exactly) is -inf, which is not a finite number: " + kInfWhy},
      {"soft row weight",
       [] {
         // 2x + 4y = 2 has divisor 2, so the soft weight is price × 4, which overflows from 1e308.
         ModelSpec s = binaries({"x", "y"});
         add_row(s, {{{0, 1}, 2.0}, {{1, 1}, 4.0}}, Relation::Eq, 2.0, 1e308);
         return s;
       },
       "a soft row weight (price \u00d7 divisor\u00b2) is inf, which is not a finite number: " +
           kInfWhy},
      {"squared real row",
       [] {
         ModelSpec s = binaries({"x", "y"});
         // The 0.5 makes this a real equality, which is allowed, but squaring the 1e200
         // coefficient overflows the penalty term.
         add_row(s, {{{0, 1}, 1e200}, {{1, 1}, 0.5}}, Relation::Eq, 0.0);
         return s;
       },
       "a penalty term of the weighted row 1" + big.substr(1) +
           "\u00b7x + 0.5\u00b7y = 0 is -inf, which is not a finite number: " + kInfWhy},
  };
  // Each case must produce its own exact message; on a mismatch, `what` identifies the case.
  for (const Case& c : table) EXPECT_EQ(lower_message(c.build()), c.message) << c.what;
}

TEST(CompileErrors, BoundariesThatPass) {
  // 2^32 - 1 values pass the domain check (and are then too many couplings).
  ModelSpec s;
  // Upper bound 4294967294 gives 4294967295 values, exactly the addressable maximum, so this
  // passes the domain check and fails later on size.
  s.integer("n", 0, 4294967294);
  const std::string m = lower_message(s);
  // rfind(..., 0) == 0 tests that the message starts with the size-failure prefix.
  EXPECT_EQ(m.rfind("the compiled problem needs", 0), 0u) << m;
  // As a binary encoding the same variable is 32 spins and lowers.
  s.variables[0].encoding = encode::Encoding::Binary;
  auto r = model::lower(s);
  ASSERT_EQ(model::error_of(r), nullptr);
  EXPECT_EQ(std::get<model::Lowering>(r).builder.n, 32u);

  // A slack span of 2^53 - 1 is still exact: 53 slack bits.
  ModelSpec t = binaries({"x", "y"});
  // The span is 0 - (-(2^53 - 1)) = 2^53 - 1, which fits in 53 slack bits and stays exact.
  add_row(t, {{{0, 1}, -9007199254740991.0}, {{1, 1}, 1.0}}, Relation::Le, 0.0);
  auto rt = model::lower(t);
  ASSERT_EQ(model::error_of(rt), nullptr) << lower_message(t);
  EXPECT_EQ(std::get<model::Lowering>(rt).slack_bits, 53u);

  // A soft all_different is not checked for pigeonholes.
  ModelSpec u = binaries({"x", "y", "z"});
  // Price 1.0 with hard 0 makes this soft; an empty message means lowering succeeded.
  u.constraints.push_back({model::AllDifferent{{0, 1, 2}}, 1.0, 0});
  EXPECT_EQ(lower_message(u), "");

  // Exactly 2^53 passes the integer test; its span of 2^53 is then too wide.
  ModelSpec v = binaries({"x", "y"});
  // The span is 2^53 - 0 = 2^53, so 2^53 + 1 values, one more than 53 bits can cover.
  add_row(v, {{{0, 1}, 9007199254740992.0}, {{1, 1}, 1.0}}, Relation::Le, 9007199254740992.0);
  EXPECT_NE(lower_message(v).find("needs a slack spanning 9007199254740993 values, which is 54 spins"),
            std::string::npos)
      << lower_message(v);
}

TEST(CompileErrors, DegreeTooHighText) {
  // DegreeTooHigh is built and formatted directly, with no model behind it.
  EXPECT_EQ((model::CompileError{model::CompileError::DegreeTooHigh{21}}.message()),
            "a term of degree 21 needs a higher-order reduction with ancillas, which is a separate "
            "pass and is not applied silently");
}

// ---- Row planning -----------------------------------------------------------

model::PlannedRow plan(const ModelSpec& spec, std::size_t ci = 0) {
  // Plans row `ci` (default 0) with its hard flag and price; on an error it records a failure and
  // returns a default PlannedRow, so the callers' ASSERTs stop the test.
  const auto& c = spec.constraints[ci];
  auto r = model::plan_row(spec, std::get<Linear>(c.kind), c.hard != 0, c.price);
  if (const auto* e = model::error_of(r)) {
    ADD_FAILURE() << e->message();
    return {};
  }
  return std::get<model::PlannedRow>(std::move(r));
}

TEST(RowPlanning, IntegerInequalityDividedThroughAndSlack) {
  // Hard 2a + 4b + 6c <= 7 divides through by gcd 2 to a + 2b + 3c <= floor(7/2) = 3; the left
  // side is at least 0, so the slack covers 0..3 with weights {1, 2}.
  ModelSpec s = binaries({"a", "b", "c"});
  add_row(s, {{{0, 1}, 2.0}, {{1, 1}, 4.0}, {{2, 1}, 6.0}}, Relation::Le, 7.0);
  auto hard = plan(s);
  const auto* p = std::get_if<model::IntegerInequality>(&hard.plan);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->divisor, 2);
  EXPECT_EQ(p->coefficients, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(p->rhs, 3);
  EXPECT_EQ(p->slack_weights, (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(hard.caveat);

  // The soft version is not divided (divisor 1), so the slack must cover 0..7 with {1, 2, 4}.
  s.constraints[0].hard = 0;
  s.constraints[0].price = 1.5;
  auto soft = plan(s);
  const auto* q = std::get_if<model::IntegerInequality>(&soft.plan);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->divisor, 1);
  EXPECT_EQ(q->coefficients, (std::vector<std::int64_t>{2, 4, 6}));
  EXPECT_EQ(q->rhs, 7);
  EXPECT_EQ(q->slack_weights, (std::vector<std::int64_t>{1, 2, 4}));

  // Spins: three one-hot blocks of two, then the slack bits.
  s.constraints[0].hard = 1;
  s.constraints[0].price = kNaN;
  auto r = model::lower(s);
  ASSERT_EQ(model::error_of(r), nullptr);
  const auto& low = std::get<model::Lowering>(r);
  EXPECT_EQ(low.builder.n, 8u);
  EXPECT_EQ(low.slack_bits, 2u);
  EXPECT_EQ(std::get<model::IntegerInequality>(low.rows.at(0)).first_slack, 6u);
}

TEST(RowPlanning, GreaterOrEqualIsTheNegatedLessOrEqual) {
  // x + y >= 1 is negated to -x - y <= -1; the left side is at least -2, so the slack covers -1 -
  // (-2) = 1 with weight {1}.
  ModelSpec s = binaries({"x", "y"});
  add_row(s, {{{0, 1}, 1.0}, {{1, 1}, 1.0}}, Relation::Ge, 1.0);
  auto p = plan(s);
  const auto& q = std::get<model::IntegerInequality>(p.plan);
  EXPECT_EQ(q.coefficients, (std::vector<std::int64_t>{-1, -1}));
  EXPECT_EQ(q.rhs, -1);
  EXPECT_EQ(q.slack_weights, (std::vector<std::int64_t>{1}));
  // Floor division of a negative right-hand side: -x - y >= -3 over 2x, 2y
  // becomes 2x + 2y <= 3, d = 2, b' = floor(3/2) = 1.
  ModelSpec t = binaries({"x", "y"});
  add_row(t, {{{0, 1}, -2.0}, {{1, 1}, -2.0}}, Relation::Ge, -3.0);
  const auto pt = plan(t);
  const auto& r = std::get<model::IntegerInequality>(pt.plan);
  // After dividing, x + y <= 1 with the left side at least 0 leaves a slack of 1.
  EXPECT_EQ(r.divisor, 2);
  EXPECT_EQ(r.rhs, 1);
  EXPECT_EQ(r.slack_weights, (std::vector<std::int64_t>{1}));
  // And -2x -2y <= -3, hard: d = 2, b' = floor(-3/2) = -2, min -2: D = 0.
  ModelSpec u = binaries({"x", "y"});
  add_row(u, {{{0, 1}, -2.0}, {{1, 1}, -2.0}}, Relation::Le, -3.0);
  const auto pu = plan(u);
  const auto& w = std::get<model::IntegerInequality>(pu.plan);
  EXPECT_EQ(w.rhs, -2);
  EXPECT_TRUE(w.slack_weights.empty());
}

TEST(RowPlanning, EqualitiesAndTheirCaveats) {
  const std::string w1_tail =
      " has a non-integer coefficient, which an EQUALITY takes: it is compiled as p\u00b7(lhs "
      "\u2212 rhs)\u00b2 and needs no slack. What it does not get is the guarantee an integer row "
      "gets. For integers the smallest nonzero |lhs \u2212 rhs| is 1, so the gap is the penalty; "
      "here it can be arbitrarily small, computing it is exponential, and this library therefore "
      "cannot certify that the penalty is large enough to stop the row being traded against the "
      "objective.";
  // A non-integer coefficient in an equality gives a RealEquality that keeps the doubles as given
  // and attaches the caveat instead of refusing.
  ModelSpec s = binaries({"a", "b"});
  add_row(s, {{{0, 1}, 2.5}, {{1, 1}, 1.5}}, Relation::Eq, 4.0);
  auto p = plan(s);
  const auto* real = std::get_if<model::RealEquality>(&p.plan);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->coefficients, (std::vector<double>{2.5, 1.5}));
  EXPECT_EQ(real->rhs, 4.0);
  EXPECT_EQ(*p.caveat, "the weighted row 2.5\u00b7a + 1.5\u00b7b = 4" + w1_tail);

  // Whole coefficients with a fractional right-hand side still give a RealEquality.
  ModelSpec t = binaries({"x", "y"});
  add_row(t, {{{0, 1}, 1.0}, {{1, 1}, 1.0}}, Relation::Eq, 1.5);
  auto q = plan(t);
  EXPECT_TRUE(std::holds_alternative<model::RealEquality>(q.plan));
  EXPECT_EQ(*q.caveat, "the weighted row 1\u00b7x + 1\u00b7y = 1.5" + w1_tail);

  // An integer equality: hard d = gcd(g, |b|).
  ModelSpec u = binaries({"x", "y", "z"});
  // The zero term on z merges with the 2, leaving 3 literals; the coefficient gcd is 2 and gcd(2,
  // 6) = 2, so 4, 6, 2 = 6 becomes 2, 3, 1 = 3.
  add_row(u, {{{0, 1}, 4.0}, {{1, 1}, 6.0}, {{2, 1}, 2.0}, {{2, 1}, 0.0}}, Relation::Eq, 6.0);
  auto r = plan(u);
  const auto& eq = std::get<model::IntegerEquality>(r.plan);
  EXPECT_EQ(eq.divisor, 2);
  EXPECT_EQ(eq.coefficients, (std::vector<std::int64_t>{2, 3, 1}));
  EXPECT_EQ(eq.rhs, 3);
  EXPECT_EQ(eq.literals.size(), 3u);
  EXPECT_FALSE(r.caveat);
}

TEST(RowPlanning, RowsThatConstrainNothingAndWideSpreads) {
  const std::string w3_tail =
      " constrains nothing: every assignment already satisfies it, so it compiles to no terms and "
      "no slack at all. This is usually a right-hand side that was meant to be tighter.";
  // Row 0 is at most 2 even when x = y = 1, and row 1 is 0 <= 3; both always hold and plan to NoOp
  // with a caveat.
  ModelSpec s = binaries({"x", "y"});
  add_row(s, {{{0, 1}, 1.0}, {{1, 1}, 1.0}}, Relation::Le, 2.0);
  add_row(s, {{{0, 1}, 1.0}, {{0, 1}, -1.0}}, Relation::Le, 3.0);
  // Row 2 needs a slack for 50; 101 over the smallest weight, 1, gives a spread of 101, so the
  // couplings spread by 101² = 10201.
  add_row(s, {{{0, 1}, 1.0}, {{1, 1}, 101.0}}, Relation::Le, 50.0);
  auto a = plan(s, 0), b = plan(s, 1), c = plan(s, 2);
  EXPECT_TRUE(std::holds_alternative<model::NoOp>(a.plan));
  EXPECT_EQ(*a.caveat, "the weighted row 1\u00b7x + 1\u00b7y \u2264 2" + w3_tail);
  EXPECT_TRUE(std::holds_alternative<model::NoOp>(b.plan));
  EXPECT_EQ(*b.caveat, "the weighted row 1\u00b7x \u2212 1\u00b7x \u2264 3" + w3_tail);
  EXPECT_TRUE(std::holds_alternative<model::IntegerInequality>(c.plan));
  // Spread over the coefficients and the slack weights [1, 2, 4, 8, 16, 19]: 101.
  EXPECT_EQ(*c.caveat,
            "the weighted row 1\u00b7x + 101\u00b7y \u2264 50 spans 101\u00d7 in its coefficients "
            "after dividing through by 1, so its couplings span 10201\u00d7 \u2014 they carry "
            "p\u00b7w\u1d62w\u2c7c, which is quadratic in the weights. One global \u03b2 anneals "
            "all of them, and a fixed-point fabric will quantise the smallest to nothing. "
            "Fabric::check reports what a given device makes of it.");
  // All caveats of a lowering come in the order of the rows.
  auto r = model::lower(s);
  ASSERT_EQ(model::error_of(r), nullptr);
  const auto& low = std::get<model::Lowering>(r);
  ASSERT_EQ(low.caveats.size(), 3u);
  EXPECT_EQ(low.caveats[0], *a.caveat);
  EXPECT_EQ(low.caveats[2], *c.caveat);
}

TEST(RowPlanning, SlackWeightsAndSpread) {
  using V = std::vector<std::int64_t>;
  // From these cases the weights are powers of two with a final remainder, so that they add up to
  // D: 4 gives 1, 2 and then 4 - 3 = 1.
  EXPECT_EQ(model::slack_weights(0), V{});
  EXPECT_EQ(model::slack_weights(1), V{1});
  EXPECT_EQ(model::slack_weights(2), (V{1, 1}));
  EXPECT_EQ(model::slack_weights(4), (V{1, 2, 1}));
  EXPECT_EQ(model::slack_weights(6), (V{1, 2, 3}));
  EXPECT_EQ(model::slack_weights(7), (V{1, 2, 4}));
  // Subset sums are exactly 0..D, each reachable.
  for (std::uint64_t D = 0; D <= 40; ++D) {
    const V w = model::slack_weights(D);
    std::vector<int> seen(D + 1, 0);
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << w.size()); ++mask) {
      std::int64_t sum = 0;
      for (std::size_t j = 0; j < w.size(); ++j)
        if ((mask >> j) & 1) sum += w[j];
      ASSERT_GE(sum, 0);
      ASSERT_LE(sum, static_cast<std::int64_t>(D));
      seen[sum] = 1;
    }
    for (std::uint64_t v = 0; v <= D; ++v) EXPECT_TRUE(seen[v]) << D << " " << v;
  }
  // The spread is the largest absolute value over the smallest nonzero one across both lists;
  // empty or all-zero input gives 1, and {-8, 2} with {0, 1} gives 8 / 1 = 8.
  EXPECT_EQ(model::coefficient_spread({}, {}), 1.0);
  EXPECT_EQ(model::coefficient_spread({0, 0}, {0}), 1.0);
  EXPECT_EQ(model::coefficient_spread({-8, 2}, {0, 1}), 8.0);
}

}  // namespace
