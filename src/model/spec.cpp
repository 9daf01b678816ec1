// The declared problem: domains, the builder operations and the texts that
// name domains, literals and weighted rows.
#include <algorithm>
#include <cmath>

#include "base/fault.h"
#include "model/model.h"
#include "model/detail.h"
#include "base/text.h"

namespace quorvel::model {

// Digits come out least significant first and are reversed: 120 gives "021", then "120"; zero is
// handled first because the loop would emit nothing.
std::string decimal(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- Domain ----------------------------------------------------------------

u128 Domain::size() const {
  if (const auto* c = std::get_if<Categorical>(&v)) return c->k;
  if (const auto* i = std::get_if<Integer>(&v))
    return static_cast<u128>(static_cast<i128>(i->hi) - static_cast<i128>(i->lo) + 1);
  // Any other alternative, such as Spin or Binary, has two values.
  return 2;
}

std::vector<std::pair<std::int64_t, std::int64_t>> Domain::ranges() const {
  // Spin is two single-point ranges because 0 lies between -1 and 1 and is not a value.
  if (std::holds_alternative<Spin>(v)) return {{-1, -1}, {1, 1}};
  if (std::holds_alternative<Binary>(v)) return {{0, 1}};
  if (const auto* c = std::get_if<Categorical>(&v)) {
    // The upper end k - 1 must fit an int64 for the range to be returned.
    QV_ASSERT(c->k >= 1 && c->k - 1 <= static_cast<std::uint64_t>(INT64_MAX),
              "categorical domain out of range");
    return {{0, static_cast<std::int64_t>(c->k - 1)}};
  }
  const auto& i = std::get<Integer>(v);
  return {{i.lo, i.hi}};
}

bool Domain::contains(std::int64_t value) const { return index_of(value).has_value(); }

// The index is the value's position in the domain and the inverse of value_at: spin -1 is 0 and +1
// is 1; an integer value is offset by lo, so lo = -3 and value 2 give 5.
std::optional<std::uint64_t> Domain::index_of(std::int64_t value) const {
  if (std::holds_alternative<Spin>(v)) {
    if (value == -1) return 0;
    if (value == 1) return 1;
    return std::nullopt;
  }
  if (std::holds_alternative<Binary>(v)) {
    if (value == 0 || value == 1) return static_cast<std::uint64_t>(value);
    return std::nullopt;
  }
  if (const auto* c = std::get_if<Categorical>(&v)) {
    if (value >= 0 && static_cast<std::uint64_t>(value) < c->k)
      return static_cast<std::uint64_t>(value);
    return std::nullopt;
  }
  const auto& i = std::get<Integer>(v);
  if (value < i.lo || value > i.hi) return std::nullopt;
  // The subtraction is done in 128 bits so hi - lo of a full-width range does not overflow.
  return static_cast<std::uint64_t>(static_cast<i128>(value) - static_cast<i128>(i.lo));
}

std::int64_t Domain::value_at(std::uint64_t index) const {
  QV_ASSERT(index < size(), "value index out of range");
  if (std::holds_alternative<Spin>(v)) return index == 0 ? -1 : 1;
  if (const auto* i = std::get_if<Integer>(&v))
    return static_cast<std::int64_t>(static_cast<i128>(i->lo) + static_cast<i128>(index));
  // For Binary and Categorical the index is the value itself.
  return static_cast<std::int64_t>(index);
}

std::string Domain::describe() const {
  if (std::holds_alternative<Spin>(v)) return "the spins -1 and +1";
  if (std::holds_alternative<Binary>(v)) return "0 or 1";
  if (const auto* c = std::get_if<Categorical>(&v))
    return text::fill("the {} values 0..{}", {c->k, c->k - 1});
  const auto& i = std::get<Integer>(v);
  return text::fill("the integers {}..={}", {i.lo, i.hi});
}

// ---- ModelSpec ---------------------------------------------------------------

Polynomial Monomial::single(double coefficient, Literal a) {
  // Each helper wraps one monomial in a polynomial with a zero constant.
  return Polynomial{{Monomial{{a}, coefficient}}, 0.0};
}
Polynomial Monomial::pair(double coefficient, Literal a, Literal b) {
  return Polynomial{{Monomial{{a, b}, coefficient}}, 0.0};
}
Polynomial Monomial::product(double coefficient, std::vector<Literal> literals) {
  return Polynomial{{Monomial{std::move(literals), coefficient}}, 0.0};
}

std::uint64_t ModelSpec::binary(std::string name) {
  variables.push_back({Domain{Domain::Binary{}}, std::move(name), encode::Encoding::OneHot});
  // The returned index is the variable's position in variables, which Literal.variable refers to.
  return variables.size() - 1;
}

std::uint64_t ModelSpec::categorical(std::string name, std::uint64_t k) {
  return categorical_as(std::move(name), k, encode::Encoding::OneHot);
}

std::uint64_t ModelSpec::categorical_as(std::string name, std::uint64_t k, encode::Encoding e) {
  QV_ASSERT(k >= 2, "a categorical variable needs at least 2 values");
  variables.push_back({Domain{Domain::Categorical{k}}, std::move(name), e});
  return variables.size() - 1;
}

std::uint64_t ModelSpec::integer(std::string name, std::int64_t lo, std::int64_t hi) {
  return integer_as(std::move(name), lo, hi, encode::Encoding::OneHot);
}

std::uint64_t ModelSpec::integer_as(std::string name, std::int64_t lo, std::int64_t hi,
                                    encode::Encoding e) {
  // lo must be strictly below hi, so a single-value range is refused.
  QV_ASSERT(lo < hi, "an integer variable needs lo < hi");
  variables.push_back({Domain{Domain::Integer{lo, hi}}, std::move(name), e});
  return variables.size() - 1;
}

void ModelSpec::rename(std::uint64_t index, std::string name) {
  QV_ASSERT(index < variables.size(), "rename of an undeclared variable");
  variables[index].name = std::move(name);
}

void ModelSpec::add_objective(bool maximise, Polynomial polynomial) {
  // A polynomial with no monomials and a zero constant leaves sense unchanged; a NaN constant
  // fails == 0.0 and counts as non-empty.
  if (!polynomial.monomials.empty() || !(polynomial.constant == 0.0)) {
    const std::uint8_t flag = maximise ? 1 : 0;
    // With sense at 2 the call's flag is stored (1 for maximise, 0 otherwise); a flag differing
    // from the stored one sets 2.
    if (sense == 2)
      sense = flag;
    else if (sense != flag)
      sense = 2;
  }
  // A maximised polynomial is negated so the stored objective is always minimised: maximise 3x + 2
  // is stored as -3x with constant -2.
  if (maximise) {
    for (auto& mono : polynomial.monomials) mono.coefficient = -mono.coefficient;
    polynomial.constant = -polynomial.constant;
  }
  // Monomials and constants accumulate, so several calls sum into one objective.
  for (auto& mono : polynomial.monomials) objective.push_back(std::move(mono));
  objective_constant += polynomial.constant;
}

// ---- Texts -------------------------------------------------------------------

std::string_view symbol(Relation r) {
  switch (r) {
    case Relation::Le:
      return "\u2264";
    case Relation::Ge:
      return "\u2265";
    case Relation::Eq:
      return "=";
  }
  // Reached only for a value outside the three enumerators.
  return "=";
}

std::string literal_text(std::string_view name, const Domain& domain, Literal literal) {
  // A spin or binary literal at value 1 prints as the bare name; any other literal prints as
  // "(name=value)", such as "(s=-1)".
  if (domain.is_spin_or_binary() && literal.value == 1) return std::string(name);
  return text::fill("({}={})", {name, literal.value});
}

std::string row_number(double v) {
  // Whole numbers below 1e15 in magnitude print without a fraction, 3.0 as "3", and the bound
  // keeps the int64 cast exact; anything else goes to text::real.
  if (std::isfinite(v) && std::fabs(v) < 1e15 && std::trunc(v) == v)
    return std::to_string(static_cast<std::int64_t>(v));
  return text::real(v);
}

namespace {

template <class LiteralText>
std::string row_text_with(const std::vector<LinearTerm>& terms, Relation relation, double rhs,
                          LiteralText&& literal) {
  std::string left;
  if (terms.empty()) {
    left = "0";
  } else {
    // At most six terms are written; for nine terms the six are followed by " + … (9 terms)", the
    // count being the full length.
    const std::size_t shown = std::min<std::size_t>(terms.size(), 6);
    for (std::size_t t = 0; t < shown; ++t) {
      const double c = terms[t].coefficient;
      const bool negative = c < 0.0;  // -0 and NaN count as non-negative
      if (t == 0) {
        // The sign is written apart from the magnitude, so coefficients 2 and -3 give "2·a − 3·b",
        // and a leading negative term gets a bare minus.
        if (negative) left += "\u2212";
      } else {
        left += negative ? " \u2212 " : " + ";
      }
      left += row_number(std::fabs(c));
      left += "\u00b7";
      left += literal(terms[t].literal);
    }
    if (terms.size() > 6) left += text::fill(" + \u2026 ({} terms)", {terms.size()});
  }
  return text::fill("{} {} {}", {left, symbol(relation), row_number(rhs)});
}

}  // namespace

std::string row_text(const std::vector<std::string>& names, const std::vector<Domain>& domains,
                     const std::vector<LinearTerm>& terms, Relation relation, double rhs) {
  // Both overloads differ only in where a literal's name and domain are looked up; each asserts
  // the literal's variable is declared.
  return row_text_with(terms, relation, rhs, [&](Literal l) {
    QV_ASSERT(l.variable < names.size() && l.variable < domains.size(),
              "row names an undeclared variable");
    return literal_text(names[l.variable], domains[l.variable], l);
  });
}

std::string row_text(const ModelSpec& spec, const std::vector<LinearTerm>& terms,
                     Relation relation, double rhs) {
  return row_text_with(terms, relation, rhs, [&](Literal l) {
    QV_ASSERT(l.variable < spec.variables.size(), "row names an undeclared variable");
    const Variable& var = spec.variables[l.variable];
    return literal_text(var.name, var.domain, l);
  });
}

std::string not_in_domain_text(std::string_view name, const Domain& domain, std::int64_t value) {
  return text::fill("'{}' takes {}; {} is not one of them", {name, domain.describe(), value});
}

// ---- Builder operations ------------------------------------------------------

bool valid_utf8(std::string_view bytes) {
  // Each multibyte sequence is decoded to its code point so overlong forms and surrogates can be
  // checked after the byte pattern.
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      // Lead bytes 0x80–0xC1 and 0xF5–0xFF cannot start a valid sequence.
      return false;  // a continuation byte, an overlong lead or beyond U+10FFFF
    }
    // A sequence cut off by the end of the input is refused.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    // ED A0 80 decodes to 0xD800, a surrogate, and E0 80 80 decodes below 0x800, an overlong form;
    // both are refused.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

std::string soft_price_text(double price) {
  return text::fill("a soft constraint needs a positive price, not {}", {price});
}

std::pair<std::vector<Literal>, std::vector<double>> take_pending(Model& m) {
  // The pending lists are moved out and then cleared, because a moved-from vector is valid but
  // unspecified; afterwards they are empty whatever the caller does next.
  std::pair<std::vector<Literal>, std::vector<double>> out{std::move(m.pending_literals),
                                                           std::move(m.pending_weights)};
  m.pending_literals.clear();
  m.pending_weights.clear();
  return out;
}

// On a value outside the domain the model's error text names the variable and its domain.
bool check_value(Model& m, std::uint64_t variable, std::int64_t value) {
  QV_ASSERT(variable < m.spec.variables.size(), "check_value of an undeclared variable");
  const Variable& var = m.spec.variables[variable];
  if (var.domain.contains(value)) return true;
  m.error = not_in_domain_text(var.name, var.domain, value);
  return false;
}

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// A soft call with a price that is not positive and finite sets the message.
bool refused_price(Model& m, bool soft, double price) {
  if (!soft || positive_finite(price)) return false;
  m.error = soft_price_text(price);
  return true;
}

void append(ModelSpec& spec, ConstraintKind kind, bool soft, double price) {
  // A hard constraint stores kHardPrice and flag 1; a soft one stores its own price and flag 0.
  spec.constraints.push_back(
      Constraint{std::move(kind), soft ? price : kHardPrice, static_cast<std::uint8_t>(soft ? 0 : 1)});
}

}  // namespace

std::uint32_t close_counting(Model& m, std::uint32_t kind, std::uint32_t k, bool soft,
                             double price) {
  // The pending literals are taken before any check, so a refused call still discards them.
  std::vector<Literal> literals = take_pending(m).first;
  if (refused_price(m, soft, price)) return 0;
  const std::uint64_t count = literals.size();
  if (count < 2) {
    m.error = text::fill("a counting constraint needs at least two literals; {} were given", {count});
    return 0;
  }
  // For kinds that take k, k above the literal count is refused: k = 4 with 3 literals can never
  // be met.
  if (detail::counting_takes_k(kind) && k > count) {
    m.error = text::fill("k is {} and only {} literals were given, so the constraint cannot be met",
                         {k, count});
    return 0;
  }
  std::optional<ConstraintKind> c = detail::counting_constraint(kind, std::move(literals), k);
  // An unrecognised kind gives no constraint, and the message lists the accepted numbers.
  if (!c) {
    m.error = text::fill(
        "unknown counting kind {}; 0 exactly, 1 at-most, 2 at-least, 3 exactly-one, "
        "4 at-most-one, 5 all-different",
        {kind});
    return 0;
  }
  append(m.spec, std::move(*c), soft, price);
  return 1;
}

std::uint32_t close_linear(Model& m, std::uint32_t relation, double rhs, bool soft, double price) {
  auto [literals, weights] = take_pending(m);
  if (refused_price(m, soft, price)) return 0;
  if (literals.empty()) {
    m.error = "a linear row needs at least one term";
    return 0;
  }
  if (!std::isfinite(rhs)) {
    m.error = text::fill("a right-hand side must be a real number, not {}", {rhs});
    return 0;
  }
  // The value is cast straight to Relation, so only 0 to 2 are accepted.
  if (relation > 2) {
    m.error = text::fill("unknown relation {}; 0 is <=, 1 is >=, 2 is =", {relation});
    return 0;
  }
  Linear row;
  // Literals and weights are paired up to the shorter list; extras in the longer one are not
  // added.
  const std::size_t n = std::min(literals.size(), weights.size());
  row.terms.reserve(n);
  for (std::size_t t = 0; t < n; ++t) row.terms.push_back({literals[t], weights[t]});
  row.rhs = rhs;
  row.relation = static_cast<Relation>(relation);
  append(m.spec, std::move(row), soft, price);
  return 1;
}

}  // namespace quorvel::model
