// Every constraint kind through the places that tell kinds apart: the closing
// calls' kind numbers (and which of them take k), and the name by which a
// refused penalty names its constraint.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "model/model.h"
#include "model/support.h"
#include "quorvel.h"

using namespace quorvel;
using model::Literal;
using model::ModelSpec;

namespace {

struct ModelPtr {
  QvModel* m = qv_model_new();
  ~ModelPtr() { qv_model_free(m); }
};

TEST(ConstraintKinds, ClosingCallsBuildTheKindOfTheirNumber) {
  // Literals (v0=1), (v1=1), (v0=0) over two binaries, closed with k = 1 and
  // with k = 3 (their number).
  const struct {
    std::uint32_t code;
    std::size_t index;  // alternative of ConstraintKind
    bool takes_k;
  } table[] = {
      {0, 5, true},   // exactly
      {1, 6, true},   // at most
      {2, 7, true},   // at least
      {3, 2, false},  // exactly one
      {4, 3, false},  // at most one
      {5, 8, false},  // all different
  };
  for (const auto& c : table) {
    for (std::uint32_t k : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "code " << c.code << ", k " << k);
      ModelPtr h;
      qv_model_binary(h.m);
      qv_model_binary(h.m);
      ASSERT_EQ(qv_model_lit(h.m, 0, 1), 1u);
      ASSERT_EQ(qv_model_lit(h.m, 1, 1), 1u);
      ASSERT_EQ(qv_model_lit(h.m, 0, 0), 1u);
      ASSERT_EQ(qv_model_close(h.m, c.code, k), 1u);
      const auto& constraints = h.m->spec.constraints;
      ASSERT_EQ(constraints.size(), 1u);
      EXPECT_EQ(constraints[0].kind.index(), c.index);
      const std::vector<Literal> literals = {{0, 1}, {1, 1}, {0, 0}};
      std::visit(
          [&](const auto& kind) {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, model::AllDifferent>) {
              EXPECT_EQ(kind.variables, (std::vector<std::uint64_t>{0, 1}));
            } else if constexpr (requires { kind.k; }) {
              EXPECT_EQ(kind.literals, literals);
              EXPECT_EQ(kind.k, k);
            } else if constexpr (requires { kind.literals; }) {
              EXPECT_EQ(kind.literals, literals);
            } else {
              ADD_FAILURE() << "a counting code built a kind without literals";
            }
          },
          constraints[0].kind);
    }
  }
  // k = 4 over three literals: refused by the kinds that take k, ignored by
  // the others.
  for (const auto& c : table) {
    ModelPtr h;
    qv_model_binary(h.m);
    for (std::int64_t v : {1, 0, 1}) ASSERT_EQ(qv_model_lit(h.m, 0, v), 1u);
    const std::uint32_t r = qv_model_close(h.m, c.code, 4);
    EXPECT_EQ(r, c.takes_k ? 0u : 1u) << "code " << c.code;
    if (c.takes_k) {
      EXPECT_EQ(qvtest::error_text(h.m),
                "k is 4 and only 3 literals were given, so the constraint cannot be met");
    }
  }
}

// The name inside "penalty term of constraint {} ({})", or "" when the
// lowering succeeds or fails otherwise.
std::string named_kind(const ModelSpec& spec) {
  const std::string m = qvtest::lower_message(spec);
  const std::string lead = "a penalty term of constraint ";
  if (m.rfind(lead, 0) != 0) return m;
  const std::size_t open = m.find('('), close = m.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return m;
  return m.substr(open + 1, close - open - 1);
}

TEST(ConstraintKinds, AnOverflowingPenaltyNamesItsKind) {
  // Soft copies of one constraint at a price near the largest double: their
  // fields and couplings add up until one is infinite, and the refusal names
  // the kind of the copy that overflowed.
  const std::vector<Literal> both = {{0, 1}, {1, 1}};
  const struct {
    model::ConstraintKind kind;
    const char* name;
  } table[] = {
      {model::NotEqual{0, 1}, "not_equal"},
      {model::Equal{0, 1}, "equal"},
      {model::ExactlyOne{both}, "exactly_one"},
      {model::AtMostOne{both}, "at_most_one"},
      {model::Fix{0, 1}, "fix"},
      {model::Exactly{both, 1}, "exactly"},
      {model::AtMost{both, 1}, "at_most"},
      {model::AtLeast{both, 1}, "at_least"},
      {model::AllDifferent{{0, 1}}, "all_different"},
  };
  for (const auto& c : table) {
    ModelSpec spec;
    spec.binary("x");
    spec.binary("y");
    for (int copy = 0; copy < 16; ++copy) spec.constraints.push_back({c.kind, 1.7e308, 0});
    EXPECT_EQ(named_kind(spec), c.name);
  }
}

}  // namespace
