/*
 * Tests the builder's C entry points by reading the handle's internal state, then tests the text
 * helpers that render domains, literals and linear rows. Most builder tests start from Fixture.
 * Its refused penalty call leaves a known error text, so a test can tell a call that rewrote the
 * text from one that left it alone. Literal calls queue into pending lists. A closing call or an
 * objective product turns those lists into one constraint or term and then empties them. Refusals
 * are table-driven, and each row runs against a fresh Fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "model/model.h"
#include "quorvel.h"
#include "model/support.h"

using namespace quorvel;
using qvtest::error_text;

namespace {

// Infinity and NaN probe each check that demands a finite or positive number.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The value that declaration calls return when refused, as both the refusal table and the
// null-handle test expect; it is compared as a 64-bit value.
constexpr std::uint64_t kNone = 0xFFFFFFFFu;
// This is exactly the text that the Fixture's refused penalty of -1 writes. A row that expects it
// asserts that its call failed without touching the error text.
const std::string kSentinel = "a penalty must be a positive number, not -1";

// v0 binary, v1 categorical 3 renamed "c", v2 integer -3..=5; the error text
// holds a known message so that silent failures can be told apart.
struct Fixture {
  // Fixture owns this handle and frees it in its destructor; tests reach the internals through m
  // directly.
  QvModel* m = qv_model_new();
  Fixture() {
    // Declaring in this order gives indices 0, 1 and 2, and messages such as "no variable 7; 3
    // declared" rely on there being exactly three.
    qv_model_binary(m);
    qv_model_categorical(m, 3);
    qv_model_integer(m, -3, 5);
    const std::string c = "c";
    // A name is passed as a pointer plus a byte count, here 1 for "c", not as a terminated string.
    qv_model_name(m, 1, reinterpret_cast<const std::uint8_t*>(c.data()), 1);
    // Refused on purpose: -1 is not positive, so the call returns 0 and leaves kSentinel as the
    // error text.
    qv_model_fixed_penalty(m, -1.0);
  }
  ~Fixture() { qv_model_free(m); }
  // An ASSERT inside a void helper returns only from the helper on failure. Setup lambdas use it
  // to queue literals that must be accepted.
  void lit(std::uint32_t var, std::int64_t value) { ASSERT_EQ(qv_model_lit(m, var, value), 1u); }
};

// Passes the string's byte size, so every byte of the test names, including embedded high bytes,
// reaches the builder unchanged.
std::uint32_t name(QvModel* m, std::uint32_t var, const std::string& s) {
  return qv_model_name(m, var, reinterpret_cast<const std::uint8_t*>(s.data()),
                       static_cast<std::uint32_t>(s.size()));
}

// One row of the refusal table. It holds a label, an optional setup that runs on the Fixture
// before the call, the call itself, its expected return and the expected error text.
struct Refusal {
  const char* what;
  std::function<void(Fixture&)> setup;
  std::function<std::uint64_t(QvModel*)> call;
  // 0 for name, literal, constraint and objective calls; kNone for declarations.
  std::uint64_t result;
  std::string message;  // kSentinel: the call must leave the text as it was
};

// Several rows pin the order of checks. When two arguments are wrong, the message names the one
// checked first. For example, "encoding checked before k" passes k 1 and encoding 7 and expects
// the encoding message. Likewise, "weight first" expects the NaN weight to be reported ahead of
// the undeclared variable 9.
TEST(ModelBuilder, EveryRefusalAndItsMessage) {
  // Rows that expect kSentinel are refusals that write no message. Examples are an undeclared
  // variable in lit, a categorical with one value, an empty integer range such as 5..5, and a NaN
  // objective coefficient in objective_term.
  const std::vector<Refusal> table = {
      {"penalty zero", nullptr, [](QvModel* m) { return qv_model_fixed_penalty(m, 0.0); }, 0,
       "a penalty must be a positive number, not 0"},
      {"penalty -0", nullptr, [](QvModel* m) { return qv_model_fixed_penalty(m, -0.0); }, 0,
       "a penalty must be a positive number, not -0"},
      {"penalty inf", nullptr, [](QvModel* m) { return qv_model_fixed_penalty(m, kInf); }, 0,
       "a penalty must be a positive number, not inf"},
      {"penalty NaN", nullptr, [](QvModel* m) { return qv_model_fixed_penalty(m, kNaN); }, 0,
       "a penalty must be a positive number, not NaN"},
      {"categorical 1", nullptr, [](QvModel* m) { return qv_model_categorical(m, 1); }, kNone,
       kSentinel},
      {"integer 5..5", nullptr, [](QvModel* m) { return qv_model_integer(m, 5, 5); }, kNone,
       kSentinel},
      {"integer 6..5", nullptr, [](QvModel* m) { return qv_model_integer(m, 6, 5); }, kNone,
       kSentinel},
      {"encoding checked before k", nullptr,
       [](QvModel* m) { return qv_model_categorical_as(m, 1, 7); }, kNone,
       "unknown encoding 7; 0 one-hot, 1 binary, 2 domain-wall"},
      {"categorical_as k 0", nullptr, [](QvModel* m) { return qv_model_categorical_as(m, 0, 2); },
       kNone, kSentinel},
      {"integer_as encoding", nullptr, [](QvModel* m) { return qv_model_integer_as(m, 0, 3, 3); },
       kNone, "unknown encoding 3; 0 one-hot, 1 binary, 2 domain-wall"},
      {"integer_as range", nullptr, [](QvModel* m) { return qv_model_integer_as(m, 3, 3, 1); },
       kNone, kSentinel},
      {"name undeclared", nullptr, [](QvModel* m) { return name(m, 3, "x"); }, 0, kSentinel},
      {"name null bytes", nullptr, [](QvModel* m) { return qv_model_name(m, 0, nullptr, 0); }, 0,
       kSentinel},
      {"name bad byte", nullptr, [](QvModel* m) { return name(m, 0, "a\xff"); }, 0,
       "a variable name must be UTF-8"},
      {"name overlong", nullptr, [](QvModel* m) { return name(m, 0, "\xc0\x80"); }, 0,
       "a variable name must be UTF-8"},
      {"name surrogate", nullptr, [](QvModel* m) { return name(m, 0, "\xed\xa0\x80"); }, 0,
       "a variable name must be UTF-8"},
      {"name cut short", nullptr, [](QvModel* m) { return name(m, 0, "\xe2\x89"); }, 0,
       "a variable name must be UTF-8"},
      {"name taken", nullptr, [](QvModel* m) { return name(m, 0, "c"); }, 0,
       "'c' is already the name of another variable"},
      {"lit undeclared", nullptr, [](QvModel* m) { return qv_model_lit(m, 3, 0); }, 0, kSentinel},
      {"lit binary", nullptr, [](QvModel* m) { return qv_model_lit(m, 0, 2); }, 0,
       "'v0' takes 0 or 1; 2 is not one of them"},
      {"lit categorical", nullptr, [](QvModel* m) { return qv_model_lit(m, 1, 3); }, 0,
       "'c' takes the 3 values 0..2; 3 is not one of them"},
      {"lit integer", nullptr, [](QvModel* m) { return qv_model_lit(m, 2, -4); }, 0,
       "'v2' takes the integers -3..=5; -4 is not one of them"},
      {"weight first", nullptr, [](QvModel* m) { return qv_model_lit_weighted(m, 9, 0, kNaN); }, 0,
       "a linear coefficient must be a real number, not NaN"},
      {"weight -inf", nullptr, [](QvModel* m) { return qv_model_lit_weighted(m, 0, 0, -kInf); }, 0,
       "a linear coefficient must be a real number, not -inf"},
      {"weighted undeclared", nullptr,
       [](QvModel* m) { return qv_model_lit_weighted(m, 9, 0, 1.0); }, 0, kSentinel},
      {"weighted domain", nullptr, [](QvModel* m) { return qv_model_lit_weighted(m, 1, 5, 2.0); },
       0, "'c' takes the 3 values 0..2; 5 is not one of them"},
      {"var undeclared", nullptr, [](QvModel* m) { return qv_model_var(m, 7); }, 0,
       "no variable 7; 3 declared"},
      {"equal same", nullptr, [](QvModel* m) { return qv_model_equal(m, 3, 3); }, 0,
       "'equal' needs two DIFFERENT variables; both arguments are variable 3"},
      {"equal undeclared b", nullptr, [](QvModel* m) { return qv_model_equal(m, 0, 7); }, 0,
       "'equal' names variable 7, which is not declared; 3 exist"},
      {"equal first undeclared", nullptr, [](QvModel* m) { return qv_model_equal(m, 8, 7); }, 0,
       "'equal' names variable 8, which is not declared; 3 exist"},
      {"not_equal same", nullptr, [](QvModel* m) { return qv_model_not_equal(m, 1, 1); }, 0,
       "'not_equal' needs two DIFFERENT variables; both arguments are variable 1"},
      {"not_equal undeclared", nullptr, [](QvModel* m) { return qv_model_not_equal(m, 5, 0); }, 0,
       "'not_equal' names variable 5, which is not declared; 3 exist"},
      {"fix undeclared", nullptr, [](QvModel* m) { return qv_model_fix(m, 5, 0); }, 0,
       "'fix' names variable 5, which is not declared; 3 exist"},
      {"fix domain", nullptr, [](QvModel* m) { return qv_model_fix(m, 2, 6); }, 0,
       "'v2' takes the integers -3..=5; 6 is not one of them"},
      {"at_most undeclared", nullptr,
       [](QvModel* m) { return qv_model_at_most(m, 4, 1, 1, 0, 1, 2, 9); }, 0, kSentinel},
      {"at_most count 1", nullptr,
       [](QvModel* m) { return qv_model_at_most(m, 1, 1, 1, 0, 1, 2, 0); }, 0, kSentinel},
      {"at_most k 5", nullptr, [](QvModel* m) { return qv_model_at_most(m, 6, 5, 1, 0, 1, 2, 1); },
       0, kSentinel},
      {"at_least domain", nullptr,
       [](QvModel* m) { return qv_model_at_least(m, 2, 1, 3, 2, 1, 0, 0); }, 0,
       "'c' takes the 3 values 0..2; 3 is not one of them"},
      {"cardinality domain before count", nullptr,
       [](QvModel* m) { return qv_model_cardinality(m, 1, 0, 2, 0, 1, 2, 0); }, 0,
       "'v0' takes 0 or 1; 2 is not one of them"},
      {"close k too large", [](Fixture& f) { f.lit(0, 1), f.lit(1, 2); },
       [](QvModel* m) { return qv_model_close(m, 0, 3); }, 0,
       "k is 3 and only 2 literals were given, so the constraint cannot be met"},
      {"close one literal", [](Fixture& f) { f.lit(0, 1); },
       [](QvModel* m) { return qv_model_close(m, 9, 0); }, 0,
       "a counting constraint needs at least two literals; 1 were given"},
      {"close no literal", nullptr, [](QvModel* m) { return qv_model_close(m, 3, 0); }, 0,
       "a counting constraint needs at least two literals; 0 were given"},
      {"close unknown kind", [](Fixture& f) { f.lit(0, 1), f.lit(1, 2); },
       [](QvModel* m) { return qv_model_close(m, 6, 9); }, 0,
       "unknown counting kind 6; 0 exactly, 1 at-most, 2 at-least, 3 exactly-one, 4 at-most-one, "
       "5 all-different"},
      {"close soft price", [](Fixture& f) { f.lit(0, 1); },
       [](QvModel* m) { return qv_model_close_soft(m, 0, 1, -2.5); }, 0,
       "a soft constraint needs a positive price, not -2.5"},
      {"close soft inf", [](Fixture& f) { f.lit(0, 1), f.lit(1, 2); },
       [](QvModel* m) { return qv_model_close_soft(m, 3, 0, kInf); }, 0,
       "a soft constraint needs a positive price, not inf"},
      {"linear soft price first", nullptr,
       [](QvModel* m) { return qv_model_close_linear_soft(m, 0, 4.0, 0.0); }, 0,
       "a soft constraint needs a positive price, not 0"},
      {"linear no term", nullptr, [](QvModel* m) { return qv_model_close_linear(m, 0, 4.0); }, 0,
       "a linear row needs at least one term"},
      {"linear rhs", [](Fixture& f) { f.lit(0, 1); },
       [](QvModel* m) { return qv_model_close_linear(m, 7, kInf); }, 0,
       "a right-hand side must be a real number, not inf"},
      {"linear relation", [](Fixture& f) { f.lit(0, 1); },
       [](QvModel* m) { return qv_model_close_linear(m, 3, 1.0); }, 0,
       "unknown relation 3; 0 is <=, 1 is >=, 2 is ="},
      {"soften price", nullptr, [](QvModel* m) { return qv_model_soften_last(m, kNaN); }, 0,
       "a soft constraint needs a positive price, not NaN"},
      {"soften nothing", nullptr, [](QvModel* m) { return qv_model_soften_last(m, 1.5); }, 0,
       "there is no constraint to soften yet"},
      {"term undeclared", nullptr,
       [](QvModel* m) { return qv_model_objective_term(m, 0, 1.0, 3, 0); }, 0, kSentinel},
      {"term coefficient", nullptr,
       [](QvModel* m) { return qv_model_objective_term(m, 0, kNaN, 0, 9); }, 0, kSentinel},
      {"term domain", nullptr,
       [](QvModel* m) { return qv_model_objective_term(m, 1, 1.0, 0, 9); }, 0,
       "'v0' takes 0 or 1; 9 is not one of them"},
      {"pair a undeclared", nullptr,
       [](QvModel* m) { return qv_model_objective_pair(m, 0, kNaN, 9, 0, 8, 0); }, 0,
       "there is no variable 9 in this model"},
      {"pair b undeclared", nullptr,
       [](QvModel* m) { return qv_model_objective_pair(m, 0, kNaN, 0, 9, 8, 0); }, 0,
       "there is no variable 8 in this model"},
      {"pair coefficient", nullptr,
       [](QvModel* m) { return qv_model_objective_pair(m, 0, kInf, 0, 9, 1, 9); }, 0,
       "an objective coefficient must be a real number, not inf"},
      {"pair value a", nullptr,
       [](QvModel* m) { return qv_model_objective_pair(m, 0, 1.0, 0, 2, 2, -9); }, 0,
       "2 is not a value variable 0 can take"},
      {"pair value b", nullptr,
       [](QvModel* m) { return qv_model_objective_pair(m, 0, 1.0, 0, 1, 2, -4); }, 0,
       "-4 is not a value variable 2 can take"},
      {"product none", nullptr, [](QvModel* m) { return qv_model_objective_product(m, 0, 1.0); },
       0, "an objective term needs at least one literal"},
      {"product coefficient", [](Fixture& f) { f.lit(0, 1); },
       [](QvModel* m) { return qv_model_objective_product(m, 1, -kInf); }, 0,
       "an objective coefficient must be a real number, not -inf"},
  };
  for (const Refusal& r : table) {
    // A fresh Fixture per row keeps one row's pending literals or error text from leaking into the
    // next.
    Fixture f;
    if (r.setup) r.setup(f);
    // The sizes are taken after setup, so literals queued by setup do not count. A refused call
    // must add no constraint, variable or objective term.
    const auto constraints = f.m->spec.constraints.size();
    const auto variables = f.m->spec.variables.size();
    const auto objective = f.m->spec.objective.size();
    EXPECT_EQ(r.call(f.m), r.result) << r.what;
    EXPECT_EQ(error_text(f.m), r.message) << r.what;
    EXPECT_EQ(f.m->spec.constraints.size(), constraints) << r.what;
    EXPECT_EQ(f.m->spec.variables.size(), variables) << r.what;
    EXPECT_EQ(f.m->spec.objective.size(), objective) << r.what;
    // The name rows try to rename variable 0, so this confirms that a refused rename keeps the
    // default name.
    EXPECT_EQ(f.m->spec.variables[0].name, "v0") << r.what;
  }
}

// Closing calls and the objective product consume the pending lists on every
// path, failing or not.
TEST(ModelBuilder, ClosingCallsAlwaysConsumeThePendingLists) {
  // The closers mix successes and failures. close(3,0) is exactly-one over the three queued
  // literals and succeeds. close(0,9) asks for exactly 9 of 3 and is refused. Both must still
  // empty the lists.
  const std::vector<std::function<std::uint32_t(QvModel*)>> closers = {
      [](QvModel* m) { return qv_model_close(m, 0, 9); },
      [](QvModel* m) { return qv_model_close(m, 9, 0); },
      [](QvModel* m) { return qv_model_close(m, 3, 0); },
      [](QvModel* m) { return qv_model_close_soft(m, 0, 1, 0.0); },
      [](QvModel* m) { return qv_model_close_soft(m, 4, 0, 2.0); },
      [](QvModel* m) { return qv_model_close_linear(m, 5, 1.0); },
      [](QvModel* m) { return qv_model_close_linear(m, 0, kNaN); },
      [](QvModel* m) { return qv_model_close_linear(m, 2, 1.0); },
      [](QvModel* m) { return qv_model_close_linear_soft(m, 0, 4.0, 0.0); },
      [](QvModel* m) { return qv_model_objective_product(m, 0, kNaN); },
      [](QvModel* m) { return qv_model_objective_product(m, 1, 2.0); },
      [](QvModel* m) { return qv_model_lits_clear(m); },
  };
  for (std::size_t c = 0; c < closers.size(); ++c) {
    Fixture f;
    f.lit(0, 1);
    // The weight 2.5 makes pending_weights hold a non-default entry, so the check after the closer
    // shows whether the weights were dropped along with the literals.
    ASSERT_EQ(qv_model_lit_weighted(f.m, 1, 2, 2.5), 1u);
    // var queues one literal as well, which gives the three that the next line counts.
    ASSERT_EQ(qv_model_var(f.m, 2), 1u);
    EXPECT_EQ(qv_model_lits(f.m), 3u);
    // The return value is ignored; only the emptying of the lists matters here.
    closers[c](f.m);
    EXPECT_EQ(qv_model_lits(f.m), 0u) << c;
    EXPECT_TRUE(f.m->pending_weights.empty()) << c;
  }
}

// Each entry point accepts a null handle and returns its empty value: 0 for status and counts,
// kNone for declarations, and NaN for the penalty and the objective.
TEST(ModelBuilder, NullHandleGivesTheEmptyValues) {
  QvModel* n = nullptr;
  std::uint8_t buf[4];
  EXPECT_EQ(qv_model_error(n, buf, 4), 0u);
  EXPECT_TRUE(std::isnan(qv_model_penalty(n)));
  EXPECT_EQ(qv_model_fixed_penalty(n, 1.0), 0u);
  EXPECT_EQ(qv_model_binary(n), kNone);
  EXPECT_EQ(qv_model_categorical(n, 3), kNone);
  EXPECT_EQ(qv_model_categorical_as(n, 3, 0), kNone);
  EXPECT_EQ(qv_model_integer(n, 0, 3), kNone);
  EXPECT_EQ(qv_model_integer_as(n, 0, 3, 0), kNone);
  EXPECT_EQ(qv_model_name(n, 0, buf, 1), 0u);
  EXPECT_EQ(qv_model_lit(n, 0, 0), 0u);
  EXPECT_EQ(qv_model_lit_weighted(n, 0, 0, 1.0), 0u);
  EXPECT_EQ(qv_model_var(n, 0), 0u);
  EXPECT_EQ(qv_model_lits(n), 0u);
  EXPECT_EQ(qv_model_lits_clear(n), 0u);
  EXPECT_EQ(qv_model_equal(n, 0, 1), 0u);
  EXPECT_EQ(qv_model_not_equal(n, 0, 1), 0u);
  EXPECT_EQ(qv_model_fix(n, 0, 0), 0u);
  EXPECT_EQ(qv_model_cardinality(n, 2, 1, 0, 0, 1, 0, 0), 0u);
  EXPECT_EQ(qv_model_at_most(n, 2, 1, 0, 0, 1, 0, 0), 0u);
  EXPECT_EQ(qv_model_at_least(n, 2, 1, 0, 0, 1, 0, 0), 0u);
  EXPECT_EQ(qv_model_close(n, 0, 1), 0u);
  EXPECT_EQ(qv_model_close_soft(n, 0, 1, 1.0), 0u);
  EXPECT_EQ(qv_model_close_linear(n, 0, 1.0), 0u);
  EXPECT_EQ(qv_model_close_linear_soft(n, 0, 1.0, 1.0), 0u);
  EXPECT_EQ(qv_model_soften_last(n, 1.0), 0u);
  EXPECT_EQ(qv_model_objective_term(n, 0, 1.0, 0, 0), 0u);
  EXPECT_EQ(qv_model_objective_pair(n, 0, 1.0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(qv_model_objective_product(n, 0, 1.0), 0u);
  EXPECT_EQ(qv_model_has_objective(n), 0u);
  EXPECT_TRUE(std::isnan(qv_model_objective(n)));
  // free is called on null as well, so it has to accept it.
  qv_model_free(n);
}

TEST(ModelBuilder, FreshHandle) {
  QvModel* m = qv_model_new();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(qv_model_error(m, nullptr, 0), 0u);
  // With no objective, the automatic penalty reads 2.0, and auto_penalty is set until a fixed
  // penalty is given.
  EXPECT_EQ(qv_model_penalty(m), 2.0);
  // The sense is 2 before any objective term. The objective test shows the same value after terms
  // in both directions.
  EXPECT_EQ(m->spec.sense, 2);
  EXPECT_TRUE(m->spec.auto_penalty);
  EXPECT_EQ(qv_model_lits(m), 0u);
  EXPECT_EQ(qv_model_has_objective(m), 0u);
  EXPECT_TRUE(std::isnan(qv_model_objective(m)));
  // Neither a compiled form nor an answer exists on a fresh handle.
  EXPECT_FALSE(m->compiled.has_value());
  EXPECT_FALSE(m->answer.has_value());
  qv_model_free(m);
}

TEST(ModelBuilder, VariablesAndNames) {
  QvModel* m = qv_model_new();
  // A declaration returns the new variable's index and gives it the default name v followed by
  // that index.
  EXPECT_EQ(qv_model_binary(m), 0u);
  // The arguments are k and then the encoding. Encoding 1 selects Binary, matching the numbering
  // in the refusal messages.
  EXPECT_EQ(qv_model_categorical_as(m, 5, 1), 1u);
  // The arguments are lo, hi and the encoding. The inclusive range -2..2 gives 5 domain values,
  // and encoding 2 is domain-wall.
  EXPECT_EQ(qv_model_integer_as(m, -2, 2, 2), 2u);
  EXPECT_EQ(m->spec.variables[0].name, "v0");
  EXPECT_EQ(m->spec.variables[1].name, "v1");
  EXPECT_EQ(m->spec.variables[2].name, "v2");
  EXPECT_EQ(m->spec.variables[1].encoding, encode::Encoding::Binary);
  EXPECT_EQ(m->spec.variables[2].encoding, encode::Encoding::DomainWall);
  EXPECT_EQ(m->spec.variables[2].domain.size(), 5u);

  // Refused because variable 1 already holds "v1"; this sets the error text read below.
  EXPECT_EQ(name(m, 0, "v1"), 0u);
  EXPECT_EQ(error_text(m), "'v1' is already the name of another variable");
  // Renaming a variable to its current name is not a collision.
  EXPECT_EQ(name(m, 1, "v1"), 1u) << "a variable may take its own name";
  EXPECT_EQ(name(m, 2, ""), 1u) << "empty names are allowed";
  // These bytes are accepted and stored exactly as given.
  EXPECT_EQ(name(m, 0, "\xce\xb1"), 1u);
  EXPECT_EQ(m->spec.variables[0].name, "\xce\xb1");
  // The copy-out convention: full length for a null destination, truncation
  // otherwise.
  EXPECT_EQ(qv_model_error(m, nullptr, 0), 44u);
  // 44 is the byte length of the message from the refused rename above; the later successful
  // renames did not clear it. With a 5-byte buffer, only the first 5 bytes are copied and 5 is
  // returned.
  std::uint8_t buf[8] = {};
  EXPECT_EQ(qv_model_error(m, buf, 5), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "'v1' ");
  qv_model_free(m);
}

// A rename to a default name that is not yet taken succeeds; the later
// default then collides, and compile refuses the duplicate.
TEST(ModelBuilder, RenameAheadOfADefaultName) {
  QvModel* m = qv_model_new();
  qv_model_binary(m);
  qv_model_binary(m);
  // Allowed, because no variable is called v2 yet.
  EXPECT_EQ(name(m, 0, "v2"), 1u);
  // The third variable still gets the default name v2, so two variables now share it; declaring
  // does not check names.
  qv_model_binary(m);
  EXPECT_EQ(m->spec.variables[2].name, "v2");
  // The duplicate is caught only when the spec is lowered, and lower_message reports it.
  EXPECT_EQ(qvtest::lower_message(m->spec),
            "two variables are both called 'v2'. An answer is keyed by name, so a second one does "
            "not shadow the first -- it replaces it, and one of the two silently disappears from "
            "the result");
  qv_model_free(m);
}

TEST(ModelBuilder, PendingLiterals) {
  Fixture f;
  // var queues one literal at the variable's lowest value with weight 1.0. v2 gives {2,-3} and v0
  // gives {0,0}.
  ASSERT_EQ(qv_model_var(f.m, 2), 1u);
  ASSERT_EQ(qv_model_var(f.m, 0), 1u);
  // The weighted literal stores -1.5 beside it, and the plain lit gets 1.0. The two lists
  // therefore keep the same length and line up by position.
  ASSERT_EQ(qv_model_lit_weighted(f.m, 1, 2, -1.5), 1u);
  ASSERT_EQ(qv_model_lit(f.m, 1, 2), 1u);
  EXPECT_EQ(f.m->pending_literals,
            (std::vector<model::Literal>{{2, -3}, {0, 0}, {1, 2}, {1, 2}}));
  EXPECT_EQ(f.m->pending_weights, (std::vector<double>{1.0, 1.0, -1.5, 1.0}));
  EXPECT_EQ(error_text(f.m), kSentinel) << "successful literal calls keep the error text";
  // Relation 1 is >=, with rhs 2.5 and price 3.0. Being soft, the row keeps hard at 0.
  EXPECT_EQ(qv_model_close_linear_soft(f.m, 1, 2.5, 3.0), 1u);
  const auto& c = f.m->spec.constraints.back();
  EXPECT_EQ(c.hard, 0);
  EXPECT_EQ(c.price, 3.0);
  const auto& row = std::get<model::Linear>(c.kind);
  EXPECT_EQ(row.relation, model::Relation::Ge);
  EXPECT_EQ(row.rhs, 2.5);
  // The weights become the term coefficients position by position, so the third term carries -1.5.
  ASSERT_EQ(row.terms.size(), 4u);
  EXPECT_EQ(row.terms[2].literal, (model::Literal{1, 2}));
  EXPECT_EQ(row.terms[2].coefficient, -1.5);
}

TEST(ModelBuilder, ConstraintsAndWhatClearsTheError) {
  Fixture f;
  // The arguments read as count, k, value and then four variables, as the expected list shows.
  // Count 6 is cut to the four given variables 0, 1, 2 and 1, each paired with value 1.
  EXPECT_EQ(qv_model_at_most(f.m, 6, 1, 1, 0, 1, 2, 1), 1u) << "count beyond 4 uses the four";
  EXPECT_EQ(error_text(f.m), kSentinel);
  const auto& at_most = std::get<model::AtMost>(f.m->spec.constraints.back().kind);
  EXPECT_EQ(at_most.literals,
            (std::vector<model::Literal>{{0, 1}, {1, 1}, {2, 1}, {1, 1}}));
  EXPECT_EQ(at_most.k, 1u);
  // Count 3 takes only variables 2, 1 and 0, so the trailing 9 is never read and is not refused as
  // undeclared.
  EXPECT_EQ(qv_model_cardinality(f.m, 3, 2, 0, 2, 1, 0, 9), 1u);
  const auto& exactly = std::get<model::Exactly>(f.m->spec.constraints.back().kind);
  EXPECT_EQ(exactly.literals, (std::vector<model::Literal>{{2, 0}, {1, 0}, {0, 0}}));
  // Count 2, k 0 and value 1 over variables 0 and 2.
  EXPECT_EQ(qv_model_at_least(f.m, 2, 0, 1, 0, 2, 0, 0), 1u);
  EXPECT_TRUE(std::holds_alternative<model::AtLeast>(f.m->spec.constraints.back().kind));

  // close kind 5: the literals' variables, each once, in order of first appearance.
  f.lit(1, 1);
  f.lit(0, 0);
  f.lit(1, 0);
  // Literals (1,1), (0,0) and (1,0) give variables 1 then 0. The repeat of 1 is dropped and the
  // values are ignored.
  EXPECT_EQ(qv_model_close(f.m, 5, 0), 1u);
  EXPECT_EQ(std::get<model::AllDifferent>(f.m->spec.constraints.back().kind).variables,
            (std::vector<std::uint64_t>{1, 0}));
  f.lit(1, 1);
  f.lit(0, 0);
  // Kind 4 is at-most-one. k 99 would be refused for kinds 0 to 2 but is not read here.
  EXPECT_EQ(qv_model_close_soft(f.m, 4, 99, 0.25), 1u) << "k is ignored for kinds 3 to 5";
  EXPECT_EQ(f.m->spec.constraints.back().price, 0.25);
  EXPECT_EQ(f.m->spec.constraints.back().hard, 0);
  EXPECT_EQ(error_text(f.m), kSentinel);

  // Replaces the price of the most recent constraint, which is the soft one just closed.
  EXPECT_EQ(qv_model_soften_last(f.m, 4.5), 1u);
  EXPECT_EQ(f.m->spec.constraints.back().price, 4.5);
  EXPECT_EQ(error_text(f.m), kSentinel);

  // Only equal, not_equal and fix (and compile) clear the text.
  EXPECT_EQ(qv_model_equal(f.m, 0, 2), 1u);
  // equal on 0 and 2 succeeds and clears kSentinel. The resulting hard constraint stores NaN as
  // its price.
  EXPECT_EQ(error_text(f.m), "");
  const auto& eq = f.m->spec.constraints.back();
  EXPECT_TRUE(std::isnan(eq.price));
  EXPECT_EQ(eq.hard, 1);
  // The refused equal writes a message, and the not_equal below clears it again.
  qv_model_equal(f.m, 3, 3);
  EXPECT_NE(error_text(f.m), "");
  EXPECT_EQ(qv_model_not_equal(f.m, 2, 1), 1u);
  EXPECT_EQ(error_text(f.m), "");
  // Refused again, then fix clears the text. Fixing v2 to -3, its lowest value, is accepted.
  qv_model_equal(f.m, 0, 7);
  EXPECT_EQ(qv_model_fix(f.m, 2, -3), 1u);
  EXPECT_EQ(error_text(f.m), "");
  const auto& fix = std::get<model::Fix>(f.m->spec.constraints.back().kind);
  EXPECT_EQ(fix.variable, 2u);
  EXPECT_EQ(fix.value, -3);
  // The 8 are at_most, cardinality, at_least, all-different, soft at-most-one, equal, not_equal
  // and fix. Neither refused equal added one.
  EXPECT_EQ(f.m->spec.constraints.size(), 8u);
}

TEST(ModelBuilder, ObjectiveSenseAndStoredCoefficients) {
  Fixture f;
  // A first argument of 0 minimises and keeps the coefficient as given, and the sense becomes 0.
  EXPECT_EQ(qv_model_objective_term(f.m, 0, 1.5, 0, 1), 1u);
  EXPECT_EQ(f.m->spec.sense, 0);
  // A nonzero 7 maximises, so 2.0 is stored as -2.0. With a minimising term already present, the
  // sense becomes 2.
  EXPECT_EQ(qv_model_objective_pair(f.m, 7, 2.0, 1, 2, 1, 2), 1u) << "the same variable twice";
  EXPECT_EQ(f.m->spec.sense, 2);
  EXPECT_EQ(f.m->spec.objective.back().coefficient, -2.0) << "maximised terms are stored negated";
  EXPECT_EQ(qv_model_objective_term(f.m, 0, 0.0, 2, 5), 1u) << "zero coefficients are kept";
  EXPECT_EQ(f.m->spec.sense, 0) << "after a mixed state a term sets its own direction";
  // The product reads the pending literals in order, (2,4) then (0,0). The pending weight 9.0
  // plays no part in its stored coefficient, which is 3.0 negated.
  f.lit(2, 4);
  ASSERT_EQ(qv_model_lit_weighted(f.m, 0, 0, 9.0), 1u);
  EXPECT_EQ(qv_model_objective_product(f.m, 1, 3.0), 1u);
  EXPECT_EQ(f.m->spec.sense, 2);
  const auto& product = f.m->spec.objective.back();
  EXPECT_EQ(product.literals, (std::vector<model::Literal>{{2, 4}, {0, 0}}));
  EXPECT_EQ(product.coefficient, -3.0);
  EXPECT_EQ(f.m->spec.objective.size(), 4u);
  // None of the builder calls above touched the constant.
  EXPECT_EQ(f.m->spec.objective_constant, 0.0);
  EXPECT_EQ(error_text(f.m), kSentinel);

  // The ModelSpec operation itself: a polynomial with only a constant moves the sense.
  model::ModelSpec spec;
  // Maximising negates the constant 2.0 to -2.0. Even with no terms, the nonzero constant sets the
  // sense to 1.
  spec.add_objective(true, model::Polynomial{{}, 2.0});
  EXPECT_EQ(spec.sense, 1);
  EXPECT_EQ(spec.objective_constant, -2.0);
  spec.add_objective(false, model::Polynomial{{}, 0.0});
  EXPECT_EQ(spec.sense, 1) << "an empty polynomial leaves the sense";
  spec.add_objective(false, model::Polynomial{{}, kNaN});
  EXPECT_EQ(spec.sense, 2) << "a NaN constant counts as not zero";
}

TEST(ModelBuilder, PenaltyInForce) {
  Fixture f;
  // The Fixture has no objective yet, so the automatic penalty is 2.0.
  EXPECT_EQ(qv_model_penalty(f.m), 2.0);
  // The maximised 3.0 is stored as -3.0, and the penalty becomes 6.0. That fits twice the largest
  // summed magnitude.
  qv_model_objective_term(f.m, 1, 3.0, 0, 1);
  EXPECT_EQ(qv_model_penalty(f.m), 6.0);
  // Terms over the same sorted literal list are summed before the maximum.
  qv_model_objective_pair(f.m, 0, 2.0, 1, 2, 0, 1);
  // Both pairs list the same two literals in opposite order. After sorting they sum to 2.0 + 2.5 =
  // 4.5, which gives 2 × 4.5 = 9.0.
  qv_model_objective_pair(f.m, 0, 2.5, 0, 1, 1, 2);
  EXPECT_EQ(qv_model_penalty(f.m), 9.0);
  // This adds +3.0 on the literal that holds -3.0, so that sum is 0 and 4.5 stays the largest.
  qv_model_objective_term(f.m, 0, 3.0, 0, 1);
  EXPECT_EQ(qv_model_penalty(f.m), 9.0) << "-3 + 3 cancels";
  // A fixed penalty overrides the computed one and turns auto_penalty off.
  EXPECT_EQ(qv_model_fixed_penalty(f.m, 0.5), 1u);
  EXPECT_EQ(qv_model_penalty(f.m), 0.5);
  EXPECT_FALSE(f.m->spec.auto_penalty);
}

TEST(ModelBuilder, CurrentAnswerObjective) {
  QvModel* m = qv_model_new();
  // With a default Answer, has_objective reads 0 and objective reads NaN until the objective field
  // is assigned.
  m->answer = model::Answer{};
  EXPECT_EQ(qv_model_has_objective(m), 0u);
  EXPECT_TRUE(std::isnan(qv_model_objective(m)));
  m->answer->objective = -4.5;
  EXPECT_EQ(qv_model_has_objective(m), 1u);
  EXPECT_EQ(qv_model_objective(m), -4.5);
  qv_model_free(m);
}

// ---- Texts ----------------------------------------------------------------

TEST(ModelTexts, DomainsAndLiterals) {
  using model::Domain;
  EXPECT_EQ((Domain{Domain::Spin{}}.describe()), "the spins -1 and +1");
  EXPECT_EQ((Domain{Domain::Binary{}}.describe()), "0 or 1");
  EXPECT_EQ((Domain{Domain::Categorical{4}}.describe()), "the 4 values 0..3");
  // The full 64-bit signed range; describe prints both bounds in full.
  EXPECT_EQ((Domain{Domain::Integer{-9223372036854775807 - 1, 9223372036854775807}}.describe()),
            "the integers -9223372036854775808..=9223372036854775807");
  // Spin +1 prints as the bare name, and binary 1 does the same in the rows below. Every other
  // value prints as (name=value).
  EXPECT_EQ(model::literal_text("s", Domain{Domain::Spin{}}, {0, 1}), "s");
  EXPECT_EQ(model::literal_text("s", Domain{Domain::Spin{}}, {0, -1}), "(s=-1)");
  EXPECT_EQ(model::literal_text("b", Domain{Domain::Binary{}}, {0, 0}), "(b=0)");
  EXPECT_EQ(model::literal_text("k", Domain{Domain::Categorical{3}}, {0, 1}), "(k=1)");
  EXPECT_EQ(model::literal_text("i", Domain{Domain::Integer{-3, 3}}, {0, -2}), "(i=-2)");

  const Domain wide{Domain::Integer{-9223372036854775807 - 1, 9223372036854775807}};
  // The wide domain holds 2^64 values, one more than 64 bits can count, so the size goes through
  // decimal to be printed.
  EXPECT_EQ(model::decimal(wide.size()), "18446744073709551616");
  // Indices run from 0 at the lowest value, so the largest value sits at index 2^64 - 1.
  EXPECT_EQ(wide.index_of(9223372036854775807), 18446744073709551615u);
  EXPECT_EQ(wide.value_at(0), -9223372036854775807 - 1);
  EXPECT_EQ((Domain{Domain::Spin{}}.index_of(1)), 1u);
  // 0 is not a spin, so index_of gives no index. Index 0 holds -1 and index 1 holds +1.
  EXPECT_EQ((Domain{Domain::Spin{}}.index_of(0)), std::nullopt);
  EXPECT_EQ((Domain{Domain::Spin{}}.value_at(0)), -1);
}

TEST(ModelTexts, WeightedRows) {
  model::ModelSpec spec;
  spec.binary("x");
  spec.categorical("c", 4);
  // The spin variable is pushed straight onto the list at index 2, so the rows can show a third
  // kind of domain.
  spec.variables.push_back({model::Domain{model::Domain::Spin{}}, "s", encode::Encoding::OneHot});
  using model::Relation;
  struct Case {
    std::vector<model::LinearTerm> terms;
    Relation rel;
    double rhs;
    std::string text;
  } cases[] = {
      {{{{0, 1}, 3.0}, {{1, 2}, -1.5}}, Relation::Le, 4.0, "3\u00b7x \u2212 1.5\u00b7(c=2) \u2264 4"},
      {{{{0, 0}, -2.0}, {{2, 1}, 1.0}}, Relation::Ge, -1.0, "\u22122\u00b7(x=0) + 1\u00b7s \u2265 -1"},
      {{{{2, -1}, -0.0}, {{0, 1}, -0.0}}, Relation::Eq, -0.0, "0\u00b7(s=-1) + 0\u00b7x = 0"},
      {{}, Relation::Le, 4.0, "0 \u2264 4"},
      {{{{0, 1}, 1e15}, {{1, 3}, 0.1}}, Relation::Eq, 1e20,
       "1000000000000000\u00b7x + 0.1\u00b7(c=3) = 100000000000000000000"},
      {{{{0, 1}, kNaN}, {{1, 0}, -kInf}}, Relation::Le, 0.5,
       "NaN\u00b7x \u2212 inf\u00b7(c=0) \u2264 0.5"},
  };
  // Each case pins a rendering rule. A negative first coefficient carries its sign, while later
  // negatives become a separator before the magnitude. -0 prints as 0, and a row with no terms
  // prints 0. Large values print in full digits, and NaN and inf print by name.
  for (const auto& c : cases) EXPECT_EQ(model::row_text(spec, c.terms, c.rel, c.rhs), c.text);

  std::vector<model::LinearTerm> seven;
  // Seven terms on variable c, with values cycling 0..3 and coefficients alternating 2 and -1.
  for (int t = 0; t < 7; ++t) seven.push_back({{1, t % 4}, t % 2 ? -1.0 : 2.0});
  // Past six terms, only the first six are printed, followed by an ellipsis and the total count.
  EXPECT_EQ(model::row_text(spec, seven, Relation::Le, 1.0),
            "2\u00b7(c=0) \u2212 1\u00b7(c=1) + 2\u00b7(c=2) \u2212 1\u00b7(c=3) + 2\u00b7(c=0) "
            "\u2212 1\u00b7(c=1) + \u2026 (7 terms) \u2264 1");
  seven.pop_back();
  // With exactly six terms, all are printed and no count is added.
  EXPECT_EQ(model::row_text(spec, seven, Relation::Le, 1.0),
            "2\u00b7(c=0) \u2212 1\u00b7(c=1) + 2\u00b7(c=2) \u2212 1\u00b7(c=3) + 2\u00b7(c=0) "
            "\u2212 1\u00b7(c=1) \u2264 1");

  // The names-and-domains form gives the same text.
  std::vector<std::string> names;
  std::vector<model::Domain> domains;
  // Builds parallel name and domain lists indexed by variable, the inputs the second row_text form
  // takes.
  for (const auto& v : spec.variables) {
    names.push_back(v.name);
    domains.push_back(v.domain);
  }
  EXPECT_EQ(model::row_text(names, domains, cases[0].terms, Relation::Le, 4.0), cases[0].text);
}

TEST(ModelTexts, Utf8) {
  // valid_utf8 accepts the empty string and plain ASCII. The remaining cases are byte strings on
  // either side of its rules.
  EXPECT_TRUE(model::valid_utf8(""));
  EXPECT_TRUE(model::valid_utf8("plain"));
  EXPECT_TRUE(model::valid_utf8("\xe2\x88\x92\xf0\x9f\x98\x80\xc3\xa9"));
  EXPECT_TRUE(model::valid_utf8("\xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(model::valid_utf8("\x80"));
  EXPECT_FALSE(model::valid_utf8("\xf4\x90\x80\x80"));
  EXPECT_FALSE(model::valid_utf8("\xe0\x80\xaf"));
  EXPECT_FALSE(model::valid_utf8("\xf0\x9f\x98"));
  EXPECT_FALSE(model::valid_utf8("\xc3\x28"));
}

}  // namespace
