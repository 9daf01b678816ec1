// The first half of compilation: whole-model checks, the penalty weight and
// the planning of weighted rows.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "base/fault.h"
#include "model/model.h"
#include "model/detail.h"
#include "base/text.h"

namespace quorvel::model {

namespace detail {

// Counts the bits needed to write v, so 0 gives 0, 1 gives 1 and 5 (binary 101) gives 3.
std::uint64_t bit_length(u128 v) {
  std::uint64_t n = 0;
  while (v > 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

// An index past the declared variables is an internal fault, not a compile error.
const Variable& variable(const ModelSpec& spec, std::uint64_t index) {
  QV_ASSERT(index < spec.variables.size(), "the model names an undeclared variable");
  return spec.variables[index];
}

CompileError non_finite(std::string what, double value) {
  return {CompileError::NonFinite{std::move(what), value}};
}

// Sums the coefficients of monomials with the same literals in any order by sorting each key, so
// 2·(x·y) and 3·(y·x) merge to 5. A fresh key takes its coefficient as it is rather than adding it
// to 0.0.
std::map<std::vector<Literal>, double> merged_objective(const ModelSpec& spec) {
  std::map<std::vector<Literal>, double> sums;
  for (const Monomial& mono : spec.objective) {
    std::vector<Literal> key = mono.literals;
    std::sort(key.begin(), key.end());
    auto [it, fresh] = sums.try_emplace(std::move(key), 0.0);
    it->second = fresh ? mono.coefficient : it->second + mono.coefficient;
  }
  return sums;
}

// A manual penalty is used unchanged. With no objective, a penalty that is not above 0 (NaN
// included) becomes 0. Otherwise the result is the larger of the set penalty and twice the largest
// merged magnitude, skipping NaN sums; for example, sums 3 and −5 with penalty 2 give 10.
double penalty_from(const ModelSpec& spec, const std::map<std::vector<Literal>, double>& sums) {
  if (!spec.auto_penalty) return spec.penalty;
  if (spec.objective.empty()) return spec.penalty > 0.0 ? spec.penalty : 0.0;
  double largest = 0.0;
  for (const auto& [key, sum] : sums)
    if (!std::isnan(sum)) largest = std::max(largest, std::fabs(sum));
  const double twice = 2 * largest;
  return spec.penalty < twice ? twice : spec.penalty;
}

std::vector<Span> spans_of(const Domain& d) {
  std::vector<Span> out;
  for (auto [lo, hi] : d.ranges()) out.push_back({lo, hi});
  return out;
}

}  // namespace detail

namespace {

using namespace detail;

// Number of distinct values in the union of the domains.
u128 union_size(const ModelSpec& spec, const std::vector<std::uint64_t>& members) {
  // Sorts all spans by their low end and merges those that overlap, then adds up each merged
  // span's width. For example, [0,2] and [1,5] merge to [0,5], counting 6, while [0,1] and [3,4]
  // count 4. No members gives 0.
  std::vector<Span> all;
  for (std::uint64_t x : members)
    for (Span s : spans_of(variable(spec, x).domain)) all.push_back(s);
  std::sort(all.begin(), all.end(), [](Span a, Span b) { return a.lo < b.lo; });
  u128 total = 0;
  bool open = false;
  Span cur{0, 0};
  for (Span s : all) {
    if (open && s.lo <= cur.hi) {
      cur.hi = std::max(cur.hi, s.hi);
      continue;
    }
    if (open) total += static_cast<u128>(cur.hi - cur.lo + 1);
    cur = s;
    open = true;
  }
  if (open) total += static_cast<u128>(cur.hi - cur.lo + 1);
  return total;
}

std::string non_integer_equality_caveat(const std::string& row) {
  return text::fill(
      "the weighted row {} has a non-integer coefficient, which an EQUALITY takes: it is compiled "
      "as p\u00b7(lhs \u2212 rhs)\u00b2 and needs no slack. What it does not get is the guarantee "
      "an integer row gets. For integers the smallest nonzero |lhs \u2212 rhs| is 1, so the gap "
      "is the penalty; here it can be arbitrarily small, computing it is exponential, and this "
      "library therefore cannot certify that the penalty is large enough to stop the row being "
      "traded against the objective.",
      {row});
}

std::string coefficient_spread_caveat(const std::string& row, double spread, std::int64_t d) {
  return text::fill(
      "the weighted row {} spans {:.0}\u00d7 in its coefficients after dividing through by {}, so "
      "its couplings span {:.0}\u00d7 \u2014 they carry p\u00b7w\u1d62w\u2c7c, which is quadratic "
      "in the weights. One global \u03b2 anneals all of them, and a fixed-point fabric will "
      "quantise the smallest to nothing. Fabric::check reports what a given device makes of it.",
      {row, spread, d, spread * spread});
}

std::string vacuous_row_caveat(const std::string& row) {
  return text::fill(
      "the weighted row {} constrains nothing: every assignment already satisfies it, so it "
      "compiles to no terms and no slack at all. This is usually a right-hand side that was "
      "meant to be tighter.",
      {row});
}

// A soft row that no assignment keeps. It compiles, as its price times the
// squared miss, because a soft constraint only ever costs its price; made
// hard the same row is refused as having no answer. `least` is the smallest
// miss the row's range allows, in the row's own units, when that range shows
// it (the literals' range is an outer bound, so this is a floor); `lattice`
// is the common factor of the coefficients that the right-hand side misses.
std::string never_holds_caveat(const std::string& row, double price, std::optional<i128> least,
                               std::int64_t lattice, double rhs) {
  // When the range shows a least miss, the caveat states it in row units with the price it costs
  // at least. Otherwise it names the common factor the right-hand side misses.
  if (least) {
    const double amount = static_cast<double>(*least);
    return text::fill(
        "the soft row {} can never hold: its left side always misses the right-hand side by at "
        "least {}, so every answer breaks it and pays at least its price \u00d7 {}\u00b2 = {}. A "
        "soft constraint only costs its price, so the row compiles, as price \u00d7 (the amount "
        "it misses by)\u00b2; made hard it would be refused as having no answer. This is usually "
        "a right-hand side or a sign that was meant otherwise.",
        {row, amount, amount, (price * amount) * amount});
  }
  return text::fill(
      "the soft row {} can never hold: its whole-number coefficients are all multiples of {} and "
      "its right-hand side {} is not, so every answer breaks it and pays its price \u00d7 (the "
      "amount it misses by)\u00b2. A soft constraint only costs its price, so the row compiles; "
      "made hard it would be refused as having no answer. This is usually a right-hand side that "
      "was meant otherwise.",
      {row, lattice, rhs});
}

// True only when v is integral and |v| ≤ 2^53. NaN and infinities fail the truncation test.
bool whole_within_limit(double v) { return std::trunc(v) == v && std::fabs(v) <= kExactLimit; }

// C++ division truncates, so a remainder with mixed signs steps the quotient down one: −7/2 gives
// −4, and so does 7/−2.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t gcd64(std::int64_t a, std::int64_t b) { return std::gcd(a, b); }

}  // namespace

// ---- Penalty weight, slack weights, spread ---------------------------------------

double penalty(const ModelSpec& spec) { return penalty_from(spec, merged_objective(spec)); }

// Powers 1, 2, …, 2^(m−2), then a last weight D+1−2^(m−1) that caps the subset sums at exactly D.
// For example, D=10 gives m=4 and weights 1, 2, 4, 3; D=1 gives {1}; D=0 needs no slack.
std::vector<std::int64_t> slack_weights(u128 D) {
  std::vector<std::int64_t> w;
  if (D == 0) return w;
  QV_ASSERT(D < (u128{1} << 63), "slack span beyond i64");
  const std::uint64_t m = bit_length(D);
  for (std::uint64_t j = 0; j + 1 < m; ++j) w.push_back(std::int64_t{1} << j);
  w.push_back(static_cast<std::int64_t>(D + 1 - (u128{1} << (m - 1))));
  return w;
}

// Magnitudes are taken as unsigned so that the most negative i64 does not overflow. Lists [2,−6]
// and [1] give 6/1 = 6.
double coefficient_spread(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  std::uint64_t lo = 0, hi = 0;
  bool any = false;
  for (const auto* list : {&a, &b})
    for (std::int64_t x : *list) {
      if (x == 0) continue;
      const std::uint64_t m = x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
      if (!any) {
        lo = hi = m;
        any = true;
      } else {
        lo = std::min(lo, m);
        hi = std::max(hi, m);
      }
    }
  if (!any) return 1.0;
  return static_cast<double>(hi) / static_cast<double>(lo);
}

// ---- Validation -----------------------------------------------------------------

std::optional<CompileError> validate(const ModelSpec& spec) {
  // Checks run in a fixed order and the first failure is returned, so one model reports one
  // refusal.
  if (spec.variables.empty()) return CompileError{CompileError::NoVariables{}};
  {
    // The views point into spec's own names, which outlive this set.
    std::set<std::string_view> names;
    for (const Variable& v : spec.variables)
      if (!names.insert(v.name).second) return CompileError{CompileError::DuplicateName{v.name}};
  }
  for (const Variable& v : spec.variables) {
    const u128 size = v.domain.size();
    // A domain of 2^32 or more values is refused.
    if (size >= (u128{1} << 32)) return CompileError{CompileError::DomainTooLarge{v.name, size}};
  }
  if (!std::isfinite(spec.objective_constant))
    return non_finite("objective constant", spec.objective_constant);
  for (const Monomial& mono : spec.objective)
    if (!std::isfinite(mono.coefficient)) return non_finite("objective coefficient", mono.coefficient);
  // Hard constraints carry NaN as their price, so only soft prices are checked for finiteness.
  for (const Constraint& c : spec.constraints)
    if (c.hard == 0 && !std::isfinite(c.price)) return non_finite("soft constraint weight", c.price);
  // Pigeonhole check for hard all-different only: fewer distinct values than variables cannot
  // work. Three binaries share {0,1}, so 2 < 3 is refused. Soft ones compile and pay instead.
  for (const Constraint& c : spec.constraints) {
    const auto* all = std::get_if<AllDifferent>(&c.kind);
    if (all == nullptr || c.hard == 0) continue;
    const u128 values = union_size(spec, all->variables);
    if (values < all->variables.size())
      return CompileError{CompileError::AllDifferentInfeasible{
          all->variables.size(), static_cast<std::uint64_t>(values)}};
  }
  return std::nullopt;
}

// ---- Row planning ------------------------------------------------------------------

Result<PlannedRow> plan_row(const ModelSpec& spec, const Linear& row, bool hard, double price) {
  // The text is built first so that every refusal below can name the row as the user wrote it.
  const std::string text = row_text(spec, row.terms, row.relation, row.rhs);
  for (const LinearTerm& t : row.terms) {
    if (!std::isfinite(t.coefficient)) return non_finite("linear coefficient", t.coefficient);
    const Variable& v = variable(spec, t.literal.variable);
    if (!v.domain.contains(t.literal.value))
      return CompileError{CompileError::ValueOutOfDomain{v.name, v.domain, t.literal.value}};
  }
  if (!std::isfinite(row.rhs)) return non_finite("linear right-hand side", row.rhs);

  // Merge repeated literals, then drop exact zeros.
  std::vector<LinearTerm> merged;
  {
    // Repeated literals fold into their first occurrence, keeping first-seen order.
    std::map<Literal, std::size_t> at;
    for (const LinearTerm& t : row.terms) {
      auto [it, fresh] = at.try_emplace(t.literal, merged.size());
      if (fresh)
        merged.push_back(t);
      else
        merged[it->second].coefficient = merged[it->second].coefficient + t.coefficient;
    }
  }
  std::vector<LinearTerm> kept;
  // Written as !(c == 0.0) so that both 0.0 and −0.0 are dropped.
  for (const LinearTerm& t : merged)
    if (!(t.coefficient == 0.0)) kept.push_back(t);
  // Finite coefficients can sum past the largest double.
  for (const LinearTerm& t : kept)
    if (!std::isfinite(t.coefficient)) return non_finite("merged linear coefficient", t.coefficient);

  std::vector<Literal> literals;
  for (const LinearTerm& t : kept) literals.push_back(t.literal);

  bool integer = whole_within_limit(row.rhs);
  for (const LinearTerm& t : kept) integer = integer && whole_within_limit(t.coefficient);

  // A row that is not all whole within 2^53: an equality compiles as a real squared penalty with a
  // caveat, and an inequality is refused. The first bad coefficient is named ahead of the
  // right-hand side. If the named value is integral it was only too large, so 0.5 gives
  // NonIntegerInequality and 1e16 gives IntegerTooLarge.
  if (!integer) {
    if (row.relation == Relation::Eq) {
      RealEquality plan{literals, {}, row.rhs};
      for (const LinearTerm& t : kept) plan.coefficients.push_back(t.coefficient);
      return PlannedRow{std::move(plan), non_integer_equality_caveat(text)};
    }
    std::string what = "right-hand side";
    double value = row.rhs;
    for (const LinearTerm& t : kept)
      if (!whole_within_limit(t.coefficient)) {
        const Variable& v = variable(spec, t.literal.variable);
        what = text::fill("coefficient on {}", {literal_text(v.name, v.domain, t.literal)});
        value = t.coefficient;
        break;
      }
    if (!(std::trunc(value) == value))
      return CompileError{CompileError::NonIntegerInequality{text, what, value}};
    return CompileError{CompileError::IntegerTooLarge{text, what, value, kExactLimit}};
  }

  // Ge rows are negated so every inequality reads as ≤: x + y ≥ 1 becomes −x − y ≤ −1.
  const std::int64_t s = row.relation == Relation::Ge ? -1 : 1;
  std::vector<std::int64_t> a;
  for (const LinearTerm& t : kept) a.push_back(s * static_cast<std::int64_t>(t.coefficient));
  const std::int64_t b = s * static_cast<std::int64_t>(row.rhs);

  // Hard inequalities divide by the gcd g of the coefficients alone, and the floored right-hand
  // side tightens the bound. Other rows divide by gcd(g, b) so that b divides exactly. For
  // example, hard 2x + 4y ≤ 5 gives d=2, coefficients 1 and 2, and b′=2, while the soft row keeps
  // d=1.
  std::int64_t g = 0;
  for (std::int64_t x : a) g = gcd64(g, x < 0 ? -x : x);
  std::int64_t d = 1;
  if (!a.empty()) {
    if (hard && row.relation != Relation::Eq) {
      d = g;
    } else {
      d = b != 0 ? gcd64(g, b < 0 ? -b : b) : g;
      if (d < 2) d = 1;
    }
  }
  // Each indicator is 0 or 1, so lo sums the negative divided coefficients and hi sums the
  // positive ones. This bounds the left side from outside.
  std::vector<std::int64_t> ad;
  i128 lo = 0, hi = 0;
  for (std::int64_t x : a) {
    ad.push_back(x / d);
    if (x < 0)
      lo += x / d;
    else
      hi += x / d;
  }
  // Floor division makes b′ the tightest whole bound after dividing, as in 5/2 giving 2.
  const i128 bd = floor_div(b, d);

  // A soft row that no assignment keeps is the squared miss towards b'. Soft
  // rows are divided by a divisor of b, so d x b' = b and the squared miss in
  // divided units, times price x d^2, is price x amount^2 in the row's units;
  // an inequality broken by every assignment has its left side above b'
  // everywhere, so its excess is that same miss and it needs no slack.
  auto broken_soft = [&](std::optional<i128> least) {
    return PlannedRow{IntegerEquality{literals, ad, static_cast<std::int64_t>(bd), d},
                      never_holds_caveat(text, price, least, g, row.rhs)};
  };

  // An equality fails when b is off the lattice of g or b′ lies outside [lo, hi]. Soft rows
  // compile with their least miss in row units, and hard rows report the nearer reachable bound
  // times d. For example, binaries x + y = 3 give hi=2, so the soft miss is 1 and the hard best is
  // 2.
  if (row.relation == Relation::Eq) {
    const bool off_lattice = !a.empty() && b != 0 && b % g != 0;
    if (off_lattice || bd < lo || bd > hi) {
      if (!hard) {
        if (bd < lo) return broken_soft(static_cast<i128>(d) * (lo - bd));
        if (bd > hi) return broken_soft(static_cast<i128>(d) * (bd - hi));
        return broken_soft(std::nullopt);
      }
      const i128 best = static_cast<i128>(d) * (hi < bd ? hi : lo);
      return CompileError{CompileError::RowInfeasible{text, static_cast<double>(best)}};
    }
    // Coefficients spanning more than a factor of 100 attach a caveat but still compile.
    const double spread = coefficient_spread(ad, {});
    PlannedRow out{IntegerEquality{literals, ad, static_cast<std::int64_t>(bd), d}, std::nullopt};
    if (spread > 100) out.caveat = coefficient_spread_caveat(text, spread, d);
    return out;
  }

  // Here even the smallest left side exceeds b′. The hard best is turned back to the row's sign
  // with s: binaries x + y ≥ 3 give lo=−2 and b′=−3, so the best is (−1)·1·(−2) = 2.
  if (bd < lo) {
    if (!hard) return broken_soft(static_cast<i128>(d) * (lo - bd));
    const i128 best = static_cast<i128>(s) * static_cast<i128>(d) * lo;
    return CompileError{CompileError::RowInfeasible{text, static_cast<double>(best)}};
  }
  // When the largest left side already meets b′, every assignment keeps the row, so it compiles to
  // nothing.
  if (bd >= hi) return PlannedRow{NoOp{}, vacuous_row_caveat(text)};
  // The slack fills the gap from the smallest left side up to b′. For binaries x + y + z ≤ 1, lo=0
  // and b′=1, so D=1 and the weights are {1}.
  const u128 D = static_cast<u128>(bd - lo);
  // Slack weights are summed in f64: past 2^53 they would no longer be exact.
  if (D >= (u128{1} << 53))
    return CompileError{CompileError::SlackTooWide{text, D + 1, bit_length(D)}};
  std::vector<std::int64_t> W = slack_weights(D);
  // The spread counts the slack weights too, since they are coupled with the coefficients.
  const double spread = coefficient_spread(ad, W);
  // first_slack stays 0 until the spins are laid out.
  PlannedRow out{IntegerInequality{literals, ad, static_cast<std::int64_t>(bd), d, W, 0},
                 std::nullopt};
  if (spread > 100) out.caveat = coefficient_spread_caveat(text, spread, d);
  return out;
}

}  // namespace quorvel::model
