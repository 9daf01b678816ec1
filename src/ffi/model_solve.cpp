// The model exports of compiling, solving, reading answers and choosing
// among them.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "ffi/ffi.h"
#include "model/model.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;
using model::Answer;
using model::Model;

namespace {

// The returned value when there is no current value: the smallest int64, which qv_model_value
// gives instead of a real value.
constexpr std::int64_t kNoValue = std::numeric_limits<std::int64_t>::min();

std::uint32_t low32(std::uint64_t n) { return static_cast<std::uint32_t>(n); }

// Violation i of the current answer, or null.
const model::Violation* violation(const Model& m, std::uint32_t i) {
  // Null when there is no current answer or i is past its violations.
  if (!m.answer || i >= m.answer->violations.size()) return nullptr;
  return &m.answer->violations[i];
}

// Bytes one answer can hold: its record, an assignment entry (map node, the
// name and its value) and possibly an undecoded name per variable, and a
// violation with its text per constraint.
std::optional<std::uint64_t> answer_bytes(const model::CompiledModel& c) {
  // Each variable costs 160 bytes plus twice the bytes of its name, on a base of one Answer
  // record, and each constraint costs a Violation plus 256 bytes of text. For example, three names
  // of 5 bytes give 30 name bytes, so the variable part is three entries of 160 on a base of 30
  // plus sizeof(Answer).
  constexpr std::uint64_t kEntry = 160, kViolation = sizeof(model::Violation) + 256;
  std::uint64_t names = 0;
  for (const std::string& name : c.names) names += 2 * name.size();
  const auto vars = ffi::bytes_within_limit(c.names.size(), kEntry, names + sizeof(Answer));
  if (!vars) return std::nullopt;
  return ffi::bytes_within_limit(c.constraints.size(), kViolation, *vars);
}

// Runs r = max(runs, 1) anneals along the ladder and installs their answers;
// 0 with the answers unchanged when r answers (the list doubling as it grows)
// cannot be held.
std::uint32_t solve(Model& m, std::uint32_t runs, const model::Ladder& ladder) {
  const std::uint64_t r = runs == 0 ? 1 : runs;
  const auto per_answer = answer_bytes(*m.compiled);
  // Each answer is budgeted as its own bytes plus two Answer records to cover the list doubling.
  // An estimate over the limit returns 0 before anything is allocated.
  if (!per_answer || !ffi::bytes_within_limit(r, *per_answer + 2 * sizeof(Answer))) return 0;
  std::vector<Answer> answers;
  // The answers are installed only after the allocation succeeds, so a failure leaves the previous
  // answers in place.
  if (!ffi::try_alloc([&] { answers = model::solve_each(*m.compiled, ladder, 0, r); })) return 0;
  model::install(m, std::move(answers));
  return 1;
}

}  // namespace

extern "C" {

uint32_t qv_model_compile(QvModel* m) {
  return ffi::with(m, 0u, [](Model& h) -> uint32_t {
    auto compiled = model::compile(h.spec);
    // The previous answers are dropped before the result is checked, so a failed compile also
    // discards them and the compiled model.
    h.answers.clear();
    h.answer.reset();
    if (const auto* e = model::error_of(compiled)) {
      h.compiled.reset();
      h.error = e->message();
      return 0;
    }
    h.compiled = std::get<model::CompiledModel>(std::move(compiled));
    h.error.clear();
    // Returns the spin count truncated to 32 bits; a successful compile with zero spins also
    // returns 0.
    return low32(h.compiled->graph.n);
  });
}

uint32_t qv_model_caveats(QvModel* m) {
  return ffi::with(m, 0u, [](Model& h) -> uint32_t {
    return h.compiled ? low32(h.compiled->caveats.size()) : 0u;
  });
}

uint64_t qv_model_caveat(QvModel* m, uint32_t i, uint8_t* dst, uint32_t cap) {
  return ffi::with(m, std::uint64_t{0}, [&](Model& h) -> std::uint64_t {
    if (!h.compiled || i >= h.compiled->caveats.size()) return 0;
    return ffi::copy_text(h.compiled->caveats[i], dst, cap);
  });
}

uint32_t qv_model_ancillas(QvModel* m) {
  return ffi::with(m, 0u, [](Model& h) -> uint32_t {
    return h.compiled ? low32(h.compiled->ancillas) : 0u;
  });
}

uint64_t qv_model_qvp(QvModel* m, uint8_t* dst, uint32_t cap) {
  return ffi::with(m, std::uint64_t{0}, [&](Model& h) -> std::uint64_t {
    if (!h.compiled) return 0;
    return ffi::copy_text(h.compiled->program.write(), dst, cap);
  });
}

uint32_t qv_model_solve(QvModel* m, uint32_t runs) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    if (!h.compiled) return 0;
    return solve(h, runs, model::default_ladder());
  });
}

uint32_t qv_model_solve_with(QvModel* m, uint32_t runs, double beta_min, double beta_max,
                             uint32_t rungs, uint32_t sweeps) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    // NaN is refused first because NaN > 0 is false and would otherwise be replaced by a default
    // below.
    if (std::isnan(beta_min) || std::isnan(beta_max)) return 0;
    if (!h.compiled) return 0;
    // A zero or negative bound falls back to 0.05 for the minimum or 8.0 for the maximum; for
    // example, -1 and 0 give a ladder from 0.05 to 8.
    const double a = beta_min > 0 ? beta_min : 0.05;
    const double b = beta_max > 0 ? beta_max : 8.0;
    if (a >= b || std::isinf(a) || std::isinf(b)) return 0;
    // 0 rungs means 120 and 0 sweeps means 40; a single rung is refused.
    const std::uint64_t n = rungs == 0 ? 120 : rungs;
    const std::uint64_t w = sweeps == 0 ? 40 : sweeps;
    if (n == 1) return 0;
    return solve(h, runs, model::Ladder::geometric(a, b, n, w));
  });
}

uint32_t qv_model_solve_by(QvModel* m, uint32_t method, uint64_t budget) {
  return ffi::with(m, 0u, [&](Model& h) -> uint32_t {
    if (!h.compiled) {
      h.error = "compile the model before solving it";
      return 0;
    }
    if (method > 3) {
      h.error = text::fill("unknown method {}; 0 anneal, 1 tabu, 2 breakout, 3 branch", {method});
      return 0;
    }
    // Default budgets when 0 is given: 20000000 for branch, 50000 for tabu and breakout, and 0 for
    // anneal.
    if (budget == 0) budget = method == 3 ? 20000000 : method != 0 ? 50000 : 0;
    Answer a = model::solve_by(*h.compiled, method, budget, 1);
    // The single answer replaces the whole list and becomes the current answer; the list gets a
    // copy before it is moved.
    h.answers.assign(1, a);
    h.answer = std::move(a);
    h.error.clear();
    return 1;
  });
}

double qv_model_energy(QvModel* m) {
  return ffi::with(m, kNaN, [](Model& h) { return h.answer ? h.answer->energy : kNaN; });
}

uint32_t qv_model_feasible(QvModel* m) {
  return ffi::with(m, 0u, [](Model& h) -> uint32_t {
    return h.answer && model::clean(*h.answer) ? 1u : 0u;
  });
}

int64_t qv_model_value(QvModel* m, uint32_t var) {
  return ffi::with(m, kNoValue, [&](Model& h) -> std::int64_t {
    return model::current_value(h, var).value_or(kNoValue);
  });
}

uint32_t qv_model_violations(QvModel* m) {
  return ffi::with(m, 0u, [](Model& h) -> uint32_t {
    return h.answer ? low32(h.answer->violations.size()) : 0u;
  });
}

uint64_t qv_model_violation(QvModel* m, uint32_t i, uint8_t* dst, uint32_t cap) {
  return ffi::with(m, std::uint64_t{0}, [&](Model& h) -> std::uint64_t {
    const model::Violation* v = violation(h, i);
    return v ? ffi::copy_text(v->text, dst, cap) : 0;
  });
}

double qv_model_violation_amount(QvModel* m, uint32_t i) {
  return ffi::with(m, kNaN, [&](Model& h) {
    const model::Violation* v = violation(h, i);
    return v ? v->amount : kNaN;
  });
}

uint32_t qv_model_violation_is_hard(QvModel* m, uint32_t i) {
  // The fallback is 1, and a missing violation also reads as hard.
  return ffi::with(m, 1u, [&](Model& h) -> uint32_t {
    const model::Violation* v = violation(h, i);
    return v == nullptr || v->hard ? 1u : 0u;
  });
}

double qv_model_soft_cost(QvModel* m) {
  // Returns 0.0 rather than NaN when there is no answer.
  return ffi::with(m, 0.0, [](Model& h) { return h.answer ? model::soft_cost(*h.answer) : 0.0; });
}

uint64_t qv_model_cost_samples(QvModel* m) {
  return ffi::with(m, std::uint64_t{0},
                   [](Model& h) -> std::uint64_t { return h.answer ? h.answer->updates : 0; });
}

uint64_t qv_model_cost_reads(QvModel* m) {
  return ffi::with(m, std::uint64_t{0},
                   [](Model& h) -> std::uint64_t { return h.answer ? h.answer->reads : 0; });
}

uint64_t qv_model_cost_writes(QvModel* m) {
  return ffi::with(m, std::uint64_t{0},
                   [](Model& h) -> std::uint64_t { return h.answer ? h.answer->writes : 0; });
}

double qv_model_joules(QvModel* m, double e_sample, double e_read, double e_write) {
  return ffi::with(m, kNaN, [&](Model& h) {
    return h.answer ? model::joules(*h.answer, e_sample, e_read, e_write) : kNaN;
  });
}

uint32_t qv_model_answers(QvModel* m) {
  return ffi::with(m, 0u, [](Model& h) { return low32(h.answers.size()); });
}

uint32_t qv_model_agreed(QvModel* m) {
  return ffi::with(m, 0u, [](Model& h) -> uint32_t { return h.answer ? h.answer->agreed : 0u; });
}

uint32_t qv_model_tries(QvModel* m) {
  return ffi::with(m, 0u, [](Model& h) -> uint32_t { return h.answer ? h.answer->tries : 0u; });
}

uint32_t qv_model_proved(QvModel* m) {
  return ffi::with(m, 0u,
                   [](Model& h) -> uint32_t { return h.answer && h.answer->proved ? 1u : 0u; });
}

uint32_t qv_model_optima(QvModel* m, double tol) {
  return ffi::with(m, 0u, [&](Model& h) {
    // The caller's tol passes through optimum_tolerance before the answers are grouped.
    return low32(model::optima(h.answers, model::optimum_tolerance(tol)).size());
  });
}

uint32_t qv_model_select_optimum(QvModel* m, uint32_t i, double tol) {
  return ffi::with(m, 0u,
                   [&](Model& h) -> uint32_t { return model::select_optimum(h, i, tol) ? 1u : 0u; });
}

}  // extern "C"
