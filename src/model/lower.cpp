// The second half of the lowering: counting slack variables, the spin layout,
// the size checks, and the penalties of encodings and constraints.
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

std::string_view kind_name(const ConstraintKind& kind) {
  static constexpr std::string_view names[] = {
      "not_equal", "equal", "exactly_one", "at_most_one", "fix",
      "exactly",   "at_most", "at_least",  "all_different", "linear"};
  return names[kind.index()];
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

std::string w4(std::uint64_t n) {
  return text::fill(
      "at_most over {} literals with k = 1 costs a slack variable: measured at 12 spins and 26 "
      "factors where at_most_one is 10 and 15. An inequality has to become an equality the "
      "sampler can square, and at k = 1 the pairwise exclusion says the same thing for free. Use "
      "at_most_one.",
      {n});
}

std::string w5(std::uint64_t n, std::uint64_t k) {
  return text::fill(
      "at_most over {} literals with k = {} constrains nothing -- {} of {} can always hold -- "
      "and still pays for a slack variable and its factors. This is usually a k that was meant "
      "to be smaller.",
      {n, k, k, n});
}

std::string w6(std::uint64_t n) {
  return text::fill(
      "at_least over {} literals with k = 0 constrains nothing -- zero of them holding already "
      "satisfies it -- and still pays for a slack variable.",
      {n});
}

std::string w7(std::string_view name, Encoding e, std::uint64_t k, std::uint64_t w) {
  const u128 words = u128{1} << w;
  return text::fill(
      "'{}' is {}-encoded over {} values in {} spins, which spell {} codewords. The {} spare "
      "one(s) decode to nothing and NO penalty removes them -- an invalid state costs exactly "
      "what a valid one costs, so the sampler has no reason to prefer an answer. Use one-hot or "
      "domain-wall for an exact encoding, or a k that is a power of two.",
      {name, encode::display(e), k, w, decimal(words), decimal(words - k)});
}

// ---- Lowering ------------------------------------------------------------------------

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

  std::optional<CompileError> lower(std::size_t, const NotEqual& c, double w) {
    return pair_values(c.a, c.b, w);
  }
  std::optional<CompileError> lower(std::size_t, const Equal& c, double w) {
    return pair_values(c.a, c.b, -w);
  }
  std::optional<CompileError> lower(std::size_t, const Fix& c, double w) {
    auto f = literal_form(spec, layouts(), {c.variable, c.value});
    if (const CompileError* e = error_of(f)) return *e;
    expand_product(b(), out.higher, std::get<0>(f), -w);
    return std::nullopt;
  }
  std::optional<CompileError> lower(std::size_t, const ExactlyOne& c, double w) {
    std::vector<LinearForm> f;
    if (auto e = forms(c.literals, f)) return e;
    for (std::size_t i = 0; i < f.size(); ++i) {
      for (const auto& [s, coef] : f[i].terms) b().add_field(s, w * coef);
      for (std::size_t j = i + 1; j < f.size(); ++j) b().add_product(f[i], f[j], 2 * w);
    }
    return std::nullopt;
  }
  std::optional<CompileError> lower(std::size_t, const AtMostOne& c, double w) {
    std::vector<LinearForm> f;
    if (auto e = forms(c.literals, f)) return e;
    for (std::size_t i = 0; i < f.size(); ++i)
      for (std::size_t j = i + 1; j < f.size(); ++j) b().add_product(f[i], f[j], 2 * w);
    return std::nullopt;
  }
  std::optional<CompileError> lower(std::size_t, const Exactly& c, double w) {
    std::vector<LinearForm> f;
    if (auto e = forms(c.literals, f)) return e;
    const double scale = (1 - 2 * static_cast<double>(c.k)) * w;
    for (std::size_t i = 0; i < f.size(); ++i) {
      for (const auto& [s, coef] : f[i].terms) b().add_field(s, -(coef * scale));
      for (std::size_t j = i + 1; j < f.size(); ++j) b().add_product(f[i], f[j], 2 * w);
    }
    return std::nullopt;
  }
  std::optional<CompileError> lower(std::size_t ci, const AtMost& c, double w) {
    return with_slack(ci, c.literals, c.k, 1.0, w);
  }
  std::optional<CompileError> lower(std::size_t ci, const AtLeast& c, double w) {
    return with_slack(ci, c.literals, c.k, -1.0, w);
  }
  std::optional<CompileError> lower(std::size_t, const AllDifferent& c, double w);
  std::optional<CompileError> lower(std::size_t ci, const Linear& c, double w);

  std::optional<CompileError> forms(const std::vector<Literal>& literals, std::vector<LinearForm>& f) {
    for (const Literal& l : literals) {
      auto form = objective_form(spec, layouts(), l);
      if (const CompileError* e = error_of(form)) return *e;
      f.push_back(std::get<LinearForm>(std::move(form)));
    }
    return std::nullopt;
  }
  std::optional<CompileError> pair_values(std::uint64_t a, std::uint64_t bv, double weight);
  std::optional<CompileError> with_slack(std::size_t ci, const std::vector<Literal>& literals,
                                         std::uint64_t k, double sign, double w);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks_of(std::size_t ci,
                                                                 const Constraint& c) const;
};

void Lowerer::counting_slacks() {
  for (std::size_t ci = 0; ci < spec.constraints.size(); ++ci) {
    const ConstraintKind& kind = spec.constraints[ci].kind;
    u128 values = 0;
    if (const auto* c = std::get_if<AtMost>(&kind)) {
      if (c->k >= 1) values = u128{c->k} + 1;
    } else if (const auto* c2 = std::get_if<AtLeast>(&kind)) {
      if (c2->k < c2->literals.size()) values = u128{c2->literals.size()} - c2->k + 1;
    }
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
  auto one_hot = [&](std::uint64_t var) {
    return variable(spec, var).encoding == Encoding::OneHot;
  };
  auto one_hot_literals = [&](const std::vector<Literal>& ls) {
    u128 n = 0;
    for (const Literal& l : ls) n += one_hot(l.variable) ? 1 : 0;
    return n;
  };
  // Single-term factors of a literal form: 0 when the form is refused.
  auto factors = [&](std::uint64_t var) -> u128 {
    switch (variable(spec, var).encoding) {
      case Encoding::OneHot:
        return 1;
      case Encoding::DomainWall:
        return 2;
      case Encoding::Binary:
        return 0;
    }
    return 0;
  };
  u128 total = 0;
  for (const VarLayout& l : out.layouts) {
    if (l.encoding == Encoding::OneHot) total = sat_add(total, pairs(l.k));
    if (l.encoding == Encoding::DomainWall && l.k > 2) total = sat_add(total, l.k - 2);
  }
  for (std::size_t ci = 0; ci < spec.constraints.size(); ++ci) {
    const ConstraintKind& kind = spec.constraints[ci].kind;
    u128 n = 0;
    auto slack = [&]() -> u128 {
      auto it = out.counting_slacks.find(ci);
      return it == out.counting_slacks.end() ? 0 : out.layouts[it->second].k;
    };
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, NotEqual> || std::is_same_v<T, Equal>) {
            const u128 fa = factors(c.a), fb = factors(c.b);
            if (fa == 0 || fb == 0) return;
            u128 common = 0;
            for (Span x : spans_of(variable(spec, c.a).domain))
              for (Span y : spans_of(variable(spec, c.b).domain)) {
                const i128 lo = std::max(x.lo, y.lo), hi = std::min(x.hi, y.hi);
                if (lo <= hi) common += static_cast<u128>(hi - lo + 1);
              }
            n = sat_mul(common, product_terms(fa + fb));
          } else if constexpr (std::is_same_v<T, Fix>) {
            n = product_terms(factors(c.variable));
          } else if constexpr (std::is_same_v<T, ExactlyOne> || std::is_same_v<T, AtMostOne> ||
                               std::is_same_v<T, Exactly>) {
            n = pairs(one_hot_literals(c.literals));
          } else if constexpr (std::is_same_v<T, AtMost> || std::is_same_v<T, AtLeast>) {
            n = pairs(one_hot_literals(c.literals) + slack());
          } else if constexpr (std::is_same_v<T, AllDifferent>) {
            for (const Segment& s : segments(spec, c.variables))
              n = sat_add(n, sat_mul(static_cast<u128>(s.hi - s.lo + 1), pairs(s.one_hot_holders)));
          } else if constexpr (std::is_same_v<T, Linear>) {
            const RowPlan& plan = out.rows.at(ci);
            u128 terms = 0;
            for (const LinearTerm& t : c.terms) terms += one_hot(t.literal.variable) ? 1 : 0;
            if (std::holds_alternative<NoOp>(plan)) return;
            if (const auto* ineq = std::get_if<IntegerInequality>(&plan))
              terms += ineq->slack_weights.size();
            n = pairs(terms);
          }
        },
        kind);
    total = sat_add(total, n);
  }
  for (const Monomial& mono : spec.objective) {
    if (mono.literals.size() > kHigherOrderLimit) continue;
    total = sat_add(total, product_terms(one_hot_literals(mono.literals)));
  }
  return total;
}

void Lowerer::counting_caveats() {
  for (const Constraint& c : spec.constraints) {
    if (c.hard == 0) continue;
    if (const auto* at_most = std::get_if<AtMost>(&c.kind)) {
      const std::uint64_t n = at_most->literals.size();
      if (at_most->k == 1 && n > 1)
        out.caveats.push_back(w4(n));
      else if (at_most->k >= n)
        out.caveats.push_back(w5(n, at_most->k));
    } else if (const auto* at_least = std::get_if<AtLeast>(&c.kind)) {
      if (at_least->k == 0) out.caveats.push_back(w6(at_least->literals.size()));
    }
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
          w7(declared_var ? std::string_view(name) : "a compiler slack variable", l.encoding, l.k,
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
  std::vector<std::uint64_t> vars;
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, NotEqual> || std::is_same_v<T, Equal>) {
          vars = {k.a, k.b};
        } else if constexpr (std::is_same_v<T, Fix>) {
          vars = {k.variable};
        } else if constexpr (std::is_same_v<T, AllDifferent>) {
          vars = k.variables;
        } else if constexpr (std::is_same_v<T, Linear>) {
          for (const LinearTerm& t : k.terms) vars.push_back(t.literal.variable);
        } else {
          for (const Literal& l : k.literals) vars.push_back(l.variable);
        }
      },
      c.kind);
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
  auto e = std::visit([&](const auto& k) { return lower(ci, k, w); }, c.kind);
  if (e) return e;
  if (auto bad = first_non_finite(b(), blocks_of(ci, c), couplings_from, out.higher, higher_from)) {
    if (const auto* row = std::get_if<Linear>(&c.kind))
      return non_finite("penalty term of the weighted row " +
                            row_text(spec, row->terms, row->relation, row->rhs),
                        *bad);
    return non_finite(text::fill("penalty term of constraint {} ({})", {ci, kind_name(c.kind)}), *bad);
  }
  return std::nullopt;
}

std::optional<CompileError> Lowerer::pair_values(std::uint64_t a, std::uint64_t bv, double weight) {
  for (Span x : spans_of(variable(spec, a).domain))
    for (Span y : spans_of(variable(spec, bv).domain)) {
      const i128 lo = std::max(x.lo, y.lo), hi = std::min(x.hi, y.hi);
      for (i128 v = lo; v <= hi; ++v) {
        const auto value = static_cast<std::int64_t>(v);
        auto fa = literal_form(spec, layouts(), {a, value});
        if (const CompileError* e = error_of(fa)) return *e;
        auto fb = literal_form(spec, layouts(), {bv, value});
        if (const CompileError* e = error_of(fb)) return *e;
        std::vector<LinearForm> product = std::get<0>(std::move(fa));
        for (auto& f : std::get<0>(fb)) product.push_back(std::move(f));
        expand_product(b(), out.higher, product, weight);
      }
    }
  return std::nullopt;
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

std::optional<CompileError> Lowerer::lower(std::size_t, const AllDifferent& c, double w) {
  const std::vector<std::uint64_t>& members = c.variables;
  const std::vector<Segment> segs = segments(spec, members);
  // The distinct values in order of first appearance: member by member, each
  // domain ascending; a segment is new for the member that holds it first.
  auto new_segments = [&](std::size_t p, auto&& visit) -> std::optional<CompileError> {
    for (Span r : spans_of(variable(spec, members[p]).domain))
      for (std::size_t t = first_segment(segs, r.lo); t < segs.size() && segs[t].lo <= r.hi; ++t)
        if (segs[t].first_holder == p)
          if (auto e = visit(segs[t])) return e;
    return std::nullopt;
  };
  bool all_one_hot = true;
  for (std::uint64_t x : members) all_one_hot = all_one_hot && variable(spec, x).encoding == Encoding::OneHot;
  if (!all_one_hot) {
    // Some value is held by a member whose indicator is refused: the first such
    // value in order ends the lowering at its first refused holder.
    for (std::size_t p = 0; p < members.size(); ++p) {
      auto e = new_segments(p, [&](const Segment& s) -> std::optional<CompileError> {
        if (s.first_other == std::string::npos) return std::nullopt;
        const Variable& v = variable(spec, members[s.first_other]);
        return CompileError{CompileError::EncodingInExpression{v.name, v.encoding}};
      });
      if (e) return e;
    }
    QV_FATAL("all_different: a refused member holds no value");
  }
  // Holders of each segment in member order.
  std::vector<std::vector<std::size_t>> holders(segs.size());
  for (std::size_t p = 0; p < members.size(); ++p)
    for (Span r : spans_of(variable(spec, members[p]).domain))
      for (std::size_t t = first_segment(segs, r.lo); t < segs.size() && segs[t].lo <= r.hi; ++t)
        holders[t].push_back(p);
  for (std::size_t p = 0; p < members.size(); ++p) {
    auto e = new_segments(p, [&](const Segment& s) -> std::optional<CompileError> {
      const auto& who = holders[static_cast<std::size_t>(&s - segs.data())];
      if (who.size() < 2) return std::nullopt;
      for (i128 u = s.lo; u <= s.hi; ++u) {
        std::vector<LinearForm> f;
        for (std::size_t q : who) {
          auto form = objective_form(spec, layouts(), {members[q], static_cast<std::int64_t>(u)});
          if (const CompileError* err = error_of(form)) return *err;
          f.push_back(std::get<LinearForm>(std::move(form)));
        }
        for (std::size_t i = 0; i < f.size(); ++i)
          for (std::size_t j = i + 1; j < f.size(); ++j) b().add_product(f[i], f[j], 2 * w);
      }
      return std::nullopt;
    });
    if (e) return e;
  }
  return std::nullopt;
}

std::optional<CompileError> Lowerer::lower(std::size_t ci, const Linear&, double w) {
  const RowPlan& plan = out.rows.at(ci);
  const bool soft = spec.constraints[ci].hard == 0;
  auto entries_of = [&](const std::vector<Literal>& literals, auto&& coefficient,
                        std::vector<std::pair<LinearForm, double>>& entries) -> std::optional<CompileError> {
    for (std::size_t t = 0; t < literals.size(); ++t) {
      auto f = row_form(spec, layouts(), literals[t]);
      if (const CompileError* e = error_of(f)) return *e;
      entries.push_back({std::get<LinearForm>(std::move(f)), coefficient(t)});
    }
    return std::nullopt;
  };
  // Soft integer rows are priced in the row's own units: price x d^2.
  auto integer_weight = [&](std::int64_t d) -> Result<double> {
    if (!soft) return out.penalty;
    const double wd = w * (static_cast<double>(d) * static_cast<double>(d));
    if (!std::isfinite(wd)) return non_finite("soft row weight (price \u00d7 divisor\u00b2)", wd);
    return wd;
  };
  std::vector<std::pair<LinearForm, double>> entries;
  if (const auto* real = std::get_if<RealEquality>(&plan)) {
    if (auto e = entries_of(real->literals, [&](std::size_t t) { return real->coefficients[t]; }, entries))
      return e;
    b().add_squared_penalty(entries, real->rhs, w);
  } else if (const auto* eq = std::get_if<IntegerEquality>(&plan)) {
    if (auto e = entries_of(eq->literals,
                            [&](std::size_t t) { return static_cast<double>(eq->coefficients[t]); },
                            entries))
      return e;
    auto wd = integer_weight(eq->divisor);
    if (const CompileError* e = error_of(wd)) return *e;
    b().add_squared_penalty(entries, static_cast<double>(eq->rhs), std::get<double>(wd));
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
    b().add_squared_penalty(entries, static_cast<double>(ineq->rhs), std::get<double>(wd));
  }
  return std::nullopt;
}

std::optional<CompileError> Lowerer::run() {
  for (std::size_t ci = 0; ci < spec.constraints.size(); ++ci) {
    const Constraint& c = spec.constraints[ci];
    const auto* row = std::get_if<Linear>(&c.kind);
    if (row == nullptr) continue;
    auto planned = plan_row(spec, *row, c.hard != 0);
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

}  // namespace quorvel::model
