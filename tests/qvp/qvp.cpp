// The qvp reader (line model, directives, number grammar, messages), the
// writer, and the conversions between Program and Graph.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "qvp/program_energy.h"
#include "qvp/qvp.h"
#include "rng/rng.h"

namespace qvp = quorvel::qvp;
namespace graph = quorvel::graph;
using qvp::ParseError;
using qvp::Program;

namespace {

// kInf and kNaN serve as biases, stage fields and expected parse results. Any test that checks a
// NaN has to go through same() or std::isnan, because NaN never compares equal to itself.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// On a refusal this records a non-fatal failure that shows the line, the message and the whole
// text. It then returns a value-initialised Program, so the test keeps running and its later
// checks on that empty program fail as well.
Program parsed(const std::string& text) {
  auto r = qvp::parse(text);
  if (auto* e = std::get_if<ParseError>(&r)) {
    ADD_FAILURE() << "parse failed at line " << e->line << ": " << e->message << "\n" << text;
    return {};
  }
  return std::get<Program>(r);
}

// Bit-for-bit equality, except that any NaN equals any NaN.
bool same(double a, double b) {
  // NaNs are settled before the bit comparison so that their sign and payload bits are ignored.
  // For example, a NaN read from "-nan" counts as equal to any other NaN.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // The bit comparison tells 0.0 from -0.0, which == treats as equal. A bias read from "-0" must
  // therefore keep its sign to count as the same.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

::testing::AssertionResult same_program(const Program& a, const Program& b) {
  // The returned failure names only the first differing field, in the order the checks below run.
  auto fail = [](const char* what) { return ::testing::AssertionFailure() << what << " differ"; };
  if (a.spins != b.spins) return fail("spins");
  if (a.biases.size() != b.biases.size()) return fail("bias counts");
  // Biases are compared position by position. This means the reader and the writer must both keep
  // the order of bias lines, and a repeated spin stays two entries.
  for (std::size_t k = 0; k < a.biases.size(); ++k)
    if (a.biases[k].spin != b.biases[k].spin || !same(a.biases[k].value, b.biases[k].value))
      return fail("biases");
  if (a.factors.size() != b.factors.size()) return fail("factor counts");
  // Factor variables are compared as ordered vectors, so {0, 1} and {1, 0} count as different
  // factors here.
  for (std::size_t k = 0; k < a.factors.size(); ++k)
    if (a.factors[k].variables != b.factors[k].variables ||
        !same(a.factors[k].weight, b.factors[k].weight))
      return fail("factors");
  if (a.colour_classes != b.colour_classes) return fail("colour classes");
  if (a.encodes != b.encodes) return fail("encodes");
  if (a.stages.size() != b.stages.size()) return fail("stage counts");
  // Stage doubles go through same() so that NaN and signed-zero penalties compare as written.
  // Sweeps are compared exactly.
  for (std::size_t k = 0; k < a.stages.size(); ++k) {
    const auto &s = a.stages[k], &t = b.stages[k];
    if (!same(s.beta, t.beta) || s.sweeps != t.sweeps ||
        !same(s.domain_wall_penalty, t.domain_wall_penalty) || !same(s.copy_penalty, t.copy_penalty))
      return fail("stages");
  }
  if (a.observes != b.observes) return fail("observes");
  // name, target and price are optionals, so an absent value differs from a present empty string.
  if (a.name != b.name) return fail("names");
  if (a.target != b.target) return fail("targets");
  if (a.price != b.price) return fail("prices");
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- refusals

struct ErrorCase {
  std::string text;
  std::string message;
  std::uint64_t line;
};

TEST(QvpParse, RefusalsCarryTheirMessageAndLine) {
  const std::string head = "qvp 1\nspins 3\n";  // directives below start at line 3
  const std::vector<ErrorCase> cases = {
      // header and end of text
      {"", "empty or missing `qvp <version>` header", 0},
      {"# only a comment\n\n   \t\n", "empty or missing `qvp <version>` header", 0},
      {"qvp 1\n", "missing `spins <n>`", 0},
      {"qvp 1\n# spins 3\n", "missing `spins <n>`", 0},
      {"name x\nqvp 1\n", "expected `qvp <version>` first, found `name`", 1},
      {"# comment\n\nname x\n", "expected `qvp <version>` first, found `name`", 3},
      {"spins 3\n", "expected `qvp <version>` first, found `spins`", 1},
      {"QVP 1\n", "expected `qvp <version>` first, found `QVP`", 1},
      {"qvp 2\nspins 1\n", "unsupported format version 2, expected 1", 1},
      {"qvp 0\n", "unsupported format version 0, expected 1", 1},
      {"qvp\n", "missing qvp version", 1},
      {"qvp -1\n", "bad qvp version: `-1`", 1},
      {"qvp -0\n", "bad qvp version: `-0`", 1},
      {"qvp +\n", "bad qvp version: `+`", 1},
      {"qvp 1.0\n", "bad qvp version: `1.0`", 1},
      {"qvp 4294967296\n", "bad qvp version: `4294967296`", 1},
      {"qvp 4294967295\n", "unsupported format version 4294967295, expected 1", 1},
      {"qvp 1\nspins 2\nqvp 3\n", "unsupported format version 3, expected 1", 3},
      // spins
      {"qvp 1\nspins\n", "missing spins", 2},
      {"qvp 1\nspins -3\n", "bad spins: `-3`", 2},
      {"qvp 1\nspins 4294967296\n",
       "4294967296 spins, but spin indices are u32 so at most 4294967295 can be addressed", 2},
      {"qvp 1\nspins 18446744073709551615\n",
       "18446744073709551615 spins, but spin indices are u32 so at most 4294967295 can be "
       "addressed",
       2},
      {"qvp 1\nspins 18446744073709551616\n", "bad spins: `18446744073709551616`", 2},
      // bias
      {"qvp 1\nbias x 1\n", "bad bias index: `x`", 2},
      {"qvp 1\nbias 0 y\n", "bad bias value: `y`", 2},
      {"qvp 1\nbias 0 1\n", "`spins <n>` must appear before anything that refers to a spin", 2},
      {"qvp 1\nspins 0\nbias 0 1\n", "spin 0 is out of range for a program of 0 spins", 3},
      {head + "bias 3 1\n", "spin 3 is out of range for a program of 3 spins", 3},
      {head + "bias 18446744073709551615 1\n",
       "spin 18446744073709551615 is out of range for a program of 3 spins", 3},
      {head + "bias 0\n", "missing bias value", 3},
      {head + "bias\n", "missing bias index", 3},
      {head + "bias 0 1,5\n", "bad bias value: `1,5`", 3},
      {"qvp 1\nspins 5\nbias 4 1\nspins 2\nbias 4 1\n",
       "spin 4 is out of range for a program of 2 spins", 5},
      // factor
      {head + "factor\n", "missing factor weight", 3},
      {head + "factor w 0\n", "bad factor weight: `w`", 3},
      {head + "factor inf 0\n", "a factor's weight must be finite", 3},
      {head + "factor -nan 0\n", "a factor's weight must be finite", 3},
      {head + "factor 1.5\n", "a factor needs at least one variable", 3},
      {head + "factor 1 0 0\n",
       "variable 0 appears 2 times in one factor; s*s = 1, so this is not the factor you wrote -- "
       "an even count collapses it to a constant and an odd count lowers its order",
       3},
      {head + "factor 1 2 1 2 1\n",
       "variable 1 appears 2 times in one factor; s*s = 1, so this is not the factor you wrote -- "
       "an even count collapses it to a constant and an odd count lowers its order",
       3},
      {head + "factor 1 -0\n", "bad variable `-0`", 3},
      {head + "factor 1 0 x 9\n", "bad variable `x`", 3},
      {head + "factor 1 0 18446744073709551616\n", "bad variable `18446744073709551616`", 3},
      {head + "factor 1 0 3\n", "spin 3 is out of range for a program of 3 spins", 3},
      {head + "factor 1 3 x\n", "spin 3 is out of range for a program of 3 spins", 3},
      {"qvp 1\nfactor 1 0\n", "`spins <n>` must appear before anything that refers to a spin", 2},
      {"qvp 1\nfactor x 0\n", "bad factor weight: `x`", 2},
      // color
      {head + "color\n", "missing colour index", 3},
      {head + "color -1\n", "bad colour index: `-1`", 3},
      {head + "color 0 x\n", "bad spin `x`", 3},
      {head + "color 0 3\n", "spin 3 is out of range for a program of 3 spins", 3},
      {head + "color 3\n",
       "colour class 3 is out of range for a program of 3 spins (and at most 1048576 classes)",
       3},
      {"qvp 1\ncolor 5\n", "`spins <n>` must appear before anything that refers to a spin", 2},
      {"qvp 1\ncolor 0 1\n", "`spins <n>` must appear before anything that refers to a spin", 2},
      {"qvp 1\ncolor 1048576\n",
       "colour class 1048576 is out of range for a program of 0 spins (and at most 1048576 "
       "classes)",
       2},
      {"qvp 1\nspins 2000000\ncolor 1048576\n",
       "colour class 1048576 is out of range for a program of 2000000 spins (and at most 1048576 "
       "classes)",
       3},
      // encode
      {head + "encode\n", "missing encode base", 3},
      {head + "encode 0\n", "missing encode k", 3},
      {head + "encode x 2 binary\n", "bad encode base: `x`", 3},
      {head + "encode 0 -2 binary\n", "bad encode k: `-2`", 3},
      {head + "encode 0 2 OneHot\n",
       "unknown encoding `OneHot`; expected onehot, binary or domainwall", 3},
      {head + "encode 0 2\n", "unknown encoding ``; expected onehot, binary or domainwall", 3},
      {head + "encode 0 0 one\n", "unknown encoding `one`; expected onehot, binary or domainwall",
       3},
      {head + "encode 7 1 binary\n", "a 1-valued variable is a constant", 3},
      {head + "encode 7 0 domainwall\n", "a 0-valued variable is a constant", 3},
      // stage
      {head + "stage\n", "missing stage beta", 3},
      {head + "stage 1\n", "missing stage sweeps", 3},
      {head + "stage 1 2\n", "missing domain-wall penalty", 3},
      {head + "stage 1 2 3\n", "missing copy penalty", 3},
      {head + "stage 0x1p3 1 1 1\n", "bad stage beta: `0x1p3`", 3},
      {head + "stage 1 1.5 1 1\n", "bad stage sweeps: `1.5`", 3},
      {head + "stage 1 1 1e 1\n", "bad domain-wall penalty: `1e`", 3},
      {head + "stage 1 1 1 1_0\n", "bad copy penalty: `1_0`", 3},
      // directives
      {head + "Bias 0 1\n", "unknown directive `Bias`", 3},
      {head + "colour 0\n", "unknown directive `colour`", 3},
      {head + "spin 3\n", "unknown directive `spin`", 3},
      // line numbering counts every line, with CRLF endings too
      {"qvp 1\r\nspins 2\r\n\r\n# c\r\nbias 5 1\r\n", "spin 5 is out of range for a program of 2 spins",
       5},
      {"qvp 1\nspins 2\n\n\n\n\n\n\n\n\nbias 0 q", "bad bias value: `q`", 11},
  };
  // Each text is parsed on its own, so one case cannot affect another.
  for (const ErrorCase& c : cases) {
    auto r = qvp::parse(c.text);
    // The test stops at the first accepted text, since std::get on the next line would throw if
    // the result held a Program.
    ASSERT_TRUE(std::holds_alternative<ParseError>(r)) << "accepted:\n" << c.text;
    const ParseError& e = std::get<ParseError>(r);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
  }
}

// ---------------------------------------------------------------- accepted texts

TEST(QvpParse, MinimalProgram) {
  Program p = parsed("qvp 1\nspins 3\n");
  EXPECT_EQ(p.spins, 3u);
  EXPECT_TRUE(p.biases.empty());
  EXPECT_TRUE(p.factors.empty());
  EXPECT_TRUE(p.colour_classes.empty());
  EXPECT_TRUE(p.encodes.empty());
  EXPECT_TRUE(p.stages.empty());
  EXPECT_TRUE(p.observes.empty());
  EXPECT_FALSE(p.name.has_value());
  EXPECT_FALSE(p.target.has_value());
  EXPECT_FALSE(p.price.has_value());
  // The version and the spin count both accept one leading plus and any leading zeros. A final
  // line with no line feed is still read.
  EXPECT_EQ(parsed("qvp +1\nspins 1").spins, 1u);
  EXPECT_EQ(parsed("qvp 01\nspins +007").spins, 7u);
  EXPECT_EQ(parsed("qvp 1\nspins 0").spins, 0u);
  // 4294967295 is the largest count the reader accepts, matching the refusal case for 4294967296.
  EXPECT_EQ(parsed("qvp 1\nspins 4294967295").spins, 4294967295u);
}

TEST(QvpParse, LineEndingsCommentsAndExtraOperands) {
  // The carriage return before each line feed is dropped, so "0.5\r" still reads as 0.5.
  Program crlf = parsed("qvp 1\r\nspins 2\r\nbias 1 0.5\r\n");
  ASSERT_EQ(crlf.biases.size(), 1u);
  EXPECT_EQ(crlf.biases[0].spin, 1u);
  EXPECT_EQ(crlf.biases[0].value, 0.5);
  // A trailing comment, an extra operand, a '#' directly after a token, and tabs or surrounding
  // spaces all give the same single bias. Operands beyond those a directive uses are ignored.
  for (const char* line : {"bias 1 2 # note", "bias 1 2 extra", "bias 1 2#x", "  bias\t1 2  "}) {
    Program p = parsed(std::string("qvp 1\nspins 2\n") + line);
    ASSERT_EQ(p.biases.size(), 1u) << line;
    EXPECT_EQ(p.biases[0].spin, 1u);
    EXPECT_EQ(p.biases[0].value, 2.0);
  }
  // A final line without a line feed counts; a carriage return elsewhere is white space.
  Program last = parsed("qvp 1\nspins 2\nbias 0\r3");
  ASSERT_EQ(last.biases.size(), 1u);
  EXPECT_EQ(last.biases[0].value, 3.0);
  // A '#' inside a token ends it.
  EXPECT_EQ(parsed("qvp 1\nspins 2\nname ab#cd\n").name, "ab");
}

TEST(QvpParse, DirectivesFillTheProgram) {
  // One text uses every directive. Repeated scalar directives keep the last value ("second").
  // Extra operands are dropped ("more", "p2"). A directive with no operand stores an empty string
  // (observe, target). A second "qvp 1" line is accepted. The encode base 99999999999 is not
  // checked against spins, and biases and stage fields may be NaN or infinite even though factor
  // weights may not.
  Program p = parsed(
      "qvp 1\n"
      "spins 3\n"
      "bias 0 nan\n"
      "bias 0 -inf\n"
      "bias 2 -0\n"
      "factor 1 +1\n"
      "factor -0.5 2 0 1\n"
      "color 2 0\n"
      "encode 0 3 onehot\n"
      "encode 99999999999 2 binary\n"
      "encode 1 5 domainwall\n"
      "stage -1 0 nan 5\n"
      "observe\n"
      "observe energy more\n"
      "name first\n"
      "name second\n"
      "target\n"
      "price p1 p2\n"
      "qvp 1\n");
  ASSERT_EQ(p.biases.size(), 3u);
  EXPECT_TRUE(std::isnan(p.biases[0].value));
  EXPECT_EQ(p.biases[1].value, -kInf);
  // The sign bit must be checked separately, because -0.0 == 0.0 is true.
  EXPECT_TRUE(std::signbit(p.biases[2].value) && p.biases[2].value == 0.0);
  ASSERT_EQ(p.factors.size(), 2u);
  EXPECT_EQ(p.factors[0].variables, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(p.factors[0].weight, 1.0);
  // Factor variables keep their written order {2, 0, 1} and are not sorted.
  EXPECT_EQ(p.factors[1].variables, (std::vector<std::uint32_t>{2, 0, 1}));
  EXPECT_EQ(p.factors[1].weight, -0.5);
  // "color 2 0" grows the class list to three entries, and classes 0 and 1 stay empty.
  EXPECT_EQ(p.colour_classes, (std::vector<std::vector<std::uint64_t>>{{}, {}, {0}}));
  using quorvel::encode::Encoding;
  using quorvel::encode::VarLayout;
  EXPECT_EQ(p.encodes, (std::vector<VarLayout>{{0, 3, Encoding::OneHot},
                                               {99999999999, 2, Encoding::Binary},
                                               {1, 5, Encoding::DomainWall}}));
  ASSERT_EQ(p.stages.size(), 1u);
  EXPECT_EQ(p.stages[0].beta, -1.0);
  EXPECT_EQ(p.stages[0].sweeps, 0u);
  EXPECT_TRUE(std::isnan(p.stages[0].domain_wall_penalty));
  EXPECT_EQ(p.stages[0].copy_penalty, 5.0);
  // A bare "observe" line records an empty string. "observe energy more" keeps only its first
  // operand.
  EXPECT_EQ(p.observes, (std::vector<std::string>{"", "energy"}));
  EXPECT_EQ(p.name, "second");
  EXPECT_EQ(p.target, "");
  EXPECT_EQ(p.price, "p1");
}

TEST(QvpParse, ColourClassesGrowAndReplace) {
  const std::string head = "qvp 1\nspins 3\n";
  using Classes = std::vector<std::vector<std::uint64_t>>;
  // A color directive for class c grows the list to c + 1 entries when needed.
  EXPECT_EQ(parsed(head + "color 2 0\n").colour_classes, (Classes{{}, {}, {0}}));
  // A second line for an existing class replaces its members instead of appending to them.
  EXPECT_EQ(parsed(head + "color 2 0\ncolor 0 1 2\n").colour_classes, (Classes{{1, 2}, {}, {0}}));
  // "color 0" with no members empties class 0, but the list never shrinks back.
  EXPECT_EQ(parsed(head + "color 2 0\ncolor 0 1 2\ncolor 0\n").colour_classes,
            (Classes{{}, {}, {0}}));
  // Members are kept as given, repeats included.
  EXPECT_EQ(parsed(head + "color 1 2 2 0\n").colour_classes, (Classes{{}, {2, 2, 0}}));
}

TEST(QvpParse, LaterSpinsLineDoesNotRecheckEarlierLines) {
  // Spin 4 was valid when its factor line was read, so it stays after spins drops to 2. to_graph
  // later refuses such a program (see ToGraphRefusals).
  Program p = parsed("qvp 1\nspins 5\nfactor 1 4\nspins 2\n");
  EXPECT_EQ(p.spins, 2u);
  ASSERT_EQ(p.factors.size(), 1u);
  EXPECT_EQ(p.factors[0].variables, (std::vector<std::uint32_t>{4}));
}

// Every character of the Unicode White_Space property, in UTF-8.
const std::vector<std::string> kWhiteSpace = {
    "\t", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

TEST(QvpParse, EveryUnicodeWhiteSpaceSeparatesAndTrims) {
  // Each character goes before, between (doubled) and after the tokens, and also forms a line of
  // its own. Every variant must give the same single bias 1 = 0.5.
  for (const std::string& w : kWhiteSpace) {
    const std::string text = w + "qvp" + w + "1" + w + "\n" + "spins" + w + w + "2\n" + w + w +
                             "bias" + w + "1" + w + "0.5" + w + "\n" + w + "\n";
    Program p = parsed(text);
    ASSERT_EQ(p.biases.size(), 1u);
    EXPECT_EQ(p.biases[0].spin, 1u);
    EXPECT_EQ(p.biases[0].value, 0.5);
  }
}

TEST(QvpParse, OtherCharactersStayInsideTokens) {
  // Zero-width space, Mongolian vowel separator, byte-order mark, word joiner,
  // a U+2000-block neighbour that is not a space, and a cut-off sequence.
  const std::vector<std::string> others = {"\xE2\x80\x8B", "\xE1\xA0\x8E", "\xEF\xBB\xBF",
                                           "\xE2\x81\xA0", "\xE2\x80\x8C", "\xE2\x80"};
  for (const std::string& o : others) {
    auto r = qvp::parse("qvp 1\nspins 3\nbias 1" + o + " 0.5\n");
    ASSERT_TRUE(std::holds_alternative<ParseError>(r));
    EXPECT_EQ(std::get<ParseError>(r).message, "bad bias index: `1" + o + "`");
    EXPECT_EQ(std::get<ParseError>(r).line, 3u);
    auto first = qvp::parse("qvp" + o + "1\n");
    ASSERT_TRUE(std::holds_alternative<ParseError>(first));
    EXPECT_EQ(std::get<ParseError>(first).message,
              "expected `qvp <version>` first, found `qvp" + o + "1`");
  }
  // A line feed inside a would-be token splits the line.
  auto split = qvp::parse("qvp 1\nspins 3\nbias 1\n0.5\n");
  ASSERT_TRUE(std::holds_alternative<ParseError>(split));
  EXPECT_EQ(std::get<ParseError>(split).message, "missing bias value");
  EXPECT_EQ(std::get<ParseError>(split).line, 3u);
}

// ---------------------------------------------------------------- numbers

TEST(QvpNumbers, UnsignedGrammar) {
  // Each case is one token and whether parse_u64 accepts it. value is checked only when ok is
  // true.
  struct Case {
    const char* token;
    bool ok;
    std::uint64_t value;
  };
  // Any number of leading zeros and one optional plus are accepted, up to exactly
  // 18446744073709551615. Any minus sign is refused, even on zero, and so are exponents, hex,
  // digit separators and non-ASCII digits.
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"+0", true, 0},
      {"000123", true, 123},
      {"+18446744073709551615", true, 18446744073709551615ull},
      {"0000000000000000000000000018446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"-0", false, 0},
      {"-1", false, 0},
      {"+", false, 0},
      {"++1", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      {"1_000", false, 0},
      {"\xEF\xBC\x91", false, 0},  // fullwidth digit one
  };
  for (const Case& c : cases) {
    auto r = qvp::parse_u64(std::string_view(c.token), 7, "a label");
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r)) << c.token;
      EXPECT_EQ(std::get<std::uint64_t>(r), c.value) << c.token;
    } else {
      ASSERT_TRUE(std::holds_alternative<ParseError>(r)) << c.token;
      EXPECT_EQ(std::get<ParseError>(r), (ParseError{std::string("bad a label: `") + c.token + "`", 7}));
    }
  }
  // std::nullopt stands for an operand that is absent, and gives "missing <label>" instead of
  // "bad".
  EXPECT_EQ(std::get<ParseError>(qvp::parse_u64(std::nullopt, 4, "thing")),
            (ParseError{"missing thing", 4}));
}

TEST(QvpNumbers, RealGrammarAndRounding) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double dmax = std::numeric_limits<double>::max();
  struct Case {
    const char* token;
    double value;
  };
  // Rounding is to nearest with ties to even. 9007199254740993 lies halfway between 2^53 and 2^53
  // + 2 and goes to 2^53, whose last mantissa bit is even. Likewise ...995 goes to ...996.
  // Magnitudes too small underflow to a zero with the input's sign, magnitudes too large become a
  // signed infinity, and exponents far beyond any int do not stop the parse.
  const std::vector<Case> ok = {
      {"1", 1.0},
      {"+1.5", 1.5},
      {"-2.25", -2.25},
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.000e5", -0.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"-.5e1", -5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"1e-3", 0.001},
      {"00012.50", 12.5},
      {"inf", kInf},
      {"+INF", kInf},
      {"-Infinity", -kInf},
      {"iNfInItY", kInf},
      {"0.1", 0.1},
      {"0.1000000000000000055511151231257827021181583404541015625", 0.1},
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"9007199254740995", 9007199254740996.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", tiny},
      {"2.4703282292062328e-324", tiny},  // just above half the smallest subnormal
      {"2.4703282292062327e-324", 0.0},   // just below it
      {"1.7976931348623157e308", dmax},
      {"1.7976931348623158e308", dmax},
      {"1.7976931348623159e308", kInf},  // beyond the rounding boundary
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e99999999999999999999999999", kInf},
      {"-1e-99999999999999999999999999", -0.0},
      {"0e99999999999999999999999999", 0.0},
      {"0.00000000000000000000000000000000000000001e+41", 1.0},
      {"100000000000000000000000000000000000000000e-40", 10.0},
      // Out-of-range decisions must look at where the leading digit sits.
      {"0.0001e310", 1e306},
      {"1000e306", kInf},
      {"-0.0000000001e319", -kInf},
      {"0.001e-321", 0.0},
      {"10000e-328", 0.0},
      {"-100000e-329", -0.0},
      {"1000000e-330", 0.0},
      {"-0.0000000001e318", -1e308},
  };
  for (const Case& c : ok) {
    auto r = qvp::parse_f64(std::string_view(c.token), 1, "x");
    ASSERT_TRUE(std::holds_alternative<double>(r)) << c.token;
    EXPECT_TRUE(same(std::get<double>(r), c.value))
        << c.token << " gave " << std::get<double>(r) << ", expected " << c.value;
  }
  // NaN is accepted in any letter case and with either sign. Only isnan is checked, not the sign
  // bit.
  for (const char* t : {"nan", "NaN", "-nan", "+NAN"}) {
    auto r = qvp::parse_f64(std::string_view(t), 1, "x");
    ASSERT_TRUE(std::holds_alternative<double>(r)) << t;
    EXPECT_TRUE(std::isnan(std::get<double>(r))) << t;
  }
  // Refused spellings include an empty token, lone signs or a lone dot, a dangling exponent, hex
  // floats, digit separators, suffixes, partial or overlong inf and nan words, NaN payloads, a
  // trailing space and non-ASCII symbols.
  const std::vector<const char*> bad = {
      "",        "+",     "-",      ".",       "+.",     "e5",      ".e5",    "1e",
      "1e+",     "1e-",   "1.2.3",  "--1",     "+-1",    "1e5.5",   "0x1p3",  "0x10",
      "1_000",   "1,5",   "1f",     "infinit", "infinityy", "nan(1)", "nana", "in",
      "1e+-5",   "1 ",    "\xEF\xBC\x91",     "1d5",    "+inf5",   "∞"};
  for (const char* t : bad) {
    auto r = qvp::parse_f64(std::string_view(t), 9, "real label");
    ASSERT_TRUE(std::holds_alternative<ParseError>(r)) << "accepted `" << t << "`";
    // A refused token appears verbatim between backquotes in the message, with the caller's label
    // and line.
    EXPECT_EQ(std::get<ParseError>(r),
              (ParseError{std::string("bad real label: `") + t + "`", 9}));
  }
  // With a real number label, a missing operand is reported the same way as in parse_u64.
  EXPECT_EQ(std::get<ParseError>(qvp::parse_f64(std::nullopt, 2, "beta")),
            (ParseError{"missing beta", 2}));
}

TEST(QvpNumbers, RandomDoublesReadBackExactly) {
  // The writer's shortest positional notation must read back to the same bits,
  // including subnormals and the largest magnitudes (up to 309 digits).
  quorvel::Pcg32 r(17, 2);
  for (int rep = 0; rep < 4000; ++rep) {
    // Two 32-bit draws fill all 64 bits, so every exponent is reachable, including subnormals and
    // the largest finite magnitudes.
    std::uint64_t bits = (static_cast<std::uint64_t>(r.next_u32()) << 32) | r.next_u32();
    double v = std::bit_cast<double>(bits);
    // Infinities and NaNs are skipped, so only finite values are checked here.
    if (!std::isfinite(v)) continue;
    Program p;
    p.spins = 1;
    p.biases.push_back({0, v});
    // Each value travels through a one-bias program: write it, then parse it back.
    Program back = parsed(p.write());
    ASSERT_EQ(back.biases.size(), 1u);
    EXPECT_TRUE(same(back.biases[0].value, v)) << p.write();
  }
}

// ---------------------------------------------------------------- writer

TEST(QvpWrite, LinesOfTheDocumentedExample) {
  Program p;
  p.spins = 3;
  p.biases.push_back({1, -0.5});
  // Factor::make returns a variant, and std::get throws if it refused the variables {0, 2} for 3
  // spins.
  p.factors.push_back(std::get<quorvel::hubo::Factor>(
      quorvel::hubo::Factor::make(std::vector<std::uint64_t>{0, 2}, 2.0, 3)));
  p.colour_classes.push_back({0, 1});
  quorvel::schedule::Stage s;
  s.beta = 0.25;
  s.sweeps = 40;
  s.domain_wall_penalty = 1.0;
  s.copy_penalty = 1.0;
  p.stages.push_back(s);
  // Numbers are written in their shortest form ("1", not "1.0"). A factor is written as its weight
  // followed by its variables. A color line is its class index followed by its members. Stage
  // fields follow the order beta, sweeps, domain-wall penalty, copy penalty.
  EXPECT_EQ(p.write(), "qvp 1\nspins 3\nbias 1 -0.5\nfactor 2 0 2\ncolor 0 0 1\nstage 0.25 40 1 1\n");
}

TEST(QvpWrite, EveryFieldInItsOrderAndNotation) {
  using quorvel::encode::Encoding;
  Program p;
  p.spins = 4;
  p.name = "model";
  p.target = "ground";
  p.price = "q7";
  // The biases cover a tiny value, NaN, a value of 22 digits, negative zero and negative infinity.
  // They must come out as 0.0000001, NaN, a plain integer, -0 and -inf, with no exponents.
  p.biases = {{0, 1e-7}, {3, kNaN}, {2, 1e21}, {1, -0.0}, {0, -kInf}};
  p.factors.push_back({{3, 0, 1}, -1.5});
  p.factors.push_back({{2}, 0.1});
  // The empty middle class is still written, as the bare line "color 1", so later class indices
  // keep their position.
  p.colour_classes = {{0, 2}, {}, {1, 3}};
  p.encodes = {{0, 3, Encoding::OneHot}, {3, 2, Encoding::Binary}, {1, 4, Encoding::DomainWall}};
  quorvel::schedule::Stage a, b;
  a.beta = 0.05;
  a.sweeps = 40;
  a.domain_wall_penalty = 1.0;
  a.copy_penalty = 2.0;
  b.beta = kInf;
  b.sweeps = 0;
  b.domain_wall_penalty = -0.0;
  b.copy_penalty = -kInf;
  p.stages = {a, b};
  p.observes = {"energy", ""};
  const std::string expected =
      "qvp 1\n"
      "name model\n"
      "spins 4\n"
      "bias 0 0.0000001\n"
      "bias 3 NaN\n"
      "bias 2 1000000000000000000000\n"
      "bias 1 -0\n"
      "bias 0 -inf\n"
      "factor -1.5 3 0 1\n"
      "factor 0.1 2\n"
      "color 0 0 2\n"
      "color 1\n"
      "color 2 1 3\n"
      "encode 0 3 onehot\n"
      "encode 3 2 binary\n"
      "encode 1 4 domainwall\n"
      "stage 0.05 40 1 2\n"
      "stage inf 0 -0 -inf\n"
      "observe energy\n"
      "observe \n"
      "target ground\n"
      "price q7\n";
  // The writer's order is fixed: qvp, name, spins, biases, factors, colors, encodes, stages,
  // observes, target, price. This holds whatever order the fields were set in.
  EXPECT_EQ(p.write(), expected);
  // Reading the expected text back must give the same program. This includes an empty observe
  // written as "observe " and read back as an empty string.
  EXPECT_TRUE(same_program(parsed(expected), p));
}

// A random Program that meets the conditions under which parse(write(P)) = P.
Program random_program(quorvel::Pcg32& r) {
  // With finite set, only finite values are produced, since factor weights must be finite. The
  // cases give both zeros, extreme magnitudes, small integers from -10 to 10, and random values
  // scaled by a power of ten from 10^-20 to 10^19.
  auto pick_real = [&](bool finite) {
    switch (r.next_u32() % 8) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return finite ? 1e300 : kInf;
      case 3: return finite ? -5e-324 : kNaN;
      case 4: return static_cast<double>(static_cast<int>(r.next_u32() % 21) - 10);
      default: {
        double v = (r.next_f64() - 0.5) * std::pow(10.0, static_cast<int>(r.next_u32() % 40) - 20);
        return v;
      }
    }
  };
  // The words include an empty string, non-ASCII bytes and a number-like token. None contains
  // white space or '#', so each is written and read back as a single token.
  auto word = [&]() {
    static const char* words[] = {"", "a", "model-7", "x_y", "\xC3\xA9t\xC3\xA9", "0.5"};
    return std::string(words[r.next_u32() % 6]);
  };
  Program p;
  // spins is between 1 and 12, so n is never zero and every `% n` below is defined.
  p.spins = 1 + r.next_u32() % 12;
  const std::uint32_t n = static_cast<std::uint32_t>(p.spins);
  for (std::uint32_t k = r.next_u32() % 6; k > 0; --k) p.biases.push_back({r.next_u32() % n, pick_real(false)});
  for (std::uint32_t k = r.next_u32() % 6; k > 0; --k) {
    std::vector<std::uint64_t> vars;
    // Each spin is visited once and kept with probability one third, so no factor repeats a
    // variable. The reader would refuse a repeat.
    for (std::uint32_t v = 0; v < n; ++v)
      if (r.next_u32() % 3 == 0) vars.push_back(v);
    // An empty factor cannot be read back, so at least one variable is forced.
    if (vars.empty()) vars.push_back(r.next_u32() % n);
    // A Fisher-Yates shuffle breaks the ascending order, which checks that the writer and reader
    // keep variable order as stored.
    for (std::size_t a = vars.size(); a > 1; --a) std::swap(vars[a - 1], vars[r.next_u32() % a]);
    p.factors.push_back(std::get<quorvel::hubo::Factor>(
        quorvel::hubo::Factor::make(vars, pick_real(true), p.spins)));
  }
  // There are at most n classes, so every class index stays below spins, as the reader requires.
  const std::uint32_t classes = r.next_u32() % (n + 1);
  for (std::uint32_t c = 0; c < classes; ++c) {
    std::vector<std::uint64_t> members;
    for (std::uint32_t k = r.next_u32() % 4; k > 0; --k) members.push_back(r.next_u32() % n);
    p.colour_classes.push_back(members);
  }
  // The base is any u32, since the reader does not range-check it. k runs from 2 to 10, because 0-
  // and 1-valued variables are refused. The encoding is one of its first three values.
  for (std::uint32_t k = r.next_u32() % 3; k > 0; --k)
    p.encodes.push_back({r.next_u32(), 2 + r.next_u32() % 9,
                         static_cast<quorvel::encode::Encoding>(r.next_u32() % 3)});
  for (std::uint32_t k = r.next_u32() % 3; k > 0; --k) {
    quorvel::schedule::Stage s;
    s.beta = pick_real(false);
    // Sweeps take any u32 value, since the reader puts no limit on them.
    s.sweeps = r.next_u32();
    s.domain_wall_penalty = pick_real(false);
    s.copy_penalty = pick_real(false);
    p.stages.push_back(s);
  }
  for (std::uint32_t k = r.next_u32() % 3; k > 0; --k) p.observes.push_back(word());
  if (r.next_u32() % 2) p.name = word();
  if (r.next_u32() % 2) p.target = word();
  if (r.next_u32() % 2) p.price = word();
  return p;
}

TEST(QvpWrite, ParseOfWriteGivesTheProgramBack) {
  quorvel::Pcg32 r(23, 4);
  for (int rep = 0; rep < 400; ++rep) {
    Program p = random_program(r);
    // Writing the parsed program again must give identical text, so the written form of each
    // program is unique.
    const std::string text = p.write();
    Program back = parsed(text);
    ASSERT_TRUE(same_program(back, p)) << text;
    EXPECT_EQ(back.write(), text);
  }
}

TEST(QvpWrite, WriteOfParseIsAFixedPoint) {
  // Texts in every form the reader accepts: comments, CRLF, odd spacing and
  // number spellings, repeated labels, a lowered spin count.
  const std::vector<std::string> texts = {
      "# heading\r\nqvp +01 extra\r\n\r\nspins 3 # three\r\nbias 0 +1.50e0\r\nbias 0 -.0\r\n"
      "factor 1e-7 2 1\r\ncolor 1 2\r\nname a b\r\nname c\r\nobserve\r\nstage INF +4 NaN -1e400\r\n",
      "qvp 1\nspins 5\nfactor 1 4\nfactor 0.30000000000000004 0 1 2 3 4\nspins 2\n",
      "qvp 1\nspins 4\ncolor 3 0 1\xE2\x80\x83" "2\ncolor 1\nencode 5 7 binary\ntarget t\nprice\n",
  };
  for (const std::string& t : texts) {
    // The texts use comments, CRLF, extra operands, repeated names and odd number spellings. In
    // the third, the adjacent literals stop the hex escape from swallowing the '2', so a
    // kWhiteSpace character separates the members.
    const std::string once = parsed(t).write();
    // Re-reading can fail. The second text lowers spins to 2 after "factor 1 4", but the writer
    // puts spins before factors, so the written text refers to spin 4 in a 2-spin program. The
    // fixed-point check therefore runs only on success.
    auto again = qvp::parse(once);
    if (auto* prog = std::get_if<Program>(&again)) {
      EXPECT_EQ(prog->write(), once) << once;
    }
  }
  // The first and third texts meet the round-trip conditions and must read back.
  EXPECT_TRUE(std::holds_alternative<Program>(qvp::parse(parsed(texts[0]).write())));
  EXPECT_TRUE(std::holds_alternative<Program>(qvp::parse(parsed(texts[2]).write())));
}

// ---------------------------------------------------------------- graph conversions

graph::Graph built(std::uint64_t n, const std::vector<graph::Coupling>& edges,
                   const std::vector<double>& h) {
  // couple is called once per listed edge, in order, and fields are copied into b.h by index, so h
  // must be no longer than n. The builder is moved into from_graph.
  graph::GraphBuilder b(n);
  for (const auto& e : edges) b.couple(e.i, e.j, e.J);
  for (std::uint64_t i = 0; i < h.size(); ++i) b.h[i] = h[i];
  return graph::Graph::from_builder(std::move(b));
}

// This mirrors parsed(). On a refusal it records the message and returns a value-initialised
// Graph, so the test continues.
graph::Graph to_graph_ok(const Program& p) {
  auto r = p.to_graph();
  if (auto* e = std::get_if<ParseError>(&r)) {
    ADD_FAILURE() << e->message;
    return {};
  }
  return std::move(std::get<graph::Graph>(r));
}

TEST(QvpGraph, ToGraphSumsFieldsAndCouplings) {
  // A program with no biases or factors still gives a graph of spins vertices, with no edges and
  // zero fields.
  Program empty = parsed("qvp 1\nspins 2\n");
  graph::Graph g0 = to_graph_ok(empty);
  EXPECT_EQ(g0.n, 2u);
  EXPECT_EQ(g0.m, 0u);
  EXPECT_EQ(g0.h, (std::vector<double>{0.0, 0.0}));

  // The factors on (0, 1) and (1, 0) merge into one edge whatever their order, with 1 + 2 = 3. The
  // one-variable factor on spin 0 adds to its bias, giving 0.5 + 0.25 = 0.75.
  Program p = parsed("qvp 1\nspins 3\nfactor 1 0 1\nfactor 2 1 0\nbias 0 0.5\nfactor 0.25 0\n");
  graph::Graph g = to_graph_ok(p);
  // m counts the edge once, while ids and couplings hold an entry for each endpoint. Spin 0 lists
  // neighbour 1 and spin 1 lists neighbour 0, each with 3.0.
  EXPECT_EQ(g.m, 1u);
  EXPECT_EQ(g.ids, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(g.couplings, (std::vector<double>{3.0, 3.0}));
  EXPECT_EQ(g.h, (std::vector<double>{0.75, 0.0, 0.0}));
}

TEST(QvpGraph, ToGraphRefusals) {
  // The message template holds a "{}" that message(k) replaces with the arity of the offending
  // factor.
  const std::string arity =
      "factor of arity {} cannot become a graph directly; lower it with "
      "`quorvel::reduce::to_pairwise`, which adds an ancilla spin per substituted pair and "
      "preserves every state's ordering";
  auto message = [&](std::size_t k) {
    std::string s = arity;
    s.replace(s.find("{}"), 2, std::to_string(k));
    return s;
  };
  struct Case {
    Program p;
    std::string message;
  };
  Program three = parsed("qvp 1\nspins 3\nbias 0 1\nfactor 1 0 1 2\n");
  // A Program built in code can hold a factor with no variables, which the reader would refuse.
  // to_graph reports it with arity 0.
  Program none;
  none.spins = 2;
  none.factors.push_back({{}, 1.0});
  // to_graph checks every spin reference against the final spin count, so references left valid by
  // an earlier, larger spins line are refused here.
  Program lowered_bias = parsed("qvp 1\nspins 5\nbias 4 1\nspins 2\n");
  Program lowered_factor = parsed("qvp 1\nspins 5\nfactor 1 0 3\nspins 2\n");
  Program huge;
  // 2^32 spins is one more than u32 indices can address, so the refusal comes before any factor is
  // looked at.
  huge.spins = std::uint64_t{1} << 32;
  const std::vector<Case> cases = {
      {three, message(3)},
      {none, message(0)},
      {lowered_bias, "spin 4 is out of range for a program of 2 spins"},
      {lowered_factor, "spin 3 is out of range for a program of 2 spins"},
      {huge, "4294967296 spins, but spin indices are u32 so at most 4294967295 can be addressed"},
  };
  for (const Case& c : cases) {
    auto r = c.p.to_graph();
    ASSERT_TRUE(std::holds_alternative<ParseError>(r)) << c.message;
    EXPECT_EQ(std::get<ParseError>(r), (ParseError{c.message, 0}));
  }
}

TEST(QvpGraph, FromGraphMakesOneFactorPerEdge) {
  // The edges (2, 1) and (1, 2) merge into 1.5 + 0.5 = 2.0. The zero coupling on (0, 1) is still
  // an edge. Fields of 0.0 and -0.0 are dropped, but NaN on spin 2 is kept.
  graph::Graph g = built(4, {{2, 1, 1.5}, {0, 3, -1.0}, {1, 2, 0.5}, {0, 1, 0.0}},
                         {0.0, -0.0, kNaN, 2.0});
  quorvel::schedule::Stage s;
  s.beta = 3.0;
  s.sweeps = 7;
  auto r = Program::from_graph(g, {s});
  ASSERT_TRUE(std::holds_alternative<Program>(r));
  const Program& p = std::get<Program>(r);
  EXPECT_EQ(p.spins, 4u);
  ASSERT_EQ(p.biases.size(), 2u);
  EXPECT_EQ(p.biases[0].spin, 2u);
  EXPECT_TRUE(std::isnan(p.biases[0].value));
  EXPECT_EQ(p.biases[1].spin, 3u);
  EXPECT_EQ(p.biases[1].value, 2.0);
  ASSERT_EQ(p.factors.size(), 3u);
  // The factors come out sorted by their lower, then their higher endpoint, and the zero-weight
  // edge is not dropped.
  EXPECT_EQ(p.factors[0], (quorvel::hubo::Factor{{0, 1}, 0.0}));
  EXPECT_EQ(p.factors[1], (quorvel::hubo::Factor{{0, 3}, -1.0}));
  EXPECT_EQ(p.factors[2], (quorvel::hubo::Factor{{1, 2}, 2.0}));
  // Colour classes are copied from the graph's own classes, in order, widened to u64.
  ASSERT_EQ(p.colour_classes.size(), g.classes.size());
  for (std::size_t c = 0; c < g.classes.size(); ++c)
    EXPECT_EQ(p.colour_classes[c],
              std::vector<std::uint64_t>(g.classes[c].begin(), g.classes[c].end()));
  // The stages given to from_graph are stored unchanged, and the other optional parts stay empty.
  ASSERT_EQ(p.stages.size(), 1u);
  EXPECT_EQ(p.stages[0].beta, 3.0);
  EXPECT_EQ(p.stages[0].sweeps, 7u);
  EXPECT_TRUE(p.encodes.empty());
  EXPECT_TRUE(p.observes.empty());
  EXPECT_FALSE(p.name || p.target || p.price);
}

TEST(QvpGraph, FromGraphRefusesNonFiniteCouplings) {
  // A single non-finite coupling anywhere makes from_graph return a FactorError instead of a
  // Program.
  for (double bad : {kInf, -kInf, kNaN}) {
    graph::Graph g = built(3, {{0, 1, 1.0}, {1, 2, bad}}, {0.0, 0.0, 0.0});
    auto r = Program::from_graph(g, {});
    ASSERT_TRUE(std::holds_alternative<quorvel::hubo::FactorError>(r));
    EXPECT_EQ(std::get<quorvel::hubo::FactorError>(r).tag(), 3);
  }
}

TEST(QvpGraph, NonzeroEntries) {
  // Zeros of either sign are dropped. NaN, -inf and the smallest subnormal are kept, each tagged
  // with its index in the input.
  auto e = qvp::nonzero_entries({0.0, -0.0, kNaN, 2.0, -kInf, 5e-324});
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].spin, 2u);
  EXPECT_EQ(e[1].spin, 3u);
  EXPECT_EQ(e[2].spin, 4u);
  EXPECT_EQ(e[3].spin, 5u);
  EXPECT_TRUE(qvp::nonzero_entries({}).empty());
}

TEST(QvpGraph, GraphRoundTripIsBitForBit) {
  quorvel::Pcg32 r(31, 6);
  for (int rep = 0; rep < 60; ++rep) {
    // n runs from 1 to 30. With n = 1 no edge can be drawn, so the graph has fields only.
    const std::uint64_t n = 1 + r.next_u32() % 30;
    std::vector<graph::Coupling> edges;
    if (n > 1) {
      // Up to 3n - 1 draws are made. Self-loops are skipped, and the same pair may be drawn more
      // than once.
      for (std::uint32_t k = r.next_u32() % (3 * n); k > 0; --k) {
        std::uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
        if (i == j) continue;
        double J = r.next_u32() % 5 == 0 ? 0.0 : (r.next_f64() - 0.5) * 8;
        edges.push_back({i, j, J});
        // Adding the negated coupling in reverse direction sums it to zero. The edge stays, so
        // from_graph must write it as a zero-weight factor and to_graph must rebuild it.
        if (r.next_u32() % 4 == 0) edges.push_back({j, i, -J});  // sums to zero, edge stays
      }
    }
    std::vector<double> h(n);
    for (auto& x : h) x = r.next_u32() % 3 == 0 ? 0.0 : (r.next_f64() - 0.5) * 4;
    graph::Graph g = built(n, edges, h);
    auto prog = Program::from_graph(g, {});
    ASSERT_TRUE(std::holds_alternative<Program>(prog));
    // Through text as well: the written program reads back to the same graph.
    Program through_text = parsed(std::get<Program>(prog).write());
    for (const Program* p : {&std::get<Program>(prog), &through_text}) {
      graph::Graph back = to_graph_ok(*p);
      ASSERT_EQ(back.n, g.n);
      ASSERT_EQ(back.m, g.m);
      EXPECT_EQ(back.offsets, g.offsets);
      EXPECT_EQ(back.ids, g.ids);
      ASSERT_EQ(back.couplings.size(), g.couplings.size());
      for (std::size_t k = 0; k < g.couplings.size(); ++k)
        EXPECT_TRUE(same(back.couplings[k], g.couplings[k]));
      for (std::size_t k = 0; k < n; ++k) EXPECT_TRUE(same(back.h[k], g.h[k]));
      // The colouring must come back equal as well, so the colouring must depend only on the
      // structure rebuilt from the factors.
      EXPECT_EQ(back.colour, g.colour);
      EXPECT_EQ(back.classes, g.classes);
      std::vector<std::int8_t> s(n);
      // Eight random states of ±1 spins check that the rebuilt graph gives bit-identical energies.
      for (int t = 0; t < 8; ++t) {
        for (auto& x : s) x = r.next_u32() % 2 ? 1 : -1;
        EXPECT_TRUE(same(back.energy(s), g.energy(s)));
      }
    }
  }
}

TEST(QvpGraph, GraphEnergyEqualsProgramEnergy) {
  // Independent truth: the Program energy summed term by term. Weights are
  // small dyadic numbers, so both sums are exact.
  quorvel::Pcg32 r(37, 1);
  for (int rep = 0; rep < 40; ++rep) {
    Program p;
    // n runs from 2 to 9, so the full loop below visits at most 512 states.
    p.spins = 2 + r.next_u32() % 8;
    const std::uint32_t n = static_cast<std::uint32_t>(p.spins);
    // The weights are multiples of 0.25 from -4 to 4. Every partial sum is then exact in a double,
    // which is why EXPECT_EQ compares energies directly.
    auto dyadic = [&] { return (static_cast<int>(r.next_u32() % 33) - 16) / 4.0; };
    for (std::uint32_t k = r.next_u32() % 8; k > 0; --k) p.biases.push_back({r.next_u32() % n, dyadic()});
    for (std::uint32_t k = r.next_u32() % 12; k > 0; --k) {
      std::uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
      // When i equals j, a one-variable factor is used instead, because a repeated variable is
      // refused. A quarter of the others are also made single so that they fold into the fields.
      if (i == j || r.next_u32() % 4 == 0) p.factors.push_back({{i}, dyadic()});
      else p.factors.push_back({{i, j}, dyadic()});
    }
    graph::Graph g = to_graph_ok(p);
    std::vector<std::int8_t> s(n);
    for (std::uint32_t state = 0; state < (1u << n); ++state) {
      // Bit i of state sets spin i. For example, state 5 with n = 3 gives spins (+1, -1, +1).
      for (std::uint32_t i = 0; i < n; ++i) s[i] = (state >> i) & 1 ? 1 : -1;
      // The graph energy must match the term-by-term Program energy from program_energy.h for
      // every state.
      EXPECT_EQ(g.energy(s), qvtest::program_energy(p, s));
    }
  }
}

}  // namespace
