#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "model/model.h"
#include "base/text.h"
#include "model/support.h"

using namespace quorvel;
using model::Constraint;
using model::Literal;
using model::ModelSpec;
using model::Relation;
using qvtest::expect_energy_matches;
using qvtest::lowered;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A small fixed-seed generator, so the cases are the same everywhere.
struct Lcg {
  std::uint64_t s;
  std::uint64_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
  }
  std::int64_t in(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
};

Constraint hard(model::ConstraintKind k) { return {std::move(k), kNaN, 1}; }
Constraint soft(model::ConstraintKind k, double price) { return {std::move(k), price, 0}; }

bool holds(const std::vector<std::int64_t>& values, Literal l) { return values[l.variable] == l.value; }

std::int64_t count(const std::vector<std::int64_t>& values, const std::vector<Literal>& ls) {
  std::int64_t c = 0;
  for (const Literal& l : ls) c += holds(values, l) ? 1 : 0;
  return c;
}

// How far the values miss a weighted row, in its own units: the excess of a
// <= row, the shortfall of a >= row, the distance of an = row.
double row_amount(const model::Linear& row, const std::vector<std::int64_t>& values) {
  double lhs = 0.0;
  for (const auto& t : row.terms) lhs += holds(values, t.literal) ? t.coefficient : 0.0;
  const double d = lhs - row.rhs;
  if (row.relation == Relation::Le) return std::max(0.0, d);
  if (row.relation == Relation::Ge) return std::max(0.0, -d);
  return std::fabs(d);
}

// ---- The worked examples ----------------------------------------------------

// Two binaries x (spins 0, 1) and y (spins 2, 3) under one hard constraint.
ModelSpec two_binaries(model::ConstraintKind c) {
  ModelSpec s;
  s.binary("x");
  s.binary("y");
  s.constraints.push_back(hard(std::move(c)));
  return s;
}

// The lowered energy of each valid assignment, in the order (x, y) = (0, 0),
// (0, 1), (1, 0), (1, 1).
std::vector<double> valid_energies(const qvtest::Lowered& l) {
  std::vector<double> out;
  for (std::int64_t x = 0; x < 2; ++x)
    for (std::int64_t y = 0; y < 2; ++y) {
      std::vector<std::int8_t> spins(4, -1);
      l.low.layouts[0].encode(x, spins);
      l.low.layouts[1].encode(y, spins);
      out.push_back(l.graph.energy(spins));
    }
  return out;
}

TEST(Lowering, NotEqualOverTwoBinariesTermByTerm) {
  auto l = lowered(two_binaries(model::NotEqual{0, 1}));
  EXPECT_EQ(l.low.penalty, 2.0);
  const auto& c = l.low.builder.couplings;
  ASSERT_EQ(c.size(), 4u);
  const std::tuple<std::uint32_t, std::uint32_t, double> want[] = {
      {0, 1, -1.0}, {2, 3, -1.0}, {0, 2, -0.5}, {1, 3, -0.5}};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(c[k].i, std::get<0>(want[k]));
    EXPECT_EQ(c[k].j, std::get<1>(want[k]));
    EXPECT_EQ(c[k].J, std::get<2>(want[k]));
  }
  EXPECT_EQ(l.low.builder.h, (std::vector<double>{-0.5, -0.5, -0.5, -0.5}));
  EXPECT_TRUE(l.low.higher.empty());
  EXPECT_TRUE(l.low.caveats.empty());
  EXPECT_EQ(valid_energies(l), (std::vector<double>{-1.0, -3.0, -3.0, -1.0}));
}

// Hard Equal over two binaries (p = 2): the reward -2 [x=v][y=v] for v = 0, 1
// and, on each block, the excess 1 * [x=0][x=1], whose constant 1/4 is
// dropped. So against the worked NotEqual example's -3 and -1 (a violated
// constraint still costs p = 2), every valid energy is 2 * 1/4 lower.
TEST(Lowering, EqualOverTwoBinariesShiftsValidEnergiesByTheDroppedConstant) {
  auto l = lowered(two_binaries(model::Equal{0, 1}));
  EXPECT_TRUE(l.low.higher.empty());
  EXPECT_EQ(valid_energies(l), (std::vector<double>{-3.5, -1.5, -1.5, -3.5}));
}

TEST(Lowering, MaximisedObjectiveSetsThePenalty) {
  ModelSpec s;
  s.binary("x");
  s.add_objective(true, model::Monomial::single(3.0, {0, 1}));
  auto l = lowered(s);
  EXPECT_EQ(l.low.penalty, 6.0);
  ASSERT_EQ(l.low.builder.couplings.size(), 1u);
  EXPECT_EQ(l.low.builder.couplings[0].J, -3.0);
  EXPECT_EQ(model::penalty(s), 6.0);
}

// A soft price replaces p for its own constraint only; a fixed penalty sets p
// for every hard constraint and every encoding.
TEST(Lowering, PricesAndThePenaltyWeight) {
  ModelSpec s;
  s.binary("x");
  s.binary("y");
  s.binary("z");
  s.constraints.push_back(soft(model::NotEqual{0, 1}, 0.75));
  s.constraints.push_back(hard(model::NotEqual{1, 2}));
  s.penalty = 5.0;
  s.auto_penalty = false;
  auto l = lowered(s);
  const auto& c = l.low.builder.couplings;
  ASSERT_EQ(c.size(), 7u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(c[k].J, -2.5) << "encodings carry -p/2";
  EXPECT_EQ(c[3].J, -0.75 / 4);
  EXPECT_EQ(c[5].J, -5.0 / 4);
  expect_energy_matches(s, [](const std::vector<std::int64_t>& v) {
    return 0.75 * (v[0] == v[1]) + 5.0 * (v[1] == v[2]);
  });
}

// Soft integer rows are divided by d = gcd(g, |b|) and weighted price x d^2,
// so they cost price x (lhs - rhs)^2 in the row's own units; hard rows carry p
// on the divided row.
TEST(Lowering, IntegerRowsAndTheirDivisor) {
  auto model = [](Relation rel, bool is_soft) {
    ModelSpec s;
    s.binary("x");
    s.binary("y");
    s.binary("z");
    model::Linear row{{{{0, 1}, 2.0}, {{1, 1}, 4.0}, {{2, 1}, -2.0}}, 2.0, rel};
    s.constraints.push_back(is_soft ? soft(row, 1.5) : hard(row));
    return s;
  };
  auto lhs = [](const std::vector<std::int64_t>& v) {
    return 2.0 * (v[0] == 1) + 4.0 * (v[1] == 1) - 2.0 * (v[2] == 1);
  };
  for (Relation rel : {Relation::Eq, Relation::Le, Relation::Ge}) {
    const ModelSpec s = model(rel, true);
    auto l = lowered(s);
    const auto& plan = l.low.rows.at(0);
    const std::int64_t d = rel == Relation::Eq
                               ? std::get<model::IntegerEquality>(plan).divisor
                               : std::get<model::IntegerInequality>(plan).divisor;
    EXPECT_EQ(d, 2);
    expect_energy_matches(s, [&](const std::vector<std::int64_t>& v) {
      const double gap = lhs(v) - 2.0;
      const double miss = rel == Relation::Eq ? gap : rel == Relation::Le ? std::max(0.0, gap)
                                                                          : std::max(0.0, -gap);
      return 1.5 * miss * miss;
    });
  }
  expect_energy_matches(model(Relation::Eq, false), [&](const std::vector<std::int64_t>& v) {
    const double gap = (lhs(v) - 2.0) / 2;
    return 2.0 * gap * gap;
  });
}

// ---- Product expansion ------------------------------------------------------------

TEST(ExpandProduct, SumsBeforeWriting) {
  using graph::LinearForm;
  graph::GraphBuilder b(3);
  std::vector<model::HigherOrderTerm> higher;
  model::expand_product(b, higher, {LinearForm{{{0, 0.5}, {1, 0.5}}, 0.0},
                                    LinearForm{{{0, 0.5}, {1, -0.5}}, 0.0}}, 3.0);
  EXPECT_TRUE(b.couplings.empty());
  EXPECT_EQ(b.h, (std::vector<double>{0.0, 0.0, 0.0}));
  model::expand_product(b, higher, {LinearForm{{{2, 0.5}}, 0.5}, LinearForm{{{2, 0.5}}, 0.5}}, 2.0);
  EXPECT_TRUE(b.couplings.empty());
  EXPECT_EQ(b.h, (std::vector<double>{0.0, 0.0, -1.0}));
  EXPECT_TRUE(higher.empty());
}

// Random products (repeated spins included): the written terms add exactly
// weight x the product to the energy, up to one constant.
TEST(ExpandProduct, MatchesTheProductOnEveryState) {
  Lcg rng{7};
  for (int trial = 0; trial < 40; ++trial) {
    const std::uint64_t n = 5;
    std::vector<graph::LinearForm> forms(static_cast<std::size_t>(rng.in(1, 4)));
    for (auto& f : forms) {
      f.constant = static_cast<double>(rng.in(-2, 2)) * 0.5;
      const auto terms = rng.in(1, 3);
      for (int t = 0; t < terms; ++t)
        f.terms.push_back({static_cast<std::uint64_t>(rng.in(0, n - 1)),
                           static_cast<double>(rng.in(-3, 3)) * 0.25});
    }
    const double w = static_cast<double>(rng.in(1, 4)) * 0.5;
    graph::GraphBuilder b(n);
    std::vector<model::HigherOrderTerm> higher;
    model::expand_product(b, higher, forms, w);
    for (const auto& t : higher) {
      EXPECT_GE(t.spins.size(), 3u);
      for (std::size_t k = 1; k < t.spins.size(); ++k) EXPECT_LT(t.spins[k - 1], t.spins[k]);
    }
    const auto g = graph::Graph::from_builder(std::move(b));
    double offset = 0.0;
    for (std::uint64_t bits = 0; bits < (1u << n); ++bits) {
      std::vector<std::int8_t> s(n);
      for (std::uint64_t j = 0; j < n; ++j) s[j] = (bits >> j) & 1 ? 1 : -1;
      double want = w;
      for (const auto& f : forms) {
        double v = f.constant;
        for (auto [i, c] : f.terms) v += c * s[i];
        want *= v;
      }
      const double got = qvtest::energy(g, higher, s);
      if (bits == 0) offset = got - want;
      EXPECT_NEAR(got - offset, want, 1e-9) << trial;
    }
  }
}

// ---- Layout, counting slack variables and caveats ----------------------------------

TEST(Lowering, LayoutCountingSlacksAndCaveats) {
  ModelSpec s;
  for (int v = 0; v < 5; ++v) s.binary(std::string(1, char('a' + v)));
  s.categorical_as("q", 6, encode::Encoding::Binary);
  s.categorical_as("r", 8, encode::Encoding::Binary);
  std::vector<Literal> five;
  for (std::uint64_t v = 0; v < 5; ++v) five.push_back({v, 1});
  s.constraints.push_back(hard(model::AtMost{five, 1}));
  s.constraints.push_back(hard(model::AtMost{five, 5}));
  s.constraints.push_back(hard(model::AtLeast{five, 0}));
  s.constraints.push_back(hard(model::AtLeast{five, 5}));
  s.constraints.push_back(soft(model::AtMost{five, 1}, 2.0));
  s.constraints.push_back(hard(model::AtMost{five, 0}));
  s.constraints.push_back(
      hard(model::Linear{{{{0, 1}, 1.0}, {{1, 1}, 1.0}}, 2.0, Relation::Le}));
  s.constraints.push_back(
      hard(model::Linear{{{{0, 1}, 1.0}, {{1, 1}, 1.0}, {{2, 1}, 1.0}}, 1.0, Relation::Le}));
  auto r = model::lower(s);
  ASSERT_EQ(model::error_of(r), nullptr) << qvtest::lower_message(s);
  const auto& low = std::get<model::Lowering>(r);

  // Declared blocks, then counting slacks in constraint order, then row bits.
  ASSERT_EQ(low.layouts.size(), 11u);
  EXPECT_EQ(low.declared, 7u);
  const std::uint64_t firsts[] = {0, 2, 4, 6, 8, 10, 13, 16, 18, 24, 30};
  const std::uint64_t ks[] = {2, 2, 2, 2, 2, 6, 8, 2, 6, 6, 2};
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(low.layouts[i].first, firsts[i]) << i;
    EXPECT_EQ(low.layouts[i].k, ks[i]) << i;
  }
  EXPECT_EQ(low.layouts[8].encoding, encode::Encoding::OneHot);
  EXPECT_EQ(low.counting_slacks,
            (std::map<std::uint64_t, std::uint64_t>{{0, 7}, {1, 8}, {2, 9}, {4, 10}}));
  EXPECT_TRUE(std::holds_alternative<model::NoOp>(low.rows.at(6)));
  const auto& ineq = std::get<model::IntegerInequality>(low.rows.at(7));
  EXPECT_EQ(ineq.first_slack, 32u);
  EXPECT_EQ(low.slack_bits, 1u);
  EXPECT_EQ(low.builder.n, 33u);

  const std::vector<std::string> want = {
      "the weighted row 1\u00b7a + 1\u00b7b \u2264 2 constrains nothing: every assignment already "
      "satisfies it, so it compiles to no terms and no slack at all. This is usually a "
      "right-hand side that was meant to be tighter.",
      "at_most over 5 literals with k = 1 costs a slack variable: measured at 12 spins and 26 "
      "factors where at_most_one is 10 and 15. An inequality has to become an equality the "
      "sampler can square, and at k = 1 the pairwise exclusion says the same thing for free. Use "
      "at_most_one.",
      "at_most over 5 literals with k = 5 constrains nothing -- 5 of 5 can always hold -- and "
      "still pays for a slack variable and its factors. This is usually a k that was meant to be "
      "smaller.",
      "at_least over 5 literals with k = 0 constrains nothing -- zero of them holding already "
      "satisfies it -- and still pays for a slack variable.",
      "'q' is Binary-encoded over 6 values in 3 spins, which spell 8 codewords. The 2 spare "
      "one(s) decode to nothing and NO penalty removes them -- an invalid state costs exactly "
      "what a valid one costs, so the sampler has no reason to prefer an answer. Use one-hot or "
      "domain-wall for an exact encoding, or a k that is a power of two.",
  };
  EXPECT_EQ(low.caveats, want);
}

// ---- Brute force: weighted rows -------------------------------------------------------

std::int64_t value_count(const ModelSpec& s, std::uint64_t v) {
  return static_cast<std::int64_t>(s.variables[v].domain.size());
}

// Binaries x, y (two spins each) and a three-valued c: seven spins.
ModelSpec two_binaries_and_a_triple() {
  ModelSpec s;
  s.binary("x");
  s.binary("y");
  s.categorical("c", 3);
  return s;
}

Literal random_literal(Lcg& rng, const ModelSpec& s) {
  const auto v = static_cast<std::uint64_t>(rng.in(0, static_cast<std::int64_t>(s.variables.size()) - 1));
  return {v, rng.in(0, value_count(s, v) - 1)};
}

// Random small rows over two binaries and a three-valued variable, hard and
// soft: a hard integer row costs 0 exactly on the assignments that keep it
// and at least p on the others; a soft one costs price x amount^2; an
// equality with real coefficients costs w (lhs - rhs)^2.
TEST(Lowering, RandomRowsAgainstBruteForce) {
  Lcg rng{20240611};
  for (int trial = 0; trial < 300; ++trial) {
    ModelSpec s = two_binaries_and_a_triple();
    model::Linear row;
    const auto terms = rng.in(1, 4);
    const bool fractional = rng.in(0, 4) == 0;
    for (int t = 0; t < terms; ++t) {
      double coef = static_cast<double>(rng.in(-3, 3));
      if (fractional && t == 0) coef += 0.5;
      row.terms.push_back({random_literal(rng, s), coef});
    }
    row.rhs = static_cast<double>(rng.in(-4, 6));
    row.relation = static_cast<Relation>(rng.in(0, 2));
    const bool is_soft = rng.in(0, 1) == 1;
    const double price = 0.5 * static_cast<double>(rng.in(1, 6));
    s.constraints.push_back(is_soft ? soft(row, price) : hard(row));

    auto amount = [&](const std::vector<std::int64_t>& v) { return row_amount(row, v); };

    auto r = model::lower(s);
    if (const auto* e = model::error_of(r)) {
      if (std::holds_alternative<model::CompileError::NonIntegerInequality>(e->v)) {
        EXPECT_TRUE(fractional && row.relation != Relation::Eq) << e->message();
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<model::CompileError::RowInfeasible>(e->v)) << e->message();
      EXPECT_FALSE(is_soft) << "a soft row only costs its price: " << e->message();
      // No assignment keeps a row refused as infeasible.
      ModelSpec free = s;
      free.constraints.clear();
      qvtest::each_assignment(free, lowered(free), [&](const std::vector<std::int64_t>& v, double) {
        EXPECT_GT(amount(v), 0.0) << e->message();
      });
      continue;
    }
    const auto& low = std::get<model::Lowering>(r);
    const model::RowPlan& plan = low.rows.at(0);
    EXPECT_LE(low.builder.n, 12u);
    if (std::holds_alternative<model::NoOp>(plan)) {
      ModelSpec free = s;
      free.constraints.clear();
      qvtest::each_assignment(free, lowered(free), [&](const std::vector<std::int64_t>& v, double) {
        EXPECT_EQ(amount(v), 0.0);
      });
      continue;
    }
    const double w = is_soft ? price : low.penalty;
    if (std::holds_alternative<model::RealEquality>(plan) || is_soft) {
      expect_energy_matches(s, [&](const std::vector<std::int64_t>& v) {
        return w * amount(v) * amount(v);
      });
      continue;
    }
    // Hard integer rows: 0 above the best kept assignment, at least p otherwise.
    auto l = lowered(s);
    std::vector<std::pair<bool, double>> seen;
    qvtest::each_assignment(s, l, [&](const std::vector<std::int64_t>& v, double e) {
      seen.push_back({amount(v) == 0.0, e});
    });
    std::optional<double> base;
    for (auto [ok, e] : seen)
      if (ok) base = base ? std::min(*base, e) : e;
    if (!base) continue;  // the literals exclude each other; nothing keeps the row
    for (auto [ok, e] : seen) {
      if (ok)
        EXPECT_NEAR(e, *base, 1e-9) << trial;
      else
        EXPECT_GE(e - *base, low.penalty - 1e-9) << trial;
    }
  }
}

// Soft rows that no assignment keeps, over x, y and the three-valued c. Each
// compiles to price x amount^2 on every assignment (up to one constant) with
// one caveat; where the row's range shows the smallest miss, the caveat names
// it and the least cost, both found here by enumeration. The same row made
// hard is refused as having no answer.
TEST(Lowering, SoftRowsThatNeverHoldCostTheirSquaredMiss) {
  struct Shape {
    const char* what;
    std::vector<model::LinearTerm> terms;
    Relation relation;
    double rhs;
    bool range_shows_miss;  // b' outside [min, max] after division
  };
  const Literal x{0, 1}, y{1, 1}, c0{2, 0}, c1{2, 1}, c2{2, 2};
  const std::vector<Shape> shapes = {
      {"x >= 2", {{x, 1.0}}, Relation::Ge, 2.0, true},
      {"2x = 1, off the lattice", {{x, 2.0}}, Relation::Eq, 1.0, false},
      {"x + y <= -1", {{x, 1.0}, {y, 1.0}}, Relation::Le, -1.0, true},
      {"2x + 2y = 3, off the lattice", {{x, 2.0}, {y, 2.0}}, Relation::Eq, 3.0, false},
      {"2x + 4y >= 7", {{x, 2.0}, {y, 4.0}}, Relation::Ge, 7.0, true},
      {"2x + 4y = 10, divided by 2", {{x, 2.0}, {y, 4.0}}, Relation::Eq, 10.0, true},
      {"3x - 6y = -9, below its range", {{x, 3.0}, {y, -6.0}}, Relation::Eq, -9.0, true},
      {"-[c=0] - [c=1] >= 1", {{c0, -1.0}, {c1, -1.0}}, Relation::Ge, 1.0, true},
      {"3[c=1] + 3[c=2] = 4, one variable", {{c1, 3.0}, {c2, 3.0}}, Relation::Eq, 4.0, false},
      {"x - x = 3, cancelled", {{x, 1.0}, {x, -1.0}}, Relation::Eq, 3.0, true},
      {"x - x <= -2, cancelled", {{x, 1.0}, {x, -1.0}}, Relation::Le, -2.0, true},
      {"2x + y - 2x + 3[c=2] >= 6", {{x, 2.0}, {y, 1.0}, {x, -2.0}, {c2, 3.0}}, Relation::Ge, 6.0,
       true},
  };
  for (const Shape& shape : shapes)
    for (double price : {1.0, 2.5}) {
      SCOPED_TRACE(shape.what);
      const model::Linear row{shape.terms, shape.rhs, shape.relation};
      auto amount = [&](const std::vector<std::int64_t>& v) { return row_amount(row, v); };
      ModelSpec free = two_binaries_and_a_triple();
      std::optional<double> least;
      qvtest::each_assignment(free, lowered(free), [&](const std::vector<std::int64_t>& v, double) {
        ASSERT_GT(amount(v), 0.0) << "the table row holds somewhere";
        least = least ? std::min(*least, amount(v)) : amount(v);
      });
      ASSERT_TRUE(least.has_value());

      ModelSpec s = two_binaries_and_a_triple();
      s.constraints.push_back(soft(row, price));
      auto r = model::lower(s);
      ASSERT_EQ(model::error_of(r), nullptr) << qvtest::lower_message(s);
      const auto& low = std::get<model::Lowering>(r);
      EXPECT_TRUE(std::holds_alternative<model::IntegerEquality>(low.rows.at(0)));
      EXPECT_EQ(low.slack_bits, 0u);
      ASSERT_EQ(low.caveats.size(), 1u);
      const std::string& caveat = low.caveats[0];
      EXPECT_EQ(caveat.rfind("the soft row ", 0), 0u) << caveat;
      EXPECT_NE(caveat.find("can never hold"), std::string::npos) << caveat;
      const std::string floor = "misses the right-hand side by at least " + text::real(*least) +
                                ", so every answer breaks it and pays at least its price \u00d7 " +
                                text::real(*least) + "\u00b2 = " + text::real(price * *least * *least);
      EXPECT_EQ(caveat.find(floor) != std::string::npos, shape.range_shows_miss) << caveat;
      expect_energy_matches(s, [&](const std::vector<std::int64_t>& v) {
        return price * amount(v) * amount(v);
      });

      ModelSpec h = two_binaries_and_a_triple();
      h.constraints.push_back(hard(row));
      auto refused = model::lower(h);
      const auto* e = model::error_of(refused);
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(std::holds_alternative<model::CompileError::RowInfeasible>(e->v)) << e->message();
    }
}

// ---- Brute force: counting constraints ------------------------------------------------

TEST(Lowering, RandomCountingConstraintsAgainstBruteForce) {
  Lcg rng{99};
  for (int trial = 0; trial < 200; ++trial) {
    ModelSpec s = two_binaries_and_a_triple();
    std::vector<Literal> ls;
    const auto n = rng.in(2, 4);
    for (int t = 0; t < n; ++t) {
      ls.push_back(random_literal(rng, s));
    }
    const auto kind = rng.in(0, 4);
    const auto k = static_cast<std::uint64_t>(rng.in(0, n));
    const bool is_soft = rng.in(0, 1) == 1;
    const double price = 0.25 * static_cast<double>(rng.in(1, 12));
    model::ConstraintKind c;
    switch (kind) {
      case 0: c = model::Exactly{ls, k}; break;
      case 1: c = model::AtMost{ls, k}; break;
      case 2: c = model::AtLeast{ls, k}; break;
      case 3: c = model::ExactlyOne{ls}; break;
      default: c = model::AtMostOne{ls}; break;
    }
    s.constraints.push_back(is_soft ? soft(c, price) : hard(c));
    const double w = is_soft ? price : 2.0;
    const auto kk = static_cast<std::int64_t>(k);
    expect_energy_matches(s, [&](const std::vector<std::int64_t>& v) {
      const std::int64_t m = count(v, ls);
      double d = 0.0;
      switch (kind) {
        case 0: d = static_cast<double>(m - kk); break;
        case 1: d = k >= 1 ? static_cast<double>(std::max<std::int64_t>(0, m - kk)) : double(m); break;
        case 2:
          d = k < ls.size() ? static_cast<double>(std::max<std::int64_t>(0, kk - m))
                            : static_cast<double>(m - kk);
          break;
        case 3: d = static_cast<double>(m - 1); break;
        default: return w * static_cast<double>(m * (m - 1));
      }
      return w * d * d;
    });
  }
}

// ---- Brute force: not_equal, equal and fix, one-hot and domain-wall ---------------------

TEST(Lowering, RandomPairsAndFixesAgainstBruteForce) {
  Lcg rng{5};
  bool saw_higher = false;
  for (int trial = 0; trial < 120; ++trial) {
    ModelSpec s;
    s.categorical("a", 3);
    s.integer_as("b", 0, 3, encode::Encoding::DomainWall);
    s.integer_as("c", -1, 1, encode::Encoding::DomainWall);
    s.binary("d");
    struct Term {
      int kind;
      std::uint64_t a, b;
      std::int64_t value;
      double w;
    };
    std::vector<Term> terms;
    const auto count_c = rng.in(1, 3);
    for (int t = 0; t < count_c; ++t) {
      Term term{static_cast<int>(rng.in(0, 2)), static_cast<std::uint64_t>(rng.in(0, 3)), 0, 0, 0};
      do term.b = static_cast<std::uint64_t>(rng.in(0, 3));
      while (term.b == term.a);
      term.value = s.variables[term.a].domain.value_at(
          static_cast<std::uint64_t>(rng.in(0, value_count(s, term.a) - 1)));
      const bool is_soft = rng.in(0, 1) == 1;
      term.w = is_soft ? 0.5 * static_cast<double>(rng.in(1, 5)) : 2.0;
      model::ConstraintKind c;
      if (term.kind == 0) c = model::NotEqual{term.a, term.b};
      if (term.kind == 1) c = model::Equal{term.a, term.b};
      if (term.kind == 2) c = model::Fix{term.a, term.value};
      s.constraints.push_back(is_soft ? soft(c, term.w) : hard(c));
      terms.push_back(term);
    }
    saw_higher = saw_higher || !lowered(s).low.higher.empty();
    expect_energy_matches(s, [&](const std::vector<std::int64_t>& v) {
      double e = 0.0;
      for (const Term& t : terms) {
        if (t.kind == 0) e += t.w * (v[t.a] == v[t.b]);
        if (t.kind == 1) e -= t.w * (v[t.a] == v[t.b]);
        if (t.kind == 2) e -= t.w * (v[t.a] == t.value);
      }
      return e;
    });
  }
  EXPECT_TRUE(saw_higher);
}

TEST(Lowering, DomainWallNotEqualLeavesTermsOfDegreeThreeAndFour) {
  ModelSpec s;
  s.integer_as("a", 0, 3, encode::Encoding::DomainWall);
  s.integer_as("b", 0, 3, encode::Encoding::DomainWall);
  s.constraints.push_back(hard(model::NotEqual{0, 1}));
  auto l = lowered(s);
  std::set<std::size_t> degrees;
  for (const auto& t : l.low.higher) degrees.insert(t.spins.size());
  EXPECT_EQ(degrees, (std::set<std::size_t>{3, 4}));
  // Equal over a binary and a five-valued variable touches only the spins of
  // the values 0 and 1 (x's 0 and 1, y's 2 and 3): the two products, then one
  // excess term on each block.
  ModelSpec t;
  t.binary("x");
  t.categorical("y", 5);
  t.constraints.push_back(hard(model::Equal{0, 1}));
  auto m = lowered(t);
  ASSERT_EQ(m.low.builder.couplings.size(), 1u + 10u + 4u);
  const std::pair<std::uint32_t, std::uint32_t> want[] = {{0, 2}, {1, 3}, {0, 1}, {2, 3}};
  for (std::size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(m.low.builder.couplings[11 + c].i, want[c].first) << c;
    EXPECT_EQ(m.low.builder.couplings[11 + c].j, want[c].second) << c;
  }
}

// ---- Brute force over every spin state: Equal constraints that repeat or close cycles ----

// A small model of three or four variables, each with three values, one-hot or
// domain-wall (one domain shifted, so that not every value is shared), whose
// hard constraints are Equal constraints that repeat a pair, close a cycle or
// join a clique, mixed with NotEqual, Fix, exactly_one and at_most_one and a
// small objective; or, with soft_equal, the same with every Equal soft at a
// price up to 100 times the penalty.
ModelSpec equal_model(Lcg& rng, bool soft_equal) {
  ModelSpec s;
  const std::uint64_t vars = static_cast<std::uint64_t>(rng.in(3, 4));
  std::vector<bool> one_hot;
  for (std::uint64_t v = 0; v < vars; ++v) {
    const bool oh = v == 0 || rng.in(0, 2) > 0;
    const std::int64_t lo = v == vars - 1 ? 1 : 0;
    s.integer_as(std::string(1, static_cast<char>('a' + v)), lo, lo + 2,
                 oh ? encode::Encoding::OneHot : encode::Encoding::DomainWall);
    one_hot.push_back(oh);
  }
  s.penalty = 10.0;
  s.auto_penalty = false;
  auto value_of = [&](std::uint64_t v) { return s.variables[v].domain.value_at(static_cast<std::uint64_t>(rng.in(0, 2))); };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> equals;
  switch (rng.in(0, 3)) {
    case 0: equals = {{0, 1}, {1, 0}}; break;                          // a repeated pair
    case 1: equals = {{0, 1}, {1, 2}, {2, 0}}; break;                  // a cycle
    case 2: equals = {{0, 1}, {0, 2}, {1, 2}}; break;                  // a clique of 3
    default:
      for (std::uint64_t a = 0; a < vars; ++a)                          // a clique of all
        for (std::uint64_t b = a + 1; b < vars; ++b) equals.push_back({a, b});
  }
  if (rng.in(0, 1)) equals.push_back(equals.front());
  for (auto [a, b] : equals) {
    const double price = 10.0 * static_cast<double>(rng.in(1, 100));
    s.constraints.push_back(soft_equal ? soft(model::Equal{a, b}, price) : hard(model::Equal{a, b}));
  }
  // Where soft Equal constraints outweigh a hard one, the lowest state may
  // violate it; a violated Fix or exactly_one is then repaid exactly by a
  // block that switches its value on beside its own, and such a state ties
  // with the best valid one through the penalties of Fix, exactly_one and the
  // encoding, not of Equal. Soft models take NotEqual and at_most_one only,
  // whose penalties no further value on lowers.
  const auto extras = rng.in(0, 2);
  for (int e = 0; e < extras; ++e) {
    const std::uint64_t x = static_cast<std::uint64_t>(rng.in(0, static_cast<std::int64_t>(vars) - 1));
    const auto kind = rng.in(0, 3);
    switch (soft_equal && kind == 1 ? 0 : kind) {
      case 0: {
        std::uint64_t y = static_cast<std::uint64_t>(rng.in(0, static_cast<std::int64_t>(vars) - 1));
        if (y == x) y = (x + 1) % vars;
        s.constraints.push_back(hard(model::NotEqual{x, y}));
        break;
      }
      case 1: s.constraints.push_back(hard(model::Fix{x, value_of(x)})); break;
      default: {
        // Counting constraints take one-hot literals only.
        std::vector<Literal> ls;
        for (std::uint64_t v = 0; v < vars; ++v)
          if (one_hot[v] && rng.in(0, 1)) ls.push_back({v, value_of(v)});
        if (ls.size() < 2) break;
        if (rng.in(0, 1) && !soft_equal)
          s.constraints.push_back(hard(model::ExactlyOne{ls}));
        else
          s.constraints.push_back(hard(model::AtMostOne{ls}));
      }
    }
  }
  // The objective leans by at most 2 in all, well under the penalty of 10; its
  // literals are one-hot, as objective terms must be: the first variable and,
  // where there is one, another one-hot variable.
  std::uint64_t partner = 0;
  for (std::uint64_t v = vars - 1; v > 0; --v)
    if (one_hot[v]) partner = v;
  const auto monomials = rng.in(0, 2);
  for (int k = 0; k < monomials; ++k) {
    const double c = 0.25 * static_cast<double>(rng.in(-4, 4));
    if (partner == 0)
      s.add_objective(false, model::Monomial::single(c, {0, value_of(0)}));
    else
      s.add_objective(false, model::Monomial::pair(c, {0, value_of(0)}, {partner, value_of(partner)}));
  }
  return s;
}

bool satisfied(const Constraint& c, const std::vector<std::int64_t>& v) {
  if (const auto* e = std::get_if<model::Equal>(&c.kind)) return v[e->a] == v[e->b];
  if (const auto* e = std::get_if<model::NotEqual>(&c.kind)) return v[e->a] != v[e->b];
  if (const auto* f = std::get_if<model::Fix>(&c.kind)) return v[f->variable] == f->value;
  if (const auto* x = std::get_if<model::ExactlyOne>(&c.kind)) return count(v, x->literals) == 1;
  if (const auto* x = std::get_if<model::AtMostOne>(&c.kind)) return count(v, x->literals) <= 1;
  ADD_FAILURE() << "unexpected constraint kind";
  return false;
}

// The decoded values of the declared variables, or nothing when a block is no codeword.
std::optional<std::vector<std::int64_t>> decoded(const ModelSpec& s, const qvtest::Lowered& l,
                                                 const std::vector<std::int8_t>& spins) {
  std::vector<std::int64_t> values;
  for (std::size_t v = 0; v < s.variables.size(); ++v) {
    const auto index = l.low.layouts[v].decode(spins.data(), spins.size());
    if (!index) return std::nullopt;
    values.push_back(s.variables[v].domain.value_at(*index));
  }
  return values;
}

// The objective's energy on a state: each monomial adds its coefficient when
// all its (one-hot) literals' spins are +1, as the compile adds it.
double objective_energy(const ModelSpec& spec, const qvtest::Lowered& l, const std::vector<std::int8_t>& s) {
  double e = 0.0;
  for (const model::Monomial& mono : spec.objective) {
    bool all = true;
    for (const Literal& lit : mono.literals) {
      const auto index = spec.variables[lit.variable].domain.index_of(lit.value);
      all = all && index && s[l.low.layouts[lit.variable].first + *index] == 1;
    }
    if (all) e += mono.coefficient;
  }
  return e;
}

// Every state of least energy, objective included (within a rounding
// margin), over every state of every spin.
std::vector<std::vector<std::int8_t>> lowest_states(const ModelSpec& spec, const qvtest::Lowered& l) {
  const std::uint64_t n = l.graph.n;
  EXPECT_LE(n, 20u);
  std::vector<double> e(std::size_t{1} << n);
  std::vector<std::int8_t> s(n);
  double best = std::numeric_limits<double>::infinity();
  for (std::uint64_t bits = 0; bits < e.size(); ++bits) {
    for (std::uint64_t j = 0; j < n; ++j) s[j] = (bits >> j) & 1 ? 1 : -1;
    e[bits] = qvtest::energy(l.graph, l.low.higher, s) + objective_energy(spec, l, s);
    best = std::min(best, e[bits]);
  }
  std::vector<std::vector<std::int8_t>> out;
  for (std::uint64_t bits = 0; bits < e.size(); ++bits)
    if (e[bits] <= best + 1e-6) {
      for (std::uint64_t j = 0; j < n; ++j) s[j] = (bits >> j) & 1 ? 1 : -1;
      out.push_back(s);
    }
  return out;
}

// A model whose hard constraints can all hold has its least energy only on
// states that decode to such an assignment, however its Equal constraints
// repeat or close cycles; with every Equal soft at up to 100 times the penalty,
// the least energy is still only on states that decode.
TEST(Lowering, RepeatedAndCyclicEqualsKeepTheLowestStatesValid) {
  Lcg rng{47};
  int feasible_models = 0;
  for (int trial = 0; trial < 160; ++trial) {
    const bool soft_equal = trial % 4 == 3;
    const ModelSpec s = equal_model(rng, soft_equal);
    auto l = lowered(s);
    bool feasible = false;
    qvtest::each_assignment(s, l, [&](const std::vector<std::int64_t>& v, double) {
      bool ok = true;
      for (const Constraint& c : s.constraints) ok = ok && (c.hard == 0 || satisfied(c, v));
      feasible = feasible || ok;
    });
    if (!soft_equal && !feasible) continue;
    feasible_models += soft_equal ? 0 : 1;
    for (const auto& state : lowest_states(s, l)) {
      const auto values = decoded(s, l, state);
      ASSERT_TRUE(values.has_value()) << "trial " << trial << ": a lowest state decodes to nothing";
      // A soft Equal priced above the penalty may outweigh a hard constraint.
      if (soft_equal) continue;
      for (std::size_t ci = 0; ci < s.constraints.size(); ++ci) {
        if (s.constraints[ci].hard == 0) continue;
        EXPECT_TRUE(satisfied(s.constraints[ci], *values)) << "trial " << trial << " constraint " << ci;
      }
    }
  }
  EXPECT_GT(feasible_models, 40);
}

// On valid codewords an Equal still costs nothing when it holds and its price
// when it does not, so the differences between assignments are unchanged;
// one-hot and domain-wall, shared and unshared values, Equal(a, a) included.
TEST(Lowering, EqualCostsItsPriceOnValidAssignments) {
  for (auto ea : {encode::Encoding::OneHot, encode::Encoding::DomainWall})
    for (auto eb : {encode::Encoding::OneHot, encode::Encoding::DomainWall}) {
      ModelSpec s;
      s.integer_as("a", 0, 3, ea);
      s.integer_as("b", 1, 4, eb);
      s.constraints.push_back(hard(model::Equal{0, 1}));
      s.constraints.push_back(soft(model::Equal{1, 0}, 0.75));
      s.constraints.push_back(soft(model::Equal{0, 0}, 3.0));
      expect_energy_matches(s, [](const std::vector<std::int64_t>& v) {
        return -2.0 * (v[0] == v[1]) - 0.75 * (v[0] == v[1]);
      });
    }
}

// ---- Brute force: all_different ---------------------------------------------------------

TEST(Lowering, RandomAllDifferentAgainstBruteForce) {
  Lcg rng{31};
  for (int trial = 0; trial < 60; ++trial) {
    ModelSpec s;
    s.categorical("a", 3);
    s.integer("b", 1, 3);
    s.binary("c");
    s.integer("d", -1, 1);
    std::vector<std::uint64_t> members;
    for (std::uint64_t v = 0; v < 4; ++v)
      if (rng.in(0, 2) > 0) members.push_back(v);
    if (members.size() < 2) members = {3, 0};
    if (rng.in(0, 1)) std::reverse(members.begin(), members.end());
    const bool is_soft = rng.in(0, 1) == 1;
    const double w = is_soft ? 0.5 * static_cast<double>(rng.in(1, 5)) : 2.0;
    s.constraints.push_back(is_soft ? soft(model::AllDifferent{members}, w)
                                    : hard(model::AllDifferent{members}));
    expect_energy_matches(s, [&](const std::vector<std::int64_t>& v) {
      double e = 0.0;
      for (std::size_t i = 0; i < members.size(); ++i)
        for (std::size_t j = i + 1; j < members.size(); ++j)
          e += 2 * w * (v[members[i]] == v[members[j]]);
      return e;
    });
  }
}

TEST(Lowering, AllDifferentNamesTheFirstRefusedHolderOfTheFirstValue) {
  auto spec = [](std::int64_t wall_lo, std::int64_t wall_hi) {
    ModelSpec s;
    s.integer("x0", 10, 12);
    s.integer_as("x1", 20, 23, encode::Encoding::Binary);
    s.integer_as("x2", wall_lo, wall_hi, encode::Encoding::DomainWall);
    s.constraints.push_back(soft(model::AllDifferent{{0, 1, 2}}, 1.0));
    return s;
  };
  auto name_of = [](const ModelSpec& s) {
    auto r = model::lower(s);
    const auto* e = model::error_of(r);
    if (e == nullptr) return std::string("none");
    return std::get<model::CompileError::EncodingInExpression>(e->v).name;
  };
  // 11 is met before any value of x1, and x2 holds it.
  EXPECT_EQ(name_of(spec(11, 13)), "x2");
  // Only x1's values meet x2: 20 is held first by x1.
  EXPECT_EQ(name_of(spec(20, 21)), "x1");
  // Disjoint: x1's first value comes first.
  EXPECT_EQ(name_of(spec(30, 31)), "x1");
}

}  // namespace
