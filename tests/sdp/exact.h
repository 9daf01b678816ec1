// Exact arithmetic for checking the verified bound independently of floating
// point: signed big integers, every double as an exact multiple of a power of
// two, exact energies, and a fraction-free (Bareiss) test of positive
// definiteness by the signs of the leading principal minors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "graph/graph.h"

namespace exact {

struct Big {
  bool neg = false;
  std::vector<std::uint32_t> mag;  // little-endian limbs, no leading zero limb

  int sign() const { return mag.empty() ? 0 : (neg ? -1 : 1); }
};

inline void trim(Big& a) {
  while (!a.mag.empty() && a.mag.back() == 0) a.mag.pop_back();
  if (a.mag.empty()) a.neg = false;
}

inline int cmp_mag(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

inline std::vector<std::uint32_t> add_mag(const std::vector<std::uint32_t>& a,
                                          const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> r(std::max(a.size(), b.size()) + 1, 0);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    std::uint64_t s = carry;
    if (i < a.size()) s += a[i];
    if (i < b.size()) s += b[i];
    r[i] = static_cast<std::uint32_t>(s);
    carry = s >> 32;
  }
  return r;
}

// a - b for |a| >= |b|.
inline std::vector<std::uint32_t> sub_mag(const std::vector<std::uint32_t>& a,
                                          const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> r(a.size(), 0);
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::int64_t s = static_cast<std::int64_t>(a[i]) - borrow - (i < b.size() ? b[i] : 0);
    borrow = s < 0 ? 1 : 0;
    r[i] = static_cast<std::uint32_t>(s + (borrow << 32));
  }
  return r;
}

inline Big add(const Big& a, const Big& b) {
  Big r;
  if (a.neg == b.neg) {
    r.mag = add_mag(a.mag, b.mag);
    r.neg = a.neg;
  } else if (cmp_mag(a.mag, b.mag) >= 0) {
    r.mag = sub_mag(a.mag, b.mag);
    r.neg = a.neg;
  } else {
    r.mag = sub_mag(b.mag, a.mag);
    r.neg = b.neg;
  }
  trim(r);
  return r;
}

inline Big negate(Big a) {
  if (!a.mag.empty()) a.neg = !a.neg;
  return a;
}
inline Big sub(const Big& a, const Big& b) { return add(a, negate(b)); }
inline int cmp(const Big& a, const Big& b) { return sub(a, b).sign(); }

inline Big mul(const Big& a, const Big& b) {
  Big r;
  if (a.mag.empty() || b.mag.empty()) return r;
  r.mag.assign(a.mag.size() + b.mag.size(), 0);
  for (std::size_t i = 0; i < a.mag.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.mag.size(); ++j) {
      std::uint64_t t = static_cast<std::uint64_t>(a.mag[i]) * b.mag[j] + r.mag[i + j] + carry;
      r.mag[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    r.mag[i + b.mag.size()] = static_cast<std::uint32_t>(carry);
  }
  r.neg = a.neg != b.neg;
  trim(r);
  return r;
}

inline Big shift_left(const Big& a, std::uint64_t bits) {
  Big r;
  if (a.mag.empty()) return r;
  const std::size_t limbs = bits / 32, rem = bits % 32;
  r.mag.assign(a.mag.size() + limbs + 1, 0);
  for (std::size_t i = 0; i < a.mag.size(); ++i) {
    const std::uint64_t v = static_cast<std::uint64_t>(a.mag[i]) << rem;
    r.mag[i + limbs] |= static_cast<std::uint32_t>(v);
    r.mag[i + limbs + 1] |= static_cast<std::uint32_t>(v >> 32);
  }
  r.neg = a.neg;
  trim(r);
  return r;
}

inline Big shift_right(const Big& a, std::uint64_t bits) {
  Big r;
  const std::size_t limbs = bits / 32, rem = bits % 32;
  if (a.mag.size() <= limbs) return r;
  r.mag.assign(a.mag.size() - limbs, 0);
  for (std::size_t i = 0; i < r.mag.size(); ++i) {
    std::uint64_t v = a.mag[i + limbs];
    if (i + limbs + 1 < a.mag.size()) v |= static_cast<std::uint64_t>(a.mag[i + limbs + 1]) << 32;
    r.mag[i] = static_cast<std::uint32_t>(v >> rem);
  }
  r.neg = a.neg;
  trim(r);
  return r;
}

inline std::uint64_t trailing_zero_bits(const Big& a) {
  std::uint64_t z = 0;
  for (std::uint32_t limb : a.mag) {
    if (limb != 0) return z + static_cast<std::uint64_t>(__builtin_ctz(limb));
    z += 32;
  }
  return z;
}

// a / b when b divides a: powers of two are removed first, then the odd
// divisor is inverted modulo 2^32 and the quotient is built from the low limb
// up (exact division). The product is checked against a.
inline Big div_exact(const Big& a, const Big& b) {
  EXPECT_NE(b.sign(), 0);
  if (a.mag.empty()) return Big{};
  const std::uint64_t t = trailing_zero_bits(b);
  Big x = shift_right(a, t), y = shift_right(b, t);
  std::uint32_t inv = y.mag[0];
  for (int it = 0; it < 5; ++it) inv *= 2u - y.mag[0] * inv;
  Big q;
  if (x.mag.size() >= y.mag.size()) {
    const std::size_t qlen = x.mag.size() - y.mag.size() + 1;
    std::vector<std::uint32_t> r = x.mag;
    q.mag.assign(qlen, 0);
    for (std::size_t i = 0; i < qlen; ++i) {
      const std::uint32_t qi = r[i] * inv;
      q.mag[i] = qi;
      std::uint64_t borrow = 0;
      for (std::size_t j = 0; i + j < r.size(); ++j) {
        const std::uint64_t p = (j < y.mag.size() ? static_cast<std::uint64_t>(qi) * y.mag[j] : 0) + borrow;
        const std::uint32_t lo = static_cast<std::uint32_t>(p);
        borrow = (p >> 32) + (r[i + j] < lo ? 1 : 0);
        r[i + j] -= lo;
      }
    }
  }
  q.neg = a.neg != b.neg;
  trim(q);
  EXPECT_EQ(cmp(mul(q, b), a), 0) << "inexact division";
  return q;
}

// x = m * 2^e with m an odd-or-zero integer of at most 53 bits.
struct Dyadic {
  std::int64_t m = 0;
  int e = 0;
};
inline Dyadic split(double x) {
  EXPECT_TRUE(std::isfinite(x));
  if (x == 0.0) return {0, 0};
  int e = 0;
  const double f = std::frexp(x, &e);
  Dyadic d{static_cast<std::int64_t>(std::ldexp(f, 53)), e - 53};
  while ((d.m & 1) == 0) {
    d.m /= 2;
    ++d.e;
  }
  return d;
}

// x * 2^-scale as an integer; scale must not exceed the exponent of x.
inline Big scaled(double x, int scale) {
  const Dyadic d = split(x);
  Big r;
  if (d.m == 0) return r;
  EXPECT_GE(d.e, scale);
  std::uint64_t u = static_cast<std::uint64_t>(d.m < 0 ? -d.m : d.m);
  r.mag = {static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u >> 32)};
  r.neg = d.m < 0;
  trim(r);
  return shift_left(r, static_cast<std::uint64_t>(d.e - scale));
}

// Every finite double is a multiple of 2^-1074.
inline constexpr int kFinest = -1074;

inline Big exact_sum(const std::vector<double>& v) {
  Big s;
  for (double x : v) s = add(s, scaled(x, kFinest));
  return s;
}

// E(s) = -sum h_i s_i - sum_{i<j} J_ij s_i s_j, exactly.
inline Big exact_energy(const quorvel::graph::Graph& g, const std::vector<std::int8_t>& s) {
  Big e;
  for (std::uint64_t i = 0; i < g.n; ++i) {
    e = sub(e, scaled(g.h[i] * s[i], kFinest));
    for (std::uint64_t q = g.offsets[i]; q < g.offsets[i + 1]; ++q)
      if (g.ids[q] > i) e = sub(e, scaled(g.couplings[q] * (s[i] * s[g.ids[q]]), kFinest));
  }
  return e;
}

// -1, 0 or 1 as the double x is below, equal to or above the exact value v.
inline int compare(double x, const Big& v) { return cmp(scaled(x, kFinest), v); }

// Whether the symmetric m x m matrix of doubles (row-major) is positive
// definite, decided exactly: Bareiss elimination without pivoting produces
// the leading principal minors as its pivots, and by Sylvester's criterion
// the matrix is positive definite exactly when all of them are positive.
inline bool positive_definite(const std::vector<double>& a, std::size_t m) {
  int scale = 0;
  bool any = false;
  for (double x : a)
    if (x != 0.0) {
      const int e = split(x).e;
      scale = any ? std::min(scale, e) : e;
      any = true;
    }
  std::vector<Big> M(m * m);
  for (std::size_t k = 0; k < m * m; ++k) M[k] = scaled(a[k], scale);
  Big prev;
  prev.mag = {1};
  for (std::size_t k = 0; k < m; ++k) {
    if (M[k * m + k].sign() <= 0) return false;
    for (std::size_t i = k + 1; i < m; ++i)
      for (std::size_t j = k + 1; j < m; ++j)
        M[i * m + j] = div_exact(
            sub(mul(M[k * m + k], M[i * m + j]), mul(M[i * m + k], M[k * m + j])), prev);
    prev = M[k * m + k];
  }
  return true;
}

}  // namespace exact
