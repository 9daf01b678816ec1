// Compiling a model: the worked examples, the compile exports, the reduction
// of higher-order terms, refusals of overflowing problems, and brute-force
// equivalence of small compiled problems with their models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "model/model.h"
#include "model/solving_support.h"
#include "quorvel.h"

using namespace quorvel;
using qvsolve::caveat_text;
using qvsolve::error_text;
using qvsolve::qvp_text;
using qvsolve::Truth;

namespace {

// Used as the price of a hard constraint in a ModelSpec. The compiled constraint then carries
// model::penalty(s) instead, as RecordsLayoutsNamesSlacksAndPrices checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using qvsolve::fresh;
using qvsolve::Handle;

// Names a variable through the byte-pointer-and-length interface and asserts that the call reports
// success.
void name(QvModel* m, std::uint32_t var, const std::string& n) {
  ASSERT_EQ(qv_model_name(m, var, reinterpret_cast<const std::uint8_t*>(n.data()),
                          static_cast<std::uint32_t>(n.size())),
            1u);
}

using qvsolve::compiled_of;

// Compiles a spec without a handle and returns its error message, or an empty string when
// compilation succeeds.
std::string refusal(const model::ModelSpec& spec) {
  auto r = model::compile(spec);
  if (const auto* e = model::error_of(r)) return e->message();
  return "";
}

// Splits on newlines. std::getline yields no empty last line for text ending in '\n', so the qvp
// text's trailing newline adds no entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// ---- Worked examples ------------------------------------------------------------

TEST(Compile, OneBinaryIsTwoSpinsWithOneCoupling) {
  Handle m = fresh();
  qv_model_binary(m.get());
  // A binary is two one-hot spins joined by one coupling of -1, with no fields, no ancillas and no
  // caveats.
  EXPECT_EQ(qv_model_compile(m.get()), 2u);
  EXPECT_EQ(qv_model_caveats(m.get()), 0u);
  EXPECT_EQ(qv_model_ancillas(m.get()), 0u);
  const model::CompiledModel& c = *m->compiled;
  ASSERT_EQ(c.graph.n, 2u);
  EXPECT_EQ(c.graph.m, 1u);
  EXPECT_EQ(c.graph.couplings[0], -1.0);
  EXPECT_EQ(c.graph.h, (std::vector<double>{0.0, 0.0}));
  // No field is written, one factor for the edge.
  const auto lines = lines_of(qvp_text(m.get()));
  ASSERT_GE(lines.size(), 3u);
  // The first three lines are the format header, the spin count, then the edge written as its
  // weight followed by its two spins.
  EXPECT_EQ(lines[0], "qvp 1");
  EXPECT_EQ(lines[1], "spins 2");
  EXPECT_EQ(lines[2], "factor -1 0 1");
}

TEST(Compile, NotEqualOfTwoBinaries) {
  Handle m = fresh();
  qv_model_binary(m.get());
  qv_model_binary(m.get());
  qv_model_not_equal(m.get(), 0, 1);
  EXPECT_EQ(qv_model_compile(m.get()), 4u);
  const model::CompiledModel& c = *m->compiled;
  // Two binaries take four spins, and not-equal leaves a field of -0.5 on each.
  EXPECT_EQ(c.graph.h, (std::vector<double>{-0.5, -0.5, -0.5, -0.5}));
  for (std::int64_t x = 0; x < 2; ++x)
    for (std::int64_t y = 0; y < 2; ++y) {
      // Every spin starts at -1 and each layout's encode writes its own variable's spins, so s is
      // a full state for the pair (x, y).
      std::vector<std::int8_t> s(4, -1);
      c.layouts[0].encode(x, s);
      c.layouts[1].encode(y, s);
      // Unequal pairs sit at -3 and equal ones at -1; the gap of 2 is the hard constraint's price
      // checked below.
      EXPECT_EQ(c.graph.energy(s), x != y ? -3.0 : -1.0);
    }
  // The hard constraint carries the penalty weight in force.
  ASSERT_EQ(c.constraints.size(), 1u);
  EXPECT_EQ(c.constraints[0].price, 2.0);
  EXPECT_EQ(c.constraints[0].hard, 1);
}

TEST(Compile, MaximisedTermOnOneBinary) {
  Handle m = fresh();
  qv_model_binary(m.get());
  qv_model_objective_term(m.get(), 1, 3.0, 0, 1);
  EXPECT_EQ(qv_model_compile(m.get()), 2u);
  const model::CompiledModel& c = *m->compiled;
  // The reward of 3 shows as coupling -3 and fields {0, 1.5}. The expected energies match -J·s0·s1
  // - h·s: (-1, 1) gives -(3 + 1.5) = -4.5 and (1, -1) gives -(3 - 1.5) = -1.5. The two one-hot
  // states therefore differ by the term's weight.
  EXPECT_EQ(c.graph.couplings[0], -3.0);
  EXPECT_EQ(c.graph.h, (std::vector<double>{0.0, 1.5}));
  EXPECT_EQ(c.graph.energy(std::vector<std::int8_t>{-1, 1}), -4.5);
  EXPECT_EQ(c.graph.energy(std::vector<std::int8_t>{1, -1}), -1.5);
  // Sense 1 marks a maximised model, and the stored monomial carries the weight negated, -3.
  EXPECT_EQ(c.sense, 1);
  ASSERT_EQ(c.objective.monomials.size(), 1u);
  EXPECT_EQ(c.objective.monomials[0].coefficient, -3.0);
}

TEST(Compile, RecordsLayoutsNamesSlacksAndPrices) {
  model::ModelSpec s;
  s.binary("a");
  s.categorical("c", 3);
  // The declared variables take 2 spins for the binary, 3 for the categorical and 3 for the
  // integer of values -1, 0, 1, which makes 8.
  s.integer("i", -1, 1);
  // AtMost with k = 1 over three literals: a counting slack variable of 2 values.
  s.constraints.push_back({model::AtMost{{{0, 1}, {1, 2}, {2, 0}}, 1}, kNaN, 1});
  // 2a + 3(c=1) <= 4, soft: a row with slack bits.
  s.constraints.push_back({model::Linear{{{{0, 1}, 2.0}, {{1, 1}, 3.0}}, 4.0, model::Relation::Le}, 1.5, 0});
  s.add_objective(false, model::Monomial::single(2.0, {1, 0}));
  const model::CompiledModel c = compiled_of(s);
  // all_layouts holds the three declared variables and then the counting slack. layouts holds only
  // the declared ones, in the same order.
  ASSERT_EQ(c.all_layouts.size(), 4u);
  ASSERT_EQ(c.layouts.size(), 3u);
  for (std::size_t v = 0; v < 3; ++v) EXPECT_EQ(c.layouts[v], c.all_layouts[v]);
  // The slack starts right after the 8 declared spins and spans 2. The linear row's 3 slack bits
  // come last, giving 8 + 2 + 3 = 13 spins.
  EXPECT_EQ(c.all_layouts[3].first, 2u + 3u + 3u);
  EXPECT_EQ(c.all_layouts[3].k, 2u);
  EXPECT_EQ(c.names, (std::vector<std::string>{"a", "c", "i"}));
  ASSERT_EQ(c.domains.size(), 3u);
  // Index 0 of the integer's domain is its lowest value, -1.
  EXPECT_EQ(c.domains[2].value_at(0), -1);
  // D = 4: weights [1, 2, 1].
  EXPECT_EQ(c.slack_bits, 3u);
  EXPECT_EQ(c.graph.n, 2u + 3u + 3u + 2u + 3u);
  EXPECT_EQ(c.sense, 0);
  EXPECT_EQ(c.caveats.size(), 1u);  // W4
  ASSERT_EQ(c.constraints.size(), 2u);
  // The hard constraint, given a NaN price, is charged the model-wide penalty. The soft row keeps
  // its own 1.5 and is flagged as not hard.
  EXPECT_EQ(c.constraints[0].price, model::penalty(s));
  EXPECT_EQ(c.constraints[1].price, 1.5);
  EXPECT_EQ(c.constraints[1].hard, 0);
  // The program's encode list is exactly all_layouts, slack included, and its spin count matches
  // the graph.
  EXPECT_EQ(c.program.encodes, c.all_layouts);
  EXPECT_EQ(c.program.spins, c.graph.n);
}

TEST(Compile, QvpTextListsEveryPartInOrder) {
  Handle m = fresh();
  qv_model_categorical(m.get(), 3);
  qv_model_binary(m.get());
  qv_model_objective_term(m.get(), 0, 1.0, 0, 2);
  qv_model_lit(m.get(), 0, 0);
  qv_model_lit(m.get(), 1, 1);
  qv_model_close(m.get(), 1, 1);  // at most one: W4 and a slack variable of 2 values
  // Three spins for the categorical, two for the binary and two for the at-most-one slack make 7.
  ASSERT_EQ(qv_model_compile(m.get()), 7u);
  const auto lines = lines_of(qvp_text(m.get()));
  const model::CompiledModel& c = *m->compiled;
  std::vector<std::string> kinds;
  // Collapses runs of equal first words. The exact list checked below therefore also proves that
  // no kind reappears once another has begun.
  for (const std::string& l : lines) {
    const std::string word = l.substr(0, l.find(' '));
    if (kinds.empty() || kinds.back() != word) kinds.push_back(word);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"qvp", "spins", "bias", "factor", "color", "encode", "stage"}));
  std::size_t encodes = 0, stages = 0, factors = 0, colours = 0;
  for (const std::string& l : lines) {
    encodes += l.rfind("encode ", 0) == 0;
    stages += l.rfind("stage ", 0) == 0;
    factors += l.rfind("factor ", 0) == 0;
    colours += l.rfind("color ", 0) == 0;
  }
  EXPECT_EQ(encodes, 3u);  // two declared variables and the counting slack
  EXPECT_EQ(factors, c.graph.m);
  EXPECT_EQ(colours, c.graph.classes.size());
  ASSERT_EQ(stages, 80u);
  // Each encode line reads first spin, spin count, then encoding: the categorical at 0 over 3, the
  // binary at 3 over 2, the slack at 5 over 2.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "encode 0 3 onehot"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "encode 3 2 onehot"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "encode 5 2 onehot"), lines.end());
  const auto first_stage = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("stage ", 0) == 0; });
  // The first stage repeats the ladder's first rung: beta 0.05, 40 sweeps, and both penalties 1.
  EXPECT_EQ(*first_stage, "stage 0.05 40 1 1");
  double beta = 0;
  // Skipping the six characters of "stage " leaves beta as the first field of the last line.
  std::istringstream(lines.back().substr(6)) >> beta;
  EXPECT_NEAR(beta, 6.0, 1e-12);
}

TEST(Compile, CompileLadderIsGeometricFrom005To6) {
  const auto ladder = model::compile_ladder();
  ASSERT_EQ(ladder.size(), 80u);
  EXPECT_EQ(ladder.front().beta, 0.05);
  EXPECT_NEAR(ladder.back().beta, 6.0, 1e-12);
  for (std::size_t i = 1; i < ladder.size(); ++i) {
    // Successive betas share the ratio 120^(1/79), since 6 / 0.05 = 120 is spread over the 79
    // steps between 80 rungs. The loop starts at 1, so rung 0 is checked only for its beta.
    EXPECT_NEAR(ladder[i].beta / ladder[i - 1].beta, std::pow(120.0, 1.0 / 79.0), 1e-12);
    EXPECT_EQ(ladder[i].sweeps, 40u);
    EXPECT_EQ(ladder[i].domain_wall_penalty, 1.0);
    EXPECT_EQ(ladder[i].copy_penalty, 1.0);
  }
}

// ---- Compile exports ----------------------------------------------------------------

TEST(CompileExports, NullHandleAndNeverCompiled) {
  // A null handle answers zero from every compile export.
  EXPECT_EQ(qv_model_compile(nullptr), 0u);
  EXPECT_EQ(qv_model_caveats(nullptr), 0u);
  EXPECT_EQ(qv_model_caveat(nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(qv_model_ancillas(nullptr), 0u);
  EXPECT_EQ(qv_model_qvp(nullptr, nullptr, 0), 0u);
  Handle m = fresh();
  qv_model_binary(m.get());
  // A model that was never compiled has no qvp text and no caveats.
  EXPECT_EQ(qv_model_qvp(m.get(), nullptr, 0), 0u);
  EXPECT_EQ(qv_model_caveats(m.get()), 0u);
}

TEST(CompileExports, QvpCopyOut) {
  Handle m = fresh();
  qv_model_binary(m.get());
  ASSERT_EQ(qv_model_compile(m.get()), 2u);
  const std::string full = qvp_text(m.get());
  EXPECT_EQ(qv_model_qvp(m.get(), nullptr, 0), full.size());
  std::uint8_t buf[5] = {};
  // A capacity of 5 returns 5 and holds the first line without its newline. The full length comes
  // from the null-buffer query above.
  EXPECT_EQ(qv_model_qvp(m.get(), buf, 5), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "qvp 1");
  EXPECT_EQ(full.back(), '\n');
}

TEST(CompileExports, CaveatCopyOut) {
  Handle m = fresh();
  qv_model_binary(m.get());
  name(m.get(), 0, "x");
  qv_model_binary(m.get());
  name(m.get(), 1, "y");
  qv_model_lit(m.get(), 0, 1);
  qv_model_lit(m.get(), 1, 1);
  // The row 1·x + 1·y ≤ 2 holds for every assignment, so it raises the W3 caveat, whose text
  // quotes the names given above.
  qv_model_close_linear(m.get(), 0, 2.0);  // constrains nothing: W3
  ASSERT_EQ(qv_model_compile(m.get()), 4u);
  ASSERT_EQ(qv_model_caveats(m.get()), 1u);
  const std::string want =
      "the weighted row 1\u00b7x + 1\u00b7y \u2264 2 constrains nothing: every assignment already "
      "satisfies it, so it compiles to no terms and no slack at all. This is usually a right-hand "
      "side that was meant to be tighter.";
  EXPECT_EQ(qv_model_caveat(m.get(), 0, nullptr, 0), want.size());
  EXPECT_EQ(caveat_text(m.get(), 0), want);
  std::uint8_t buf[3];
  // A short buffer returns the count written, 3. Index 1 is past the only caveat and reads as
  // zero.
  EXPECT_EQ(qv_model_caveat(m.get(), 0, buf, 3), 3u);
  EXPECT_EQ(qv_model_caveat(m.get(), 1, nullptr, 0), 0u);
}

TEST(CompileExports, RefusalDropsTheCompiledModelAndAnswers) {
  Handle m = fresh();
  // qv_model_binary returns the new variable's index, which the literal uses directly.
  qv_model_lit(m.get(), qv_model_binary(m.get()), 1);
  qv_model_lit(m.get(), qv_model_binary(m.get()), 1);
  qv_model_close(m.get(), 1, 1);  // W4
  ASSERT_GT(qv_model_compile(m.get()), 0u);
  ASSERT_EQ(qv_model_caveats(m.get()), 1u);
  ASSERT_EQ(qv_model_solve(m.get(), 2), 1u);
  ASSERT_EQ(qv_model_answers(m.get()), 2u);
  // An empty certificate is planted here so the refusal can be shown to keep it.
  m->certificate = certify::Certificate{};
  // Variable 0 takes the name that the next declaration gets by default.
  name(m.get(), 0, "v2");
  // This declaration takes the default name 'v2', which collides with variable 0 and makes the
  // next compile fail.
  qv_model_binary(m.get());
  EXPECT_EQ(qv_model_compile(m.get()), 0u);
  EXPECT_EQ(error_text(m.get()),
            "two variables are both called 'v2'. An answer is keyed by name, so a second one does "
            "not shadow the first -- it replaces it, and one of the two silently disappears from "
            "the result");
  // After the refusal, the compiled model, answers, energy, caveats, ancillas and qvp text are all
  // gone and solving is refused. The certificate stays.
  EXPECT_FALSE(m->compiled.has_value());
  EXPECT_EQ(qv_model_answers(m.get()), 0u);
  EXPECT_TRUE(std::isnan(qv_model_energy(m.get())));
  EXPECT_EQ(qv_model_caveats(m.get()), 0u);
  EXPECT_EQ(qv_model_ancillas(m.get()), 0u);
  EXPECT_EQ(qv_model_caveat(m.get(), 0, nullptr, 0), 0u);
  EXPECT_EQ(qv_model_qvp(m.get(), nullptr, 0), 0u);
  EXPECT_EQ(qv_model_solve(m.get(), 1), 0u);
  EXPECT_TRUE(m->certificate.has_value());
}

TEST(CompileExports, CompilingAgainGivesTheSameAndDropsAnswers) {
  Handle m = fresh();
  qv_model_categorical(m.get(), 3);
  qv_model_categorical(m.get(), 3);
  qv_model_not_equal(m.get(), 0, 1);
  qv_model_objective_pair(m.get(), 0, 1.5, 0, 1, 1, 2);
  // Two categoricals of 3 values give 6 one-hot spins.
  const std::uint32_t n = qv_model_compile(m.get());
  ASSERT_EQ(n, 6u);
  const std::string text = qvp_text(m.get());
  ASSERT_EQ(qv_model_solve(m.get(), 3), 1u);
  ASSERT_EQ(qv_model_answers(m.get()), 3u);
  // An error left by a failing call is cleared by a successful compile.
  qv_model_fixed_penalty(m.get(), -1.0);
  ASSERT_FALSE(error_text(m.get()).empty());
  EXPECT_EQ(qv_model_compile(m.get()), n);
  // The second compile yields byte-identical qvp text and discards the three answers from the
  // earlier solve.
  EXPECT_EQ(qvp_text(m.get()), text);
  EXPECT_EQ(qv_model_answers(m.get()), 0u);
  EXPECT_TRUE(std::isnan(qv_model_energy(m.get())));
  EXPECT_EQ(error_text(m.get()), "");
}

TEST(CompileExports, SnapshotIsUntouchedByLaterDeclarations) {
  Handle m = fresh();
  qv_model_binary(m.get());
  ASSERT_EQ(qv_model_compile(m.get()), 2u);
  qv_model_binary(m.get());
  qv_model_not_equal(m.get(), 0, 1);
  // Declarations made after a compile do not touch m->compiled: it keeps 2 spins until compiling
  // again gives 4.
  EXPECT_EQ(m->compiled->graph.n, 2u);
  EXPECT_EQ(qv_model_compile(m.get()), 4u);
}

// ---- Higher-order terms ---------------------------------------------------------------

TEST(Compile, CubicObjectiveIsReducedWithAncillas) {
  Handle m = fresh();
  for (int i = 0; i < 3; ++i) qv_model_binary(m.get());
  for (std::uint32_t v = 0; v < 3; ++v) qv_model_lit(m.get(), v, 1);
  // A product of three literals with weight -3 is cubic, so the compile adds ancilla spins to
  // reach pairwise form.
  ASSERT_EQ(qv_model_objective_product(m.get(), 0, -3.0), 1u);
  const std::uint32_t n = qv_model_compile(m.get());
  const std::uint32_t ancillas = qv_model_ancillas(m.get());
  EXPECT_GT(ancillas, 0u);
  // Three binaries take 6 spins, every remaining spin is an ancilla, and no caveat is raised.
  EXPECT_EQ(n, 6u + ancillas);
  EXPECT_EQ(qv_model_caveats(m.get()), 0u);
  EXPECT_EQ(m->compiled->program.spins, n);
  // Encode lines only for the declared variables, none for the ancillas.
  EXPECT_EQ(m->compiled->program.encodes.size(), 3u);
}

TEST(Compile, TwentyOneLiterals) {
  model::ModelSpec s;
  std::vector<model::Literal> lits;
  for (std::uint64_t v = 0; v < 21; ++v) {
    s.binary(std::to_string(v));
    lits.push_back({v, 1});
  }
  s.add_objective(false, model::Monomial::product(1.0, lits));
  // A product of 21 literals is refused with a degree message rather than reduced.
  EXPECT_EQ(refusal(s),
            "a term of degree 21 needs a higher-order reduction with ancillas, which is a separate "
            "pass and is not applied silently");
  model::ModelSpec dw;
  lits.clear();
  for (std::uint64_t v = 0; v < 20; ++v) {
    dw.binary(std::to_string(v));
    lits.push_back({v, 1});
  }
  dw.categorical_as("w", 3, encode::Encoding::DomainWall);
  lits.push_back({20, 1});
  dw.add_objective(false, model::Monomial::product(1.0, lits));
  // With a domain-wall variable among the 21 literals, the refusal instead begins with the
  // domain-wall message.
  EXPECT_EQ(refusal(dw).rfind("'w' is DomainWall-encoded and appears in an expression.", 0), 0u)
      << refusal(dw);
}

TEST(Compile, DomainWallNotEqualGoesThroughTheReduction) {
  Handle m = fresh();
  qv_model_categorical_as(m.get(), 4, 2);
  qv_model_categorical_as(m.get(), 3, 2);
  qv_model_not_equal(m.get(), 0, 1);
  const std::uint32_t n = qv_model_compile(m.get());
  EXPECT_GT(qv_model_ancillas(m.get()), 0u);
  // Domains of 4 and 3 take 3 + 2 spins, one fewer than each domain size, and not-equal between
  // them needs ancillas on top.
  EXPECT_EQ(n, 3u + 2u + qv_model_ancillas(m.get()));
}

// ---- Overflow is refused, never compiled ------------------------------------------------

TEST(Compile, SumsThatOverflowAreRefused) {
  // Every single term is finite and the fields cancel; the graph sums the
  // coupling of the one-hot pair from the encoding and four exactly-one rows,
  // -4e307 each.
  Handle m = fresh();
  qv_model_binary(m.get());
  // A penalty of 8e307 gives each of the five contributions -4e307. Their sum, -2e308, is beyond
  // the largest double (about 1.8e308) and becomes -inf.
  ASSERT_EQ(qv_model_fixed_penalty(m.get(), 8e307), 1u);
  for (int k = 0; k < 4; ++k) {
    qv_model_lit(m.get(), 0, 0);
    qv_model_lit(m.get(), 0, 1);
    ASSERT_EQ(qv_model_close(m.get(), 3, 0), 1u);
  }
  EXPECT_EQ(qv_model_compile(m.get()), 0u);
  const std::string e = error_text(m.get());
  EXPECT_EQ(e.rfind("a coupling of the compiled problem is -inf, which is not a finite number: an "
                    "infinite coefficient makes every state's energy infinite",
                    0),
            0u)
      << e;
  EXPECT_FALSE(m->compiled.has_value());
  // Three rows still fit.
  Handle ok = fresh();
  qv_model_binary(ok.get());
  qv_model_fixed_penalty(ok.get(), 8e307);
  for (int k = 0; k < 3; ++k) {
    qv_model_lit(ok.get(), 0, 0);
    qv_model_lit(ok.get(), 0, 1);
    qv_model_close(ok.get(), 3, 0);
  }
  // With three rows the sum is four times -4e307, which is -1.6e308 and still finite, so the
  // compile succeeds with 2 spins.
  EXPECT_EQ(qv_model_compile(ok.get()), 2u) << error_text(ok.get());
}

TEST(Compile, OverflowInsideTheReductionIsRefused) {
  // A finite graph whose higher-order terms make the reduction's ancilla
  // penalty overflow.
  Handle m = fresh();
  qv_model_categorical_as(m.get(), 4, 2);
  qv_model_categorical_as(m.get(), 4, 2);
  // A penalty of 1e307 keeps the graph finite, but the reduction doubles the summed coefficient
  // magnitude and overflows to inf.
  ASSERT_EQ(qv_model_fixed_penalty(m.get(), 1e307), 1u);
  qv_model_not_equal(m.get(), 0, 1);
  EXPECT_EQ(qv_model_compile(m.get()), 0u);
  const std::string e = error_text(m.get());
  EXPECT_EQ(e.rfind("a term of the reduction to pairwise form (its ancilla penalty is twice the "
                    "summed magnitude of every coefficient) is inf, which is not a finite number",
                    0),
            0u)
      << e;
  EXPECT_FALSE(m->compiled.has_value());
}

// ---- Brute-force equivalence ------------------------------------------------------------

using Values = std::vector<std::int64_t>;

// One brute-force case: a name for the trace, and a builder that declares the model through the C
// interface. It also holds the truth the model must match: each variable's values, a feasibility
// test, and the cost to minimise with soft prices included.
struct Case {
  const char* name;
  std::function<void(QvModel*)> build;
  Truth truth;
};

// Inclusive on both ends, so range(0, 2) is {0, 1, 2}; lo > hi gives an empty list.
std::vector<std::int64_t> range(std::int64_t lo, std::int64_t hi) {
  std::vector<std::int64_t> v;
  for (std::int64_t x = lo; x <= hi; ++x) v.push_back(x);
  return v;
}

// Adds each (variable, value) literal for the next close call and asserts that every call
// succeeds.
void lits(QvModel* m, std::initializer_list<std::pair<std::uint32_t, std::int64_t>> ls) {
  for (auto [v, value] : ls) ASSERT_EQ(qv_model_lit(m, v, value), 1u);
}

// Adds each (variable, value, weight) literal for the next close_linear call and asserts that
// every call succeeds.
void weighted(QvModel* m, std::initializer_list<std::tuple<std::uint32_t, std::int64_t, double>> ls) {
  for (auto [v, value, w] : ls) ASSERT_EQ(qv_model_lit_weighted(m, v, value, w), 1u);
}

std::vector<Case> cases() {
  const auto b01 = range(0, 1);
  std::vector<Case> out;
  // Costs 1 on x = 1 and 2 on y = 1, under x ≠ y. The best is x = 1, y = 0, at cost 1.
  out.push_back({"not equal with costs",
                 [](QvModel* m) {
                   qv_model_binary(m);
                   qv_model_binary(m);
                   qv_model_not_equal(m, 0, 1);
                   qv_model_objective_term(m, 0, 1.0, 0, 1);
                   qv_model_objective_term(m, 0, 2.0, 1, 1);
                 },
                 {{b01, b01},
                  [](const Values& v) { return v[0] != v[1]; },
                  [](const Values& v) { return 1.0 * (v[0] == 1) + 2.0 * (v[1] == 1); }}});
  // Maximised terms appear negated in the truth. The pair reward of 2 needs both variables at 2,
  // and the 1.5 term needs the first at 1. Equality allows only one of these, so the optimum is
  // -2.
  out.push_back({"equal categoricals with a pair term",
                 [](QvModel* m) {
                   qv_model_categorical(m, 3);
                   qv_model_categorical(m, 3);
                   qv_model_equal(m, 0, 1);
                   qv_model_objective_pair(m, 1, 2.0, 0, 2, 1, 2);
                   qv_model_objective_term(m, 1, 1.5, 0, 1);
                 },
                 {{range(0, 2), range(0, 2)},
                  [](const Values& v) { return v[0] == v[1]; },
                  [](const Values& v) { return -(2.0 * (v[0] == 2 && v[1] == 2) + 1.5 * (v[0] == 1)); }}});
  // Fixing the integer to -1 leaves only v0 = -1 feasible, so the -4 term on value 1 is never
  // taken. The best is 0, with y = 1 avoiding the 0.5 pair term.
  out.push_back({"fixed integer against its objective",
                 [](QvModel* m) {
                   qv_model_integer(m, -2, 1);
                   qv_model_binary(m);
                   qv_model_fix(m, 0, -1);
                   qv_model_objective_term(m, 0, -4.0, 0, 1);
                   qv_model_objective_pair(m, 0, 0.5, 0, -1, 1, 0);
                 },
                 {{range(-2, 1), b01},
                  [](const Values& v) { return v[0] == -1; },
                  [](const Values& v) { return -4.0 * (v[0] == 1) + 0.5 * (v[0] == -1 && v[1] == 0); }}});
  // Per the truth, close code 3 over three literals means exactly one. The cheapest choice is the
  // middle variable, at cost 1.
  out.push_back({"exactly one of three",
                 [](QvModel* m) {
                   for (int i = 0; i < 3; ++i) qv_model_binary(m);
                   lits(m, {{0, 1}, {1, 1}, {2, 1}});
                   qv_model_close(m, 3, 0);
                   qv_model_objective_term(m, 0, 3.0, 0, 1);
                   qv_model_objective_term(m, 0, 1.0, 1, 1);
                   qv_model_objective_term(m, 0, 2.0, 2, 1);
                 },
                 {{b01, b01, b01},
                  [](const Values& v) { return v[0] + v[1] + v[2] == 1; },
                  [](const Values& v) { return 3.0 * v[0] + 1.0 * v[1] + 2.0 * v[2]; }}});
  // Close code 1 with bound 2 means at most two. Maximising weights 1, 2 and 3 takes the last two,
  // which gives -5 in the truth.
  out.push_back({"at most two of three, maximised",
                 [](QvModel* m) {
                   for (int i = 0; i < 3; ++i) qv_model_binary(m);
                   lits(m, {{0, 1}, {1, 1}, {2, 1}});
                   qv_model_close(m, 1, 2);
                   for (std::uint32_t v = 0; v < 3; ++v) qv_model_objective_term(m, 1, 1.0 + v, v, 1);
                 },
                 {{b01, b01, b01},
                  [](const Values& v) { return v[0] + v[1] + v[2] <= 2; },
                  [](const Values& v) { return -(1.0 * v[0] + 2.0 * v[1] + 3.0 * v[2]); }}});
  // Close code 2 over value-0 literals asks for at least two zeros, which puts the cubic reward
  // for (1, 1, 0) out of reach. The best is (0, 0, 1), at cost 0.
  out.push_back({"at least two of three with a cubic reward",
                 [](QvModel* m) {
                   for (int i = 0; i < 3; ++i) qv_model_binary(m);
                   lits(m, {{0, 0}, {1, 0}, {2, 0}});
                   qv_model_close(m, 2, 2);
                   lits(m, {{0, 1}, {1, 1}, {2, 0}});
                   qv_model_objective_product(m, 0, -5.0);
                   qv_model_objective_term(m, 0, 1.0, 2, 0);
                 },
                 {{b01, b01, b01},
                  [](const Values& v) { return (v[0] == 0) + (v[1] == 0) + (v[2] == 0) >= 2; },
                  [](const Values& v) {
                    return -5.0 * (v[0] == 1 && v[1] == 1 && v[2] == 0) + 1.0 * (v[2] == 0);
                  }}});
  // For close_linear, code 0 is weight ≤ bound, per the truth. With capacity 5 the best set is the
  // first two items: weight 5, value 7.
  out.push_back({"knapsack row",
                 [](QvModel* m) {
                   for (int i = 0; i < 3; ++i) qv_model_binary(m);
                   weighted(m, {{0, 1, 2.0}, {1, 1, 3.0}, {2, 1, 4.0}});
                   qv_model_close_linear(m, 0, 5.0);
                   qv_model_objective_term(m, 1, 3.0, 0, 1);
                   qv_model_objective_term(m, 1, 4.0, 1, 1);
                   qv_model_objective_term(m, 1, 5.0, 2, 1);
                 },
                 {{b01, b01, b01},
                  [](const Values& v) { return 2 * v[0] + 3 * v[1] + 4 * v[2] <= 5; },
                  [](const Values& v) { return -(3.0 * v[0] + 4.0 * v[1] + 5.0 * v[2]); }}});
  // Code 1 means ≥. The categorical's values 1 and 2 weigh 2 and 3, and the binary weighs 1, so
  // value 1 with y = 1 reaches 3 at the lowest cost, 1.
  out.push_back({"greater-or-equal row over a categorical",
                 [](QvModel* m) {
                   qv_model_categorical(m, 3);
                   qv_model_binary(m);
                   weighted(m, {{0, 1, 2.0}, {0, 2, 3.0}, {1, 1, 1.0}});
                   qv_model_close_linear(m, 1, 3.0);
                   qv_model_objective_term(m, 0, 2.0, 0, 2);
                   qv_model_objective_term(m, 0, 1.0, 1, 1);
                 },
                 {{range(0, 2), b01},
                  [](const Values& v) { return 2 * (v[0] == 1) + 3 * (v[0] == 2) + v[1] >= 3; },
                  [](const Values& v) { return 2.0 * (v[0] == 2) + 1.0 * v[1]; }}});
  // Code 2 means equality. The weights 2, 4, 2 and the bound 4 share the factor 2, leaving v0 +
  // 2v1 + v2 = 2. That is met by (1, 0, 1) at cost 0 or by (0, 1, 0) at cost 1.
  out.push_back({"integer equality divided by its gcd",
                 [](QvModel* m) {
                   for (int i = 0; i < 3; ++i) qv_model_binary(m);
                   weighted(m, {{0, 1, 2.0}, {1, 1, 4.0}, {2, 1, 2.0}});
                   qv_model_close_linear(m, 2, 4.0);
                   qv_model_objective_term(m, 0, 1.0, 1, 1);
                 },
                 {{b01, b01, b01},
                  [](const Values& v) { return 2 * v[0] + 4 * v[1] + 2 * v[2] == 4; },
                  [](const Values& v) { return 1.0 * v[1]; }}});
  // Close code 5 over plain variables means all different. The preferences pull v0 and v1 both to
  // 0, so the best is (2, 0, 1) at -3.5.
  out.push_back({"all different with preferences",
                 [](QvModel* m) {
                   for (int i = 0; i < 3; ++i) qv_model_categorical(m, 3);
                   for (std::uint32_t v = 0; v < 3; ++v) qv_model_var(m, v);
                   qv_model_close(m, 5, 0);
                   qv_model_objective_term(m, 0, -1.0, 0, 0);
                   qv_model_objective_term(m, 0, -2.0, 1, 0);
                   qv_model_objective_term(m, 0, -1.5, 2, 1);
                 },
                 {{range(0, 2), range(0, 2), range(0, 2)},
                  [](const Values& v) { return v[0] != v[1] && v[1] != v[2] && v[0] != v[2]; },
                  [](const Values& v) {
                    return -1.0 * (v[0] == 0) - 2.0 * (v[1] == 0) - 1.5 * (v[2] == 1);
                  }}});
  // Fixing the second domain-wall variable to 1 leaves the first free among its other three
  // values, all at cost 0.
  out.push_back({"domain-wall not-equal and fix, reduced",
                 [](QvModel* m) {
                   qv_model_categorical_as(m, 4, 2);
                   qv_model_categorical_as(m, 3, 2);
                   qv_model_not_equal(m, 0, 1);
                   qv_model_fix(m, 1, 1);
                 },
                 {{range(0, 3), range(0, 2)},
                  [](const Values& v) { return v[0] != v[1] && v[1] == 1; },
                  [](const Values&) { return 0.0; }}});
  // Equal over a domain-wall variable goes through the reduction: every
  // valid assignment's lowest energy, with the ancillas at their best, is one
  // constant plus w where the two differ.
  out.push_back({"domain-wall equal to a one-hot, reduced",
                 [](QvModel* m) {
                   qv_model_integer_as(m, 0, 3, 2);
                   qv_model_integer_as(m, 0, 3, 0);
                   qv_model_equal(m, 0, 1);
                   qv_model_objective_term(m, 0, -1.0, 1, 1);
                   qv_model_fixed_penalty(m, 10.0);
                 },
                 {{range(0, 3), range(0, 3)},
                  [](const Values& v) { return v[0] == v[1]; },
                  [](const Values& v) { return -1.0 * (v[1] == 1); }}});
  // The domains 0..3 and 2..5 overlap only in 2 and 3, so equality leaves exactly two feasible
  // pairs.
  out.push_back({"two domain-wall variables sharing two values",
                 [](QvModel* m) {
                   qv_model_integer_as(m, 0, 3, 2);
                   qv_model_integer_as(m, 2, 5, 2);
                   qv_model_equal(m, 0, 1);
                   qv_model_fixed_penalty(m, 10.0);
                 },
                 {{range(0, 3), range(2, 5)},
                  [](const Values& v) { return v[0] == v[1]; },
                  [](const Values&) { return 0.0; }}});
  // A broken soft equal is charged its price whatever the two values are.
  out.push_back({"soft domain-wall equal to a one-hot",
                 [](QvModel* m) {
                   // The shared values are -1, 0 and 1. The truth accepts every pair and charges
                   // 1.5 whenever the values differ, so (0, 0) at -1 is best.
                   qv_model_integer_as(m, -2, 1, 2);
                   qv_model_integer_as(m, -1, 2, 0);
                   qv_model_equal(m, 0, 1);
                   qv_model_soften_last(m, 1.5);
                   qv_model_objective_term(m, 0, -1.0, 1, 0);
                 },
                 {{range(-2, 1), range(-1, 2)},
                  [](const Values&) { return true; },
                  [](const Values& v) { return -1.0 * (v[1] == 0) + 1.5 * (v[0] != v[1]); }}});
  // The soft exact row charges 1.5(c - 1)^2 for c ones. That gives c = 0 a cost of 1.5, c = 1 a
  // cost of -1, c = 2 a cost of -0.5 and c = 3 a cost of 3, so exactly one set variable is best.
  out.push_back({"soft exactly with an opposing objective",
                 [](QvModel* m) {
                   for (int i = 0; i < 3; ++i) qv_model_binary(m);
                   lits(m, {{0, 1}, {1, 1}, {2, 1}});
                   qv_model_close_soft(m, 0, 1, 1.5);
                   for (std::uint32_t v = 0; v < 3; ++v) qv_model_objective_term(m, 0, -1.0, v, 1);
                 },
                 {{b01, b01, b01},
                  [](const Values&) { return true; },
                  [](const Values& v) {
                    const double c = static_cast<double>(v[0] + v[1] + v[2]);
                    return -c + 1.5 * (c - 1) * (c - 1);
                  }}});
  // With capacity 15 the best choice is items 0, 1 and 2, at weight 15 and value 30, so the
  // truth's optimum is -30.
  out.push_back({"issue knapsack",
                 [](QvModel* m) {
                   const double value[] = {10, 13, 7, 8, 9, 4}, weight[] = {5, 7, 3, 4, 6, 2};
                   for (std::uint32_t i = 0; i < 6; ++i) qv_model_binary(m);
                   for (std::uint32_t i = 0; i < 6; ++i) qv_model_lit_weighted(m, i, 1, weight[i]);
                   qv_model_close_linear(m, 0, 15.0);
                   for (std::uint32_t i = 0; i < 6; ++i) qv_model_objective_term(m, 1, value[i], i, 1);
                 },
                 {std::vector<std::vector<std::int64_t>>(6, b01),
                  [](const Values& v) {
                    const std::int64_t w[] = {5, 7, 3, 4, 6, 2};
                    std::int64_t s = 0;
                    for (int i = 0; i < 6; ++i) s += w[i] * v[i];
                    return s <= 15;
                  },
                  [](const Values& v) {
                    const double val[] = {10, 13, 7, 8, 9, 4};
                    double s = 0;
                    for (int i = 0; i < 6; ++i) s += val[i] * static_cast<double>(v[i]);
                    return -s;
                  }}});
  // One minimised and one maximised term give sense 2, so the decoded answer carries no objective.
  out.push_back({"mixed directions leave no objective",
                 [](QvModel* m) {
                   qv_model_binary(m);
                   qv_model_binary(m);
                   qv_model_not_equal(m, 0, 1);
                   qv_model_objective_term(m, 0, 1.0, 0, 1);
                   qv_model_objective_term(m, 1, 1.0, 1, 1);
                 },
                 // Both terms still shape the energy: (x=1) costs 1, (y=1) rewards 1.
                 {{b01, b01},
                  [](const Values& v) { return v[0] != v[1]; },
                  [](const Values& v) { return 1.0 * v[0] - 1.0 * v[1]; }}});
  return out;
}

TEST(CompileBruteForce, GroundStatesAndGapsMatchTheModels) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Handle m = fresh();
    c.build(m.get());
    ASSERT_GT(qv_model_compile(m.get()), 0u) << error_text(m.get());
    // Returns the ground state it found, or an empty vector, in which case the decoding checks are
    // skipped.
    const std::vector<std::int8_t> ground = qvsolve::expect_brute_force_equivalence(m.get(), c.truth);
    if (ground.empty()) continue;
    // The library's own decoding of the ground state agrees: clean, and with
    // the optimal objective when the model has a direction.
    const model::Answer a = model::report(*m->compiled, ground);
    EXPECT_TRUE(model::clean(a));
    std::vector<std::int64_t> values;
    // The answer's assignment is keyed by variable name, so the values are read back in
    // declaration order.
    for (const auto& var : m->spec.variables) values.push_back(a.assignment.at(var.name));
    EXPECT_TRUE(c.truth.feasible(values));
    // Sense 2 (mixed directions) reports no objective. Under sense 1 the stored objective is the
    // maximised value, which is negated here to compare with the truth's minimising optimum.
    if (m->compiled->sense == 2) {
      EXPECT_FALSE(a.objective.has_value());
    } else {
      ASSERT_TRUE(a.objective.has_value());
      const double minimised = m->compiled->sense == 1 ? -*a.objective : *a.objective;
      // The soft cost is added because the truth's cost function already includes soft prices.
      EXPECT_NEAR(minimised + model::soft_cost(a), *qvsolve::direct_optimum(c.truth), 1e-9);
    }
  }
}

}  // namespace
