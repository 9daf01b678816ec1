/*
 * Reads and writes the line-oriented qvp program text. parse splits the text into lines, strips a
 * trailing CR and everything from '#', and breaks the rest into tokens on Unicode white space. It
 * hands each non-empty token list to a single Reader, which stops at the first error. The Reader
 * requires a `qvp 1` header before any other directive and `spins` before any spin index, and it
 * range-checks indices as it goes. Program::write prints the fields back in a fixed order, and
 * from_graph and to_graph convert between a Program and a graph of biases and pairwise couplings.
 */
#include "qvp/qvp.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/text.h"

namespace quorvel::qvp {

namespace {

constexpr std::uint64_t kMaxSpins = 0xFFFFFFFFull;     // spin indices are u32
constexpr std::uint64_t kMaxClass = 1048575;           // largest colour class index
constexpr std::uint64_t kClassLimit = kMaxClass + 1;   // number of classes allowed

constexpr std::string_view kSpinsFirst =
    "`spins <n>` must appear before anything that refers to a spin";
constexpr std::string_view kSpinOutOfRange = "spin {} is out of range for a program of {} spins";
constexpr std::string_view kTooManySpins =
    "{} spins, but spin indices are u32 so at most {} can be addressed";

// Byte length of the Unicode White_Space character starting at p, or 0.
// Matching byte sequences is exact for valid UTF-8 (lead bytes never occur
// inside another character) and consistent for any other bytes.
std::size_t space_length(const unsigned char* p, const unsigned char* end) {
  // Tab, line feed, vertical tab, form feed, carriage return and space are the single-byte
  // white-space characters.
  const unsigned char c = p[0];
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // Each multi-byte test first checks that enough bytes remain. A sequence cut off at the end of
  // the line is therefore never read past end, and it counts as non-space bytes.
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (c == 0xC2 && left >= 2) {
    // U+0085 NEXT LINE, U+00A0 NO-BREAK SPACE
    if (p[1] == 0x85 || p[1] == 0xA0) return 2;
  } else if (c == 0xE1 && left >= 3) {
    // U+1680 OGHAM SPACE MARK
    if (p[1] == 0x9A && p[2] == 0x80) return 3;
  } else if (c == 0xE2 && left >= 3) {
    if (p[1] == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      if (p[2] <= 0x8A && p[2] >= 0x80) return 3;
      if (p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF) return 3;
    } else if (p[1] == 0x81 && p[2] == 0x9F) {
      return 3;  // U+205F MEDIUM MATHEMATICAL SPACE
    }
  } else if (c == 0xE3 && left >= 3) {
    if (p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000 IDEOGRAPHIC SPACE
  }
  return 0;
}

// Splits a line (comment already removed) into its tokens: the maximal runs
// of non-space characters.
void split_tokens(std::string_view line, std::vector<std::string_view>& tokens) {
  tokens.clear();
  const auto* base = reinterpret_cast<const unsigned char*>(line.data());
  const auto* end = base + line.size();
  const unsigned char* p = base;
  const unsigned char* start = nullptr;
  // For example, a line of "bias", a no-break space, a space and "3" yields the two tokens "bias"
  // and "3", because both kinds of space end or skip a run.
  while (p < end) {
    std::size_t w = space_length(p, end);
    if (w == 0) {
      // start marks the first byte of the current run and is null between runs.
      if (start == nullptr) start = p;
      ++p;
      continue;
    }
    if (start != nullptr) {
      tokens.emplace_back(line.data() + (start - base), static_cast<std::size_t>(p - start));
      start = nullptr;
    }
    p += w;
  }
  // A run that reaches the end of the line has no following space to close it.
  if (start != nullptr)
    tokens.emplace_back(line.data() + (start - base), static_cast<std::size_t>(end - start));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional '+', then one or more ASCII digits, value below 2^64.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  // A lone '+' leaves an empty string and fails. '-' is not a digit, so negative numbers fail too.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Integer division makes this the exact test for v * 10 + d <= 2^64 - 1. For
    // "18446744073709551615", the last step has v = 1844674407370955161, d = 5 and bound
    // 1844674407370955161, so it passes. With a final 6 instead, the bound drops to
    // 1844674407370955160 and the number is rejected.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Only ASCII capitals are folded, and only in s, so lower must already be lower case.
bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

// A real in decimal notation: [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits],
// or inf / infinity / nan in any letter case with an optional sign.
std::optional<double> read_f64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  // The sign read above is dropped for NaN.
  if (equals_ignoring_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Validate the grammar and, on the way, find the decimal exponent of the
  // leading non-zero digit (needed when the value is out of range).
  std::size_t k = 0;
  std::int64_t int_digits = 0;
  std::int64_t lead = -1;  // position of the first non-zero digit among all mantissa digits
  std::int64_t digits = 0;
  while (k < s.size() && is_digit(s[k])) {
    // lead counts digits before and after the point alike. In "0.00123e5" it is 3, with int_digits
    // = 1.
    if (lead < 0 && s[k] != '0') lead = digits;
    ++digits;
    ++int_digits;
    ++k;
  }
  if (k < s.size() && s[k] == '.') {
    ++k;
    while (k < s.size() && is_digit(s[k])) {
      if (lead < 0 && s[k] != '0') lead = digits;
      ++digits;
      ++k;
    }
  }
  // At least one digit is required on either side of the point: ".5" and "5." pass, while "." and
  // "e5" do not.
  if (digits == 0) return std::nullopt;
  constexpr std::int64_t kExponentCap = std::int64_t{1} << 40;
  std::int64_t exponent = 0;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    bool exp_negative = false;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) {
      exp_negative = s[k] == '-';
      ++k;
    }
    // An 'e' with no digits after it, as in "1e" or "1e-", is rejected.
    if (k >= s.size()) return std::nullopt;
    while (k < s.size() && is_digit(s[k])) {
      // Digits past the cap are consumed but not accumulated, so a huge exponent stays below 10 *
      // 2^40 and cannot overflow.
      if (exponent < kExponentCap) exponent = exponent * 10 + (s[k] - '0');
      ++k;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (k != s.size()) return std::nullopt;
  // All mantissa digits are zero, so the result is a signed zero whatever the exponent. For
  // example, "-0e99999" gives -0.0 without calling from_chars.
  if (lead < 0) return sign * 0.0;

  double value = 0.0;
  // The sign was removed above, which from_chars needs because it rejects a leading '+'. For
  // out-of-range input it reports an error instead of a value.
  auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (res.ec == std::errc() && res.ptr == s.data() + s.size()) return sign * value;
  // Out of range: decide by the magnitude of the leading digit, 10^(int_digits - 1 - lead + e).
  // Finite doubles span about 10^-324 .. 10^308, so the sign of this power settles it.
  std::int64_t magnitude = int_digits - 1 - lead + exponent;
  // For "0.00123e5" the magnitude is 1 - 1 - 3 + 5 = 2, matching 1.23e2. "1e400" gives 400 and so
  // infinity, while "1e-400" gives -400 and so zero, each keeping the sign.
  if (magnitude > 0) return sign * std::numeric_limits<double>::infinity();
  return sign * 0.0;
}

ParseError error_at(std::uint64_t line, std::string message) { return {std::move(message), line}; }

// These build the messages for an absent operand and for one that does not parse, both naming the
// operand's label.
ParseError missing(std::uint64_t line, std::string_view label) {
  return error_at(line, text::fill("missing {}", {label}));
}
ParseError bad(std::uint64_t line, std::string_view label, std::string_view token) {
  return error_at(line, text::fill("bad {}: `{}`", {label, token}));
}

// Token k of a line, when there is one.
std::optional<std::string_view> operand(const std::vector<std::string_view>& tokens,
                                        std::size_t k) {
  if (k < tokens.size()) return tokens[k];
  return std::nullopt;
}

// State of one parse; line() reads one line's directive into the Program and
// gives nullopt when it succeeds.
class Reader {
 public:
  std::optional<ParseError> line(std::uint64_t number, const std::vector<std::string_view>& t);
  // Set by the first directive, which must be qvp. Blank and comment-only lines never reach the
  // Reader.
  bool any_directive = false;
  // Set by a spins directive. Every later spin index is checked against program.spins.
  bool spins_given = false;
  Program program;

 private:
  // The spin indices in tokens 2 onwards, each read, then checked against spins.
  std::optional<ParseError> spin_members(std::uint64_t number,
                                         const std::vector<std::string_view>& t,
                                         std::string_view message,
                                         std::vector<std::uint64_t>& members) const;
};

// Moves an error out into err and returns false, or copies the value and returns true, so callers
// can return err directly.
template <class T>
bool take(std::variant<T, ParseError>&& r, T& value, std::optional<ParseError>& err) {
  if (auto* e = std::get_if<ParseError>(&r)) {
    err = std::move(*e);
    return false;
  }
  value = std::get<T>(r);
  return true;
}

std::optional<ParseError> Reader::spin_members(std::uint64_t number,
                                               const std::vector<std::string_view>& t,
                                               std::string_view message,
                                               std::vector<std::uint64_t>& members) const {
  members.reserve(t.size() > 2 ? t.size() - 2 : 0);
  for (std::size_t k = 2; k < t.size(); ++k) {
    auto v = read_u64(t[k]);
    // Each token is parsed before the spins check, so a malformed member is reported even when
    // spins has not been given. A directive with no members skips both checks.
    if (!v) return error_at(number, text::fill(message, {t[k]}));
    if (!spins_given) return error_at(number, std::string(kSpinsFirst));
    if (*v >= program.spins)
      return error_at(number, text::fill(kSpinOutOfRange, {*v, program.spins}));
    members.push_back(*v);
  }
  return std::nullopt;
}

std::optional<ParseError> Reader::line(std::uint64_t number,
                                       const std::vector<std::string_view>& t) {
  // parse never passes an empty token list, so t[0] exists.
  const std::string_view directive = t[0];
  if (!any_directive && directive != "qvp")
    return error_at(number,
                    text::fill("expected `qvp <version>` first, found `{}`", {directive}));
  any_directive = true;
  std::optional<ParseError> err;

  if (directive == "qvp") {
    std::uint64_t version = 0;
    auto tok = operand(t, 1);
    if (!take(parse_u64(tok, number, "qvp version"), version, err)) return err;
    // A version beyond u32 is reported as a bad token instead of as an unsupported version.
    if (version > 0xFFFFFFFFull) return bad(number, "qvp version", *tok);
    if (version != 1)
      return error_at(number, text::fill("unsupported format version {}, expected {}",
                                         {version, std::uint64_t{1}}));
  } else if (directive == "name" || directive == "target" || directive == "price") {
    // A missing operand stores an empty string, and only the first word is kept. A repeated
    // directive replaces the earlier value.
    std::string value(operand(t, 1).value_or(std::string_view()));
    if (directive == "name") program.name = std::move(value);
    else if (directive == "target") program.target = std::move(value);
    else program.price = std::move(value);
  } else if (directive == "spins") {
    std::uint64_t n = 0;
    if (!take(parse_u64(operand(t, 1), number, "spins"), n, err)) return err;
    // A later spins directive replaces the count, and only lines after it are checked against the
    // new value.
    if (n > kMaxSpins) return error_at(number, text::fill(kTooManySpins, {n, kMaxSpins}));
    program.spins = n;
    spins_given = true;
  } else if (directive == "bias") {
    std::uint64_t i = 0;
    double v = 0.0;
    if (!take(parse_u64(operand(t, 1), number, "bias index"), i, err)) return err;
    if (!take(parse_f64(operand(t, 2), number, "bias value"), v, err)) return err;
    // Both operands are parsed before the spins check, so a malformed operand is reported first.
    if (!spins_given) return error_at(number, std::string(kSpinsFirst));
    if (i >= program.spins) return error_at(number, text::fill(kSpinOutOfRange, {i, program.spins}));
    program.biases.push_back({i, v});
  } else if (directive == "factor") {
    double w = 0.0;
    if (!take(parse_f64(operand(t, 1), number, "factor weight"), w, err)) return err;
    std::vector<std::uint64_t> members;
    // Token 1 is the weight, so the variables start at token 2. Any error from Factor::make
    // becomes this line's message.
    if (auto e = spin_members(number, t, "bad variable `{}`", members)) return e;
    auto made = hubo::Factor::make(members, w, program.spins);
    if (auto* fe = std::get_if<hubo::FactorError>(&made)) return error_at(number, fe->display());
    program.factors.push_back(std::move(std::get<hubo::Factor>(made)));
  } else if (directive == "color") {
    std::uint64_t c = 0;
    if (!take(parse_u64(operand(t, 1), number, "colour index"), c, err)) return err;
    std::vector<std::uint64_t> members;
    if (auto e = spin_members(number, t, "bad spin `{}`", members)) return e;
    // Reports 0 spins when none have been given.
    auto class_error = [&] {
      return error_at(number,
                      text::fill("colour class {} is out of range for a program of {} spins "
                                 "(and at most {} classes)",
                                 {c, spins_given ? program.spins : std::uint64_t{0}, kClassLimit}));
    };
    // The class index must be within both kMaxClass and the spin count. With spins 4, `color 4 0`
    // fails. `color 2 0` on an empty list resizes it to 3 classes, leaving classes 0 and 1 empty.
    // A repeated index replaces that class.
    if (c > kMaxClass) return class_error();
    if (!spins_given) return error_at(number, std::string(kSpinsFirst));
    if (c >= program.spins) return class_error();
    if (program.colour_classes.size() <= c) program.colour_classes.resize(c + 1);
    program.colour_classes[c] = std::move(members);
  } else if (directive == "encode") {
    std::uint64_t base = 0, k = 0;
    if (!take(parse_u64(operand(t, 1), number, "encode base"), base, err)) return err;
    if (!take(parse_u64(operand(t, 2), number, "encode k"), k, err)) return err;
    // The encoding word is matched case-sensitively.
    std::string_view word = operand(t, 3).value_or(std::string_view());
    encode::Encoding enc;
    if (word == "onehot") enc = encode::Encoding::OneHot;
    else if (word == "binary") enc = encode::Encoding::Binary;
    else if (word == "domainwall") enc = encode::Encoding::DomainWall;
    else
      return error_at(number, text::fill("unknown encoding `{}`; expected onehot, binary or "
                                         "domainwall",
                                         {word}));
    // base is not checked against spins here.
    if (k < 2) return error_at(number, text::fill("a {}-valued variable is a constant", {k}));
    program.encodes.push_back(encode::VarLayout{base, k, enc});
  } else if (directive == "stage") {
    schedule::Stage s;
    // All four operands are required, in the order beta, sweeps, domain-wall penalty, copy
    // penalty.
    if (!take(parse_f64(operand(t, 1), number, "stage beta"), s.beta, err)) return err;
    if (!take(parse_u64(operand(t, 2), number, "stage sweeps"), s.sweeps, err)) return err;
    if (!take(parse_f64(operand(t, 3), number, "domain-wall penalty"), s.domain_wall_penalty,
              err))
      return err;
    if (!take(parse_f64(operand(t, 4), number, "copy penalty"), s.copy_penalty, err)) return err;
    program.stages.push_back(s);
  } else if (directive == "observe") {
    // Only the first word after observe is kept.
    program.observes.emplace_back(operand(t, 1).value_or(std::string_view()));
  } else {
    return error_at(number, text::fill("unknown directive `{}`", {directive}));
  }
  return std::nullopt;
}

// The largest u64 has 20 digits, so 24 bytes always suffice.
void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

std::string_view encoding_word(encode::Encoding e) {
  switch (e) {
    case encode::Encoding::OneHot:
      return "onehot";
    case encode::Encoding::Binary:
      return "binary";
    case encode::Encoding::DomainWall:
      return "domainwall";
  }
  // Reached only for a value outside the three enumerators.
  return "onehot";
}

template <class T>
void append_members(std::string& out, const std::vector<T>& members) {
  for (T v : members) {
    out.push_back(' ');
    append_u64(out, v);
  }
}

}  // namespace

// An absent token reports "missing" with the label. A present token that read_u64 rejects is
// quoted as it stands.
std::variant<std::uint64_t, ParseError> parse_u64(std::optional<std::string_view> token,
                                                  std::uint64_t line, std::string_view label) {
  if (!token) return missing(line, label);
  if (auto v = read_u64(*token)) return *v;
  return bad(line, label, *token);
}

std::variant<double, ParseError> parse_f64(std::optional<std::string_view> token,
                                           std::uint64_t line, std::string_view label) {
  if (!token) return missing(line, label);
  if (auto v = read_f64(*token)) return *v;
  return bad(line, label, *token);
}

ParseResult parse(std::string_view text) {
  Reader reader;
  std::vector<std::string_view> tokens;
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, stop - pos);
    // A '\r' is stripped only before a newline. One left at the end of an unterminated last line
    // is white space to split_tokens anyway.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Line numbers start at 1 and count every line, blank and comment-only ones included, so
    // errors point at the source line.
    ++number;
    std::size_t hash = line.find('#');
    // A '#' starts a comment anywhere, even inside what would otherwise be a token.
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    split_tokens(line, tokens);
    if (tokens.empty()) continue;
    // The first failing line ends the parse, and nothing after it is read.
    if (auto e = reader.line(number, tokens)) return std::move(*e);
  }
  if (!reader.any_directive) return error_at(0, "empty or missing `qvp <version>` header");
  if (!reader.spins_given) return error_at(0, "missing `spins <n>`");
  return std::move(reader.program);
}

// Fields come out in a fixed order, not the order they were read: header, name, spins, biases,
// factors, colour classes, encodes, stages, observes, target, price. Putting spins before every
// spin reference satisfies parse's ordering rule. Empty colour classes print as `color c` with no
// members.
std::string Program::write() const {
  std::string out;
  // The reservation is only an estimate, and the string grows as needed.
  out.reserve(32 + biases.size() * 24 + factors.size() * 32);
  out += "qvp 1\n";
  if (name) {
    out += "name ";
    out += *name;
    out += '\n';
  }
  out += "spins ";
  append_u64(out, spins);
  out += '\n';
  for (const Bias& b : biases) {
    out += "bias ";
    append_u64(out, b.spin);
    out += ' ';
    out += text::real(b.value);
    out += '\n';
  }
  for (const hubo::Factor& f : factors) {
    out += "factor ";
    out += text::real(f.weight);
    append_members(out, f.variables);
    out += '\n';
  }
  for (std::size_t c = 0; c < colour_classes.size(); ++c) {
    out += "color ";
    append_u64(out, c);
    append_members(out, colour_classes[c]);
    out += '\n';
  }
  for (const encode::VarLayout& e : encodes) {
    out += "encode ";
    append_u64(out, e.first);
    out += ' ';
    append_u64(out, e.k);
    out += ' ';
    out += encoding_word(e.encoding);
    out += '\n';
  }
  for (const schedule::Stage& s : stages) {
    out += "stage ";
    out += text::real(s.beta);
    out += ' ';
    append_u64(out, s.sweeps);
    out += ' ';
    out += text::real(s.domain_wall_penalty);
    out += ' ';
    out += text::real(s.copy_penalty);
    out += '\n';
  }
  for (const std::string& o : observes) {
    out += "observe ";
    out += o;
    out += '\n';
  }
  if (target) {
    out += "target ";
    out += *target;
    out += '\n';
  }
  if (price) {
    out += "price ";
    out += *price;
    out += '\n';
  }
  return out;
}

std::vector<Bias> nonzero_entries(const std::vector<double>& values) {
  std::vector<Bias> out;
  // The test !(v == 0.0) keeps NaN and drops both zeros, -0.0 included.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!(values[i] == 0.0)) out.push_back({i, values[i]});
  return out;
}

FromGraphResult Program::from_graph(const graph::Graph& graph,
                                    const std::vector<schedule::Stage>& stages) {
  Program p;
  p.factors.reserve(graph.m);
  // Each undirected edge appears in both rows of the adjacency. Keeping only j > i emits it once,
  // with the coupling stored in row i.
  for (std::uint64_t i = 0; i < graph.n; ++i) {
    for (std::uint64_t q = graph.offsets[i]; q < graph.offsets[i + 1]; ++q) {
      const std::uint64_t j = graph.ids[q];
      if (j <= i) continue;
      const std::uint64_t pair[2] = {i, j};
      auto made = hubo::Factor::make(pair, graph.couplings[q], graph.n);
      if (auto* e = std::get_if<hubo::FactorError>(&made)) return std::move(*e);
      p.factors.push_back(std::move(std::get<hubo::Factor>(made)));
    }
  }
  // Only nonzero fields become biases. name, target, price and encodes are left empty.
  p.biases = nonzero_entries(graph.h);
  p.colour_classes.reserve(graph.classes.size());
  for (const auto& cls : graph.classes)
    p.colour_classes.emplace_back(cls.begin(), cls.end());
  p.stages = stages;
  p.spins = graph.n;
  return p;
}

GraphResult Program::to_graph() const {
  if (spins > kMaxSpins) return error_at(0, text::fill(kTooManySpins, {spins, kMaxSpins}));
  // Everything is checked before anything is built.
  for (const Bias& b : biases)
    if (b.spin >= spins) return error_at(0, text::fill(kSpinOutOfRange, {b.spin, spins}));
  for (const hubo::Factor& f : factors) {
    const std::size_t k = f.variables.size();
    // Arity 0 is refused here too, since only arities 1 and 2 pass.
    if (k != 1 && k != 2)
      return error_at(0, text::fill("factor of arity {} cannot become a graph directly; lower "
                                    "it with `quorvel::reduce::to_pairwise`, which adds an "
                                    "ancilla spin per substituted pair and preserves every "
                                    "state's ordering",
                                    {k}));
    for (std::uint32_t v : f.variables)
      if (v >= spins) return error_at(0, text::fill(kSpinOutOfRange, {v, spins}));
  }
  graph::GraphBuilder builder(spins);
  // Biases and one-spin factors both add into h, so several terms on one spin sum.
  for (const Bias& b : biases) builder.h[b.spin] += b.value;
  for (const hubo::Factor& f : factors) {
    if (f.variables.size() == 1) builder.h[f.variables[0]] += f.weight;
    else builder.couple(f.variables[0], f.variables[1], f.weight);
  }
  return graph::Graph::from_builder(std::move(builder));
}

}  // namespace quorvel::qvp
