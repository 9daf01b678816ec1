// Answers: decoding a state of the compiled problem into values, the texts
// and amounts of broken constraints, the objective value, and the readings of
// an answer's costs.
#include <cmath>
#include <map>

#include "base/fault.h"
#include "model/model.h"
#include "base/text.h"

namespace quorvel::model {

namespace {

// A broken constraint before its hard flag and price are applied.
struct Broken {
  std::string text;
  double amount = 0.0;
};

// |a - b| of two i64 values, exact in 128 bits, then rounded to f64.
double distance(std::int64_t a, std::int64_t b) {
  // With a = INT64_MAX and b = INT64_MIN, the difference 2^64 - 1 does not fit in i64 but fits in
  // i128; the double then rounds it to 2^64.
  const i128 d = static_cast<i128>(a) - static_cast<i128>(b);
  return static_cast<double>(d < 0 ? -d : d);
}

// |c - k| of two counts.
double count_distance(std::uint64_t c, std::uint64_t k) {
  // Subtracting the smaller count from the larger keeps the unsigned difference from wrapping.
  return static_cast<double>(c > k ? c - k : k - c);
}

// Checks the constraints against a full assignment of the declared
// variables, by variable index.
struct Checker {
  // Both members are references, so a Checker must not outlive the compiled model and value vector
  // it was built from.
  const CompiledModel& compiled;
  const std::vector<std::int64_t>& values;

  // Both lookups assert that the index is in range, since constraints refer to variables by
  // position.
  const std::string& name(std::uint64_t var) const {
    QV_ASSERT(var < compiled.names.size(), "a constraint names an undeclared variable");
    return compiled.names[var];
  }
  std::int64_t value(std::uint64_t var) const {
    QV_ASSERT(var < values.size(), "a constraint names an undeclared variable");
    return values[var];
  }
  bool holds(Literal l) const { return value(l.variable) == l.value; }
  std::uint64_t count(const std::vector<Literal>& literals) const {
    std::uint64_t c = 0;
    for (const Literal& l : literals) c += holds(l) ? 1 : 0;
    return c;
  }

  // Equal values break the constraint by a fixed amount of 1, whatever the value.
  std::optional<Broken> operator()(const NotEqual& c) const {
    const std::int64_t a = value(c.a), b = value(c.b);
    if (a != b) return std::nullopt;
    return Broken{text::fill("{} and {} must differ, and both are {}", {name(c.a), name(c.b), a}),
                  1.0};
  }
  // The amount is the distance between the two values; for example, 2 and 7 give 5.
  std::optional<Broken> operator()(const Equal& c) const {
    const std::int64_t a = value(c.a), b = value(c.b);
    if (a == b) return std::nullopt;
    return Broken{
        text::fill("{} and {} must agree, and they are {} and {}", {name(c.a), name(c.b), a, b}),
        distance(a, b)};
  }
  std::optional<Broken> operator()(const Fix& c) const {
    const std::int64_t x = value(c.variable);
    if (x == c.value) return std::nullopt;
    return Broken{text::fill("{} must be {}, and it is {}", {name(c.variable), c.value, x}),
                  distance(x, c.value)};
  }
  // Counting constraints take as amount the distance between the number of holding literals and
  // the target; for example, three holding where exactly one must gives 2.
  std::optional<Broken> operator()(const ExactlyOne& c) const {
    const std::uint64_t n = count(c.literals);
    if (n == 1) return std::nullopt;
    return Broken{text::fill("exactly one of {} must hold, and {} do", {c.literals.size(), n}),
                  count_distance(n, 1)};
  }
  std::optional<Broken> operator()(const AtMostOne& c) const {
    const std::uint64_t n = count(c.literals);
    if (n <= 1) return std::nullopt;
    return Broken{text::fill("at most one of {} may hold, and {} do", {c.literals.size(), n}),
                  count_distance(n, 1)};
  }
  std::optional<Broken> operator()(const Exactly& c) const {
    const std::uint64_t n = count(c.literals);
    if (n == c.k) return std::nullopt;
    return Broken{
        text::fill("exactly {} of {} must hold, and {} do", {c.k, c.literals.size(), n}),
        count_distance(n, c.k)};
  }
  std::optional<Broken> operator()(const AtMost& c) const {
    const std::uint64_t n = count(c.literals);
    if (n <= c.k) return std::nullopt;
    return Broken{text::fill("at most {} of {} may hold, and {} do", {c.k, c.literals.size(), n}),
                  count_distance(n, c.k)};
  }
  std::optional<Broken> operator()(const AtLeast& c) const {
    const std::uint64_t n = count(c.literals);
    if (n >= c.k) return std::nullopt;
    return Broken{
        text::fill("at least {} of {} must hold, and {} do", {c.k, c.literals.size(), n}),
        count_distance(n, c.k)};
  }
  std::optional<Broken> operator()(const AllDifferent& c) const {
    // Groups by value, in order of the first appearance of each value.
    std::vector<ValueGroup> groups;
    std::map<std::int64_t, std::size_t> where;
    for (std::uint64_t var : c.variables) {
      const std::int64_t v = value(var);
      // try_emplace records a new value's group index on first sight and leaves an existing entry
      // alone.
      auto [it, fresh] = where.try_emplace(v, groups.size());
      if (fresh) groups.push_back({v, {}});
      groups[it->second].names.push_back(name(var));
    }
    // Only values shared by two or more variables count, and a group of size s adds s - 1; values
    // 3, 3, 3, 5, 5 give 2 + 1 = 3.
    std::vector<ValueGroup> shared;
    std::uint64_t amount = 0;
    for (ValueGroup& g : groups)
      if (g.names.size() >= 2) {
        amount += g.names.size() - 1;
        shared.push_back(std::move(g));
      }
    if (shared.empty()) return std::nullopt;
    std::string joined;
    for (const std::string& t : both_take_messages(shared)) {
      if (!joined.empty()) joined += "; ";
      joined += t;
    }
    return Broken{text::fill("{} must all differ, and {}", {c.variables.size(), joined}),
                  static_cast<double>(amount)};
  }
  std::optional<Broken> operator()(const Linear& c) const {
    // The left side sums the coefficients of the terms whose literal holds.
    double left = 0.0;
    for (const LinearTerm& t : c.terms)
      if (holds(t.literal)) left = left + t.coefficient;
    double d = 0.0;
    switch (c.relation) {
      case Relation::Le:
        d = left - c.rhs;
        break;
      case Relation::Ge:
        d = c.rhs - left;
        break;
      case Relation::Eq:
        d = std::fabs(left - c.rhs);
        break;
    }
    // An excess of 1e-9 or less counts as satisfied. For Le, left 5 against rhs 3 gives an amount
    // of 2.
    if (!(d > 1e-9)) return std::nullopt;
    const std::string row = row_text(compiled.names, compiled.domains, c.terms, c.relation, c.rhs);
    return Broken{text::fill("{}, and the left side comes to {}", {row, row_number(left)}), d};
  }
};

}  // namespace

// Joins each group's names with " and " and names the value they share.
std::vector<std::string> both_take_messages(const std::vector<ValueGroup>& groups) {
  std::vector<std::string> out;
  out.reserve(groups.size());
  for (const ValueGroup& g : groups) {
    std::string names;
    for (std::size_t i = 0; i < g.names.size(); ++i) {
      if (i > 0) names += " and ";
      names += g.names[i];
    }
    out.push_back(text::fill("{} both take {}", {names, g.value}));
  }
  return out;
}

// Decodes each variable from the state through its layout. A variable whose bits decode to nothing
// is listed as undecoded and left out of the assignment.
Answer report(const CompiledModel& compiled, const std::vector<std::int8_t>& state) {
  const graph::Graph& g = compiled.graph;
  QV_ASSERT(state.size() == g.n, "a state of the wrong length for the compiled problem");
  QV_ASSERT(compiled.layouts.size() == compiled.names.size() &&
                compiled.names.size() == compiled.domains.size(),
            "a compiled model with mismatched variable lists");
  Answer a;
  std::vector<std::int64_t> values(compiled.layouts.size(), 0);
  for (std::size_t v = 0; v < compiled.layouts.size(); ++v) {
    const auto index = compiled.layouts[v].decode(state.data(), state.size());
    if (!index) {
      a.undecoded.push_back(compiled.names[v]);
      continue;
    }
    values[v] = compiled.domains[v].value_at(*index);
    a.assignment[compiled.names[v]] = values[v];
  }
  // Constraints and the objective are checked only when every variable decoded, because the
  // checker needs a full assignment.
  if (a.undecoded.empty()) {
    const Checker check{compiled, values};
    for (const Constraint& c : compiled.constraints) {
      std::optional<Broken> broken = std::visit(check, c.kind);
      if (!broken) continue;
      const bool hard = c.hard != 0;
      // A hard violation costs 0 here and is flagged instead. A soft one costs price times amount
      // squared; price 2 and amount 3 give 18.
      const double cost = hard ? 0.0 : (c.price * broken->amount) * broken->amount;
      a.violations.push_back({std::move(broken->text), cost, broken->amount, hard});
    }
    // Sense 2 leaves the objective untouched. Otherwise the sum of the constant and the
    // coefficients of the monomials whose literals all hold is reported, negated for sense 1.
    if (compiled.sense != 2) {
      double sum = compiled.objective.constant;
      for (const Monomial& mono : compiled.objective.monomials) {
        bool all = true;
        for (const Literal& l : mono.literals) all = all && check.holds(l);
        if (all) sum = sum + mono.coefficient;
      }
      a.objective = compiled.sense == 1 ? -sum : sum;
    }
  }
  // An empty graph gets energy 0 without calling energy on it.
  a.energy = g.n == 0 ? 0.0 : g.energy(state);
  return a;
}

// Returns true only when every variable decoded and no hard constraint broke; soft violations are
// allowed.
bool clean(const Answer& a) {
  if (!a.undecoded.empty()) return false;
  for (const Violation& v : a.violations)
    if (v.hard) return false;
  return true;
}

double soft_cost(const Answer& a) {
  double sum = 0.0;
  for (const Violation& v : a.violations)
    if (!v.hard) sum = sum + v.cost;
  // A zero sum is returned as +0.0, so -0.0 never reaches the caller.
  return sum == 0.0 ? 0.0 : sum;
}

double joules(const Answer& a, double e_sample, double e_read, double e_write) {
  // A counter of 0 contributes 0 even at a non-finite price. A non-finite price on a nonzero
  // counter gives NaN rather than an infinity.
  auto priced = [](std::uint64_t counter, double price) {
    if (counter == 0) return 0.0;
    if (!std::isfinite(price)) return std::numeric_limits<double>::quiet_NaN();
    return price * static_cast<double>(counter);
  };
  return (priced(a.updates, e_sample) + priced(a.reads, e_read)) + priced(a.writes, e_write);
}

// Returns the value of spec variable var in the current answer. Gives none when there is no answer
// or no compile, var is out of range, its name differs from the compiled name at that index, or
// the answer holds no value for it.
std::optional<std::int64_t> current_value(const Model& m, std::uint64_t var) {
  if (!m.answer || !m.compiled || var >= m.spec.variables.size()) return std::nullopt;
  const std::string& present = m.spec.variables[var].name;
  // A renamed variable, or one declared after the compile, has no entry of
  // its own; its present name may be another variable's compiled name.
  if (var >= m.compiled->names.size() || m.compiled->names[var] != present) return std::nullopt;
  const auto it = m.answer->assignment.find(present);
  if (it == m.answer->assignment.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvel::model
