// Exports of the Hubo handle: building terms, reading and setting spins,
// energies, the ledger and the higher-order anneal.
#include <cmath>
#include <optional>
#include <vector>

#include "base/text.h"
#include "ffi/ffi.h"
#include "hubo/hubo.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;
using hubo::Hubo;

namespace {

// Keeps only the low 32 bits, so a count of 2^32 + 5 reads back as 5.
std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// A fresh handle, or null when its n spins and incidence lists cannot be held.
QvHubo* new_handle(std::uint64_t n) {
  // Counts one int8 spin and one incidence-list header per variable before anything is allocated.
  if (!ffi::bytes_within_limit(n, sizeof(std::int8_t) + sizeof(std::vector<std::uint64_t>)))
    return nullptr;
  QvHubo* h = nullptr;
  if (!ffi::try_alloc([&] {
        h = new QvHubo();
        // Assigns the empty model into the Hubo part of the handle.
        static_cast<Hubo&>(*h) = Hubo::empty(n);
      })) {
    // If new itself failed, h is null and the delete does nothing.
    delete h;
    return nullptr;
  }
  return h;
}

// Appends v to the pending term. An out-of-range or repeated variable is refused and the reason is
// stored in error, while success clears error. The repeat check scans the list, so a term of k
// variables costs about k^2 checks.
std::uint32_t add_pending(Hubo& h, std::uint32_t v) {
  if (v >= h.n) {
    h.error = text::fill("no variable {}; {} declared", {v, h.n});
    return 0;
  }
  for (std::uint32_t p : h.pending)
    if (p == v) {
      h.error = text::fill(
          "variable {} is already in this term; s*s = 1, so a repeat would change its order", {v});
      return 0;
    }
  h.pending.push_back(v);
  h.error.clear();
  return 1;
}

// Closes the pending term with the weight; the pending list is empty afterwards.
std::uint32_t close_pending(Hubo& h, double weight) {
  // The list is moved out first, so it is left empty whether add_term accepts or refuses. The
  // clear makes the moved-from state definitely empty.
  const std::vector<std::uint32_t> pending = std::move(h.pending);
  h.pending.clear();
  // Widens the indices to the 64-bit list that add_term takes.
  const std::vector<std::uint64_t> vars(pending.begin(), pending.end());
  // add_term returns an error object on refusal, and its display text becomes the handle's error.
  if (auto e = h.add_term(vars, weight)) {
    h.error = e->display();
    return 0;
  }
  h.error.clear();
  return 1;
}

bool negative(double v) { return v < 0.0; }

}  // namespace

extern "C" {

QvHubo* qv_hubo_new(uint32_t n) {
  if (n == 0) return nullptr;
  return ffi::guard([&] { return new_handle(n); });
}

// Returns null when from_graph yields nothing. Otherwise the model starts from the Sim's current
// spins.
QvHubo* qv_hubo_from_sim(QvSim* s) {
  return ffi::with(s, static_cast<QvHubo*>(nullptr), [](QvSim& sim) -> QvHubo* {
    std::optional<Hubo> made = Hubo::from_graph(sim.graph);
    if (!made) return nullptr;
    made->spins = sim.spins;
    QvHubo* h = new QvHubo();
    static_cast<Hubo&>(*h) = std::move(*made);
    return h;
  });
}

void qv_hubo_free(QvHubo* h) {
  ffi::with_void(h, [](QvHubo& x) { delete &x; });
}

// Adds one variable to the pending term. qv_hubo_add later closes the term with its weight.
uint32_t qv_hubo_var(QvHubo* h, uint32_t v) {
  return ffi::with(h, 0u, [&](Hubo& x) { return add_pending(x, v); });
}

uint32_t qv_hubo_vars(QvHubo* h) {
  return ffi::with(h, 0u, [](Hubo& x) { return low32(x.pending.size()); });
}

// Returns 1 on any live handle, whatever was pending.
uint32_t qv_hubo_vars_clear(QvHubo* h) {
  return ffi::with(h, 0u, [](Hubo& x) -> uint32_t {
    x.pending.clear();
    return 1;
  });
}

uint32_t qv_hubo_add(QvHubo* h, double weight) {
  return ffi::with(h, 0u, [&](Hubo& x) { return close_pending(x, weight); });
}

// Discards any pending term, then uses only the first arity of a, b, c and d. For example, arity 2
// takes a and b and ignores c and d. A refused variable leaves nothing pending.
uint32_t qv_hubo_term(QvHubo* h, uint32_t arity, double weight, uint32_t a, uint32_t b,
                      uint32_t c, uint32_t d) {
  return ffi::with(h, 0u, [&](Hubo& x) -> uint32_t {
    if (arity < 1 || arity > 4) {
      x.error = text::fill("this form takes one to four variables, not {}", {arity});
      return 0;
    }
    x.pending.clear();
    const std::uint32_t vars[4] = {a, b, c, d};
    for (std::uint32_t k = 0; k < arity; ++k)
      if (!add_pending(x, vars[k])) {
        x.pending.clear();
        return 0;
      }
    return close_pending(x, weight);
  });
}

// Counts wider than 32 bits wrap through low32.
uint32_t qv_hubo_terms(QvHubo* h) {
  return ffi::with(h, 0u, [](Hubo& x) { return low32(x.terms.size()); });
}

uint32_t qv_hubo_len(QvHubo* h) {
  return ffi::with(h, 0u, [](Hubo& x) { return low32(x.n); });
}

uint64_t qv_hubo_max_arity(QvHubo* h) {
  return ffi::with(h, uint64_t{0}, [](Hubo& x) { return x.max_arity(); });
}

uint64_t qv_hubo_ancillas_avoided(QvHubo* h) {
  return ffi::with(h, uint64_t{0}, [](Hubo& x) { return x.ancillas_avoided(); });
}

double qv_hubo_energy(QvHubo* h) {
  return ffi::with(h, kNaN, [](Hubo& x) { return x.energy(x.spins.data()); });
}

double qv_hubo_delta(QvHubo* h, uint32_t i) {
  return ffi::with(h, kNaN, [&](Hubo& x) { return i < x.n ? x.delta(x.spins.data(), i) : kNaN; });
}

// A model of no variables gives null. Any other model gives a pointer into the handle's spins.
const int8_t* qv_hubo_spins(QvHubo* h) {
  return ffi::with(h, static_cast<const int8_t*>(nullptr),
                   [](Hubo& x) -> const int8_t* { return x.n == 0 ? nullptr : x.spins.data(); });
}

// Copies only when len equals the model's n exactly.
uint32_t qv_hubo_read(QvHubo* h, int8_t* dst, uint32_t len) {
  return ffi::with(h, 0u, [&](Hubo& x) -> uint32_t {
    if (dst == nullptr || len != x.n) return 0;
    ffi::copy_out(x.spins.data(), x.n, dst, len);
    return 1;
  });
}

// Every entry is checked before any is copied, so a bad entry leaves the spins unchanged. For
// example, {1, 0} stops at spin 1.
uint32_t qv_hubo_set_spins(QvHubo* h, const int8_t* src, uint32_t len) {
  return ffi::with(h, 0u, [&](Hubo& x) -> uint32_t {
    if (src == nullptr || len != x.n) {
      x.error = text::fill("this model has {} spins; {} were offered", {x.n, len});
      return 0;
    }
    for (std::uint32_t p = 0; p < len; ++p)
      if (src[p] != 1 && src[p] != -1) {
        x.error = text::fill("spin {} is {}, and a spin is -1 or +1", {p, int{src[p]}});
        return 0;
      }
    std::copy(src, src + len, x.spins.begin());
    x.error.clear();
    return 1;
  });
}

double qv_hubo_joules_q7(QvHubo* h) {
  return ffi::with(h, kNaN, [](Hubo& x) { return prices::joules_q7(x.ledger); });
}

// Copies the last error text. After a successful call that clears error, the text is empty.
uint32_t qv_hubo_error(QvHubo* h, uint8_t* dst, uint32_t cap) {
  return ffi::with(h, 0u, [&](Hubo& x) { return ffi::copy_text32(x.error, dst, cap); });
}

// Zero picks a default: beta_min becomes 0.05, beta_max becomes 8.0, rungs becomes 200 and sweeps
// becomes 8. For example, beta_min 0 with beta_max 0.01 gives 0.05 >= 0.01 and is refused.
double qv_hubo_anneal(QvHubo* h, double beta_min, double beta_max, uint32_t rungs,
                      uint32_t sweeps, uint64_t seed) {
  return ffi::with(h, kNaN, [&](Hubo& x) -> double {
    if (!std::isfinite(beta_min) || !std::isfinite(beta_max) || negative(beta_min) ||
        negative(beta_max)) {
      x.error = text::fill("a beta ladder needs two finite non-negative numbers, not {} and {}",
                           {beta_min, beta_max});
      return kNaN;
    }
    const double b0 = beta_min > 0.0 ? beta_min : 0.05;
    const double b1 = beta_max > 0.0 ? beta_max : 8.0;
    if (b0 >= b1) {
      x.error = text::fill("beta_max must exceed beta_min; got {} and {}", {b1, b0});
      return kNaN;
    }
    const hubo::Ladder ladder{b0, b1, rungs == 0 ? 200u : rungs, sweeps == 0 ? 8u : sweeps};
    hubo::AnnealResult r = x.anneal(ladder, seed, &x.ledger.updates);
    // The result's spins replace the model's, and last_anneal keeps the counts read by
    // qv_hubo_proposals and qv_hubo_accepted.
    x.spins = r.spins;
    const double energy = r.energy;
    x.last_anneal = std::move(r);
    x.error.clear();
    return energy;
  });
}

// Reports 0 until an anneal has run on this handle.
uint64_t qv_hubo_proposals(QvHubo* h) {
  return ffi::with(h, uint64_t{0},
                   [](Hubo& x) { return x.last_anneal ? x.last_anneal->proposals : 0; });
}

uint64_t qv_hubo_accepted(QvHubo* h) {
  return ffi::with(h, uint64_t{0},
                   [](Hubo& x) { return x.last_anneal ? x.last_anneal->accepted : 0; });
}

}  // extern "C"
