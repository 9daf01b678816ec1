// The model builder exports: the handle, variables, pending literals,
// constraints and objective terms.
#include <cmath>

#include "ffi/ffi.h"
#include "model/model.h"
#include "quorvel.h"
#include "base/text.h"

using namespace quorvel;
using ffi::kNaN;
using ffi::kNoIndex;
using model::Literal;
using model::Model;

namespace {

// A variable index counts as declared when it is a position in spec.variables; with three
// variables, 0, 1 and 2 pass and 3 fails.
bool declared(const Model& m, std::uint32_t var) { return var < m.spec.variables.size(); }

// The number filled in is the variable count before the new variable is added, so the first
// variable is named v0 and the second v1.
std::string default_name(const Model& m) { return text::fill("v{}", {m.spec.variables.size()}); }

// NaN fails both tests, and zero, negatives and infinities fail one of them.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// The unknown-encoding message, or the encoding.
std::optional<encode::Encoding> encoding_of(Model& m, std::uint32_t encoding) {
  // The check keeps the cast below inside the three encodings 0 to 2; any larger number sets the
  // error and yields nullopt.
  if (encoding > 2) {
    m.error = text::fill("unknown encoding {}; 0 one-hot, 1 binary, 2 domain-wall", {encoding});
    return std::nullopt;
  }
  return static_cast<encode::Encoding>(encoding);
}

// Narrows to 32 bits; it is used on sizes and indices taken from the spec.
std::uint32_t index32(std::uint64_t i) { return static_cast<std::uint32_t>(i); }

// Equal and NotEqual share their checks and messages.
template <class Kind>
std::uint32_t pair_constraint(QvModel* h, std::uint32_t a, std::uint32_t b, const char* name) {
  // Rejects a pair naming the same variable, then an undeclared variable, setting the error and
  // returning 0. On success it appends a hard constraint at kHardPrice with hard flag 1 and clears
  // the error.
  return ffi::with(h, 0u, [&](Model& m) -> std::uint32_t {
    if (a == b) {
      m.error = text::fill("'{}' needs two DIFFERENT variables; both arguments are variable {}",
                           {name, a});
      return 0;
    }
    // a is checked before b, so the message names a when both are undeclared.
    for (std::uint32_t v : {a, b})
      if (!declared(m, v)) {
        m.error = text::fill("'{}' names variable {}, which is not declared; {} exist",
                             {name, v, m.spec.variables.size()});
        return 0;
      }
    // The record holds the kind, the price and the hard flag; qv_model_soften_last later
    // overwrites the last two.
    m.spec.constraints.push_back({Kind{a, b}, model::kHardPrice, 1});
    m.error.clear();
    return 1;
  });
}

// The four-literal counting calls.
template <class Kind>
std::uint32_t four_literals(QvModel* h, std::uint32_t count, std::uint32_t k, std::int64_t value,
                            std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return ffi::with(h, 0u, [&](Model& m) -> std::uint32_t {
    const std::uint32_t vars[4] = {a, b, c, d};
    // Count is clamped to 4, so a count of 9 uses all of a to d; a count of 0 or 1 gives fewer
    // than two literals and fails below.
    const std::uint32_t n = count < 4 ? count : 4;
    std::vector<Literal> literals;
    for (std::uint32_t j = 0; j < n; ++j) {
      // These failures set no message here; check_value is handed the model and may set one
      // itself.
      if (!declared(m, vars[j])) return 0;
      if (!model::check_value(m, vars[j], value)) return 0;
      literals.push_back({vars[j], value});
    }
    // Needs at least two literals and k no larger than their number: count 3 with k 4 fails, and
    // count 3 with k 3 passes. A k of 0 passes this check.
    if (literals.size() < 2 || k > literals.size()) return 0;
    m.spec.constraints.push_back({Kind{std::move(literals), k}, model::kHardPrice, 1});
    return 1;
  });
}

std::string objective_coefficient_text(double coef) {
  return text::fill("an objective coefficient must be a real number, not {}", {coef});
}

}  // namespace

extern "C" {

// The caller owns the handle and must release it with qv_model_free.
QvModel* qv_model_new(void) {
  return ffi::guard([]() -> QvModel* { return new QvModel(); });
}

// The handle is deleted, so the pointer must not be used after this call.
void qv_model_free(QvModel* m) {
  ffi::with_void(m, [](QvModel& h) { delete &h; });
}

uint32_t qv_model_error(QvModel* m, uint8_t* dst, uint32_t cap) {
  return ffi::with(m, 0u, [&](Model& h) { return ffi::copy_text32(h.error, dst, cap); });
}

double qv_model_penalty(QvModel* m) {
  return ffi::with(m, kNaN, [](Model& h) { return model::penalty(h.spec); });
}

// A valid penalty also turns auto_penalty off; an invalid one sets the error and leaves both
// fields as they were.
uint32_t qv_model_fixed_penalty(QvModel* m, double p) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    if (!positive_finite(p)) {
      h.error = text::fill("a penalty must be a positive number, not {}", {p});
      return 0;
    }
    h.spec.penalty = p;
    h.spec.auto_penalty = false;
    return 1;
  });
}

uint32_t qv_model_binary(QvModel* m) {
  return ffi::with(m, kNoIndex, [](Model& h) { return index32(h.spec.binary(default_name(h))); });
}

uint32_t qv_model_categorical(QvModel* m, uint32_t k) {
  return ffi::with(m, kNoIndex, [&](Model& h) -> uint32_t {
    // Fewer than two categories is refused without a message.
    if (k < 2) return kNoIndex;
    return index32(h.spec.categorical(default_name(h), k));
  });
}

uint32_t qv_model_categorical_as(QvModel* m, uint32_t k, uint32_t encoding) {
  return ffi::with(m, kNoIndex, [&](Model& h) -> uint32_t {
    // The encoding is checked first, so an unknown encoding sets the error even when k is also
    // invalid.
    const auto e = encoding_of(h, encoding);
    if (!e || k < 2) return kNoIndex;
    return index32(h.spec.categorical_as(default_name(h), k, *e));
  });
}

uint32_t qv_model_integer(QvModel* m, int64_t lo, int64_t hi) {
  return ffi::with(m, kNoIndex, [&](Model& h) -> uint32_t {
    // lo must be strictly below hi; an equal or reversed pair gives kNoIndex without a message.
    if (lo >= hi) return kNoIndex;
    return index32(h.spec.integer(default_name(h), lo, hi));
  });
}

uint32_t qv_model_integer_as(QvModel* m, int64_t lo, int64_t hi, uint32_t encoding) {
  return ffi::with(m, kNoIndex, [&](Model& h) -> uint32_t {
    const auto e = encoding_of(h, encoding);
    if (!e || lo >= hi) return kNoIndex;
    return index32(h.spec.integer_as(default_name(h), lo, hi, *e));
  });
}

uint32_t qv_model_name(QvModel* m, uint32_t var, const uint8_t* bytes, uint32_t len) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    // An undeclared variable or null bytes returns 0 without a message.
    if (!declared(h, var) || bytes == nullptr) return 0;
    // Exactly len bytes are copied, so no terminator is needed and embedded zero bytes are kept.
    std::string name(reinterpret_cast<const char*>(bytes), len);
    if (!model::valid_utf8(name)) {
      h.error = "a variable name must be UTF-8";
      return 0;
    }
    // Each other variable is scanned; the variable's own entry is skipped, so renaming a variable
    // to its current name succeeds.
    for (std::size_t i = 0; i < h.spec.variables.size(); ++i)
      if (i != var && h.spec.variables[i].name == name) {
        h.error = text::fill("'{}' is already the name of another variable", {name});
        return 0;
      }
    h.spec.rename(var, std::move(name));
    return 1;
  });
}

// The literal and its weight of 1 are pushed together, so pending_literals and pending_weights
// stay the same length.
uint32_t qv_model_lit(QvModel* m, uint32_t var, int64_t value) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    if (!declared(h, var) || !model::check_value(h, var, value)) return 0;
    h.pending_literals.push_back({var, value});
    h.pending_weights.push_back(1.0);
    return 1;
  });
}

uint32_t qv_model_lit_weighted(QvModel* m, uint32_t var, int64_t value, double w) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    // The weight is checked before the variable, so a NaN weight on an undeclared variable reports
    // the weight.
    if (!std::isfinite(w)) {
      h.error = text::fill("a linear coefficient must be a real number, not {}", {w});
      return 0;
    }
    if (!declared(h, var) || !model::check_value(h, var, value)) return 0;
    h.pending_literals.push_back({var, value});
    h.pending_weights.push_back(w);
    return 1;
  });
}

uint32_t qv_model_var(QvModel* m, uint32_t var) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    if (!declared(h, var)) {
      h.error = text::fill("no variable {}; {} declared", {var, h.spec.variables.size()});
      return 0;
    }
    // The literal takes the smallest value of the variable's domain, with weight 1.
    h.pending_literals.push_back({var, h.spec.variables[var].domain.smallest()});
    h.pending_weights.push_back(1.0);
    return 1;
  });
}

uint32_t qv_model_lits(QvModel* m) {
  return ffi::with(m, 0u, [](Model& h) { return index32(h.pending_literals.size()); });
}

uint32_t qv_model_lits_clear(QvModel* m) {
  // Both pending lists are cleared together to keep them aligned; this returns 1 whenever the
  // lambda runs.
  return ffi::with(m, 0u, [](Model& h) -> uint32_t {
    h.pending_literals.clear();
    h.pending_weights.clear();
    return 1;
  });
}

uint32_t qv_model_equal(QvModel* m, uint32_t a, uint32_t b) {
  return pair_constraint<model::Equal>(m, a, b, "equal");
}

uint32_t qv_model_not_equal(QvModel* m, uint32_t a, uint32_t b) {
  return pair_constraint<model::NotEqual>(m, a, b, "not_equal");
}

uint32_t qv_model_fix(QvModel* m, uint32_t var, int64_t value) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    if (!declared(h, var)) {
      h.error = text::fill("'fix' names variable {}, which is not declared; {} exist",
                           {var, h.spec.variables.size()});
      return 0;
    }
    // A value rejected by check_value returns 0 with whatever message check_value leaves; only
    // success clears the error.
    if (!model::check_value(h, var, value)) return 0;
    h.spec.constraints.push_back({model::Fix{var, value}, model::kHardPrice, 1});
    h.error.clear();
    return 1;
  });
}

uint32_t qv_model_cardinality(QvModel* m, uint32_t count, uint32_t k, int64_t value, uint32_t a,
                              uint32_t b, uint32_t c, uint32_t d) {
  return four_literals<model::Exactly>(m, count, k, value, a, b, c, d);
}

uint32_t qv_model_at_most(QvModel* m, uint32_t count, uint32_t k, int64_t value, uint32_t a,
                          uint32_t b, uint32_t c, uint32_t d) {
  return four_literals<model::AtMost>(m, count, k, value, a, b, c, d);
}

uint32_t qv_model_at_least(QvModel* m, uint32_t count, uint32_t k, int64_t value, uint32_t a,
                           uint32_t b, uint32_t c, uint32_t d) {
  return four_literals<model::AtLeast>(m, count, k, value, a, b, c, d);
}

uint32_t qv_model_close(QvModel* m, uint32_t kind, uint32_t k) {
  // The hard form passes soft as false with a NaN price; qv_model_close_soft passes true with the
  // caller's price.
  return ffi::with(m, 0u, [&](Model& h) { return model::close_counting(h, kind, k, false, kNaN); });
}

uint32_t qv_model_close_soft(QvModel* m, uint32_t kind, uint32_t k, double price) {
  return ffi::with(m, 0u, [&](Model& h) { return model::close_counting(h, kind, k, true, price); });
}

uint32_t qv_model_close_linear(QvModel* m, uint32_t relation, double rhs) {
  return ffi::with(m, 0u,
                   [&](Model& h) { return model::close_linear(h, relation, rhs, false, kNaN); });
}

uint32_t qv_model_close_linear_soft(QvModel* m, uint32_t relation, double rhs, double price) {
  return ffi::with(m, 0u,
                   [&](Model& h) { return model::close_linear(h, relation, rhs, true, price); });
}

uint32_t qv_model_soften_last(QvModel* m, double price) {
  // The price is checked before any constraint exists, so a bad price reports the price even in an
  // empty model.
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    if (!positive_finite(price)) {
      h.error = model::soft_price_text(price);
      return 0;
    }
    if (h.spec.constraints.empty()) {
      h.error = "there is no constraint to soften yet";
      return 0;
    }
    // Only the most recently appended constraint is changed: its price is replaced and its hard
    // flag set to 0.
    h.spec.constraints.back().price = price;
    h.spec.constraints.back().hard = 0;
    return 1;
  });
}

uint32_t qv_model_objective_term(QvModel* m, uint32_t maximise, double coef, uint32_t var,
                                 int64_t value) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    // These failures set no message here, unlike the pair form below.
    if (!declared(h, var) || !std::isfinite(coef)) return 0;
    if (!model::check_value(h, var, value)) return 0;
    h.spec.add_objective(maximise != 0, model::Monomial::single(coef, {var, value}));
    return 1;
  });
}

uint32_t qv_model_objective_pair(QvModel* m, uint32_t maximise, double coef, uint32_t var_a,
                                 int64_t value_a, uint32_t var_b, int64_t value_b) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    // var_a is checked before var_b, so the message names var_a when both are undeclared.
    for (std::uint32_t v : {var_a, var_b})
      if (!declared(h, v)) {
        h.error = text::fill("there is no variable {} in this model", {v});
        return 0;
      }
    if (!std::isfinite(coef)) {
      h.error = objective_coefficient_text(coef);
      return 0;
    }
    const std::pair<std::uint32_t, std::int64_t> lits[2] = {{var_a, value_a}, {var_b, value_b}};
    // Values are tested against each domain directly with their own message, instead of through
    // check_value.
    for (const auto& [v, value] : lits)
      if (!h.spec.variables[v].domain.contains(value)) {
        h.error = text::fill("{} is not a value variable {} can take", {value, v});
        return 0;
      }
    h.spec.add_objective(maximise != 0,
                         model::Monomial::pair(coef, {var_a, value_a}, {var_b, value_b}));
    return 1;
  });
}

uint32_t qv_model_objective_product(QvModel* m, uint32_t maximise, double coef) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    // Only the literals from take_pending are used; the weights it returns are not.
    std::vector<Literal> literals = model::take_pending(h).first;
    if (literals.empty()) {
      h.error = "an objective term needs at least one literal";
      return 0;
    }
    if (!std::isfinite(coef)) {
      h.error = objective_coefficient_text(coef);
      return 0;
    }
    h.spec.add_objective(maximise != 0, model::Monomial::product(coef, std::move(literals)));
    return 1;
  });
}

uint32_t qv_model_has_objective(QvModel* m) {
  return ffi::with(m, 0u, [](Model& h) -> uint32_t {
    // Reads 1 only when a current answer exists and carries an objective value.
    return h.answer && h.answer->objective ? 1u : 0u;
  });
}

double qv_model_objective(QvModel* m) {
  return ffi::with(m, kNaN, [](Model& h) {
    return h.answer && h.answer->objective ? *h.answer->objective : kNaN;
  });
}

}  // extern "C"
