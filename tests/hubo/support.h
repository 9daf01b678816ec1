// Helpers shared by the Hubo tests: an independent term list with its own
// energy, random problems, and reading the error text out of a handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel.h"
#include "rng/rng.h"

namespace qvtest {

struct Term {
  std::vector<std::uint32_t> vars;
  double w;
};

// -sum_t w_t prod s over the terms, evaluated directly.
inline double poly_energy(const std::vector<Term>& terms, const std::vector<std::int8_t>& s) {
  double e = 0.0;
  for (const Term& t : terms) {
    double p = 1.0;
    for (std::uint32_t v : t.vars) p *= s[v];
    e -= t.w * p;
  }
  return e;
}

// Spin i of state k is +1 when bit i of k is set.
inline std::vector<std::int8_t> state_of(std::uint64_t k, std::uint32_t n) {
  std::vector<std::int8_t> s(n);
  for (std::uint32_t i = 0; i < n; ++i) s[i] = (k >> i) & 1 ? 1 : -1;
  return s;
}

// `count` terms of exactly `arity` distinct variables below n; integer
// weights in [-4, 4] when `integral`, otherwise uniform in (-2, 2).
inline std::vector<Term> random_terms(quorvel::Pcg32& rng, std::uint32_t n, std::uint32_t arity,
                                      std::uint32_t count, bool integral) {
  std::vector<Term> terms;
  while (terms.size() < count) {
    Term t;
    while (t.vars.size() < arity) {
      const std::uint32_t v = rng.next_u32() % n;
      bool seen = false;
      for (std::uint32_t u : t.vars) seen = seen || u == v;
      if (!seen) t.vars.push_back(v);
    }
    t.w = integral ? static_cast<double>(static_cast<int>(rng.next_u32() % 9) - 4)
                   : 4.0 * rng.next_f64() - 2.0;
    terms.push_back(t);
  }
  return terms;
}

// A handle holding the terms, added variable by variable.
inline QvHubo* make_hubo(std::uint32_t n, const std::vector<Term>& terms) {
  QvHubo* h = qv_hubo_new(n);
  for (const Term& t : terms) {
    for (std::uint32_t v : t.vars) qv_hubo_var(h, v);
    qv_hubo_add(h, t.w);
  }
  return h;
}

inline std::string hubo_error(QvHubo* h) {
  const std::uint32_t n = qv_hubo_error(h, nullptr, 0);
  std::string s(n, '\0');
  if (n > 0) qv_hubo_error(h, reinterpret_cast<std::uint8_t*>(s.data()), n);
  return s;
}

inline std::vector<std::int8_t> hubo_spins(QvHubo* h) {
  std::vector<std::int8_t> s(qv_hubo_len(h));
  qv_hubo_read(h, s.data(), static_cast<std::uint32_t>(s.size()));
  return s;
}

}  // namespace qvtest
