// The second half of the lowering: the rules of each constraint kind,
// counting slack variables, the spin layout, the size checks, and the
// penalties of encodings and constraints.
#include <algorithm>
#include <cmath>
#include <set>

#include "base/alloc.h"
#include "base/fault.h"
#include "model/model.h"
#include "model/detail.h"
#include "base/text.h"

namespace quorvel::model {

namespace {

using namespace detail;
using encode::Encoding;
using encode::VarLayout;
using graph::LinearForm;

constexpr u128 kSaturated = u128{1} << 120;

u128 sat_add(u128 a, u128 b) {
  u128 s = a + b;
  return s > kSaturated ? kSaturated : s;
}
u128 sat_mul(u128 a, u128 b) {
  if (a == 0 || b == 0) return 0;
  if (a > kSaturated / b) return kSaturated;
  return a * b;
}
// n (n - 1) / 2.
u128 pairs(u128 n) {
  if (n < 2) return 0;
  return n % 2 == 0 ? sat_mul(n / 2, n - 1) : sat_mul(n, (n - 1) / 2);
}
// Terms of two or more spins in a product of f one-term forms: 2^f - 1 - f.
u128 product_terms(u128 f) {
  if (f < 2) return 0;
  if (f >= 100) return kSaturated;
  return (u128{1} << static_cast<unsigned>(f)) - 1 - f;
}

// ---- Domain unions and segments ----------------------------------------------

// The value line cut at every end of a member's range: within one segment
// every value is held by the same members.
struct Segment {
  i128 lo, hi;
  std::size_t first_holder;          // smallest member position holding it
  std::size_t first_other;           // smallest position of a non-OneHot holder, or npos
  std::uint64_t one_hot_holders = 0;
};

std::vector<Segment> segments(const ModelSpec& spec, const std::vector<std::uint64_t>& members) {
  struct Event {
    i128 at;
    bool add;
    std::size_t member;
  };
  std::vector<Event> events;
  for (std::size_t p = 0; p < members.size(); ++p)
    for (Span s : spans_of(variable(spec, members[p]).domain)) {
      events.push_back({s.lo, true, p});
      events.push_back({s.hi + 1, false, p});
    }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  std::vector<Segment> out;
  std::set<std::size_t> all, others;
  std::uint64_t one_hot = 0;
  for (std::size_t e = 0; e < events.size();) {
    const i128 at = events[e].at;
    for (; e < events.size() && events[e].at == at; ++e) {
      const std::size_t p = events[e].member;
      const bool is_one_hot = variable(spec, members[p]).encoding == Encoding::OneHot;
      if (events[e].add) {
        all.insert(p);
        if (is_one_hot)
          ++one_hot;
        else
          others.insert(p);
      } else {
        all.erase(p);
        if (is_one_hot)
          --one_hot;
        else
          others.erase(p);
      }
    }
    if (e < events.size() && !all.empty())
      out.push_back({at, events[e].at - 1, *all.begin(),
                     others.empty() ? std::string::npos : *others.begin(), one_hot});
  }
  return out;
}

// Position of the first segment that ends at or after the value.
std::size_t first_segment(const std::vector<Segment>& segs, i128 value) {
  auto it = std::lower_bound(segs.begin(), segs.end(), value,
                             [](const Segment& s, i128 v) { return s.hi < v; });
  return static_cast<std::size_t>(it - segs.begin());
}

// ---- Penalty checks ------------------------------------------------------------

// The first non-finite field among the given blocks, or coupling or
// higher-order coefficient appended since the marks.
std::optional<double> first_non_finite(const graph::GraphBuilder& b,
                                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks,
                                       std::size_t couplings_from,
                                       const std::vector<HigherOrderTerm>& higher,
                                       std::size_t higher_from) {
  for (auto [first, width] : blocks)
    for (std::uint64_t s = first; s < first + width; ++s)
      if (!std::isfinite(b.h[s])) return b.h[s];
  for (std::size_t c = couplings_from; c < b.couplings.size(); ++c)
    if (!std::isfinite(b.couplings[c].J)) return b.couplings[c].J;
  for (std::size_t t = higher_from; t < higher.size(); ++t)
    if (!std::isfinite(higher[t].coefficient)) return higher[t].coefficient;
  return std::nullopt;
}

std::string at_most_one_by_slack_caveat(std::uint64_t n) {
  return text::fill(
      "at_most over {} literals with k = 1 costs a slack variable: measured at 12 spins and 26 "
      "factors where at_most_one is 10 and 15. An inequality has to become an equality the "
      "sampler can square, and at k = 1 the pairwise exclusion says the same thing for free. Use "
      "at_most_one.",
      {n});
}

std::string vacuous_at_most_caveat(std::uint64_t n, std::uint64_t k) {
  return text::fill(
      "at_most over {} literals with k = {} constrains nothing -- {} of {} can always hold -- "
      "and still pays for a slack variable and its factors. This is usually a k that was meant "
      "to be smaller.",
      {n, k, k, n});
}

std::string vacuous_at_least_caveat(std::uint64_t n) {
  return text::fill(
      "at_least over {} literals with k = 0 constrains nothing -- zero of them holding already "
      "satisfies it -- and still pays for a slack variable.",
      {n});
}

std::string spare_codewords_caveat(std::string_view name, Encoding e, std::uint64_t k,
                                   std::uint64_t w) {
  const u128 words = u128{1} << w;
  return text::fill(
      "'{}' is {}-encoded over {} values in {} spins, which spell {} codewords. The {} spare "
      "one(s) decode to nothing and NO penalty removes them -- an invalid state costs exactly "
      "what a valid one costs, so the sampler has no reason to prefer an answer. Use one-hot or "
      "domain-wall for an exact encoding, or a k that is a power of two.",
      {name, encode::display(e), k, w, decimal(words), decimal(words - k)});
}

// ---- Lowering ------------------------------------------------------------------------

// Everything the compiler knows about one constraint kind, in one record per
// kind of ConstraintKind:
//   name            how messages call the kind;
//   couplings       an upper bound on the couplings and higher-order terms its
//                   penalty appends (the compile's size estimate);
//   variables       the variables whose blocks its penalty touches;
//   lower           its penalty terms, appended to the builder;
// and, where the kind has them:
//   slack_values    the values of its counting slack variable (KindDefaults: 0);
//   hard_caveat     the warning a hard constraint of this kind earns
//                   (KindDefaults: none);
//   counting_code   its kind number in the closing calls, with
//                   counting_takes_k and from_literals.
// LiteralCount holds what the counting kinds share. The compile
// reaches the records through with_kind, so a kind without its record, or a
// record without one of the first four, does not compile.
template <class K>
struct Kind;

struct KindDefaults {
  static u128 slack_values(const auto&) { return 0; }
  static std::optional<std::string> hard_caveat(const auto&) { return std::nullopt; }
};

// f(rules, k) with the kind's alternative k and its record.
template <class F>
decltype(auto) with_kind(const ConstraintKind& kind, F&& f) {
  return std::visit(
      [&](const auto& k) -> decltype(auto) { return f(Kind<std::decay_t<decltype(k)>>{}, k); },
      kind);
}

struct Lowerer {
  const ModelSpec& spec;
  Lowering& out;
  std::vector<u128> slack_values;  // values of each counting slack variable
  std::uint64_t spins = 0;         // total of the layout

  graph::GraphBuilder& b() { return out.builder; }
  const std::vector<VarLayout>& layouts() const { return out.layouts; }

  // The validity penalties and the constraints' penalties.
  std::optional<CompileError> run();

  void counting_slacks();
  std::optional<CompileError> layout();
  u128 coupling_count() const;
  void counting_caveats();
  std::optional<CompileError> encoding_penalties();
  std::optional<CompileError> constraint(std::size_t ci, const Constraint& c);

  bool one_hot(std::uint64_t var) const { return variable(spec, var).encoding == Encoding::OneHot; }
  u128 one_hot_literals(const std::vector<Literal>& ls) const {
    u128 n = 0;
    for (const Literal& l : ls) n += one_hot(l.variable) ? 1 : 0;
    return n;
  }
  // Single-term factors of a literal form: 0 when the form is refused.
  u128 factors(std::uint64_t var) const {
    switch (variable(spec, var).encoding) {
      case Encoding::OneHot:
        return 1;
      case Encoding::DomainWall:
        return 2;
      case Encoding::Binary:
        return 0;
    }
    return 0;
  }
  // Values of constraint ci's counting slack variable; 0 when it has none.
  u128 counting_slack_k(std::size_t ci) const {
    auto it = out.counting_slacks.find(ci);
    return it == out.counting_slacks.end() ? 0 : out.layouts[it->second].k;
  }
  // f(lo, hi) for each range of values the domains of a and bv share, ascending.
  template <class F>
  void for_shared(std::uint64_t a, std::uint64_t bv, F&& f) const {
    for (Span x : spans_of(variable(spec, a).domain))
      for (Span y : spans_of(variable(spec, bv).domain)) {
        const i128 lo = std::max(x.lo, y.lo), hi = std::min(x.hi, y.hi);
        if (lo <= hi) f(lo, hi);
      }
  }
  u128 shared_count(std::uint64_t a, std::uint64_t bv) const {
    u128 common = 0;
    for_shared(a, bv, [&](i128 lo, i128 hi) { common = sat_add(common, static_cast<u128>(hi - lo + 1)); });
    return common;
  }
  // The coupling bound of a product of the indicators [a = v][b = v] over
  // every common value v.
  u128 pair_couplings(std::uint64_t a, std::uint64_t bv) const {
    const u128 fa = factors(a), fb = factors(bv);
    if (fa == 0 || fb == 0) return 0;
    return sat_mul(shared_count(a, bv), product_terms(fa + fb));
  }
  // The coupling bound of equal_excess on var's block, given `shared` shared values.
  u128 excess_couplings(std::uint64_t var, u128 shared) const {
    if (shared < 2) return 0;
    const VarLayout& l = out.layouts[var];
    if (l.encoding == Encoding::OneHot) return pairs(shared);
    if (l.encoding == Encoding::DomainWall && l.k > 2) return l.k - 2;
    return 0;
  }

  std::optional<CompileError> forms(const std::vector<Literal>& literals, std::vector<LinearForm>& f) {
    for (const Literal& l : literals) {
      auto form = objective_form(spec, layouts(), l);
      if (const CompileError* e = error_of(form)) return *e;
      f.push_back(std::get<LinearForm>(std::move(form)));
    }
    return std::nullopt;
  }
  // The literals' indicators f_i with, for each i in order, the field term
  // field(c) of every (spin, c) of f_i where field gives one, then the
  // products 2w f_i f_j for j > i.
  template <class Field>
  std::optional<CompileError> pairwise(const std::vector<Literal>& literals, double w, Field&& field) {
    std::vector<LinearForm> f;
    if (auto e = forms(literals, f)) return e;
    for (std::size_t i = 0; i < f.size(); ++i) {
      for (const auto& [s, coef] : f[i].terms)
        if (const std::optional<double> h = field(coef)) b().add_field(s, *h);
      for (std::size_t j = i + 1; j < f.size(); ++j) b().add_product(f[i], f[j], 2 * w);
    }
    return std::nullopt;
  }
  std::optional<CompileError> pair_values(std::uint64_t a, std::uint64_t bv, double weight);
  void equal_excess(std::uint64_t var, std::uint64_t other, double weight);
  std::optional<CompileError> with_slack(std::size_t ci, const std::vector<Literal>& literals,
                                         std::uint64_t k, double sign, double w);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks_of(std::size_t ci,
                                                                 const Constraint& c) const;
};

std::vector<std::uint64_t> literal_variables(const std::vector<Literal>& literals) {
  std::vector<std::uint64_t> vars;
  for (const Literal& l : literals) vars.push_back(l.variable);
  return vars;
}

// The counting kinds over a list of literals, closed by the closing calls
// with number `code`: their variables, and their construction from the
// pending literals (with k when the kind takes one).
template <class K, std::uint32_t code, bool takes_k>
struct LiteralCount : KindDefaults {
  static constexpr std::uint32_t counting_code = code;
  static constexpr bool counting_takes_k = takes_k;
  static K from_literals(std::vector<Literal> literals, [[maybe_unused]] std::uint64_t k) {
    if constexpr (takes_k)
      return {std::move(literals), k};
    else
      return {std::move(literals)};
  }
  static std::vector<std::uint64_t> variables(const K& c) { return literal_variables(c.literals); }
};

template <>
struct Kind<NotEqual> : KindDefaults {
  static constexpr std::string_view name = "not_equal";
  static u128 couplings(const Lowerer& l, std::size_t, const NotEqual& c) {
    return l.pair_couplings(c.a, c.b);
  }
  static std::vector<std::uint64_t> variables(const NotEqual& c) { return {c.a, c.b}; }
  // w sum_v [a = v][b = v] over the values v the two domains share.
  static std::optional<CompileError> lower(Lowerer& l, std::size_t, const NotEqual& c, double w) {
    return l.pair_values(c.a, c.b, w);
  }
};

// Equal is the reward -w sum_v [a = v][b = v] over the shared values v, plus
// (w/2)(X_a + X_b), where X_x is an excess of x's block: zero on every
// codeword, and at least m_x - 1 on every spin state, m_x being the number of
// shared values whose indicator is on in the block. Since the reward's sum is
// at most min(m_a, m_b), the constraint's energy is then never below -w, its
// value on a satisfied pair of codewords; on codewords it is the reward alone.
// Without the excess a block that is no codeword, with two values on, collects
// the reward of two Equal constraints at once, and repeated or cyclic Equal
// constraints make such states as good as the best valid one, whatever the
// penalty. Each excess lies on couplings the block's validity penalty already
// has, so it adds no edge and raises no product's degree. Fewer than two
// shared values need none: the sum is at most 1.
template <>
struct Kind<Equal> : KindDefaults {
  static constexpr std::string_view name = "equal";
  static u128 couplings(const Lowerer& l, std::size_t, const Equal& c) {
    const u128 shared = l.shared_count(c.a, c.b);
    return sat_add(l.pair_couplings(c.a, c.b),
                   sat_add(l.excess_couplings(c.a, shared), l.excess_couplings(c.b, shared)));
  }
  static std::vector<std::uint64_t> variables(const Equal& c) { return {c.a, c.b}; }
  static std::optional<CompileError> lower(Lowerer& l, std::size_t, const Equal& c, double w) {
    if (auto e = l.pair_values(c.a, c.b, -w)) return e;
    if (l.shared_count(c.a, c.b) >= 2) {
      l.equal_excess(c.a, c.b, w / 2);
      l.equal_excess(c.b, c.a, w / 2);
    }
    return std::nullopt;
  }
};

template <>
struct Kind<ExactlyOne> : LiteralCount<ExactlyOne, 3, false> {
  static constexpr std::string_view name = "exactly_one";
  static u128 couplings(const Lowerer& l, std::size_t, const ExactlyOne& c) {
    return pairs(l.one_hot_literals(c.literals));
  }
  // w (sum L - 1)^2.
  static std::optional<CompileError> lower(Lowerer& l, std::size_t, const ExactlyOne& c, double w) {
    return l.pairwise(c.literals, w, [&](double coef) { return std::optional<double>(w * coef); });
  }
};

template <>
struct Kind<AtMostOne> : LiteralCount<AtMostOne, 4, false> {
  static constexpr std::string_view name = "at_most_one";
  static u128 couplings(const Lowerer& l, std::size_t, const AtMostOne& c) {
    return pairs(l.one_hot_literals(c.literals));
  }
  // 2w sum_{i<j} L_i L_j: products only.
  static std::optional<CompileError> lower(Lowerer& l, std::size_t, const AtMostOne& c, double w) {
    return l.pairwise(c.literals, w, [](double) { return std::optional<double>(); });
  }
};

template <>
struct Kind<Fix> : KindDefaults {
  static constexpr std::string_view name = "fix";
  static u128 couplings(const Lowerer& l, std::size_t, const Fix& c) {
    return product_terms(l.factors(c.variable));
  }
  static std::vector<std::uint64_t> variables(const Fix& c) { return {c.variable}; }
  static std::optional<CompileError> lower(Lowerer& l, std::size_t, const Fix& c, double w) {
    auto f = literal_form(l.spec, l.layouts(), {c.variable, c.value});
    if (const CompileError* e = error_of(f)) return *e;
    expand_product(l.b(), l.out.higher, std::get<0>(f), -w);
    return std::nullopt;
  }
};

template <>
struct Kind<Exactly> : LiteralCount<Exactly, 0, true> {
  static constexpr std::string_view name = "exactly";
  static u128 couplings(const Lowerer& l, std::size_t, const Exactly& c) {
    return pairs(l.one_hot_literals(c.literals));
  }
  // w (sum L - k)^2.
  static std::optional<CompileError> lower(Lowerer& l, std::size_t, const Exactly& c, double w) {
    const double scale = (1 - 2 * static_cast<double>(c.k)) * w;
    return l.pairwise(c.literals, w,
                      [&](double coef) { return std::optional<double>(-(coef * scale)); });
  }
};

template <>
struct Kind<AtMost> : LiteralCount<AtMost, 1, true> {
  static constexpr std::string_view name = "at_most";
  // Its value v stands for v unused places; k = 0 needs none.
  static u128 slack_values(const AtMost& c) { return c.k >= 1 ? u128{c.k} + 1 : 0; }
  static std::optional<std::string> hard_caveat(const AtMost& c) {
    const std::uint64_t n = c.literals.size();
    if (c.k == 1 && n > 1) return at_most_one_by_slack_caveat(n);
    if (c.k >= n) return vacuous_at_most_caveat(n, c.k);
    return std::nullopt;
  }
  static u128 couplings(const Lowerer& l, std::size_t ci, const AtMost& c) {
    return pairs(l.one_hot_literals(c.literals) + l.counting_slack_k(ci));
  }
  static std::optional<CompileError> lower(Lowerer& l, std::size_t ci, const AtMost& c, double w) {
    return l.with_slack(ci, c.literals, c.k, 1.0, w);
  }
};

template <>
struct Kind<AtLeast> : LiteralCount<AtLeast, 2, true> {
  static constexpr std::string_view name = "at_least";
  // Its value v stands for v literals above k; k >= |L| needs none.
  static u128 slack_values(const AtLeast& c) {
    return c.k < c.literals.size() ? u128{c.literals.size()} - c.k + 1 : 0;
  }
  static std::optional<std::string> hard_caveat(const AtLeast& c) {
    if (c.k == 0) return vacuous_at_least_caveat(c.literals.size());
    return std::nullopt;
  }
  static u128 couplings(const Lowerer& l, std::size_t ci, const AtLeast& c) {
    return pairs(l.one_hot_literals(c.literals) + l.counting_slack_k(ci));
  }
  static std::optional<CompileError> lower(Lowerer& l, std::size_t ci, const AtLeast& c, double w) {
    return l.with_slack(ci, c.literals, c.k, -1.0, w);
  }
};

template <>
struct Kind<AllDifferent> : KindDefaults {
  static constexpr std::string_view name = "all_different";
  static constexpr std::uint32_t counting_code = 5;
  static constexpr bool counting_takes_k = false;
  // Over the literals' variables, each once, in order of first appearance;
  // the literals' values play no part.
  static AllDifferent from_literals(const std::vector<Literal>& literals, std::uint64_t) {
    AllDifferent all;
    std::set<std::uint64_t> seen;
    for (const Literal& l : literals)
      if (seen.insert(l.variable).second) all.variables.push_back(l.variable);
    return all;
  }
  static u128 couplings(const Lowerer& l, std::size_t, const AllDifferent& c) {
    u128 n = 0;
    for (const Segment& s : segments(l.spec, c.variables))
      n = sat_add(n, sat_mul(static_cast<u128>(s.hi - s.lo + 1), pairs(s.one_hot_holders)));
    return n;
  }
  static std::vector<std::uint64_t> variables(const AllDifferent& c) { return c.variables; }
  static std::optional<CompileError> lower(Lowerer& l, std::size_t, const AllDifferent& c, double w);
};

template <>
struct Kind<Linear> : KindDefaults {
  static constexpr std::string_view name = "linear";
  // The row's plan decides: one-hot terms and slack bits, squared.
  static u128 couplings(const Lowerer& l, std::size_t ci, const Linear& c) {
    const RowPlan& plan = l.out.rows.at(ci);
    u128 terms = 0;
    for (const LinearTerm& t : c.terms) terms += l.one_hot(t.literal.variable) ? 1 : 0;
    if (std::holds_alternative<NoOp>(plan)) return 0;
    if (const auto* ineq = std::get_if<IntegerInequality>(&plan)) terms += ineq->slack_weights.size();
    return pairs(terms);
  }
  static std::vector<std::uint64_t> variables(const Linear& c) {
    std::vector<std::uint64_t> vars;
    for (const LinearTerm& t : c.terms) vars.push_back(t.literal.variable);
    return vars;
  }
  static std::optional<CompileError> lower(Lowerer& l, std::size_t ci, const Linear& c, double w);
};

void Lowerer::counting_slacks() {
  for (std::size_t ci = 0; ci < spec.constraints.size(); ++ci) {
    const u128 values = with_kind(spec.constraints[ci].kind,
                                  [](auto rules, const auto& k) { return rules.slack_values(k); });
    if (values == 0) continue;
    out.counting_slacks[ci] = spec.variables.size() + slack_values.size();
    slack_values.push_back(values);
  }
}

std::optional<CompileError> Lowerer::layout() {
  // Count first, in 128 bits: nothing is laid out unless it fits u32 indices.
  u128 total = 0;
  std::vector<u128> widths;
  for (const Variable& v : spec.variables) {
    const u128 k = v.domain.size();
    QV_ASSERT(k >= 2, "a variable with fewer than 2 values is a constant");
    const u128 w = v.encoding == Encoding::OneHot ? k
                   : v.encoding == Encoding::Binary ? u128{bit_length(k - 1)}
                                                    : k - 1;
    widths.push_back(w);
    total = sat_add(total, w);
  }
  for (u128 K : slack_values) total = sat_add(total, K);
  for (const auto& [ci, plan] : out.rows)
    if (const auto* ineq = std::get_if<IntegerInequality>(&plan))
      total = sat_add(total, ineq->slack_weights.size());
  if (total > kSpinLimit) return CompileError{CompileError::TooManySpins{total, kSpinLimit}};

  std::uint64_t next = 0;
  for (std::size_t i = 0; i < spec.variables.size(); ++i) {
    const Variable& v = spec.variables[i];
    out.layouts.push_back({next, static_cast<std::uint64_t>(v.domain.size()), v.encoding});
    next += static_cast<std::uint64_t>(widths[i]);
  }
  for (u128 K : slack_values) {
    out.layouts.push_back({next, static_cast<std::uint64_t>(K), Encoding::OneHot});
    next += static_cast<std::uint64_t>(K);
  }
  for (auto& [ci, plan] : out.rows)
    if (auto* ineq = std::get_if<IntegerInequality>(&plan)) {
      ineq->first_slack = next;
      next += ineq->slack_weights.size();
      out.slack_bits += ineq->slack_weights.size();
    }
  out.declared = spec.variables.size();
  spins = next;
  return std::nullopt;
}

// An upper bound on the couplings and higher-order terms the penalties and the
// objective will append, saturating far above any limit.
u128 Lowerer::coupling_count() const {
  u128 total = 0;
  for (const VarLayout& l : out.layouts) {
    if (l.encoding == Encoding::OneHot) total = sat_add(total, pairs(l.k));
    if (l.encoding == Encoding::DomainWall && l.k > 2) total = sat_add(total, l.k - 2);
  }
  for (std::size_t ci = 0; ci < spec.constraints.size(); ++ci)
    total = sat_add(total, with_kind(spec.constraints[ci].kind, [&](auto rules, const auto& k) {
                      return rules.couplings(*this, ci, k);
                    }));
  for (const Monomial& mono : spec.objective) {
    if (mono.literals.size() > kHigherOrderLimit) continue;
    total = sat_add(total, product_terms(one_hot_literals(mono.literals)));
  }
  return total;
}

void Lowerer::counting_caveats() {
  for (const Constraint& c : spec.constraints) {
    if (c.hard == 0) continue;
    auto caveat = with_kind(c.kind, [](auto rules, const auto& k) { return rules.hard_caveat(k); });
    if (caveat) out.caveats.push_back(std::move(*caveat));
  }
}

std::optional<CompileError> Lowerer::encoding_penalties() {
  for (std::size_t i = 0; i < out.layouts.size(); ++i) {
    const VarLayout& l = out.layouts[i];
    const std::size_t from = b().couplings.size();
    const bool exact = l.add_penalty(b(), out.penalty);
    const bool declared_var = i < spec.variables.size();
    const std::string name = declared_var ? spec.variables[i].name : std::string();
    if (!exact)
      out.caveats.push_back(
          spare_codewords_caveat(declared_var ? std::string_view(name) : "a compiler slack variable", l.encoding, l.k,
             l.width()));
    if (auto bad = first_non_finite(b(), {{l.first, l.width()}}, from, out.higher, out.higher.size()))
      return non_finite(declared_var ? text::fill("validity penalty of '{}'", {name})
                                     : std::string("validity penalty of a compiler slack variable"),
                        *bad);
  }
  return std::nullopt;
}


std::vector<std::pair<std::uint64_t, std::uint64_t>> Lowerer::blocks_of(std::size_t ci,
                                                                        const Constraint& c) const {
  std::vector<std::uint64_t> vars =
      with_kind(c.kind, [](auto rules, const auto& k) { return rules.variables(k); });
  if (auto it = out.counting_slacks.find(ci); it != out.counting_slacks.end())
    vars.push_back(it->second);
  std::sort(vars.begin(), vars.end());
  vars.erase(std::unique(vars.begin(), vars.end()), vars.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
  for (std::uint64_t v : vars) blocks.push_back({out.layouts[v].first, out.layouts[v].width()});
  if (auto it = out.rows.find(ci); it != out.rows.end())
    if (const auto* ineq = std::get_if<IntegerInequality>(&it->second))
      blocks.push_back({ineq->first_slack, ineq->slack_weights.size()});
  return blocks;
}

std::optional<CompileError> Lowerer::constraint(std::size_t ci, const Constraint& c) {
  const double w = c.hard == 0 ? c.price : out.penalty;
  const std::size_t couplings_from = b().couplings.size(), higher_from = out.higher.size();
  auto e = with_kind(c.kind, [&](auto rules, const auto& k) { return rules.lower(*this, ci, k, w); });
  if (e) return e;
  if (auto bad = first_non_finite(b(), blocks_of(ci, c), couplings_from, out.higher, higher_from)) {
    if (const auto* row = std::get_if<Linear>(&c.kind))
      return non_finite("penalty term of the weighted row " +
                            row_text(spec, row->terms, row->relation, row->rhs),
                        *bad);
    const std::string_view name =
        with_kind(c.kind, [](auto rules, const auto&) { return std::string_view(rules.name); });
    return non_finite(text::fill("penalty term of constraint {} ({})", {ci, name}), *bad);
  }
  return std::nullopt;
}

std::optional<CompileError> Lowerer::pair_values(std::uint64_t a, std::uint64_t bv, double weight) {
  std::optional<CompileError> refused;
  for_shared(a, bv, [&](i128 lo, i128 hi) {
    for (i128 v = lo; v <= hi && !refused; ++v) {
      const auto value = static_cast<std::int64_t>(v);
      auto fa = literal_form(spec, layouts(), {a, value});
      if (const CompileError* e = error_of(fa)) {
        refused = *e;
        return;
      }
      auto fb = literal_form(spec, layouts(), {bv, value});
      if (const CompileError* e = error_of(fb)) {
        refused = *e;
        return;
      }
      std::vector<LinearForm> product = std::get<0>(std::move(fa));
      for (auto& f : std::get<0>(fb)) product.push_back(std::move(f));
      expand_product(b(), out.higher, product, weight);
    }
  });
  return refused;
}

// The excess of var's block (see Kind<Equal>) over the values it shares with
// `other`, at `weight`; called when they share two or more. pair_values has
// then accepted both variables, so the block is OneHot or DomainWall.
//   OneHot: X = sum over pairs u < u' of shared values of [x = u][x = u'],
//     m (m - 1) / 2 >= m - 1 for every whole m; on the block's own couplings.
//   DomainWall (spins t_0 .. t_{k-2}): X = sum_i [t_i = -1][t_{i+1} = +1], the
//     walls that rise. With t_{-1} = +1 and t_{k-1} = -1 understood, the
//     indicator of value v is a fall between t_{v-1} and t_v, and a chain that
//     starts high and ends low falls once more than it rises: X = m_all - 1
//     >= m - 1. Each product lies on a coupling of the validity penalty.
void Lowerer::equal_excess(std::uint64_t var, std::uint64_t other, double weight) {
  const VarLayout& l = out.layouts[var];
  if (l.encoding == Encoding::OneHot) {
    std::vector<LinearForm> f;
    for_shared(var, other, [&](i128 lo, i128 hi) {
      for (i128 v = lo; v <= hi; ++v) {
        auto form = objective_form(spec, layouts(), {var, static_cast<std::int64_t>(v)});
        QV_ASSERT(error_of(form) == nullptr, "a shared value outside its domain");
        f.push_back(std::get<LinearForm>(std::move(form)));
      }
    });
    for (std::size_t i = 0; i < f.size(); ++i)
      for (std::size_t j = i + 1; j < f.size(); ++j) b().add_product(f[i], f[j], weight);
  } else if (l.encoding == Encoding::DomainWall) {
    for (std::uint64_t i = 0; i + 2 < l.k; ++i)
      b().add_product(LinearForm{{{l.first + i, -0.5}}, 0.5}, LinearForm{{{l.first + i + 1, 0.5}}, 0.5},
                      weight);
  } else {
    QV_FATAL("equal: a Binary block with shared values passed its literal forms");
  }
}

std::optional<CompileError> Lowerer::with_slack(std::size_t ci, const std::vector<Literal>& literals,
                                                std::uint64_t k, double sign, double w) {
  std::vector<std::pair<LinearForm, double>> entries;
  for (const Literal& l : literals) {
    auto f = objective_form(spec, layouts(), l);
    if (const CompileError* e = error_of(f)) return *e;
    entries.push_back({std::get<LinearForm>(std::move(f)), 1.0});
  }
  if (auto it = out.counting_slacks.find(ci); it != out.counting_slacks.end()) {
    const VarLayout& slack = out.layouts[it->second];
    for (std::uint64_t v = 0; v < slack.k; ++v)
      entries.push_back({LinearForm{{{slack.first + v, 0.5}}, 0.5}, sign * static_cast<double>(v)});
  }
  b().add_squared_penalty(entries, static_cast<double>(k), w);
  return std::nullopt;
}


std::optional<CompileError> Kind<AllDifferent>::lower(Lowerer& l, std::size_t, const AllDifferent& c,
                                                     double w) {
  const std::vector<std::uint64_t>& members = c.variables;
  const std::vector<Segment> segs = segments(l.spec, members);
  // The distinct values in order of first appearance: member by member, each
  // domain ascending; a segment is new for the member that holds it first.
  auto new_segments = [&](std::size_t p, auto&& visit) -> std::optional<CompileError> {
    for (Span r : spans_of(variable(l.spec, members[p]).domain))
      for (std::size_t t = first_segment(segs, r.lo); t < segs.size() && segs[t].lo <= r.hi; ++t)
        if (segs[t].first_holder == p)
          if (auto e = visit(segs[t])) return e;
    return std::nullopt;
  };
  bool all_one_hot = true;
  for (std::uint64_t x : members) all_one_hot = all_one_hot && variable(l.spec, x).encoding == Encoding::OneHot;
  if (!all_one_hot) {
    // Some value is held by a member whose indicator is refused: the first such
    // value in order ends the lowering at its first refused holder.
    for (std::size_t p = 0; p < members.size(); ++p) {
      auto e = new_segments(p, [&](const Segment& s) -> std::optional<CompileError> {
        if (s.first_other == std::string::npos) return std::nullopt;
        const Variable& v = variable(l.spec, members[s.first_other]);
        return CompileError{CompileError::EncodingInExpression{v.name, v.encoding}};
      });
      if (e) return e;
    }
    QV_FATAL("all_different: a refused member holds no value");
  }
  // Holders of each segment in member order.
  std::vector<std::vector<std::size_t>> holders(segs.size());
  for (std::size_t p = 0; p < members.size(); ++p)
    for (Span r : spans_of(variable(l.spec, members[p]).domain))
      for (std::size_t t = first_segment(segs, r.lo); t < segs.size() && segs[t].lo <= r.hi; ++t)
        holders[t].push_back(p);
  for (std::size_t p = 0; p < members.size(); ++p) {
    auto e = new_segments(p, [&](const Segment& s) -> std::optional<CompileError> {
      const auto& who = holders[static_cast<std::size_t>(&s - segs.data())];
      if (who.size() < 2) return std::nullopt;
      for (i128 u = s.lo; u <= s.hi; ++u) {
        std::vector<LinearForm> f;
        for (std::size_t q : who) {
          auto form = objective_form(l.spec, l.layouts(), {members[q], static_cast<std::int64_t>(u)});
          if (const CompileError* err = error_of(form)) return *err;
          f.push_back(std::get<LinearForm>(std::move(form)));
        }
        for (std::size_t i = 0; i < f.size(); ++i)
          for (std::size_t j = i + 1; j < f.size(); ++j) l.b().add_product(f[i], f[j], 2 * w);
      }
      return std::nullopt;
    });
    if (e) return e;
  }
  return std::nullopt;
}

std::optional<CompileError> Kind<Linear>::lower(Lowerer& l, std::size_t ci, const Linear&, double w) {
  const RowPlan& plan = l.out.rows.at(ci);
  const bool soft = l.spec.constraints[ci].hard == 0;
  auto entries_of = [&](const std::vector<Literal>& literals, auto&& coefficient,
                        std::vector<std::pair<LinearForm, double>>& entries) -> std::optional<CompileError> {
    for (std::size_t t = 0; t < literals.size(); ++t) {
      auto f = row_form(l.spec, l.layouts(), literals[t]);
      if (const CompileError* e = error_of(f)) return *e;
      entries.push_back({std::get<LinearForm>(std::move(f)), coefficient(t)});
    }
    return std::nullopt;
  };
  // Soft integer rows are priced in the row's own units: price x d^2.
  auto integer_weight = [&](std::int64_t d) -> Result<double> {
    if (!soft) return l.out.penalty;
    const double wd = w * (static_cast<double>(d) * static_cast<double>(d));
    if (!std::isfinite(wd)) return non_finite("soft row weight (price \u00d7 divisor\u00b2)", wd);
    return wd;
  };
  std::vector<std::pair<LinearForm, double>> entries;
  if (const auto* real = std::get_if<RealEquality>(&plan)) {
    if (auto e = entries_of(real->literals, [&](std::size_t t) { return real->coefficients[t]; }, entries))
      return e;
    l.b().add_squared_penalty(entries, real->rhs, w);
  } else if (const auto* eq = std::get_if<IntegerEquality>(&plan)) {
    if (auto e = entries_of(eq->literals,
                            [&](std::size_t t) { return static_cast<double>(eq->coefficients[t]); },
                            entries))
      return e;
    auto wd = integer_weight(eq->divisor);
    if (const CompileError* e = error_of(wd)) return *e;
    l.b().add_squared_penalty(entries, static_cast<double>(eq->rhs), std::get<double>(wd));
  } else if (const auto* ineq = std::get_if<IntegerInequality>(&plan)) {
    if (auto e = entries_of(ineq->literals,
                            [&](std::size_t t) { return static_cast<double>(ineq->coefficients[t]); },
                            entries))
      return e;
    for (std::size_t j = 0; j < ineq->slack_weights.size(); ++j)
      entries.push_back({LinearForm{{{ineq->first_slack + j, 0.5}}, 0.5},
                         static_cast<double>(ineq->slack_weights[j])});
    auto wd = integer_weight(ineq->divisor);
    if (const CompileError* e = error_of(wd)) return *e;
    l.b().add_squared_penalty(entries, static_cast<double>(ineq->rhs), std::get<double>(wd));
  }
  return std::nullopt;
}


std::optional<CompileError> Lowerer::run() {
  for (std::size_t ci = 0; ci < spec.constraints.size(); ++ci) {
    const Constraint& c = spec.constraints[ci];
    const auto* row = std::get_if<Linear>(&c.kind);
    if (row == nullptr) continue;
    auto planned = plan_row(spec, *row, c.hard != 0, c.price);
    if (const CompileError* e = error_of(planned)) return *e;
    auto& p = std::get<PlannedRow>(planned);
    if (p.caveat) out.caveats.push_back(std::move(*p.caveat));
    out.rows.emplace(ci, std::move(p.plan));
  }
  counting_slacks();
  if (auto e = layout()) return e;
  // The coupling count saturates, and so does the estimate.
  const u128 couplings = coupling_count();
  const u128 bytes = sat_add(sat_mul(couplings, kCompileBytesPerCoupling),
                             sat_mul(u128{spins}, kCompileBytesPerSpin));
  if (bytes > alloc_limit())
    return CompileError{CompileError::TooManyCouplings{couplings, spins, bytes, alloc_limit()}};

  const auto sums = merged_objective(spec);
  for (const auto& [key, sum] : sums)
    if (!std::isfinite(sum)) return non_finite("merged objective coefficient", sum);
  out.penalty = penalty_from(spec, sums);
  if (!std::isfinite(out.penalty)) return non_finite("penalty weight", out.penalty);

  out.builder = graph::GraphBuilder(spins);
  counting_caveats();
  if (auto e = encoding_penalties()) return e;
  for (std::size_t ci = 0; ci < spec.constraints.size(); ++ci)
    if (auto e = constraint(ci, spec.constraints[ci])) return e;
  return std::nullopt;
}

}  // namespace

Result<Lowering> lower(const ModelSpec& spec) {
  if (auto e = validate(spec)) return *e;
  Lowering out;
  Lowerer lowerer{spec, out, {}, 0};
  if (auto e = lowerer.run()) return *e;
  return out;
}

std::optional<CompileError> non_finite_in(const graph::Graph& g) {
  for (double h : g.h)
    if (!std::isfinite(h)) return non_finite("field of the compiled problem", h);
  for (double J : g.couplings)
    if (!std::isfinite(J)) return non_finite("coupling of the compiled problem", J);
  return std::nullopt;
}

namespace detail {

namespace {

// The alternative of ConstraintKind whose kind has the closing calls' number
// `code`, from index I on.
template <std::size_t I = 0>
std::optional<ConstraintKind> counted(std::uint32_t code, std::vector<Literal>& literals,
                                      std::uint64_t k) {
  if constexpr (I < std::variant_size_v<ConstraintKind>) {
    using K = std::variant_alternative_t<I, ConstraintKind>;
    if constexpr (requires { Kind<K>::counting_code; }) {
      if (code == Kind<K>::counting_code)
        return ConstraintKind{std::in_place_index<I>, Kind<K>::from_literals(std::move(literals), k)};
    }
    return counted<I + 1>(code, literals, k);
  } else {
    return std::nullopt;
  }
}

template <std::size_t I = 0>
bool counted_takes_k(std::uint32_t code) {
  if constexpr (I < std::variant_size_v<ConstraintKind>) {
    using K = std::variant_alternative_t<I, ConstraintKind>;
    if constexpr (requires { Kind<K>::counting_code; }) {
      if (code == Kind<K>::counting_code) return Kind<K>::counting_takes_k;
    }
    return counted_takes_k<I + 1>(code);
  } else {
    return false;
  }
}

}  // namespace

bool counting_takes_k(std::uint32_t code) { return counted_takes_k(code); }

std::optional<ConstraintKind> counting_constraint(std::uint32_t code, std::vector<Literal> literals,
                                                  std::uint64_t k) {
  return counted(code, literals, k);
}

}  // namespace detail

}  // namespace quorvel::model
