#include "base/power.h"

#include <cmath>
#include <limits>

namespace quorvel {

namespace {

// An unevaluated sum hi + lo with |lo| at most half a unit of hi, times
// 2^exp; hi is kept in [0.5, 1) so that no product overflows.
struct Scaled {
  double hi;
  double lo;
  std::int64_t exp;
};

// a * b = p + e exactly (Dekker's product with Veltkamp's 27-bit split).
void two_product(double a, double b, double& p, double& e) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  const double ca = kSplit * a, cb = kSplit * b;
  const double ah = ca - (ca - a), al = a - ah;
  const double bh = cb - (cb - b), bl = b - bh;
  p = a * b;
  e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

void normalize(Scaled& v) {
  const double s = v.hi + v.lo;
  v.lo = v.lo - (s - v.hi);
  v.hi = s;
  int e = 0;
  v.hi = std::frexp(v.hi, &e);
  v.lo = std::ldexp(v.lo, -e);
  v.exp += e;
}

// The product, with a relative error below 2^-104.
Scaled times(const Scaled& a, const Scaled& b) {
  Scaled r{0.0, 0.0, a.exp + b.exp};
  two_product(a.hi, b.hi, r.hi, r.lo);
  r.lo += a.hi * b.lo + a.lo * b.hi;
  normalize(r);
  return r;
}

}  // namespace

double pow_int(double x, std::uint64_t k) noexcept {
  if (k == 0) return 1.0;
  const bool negative = std::signbit(x) && (k & 1) != 0;
  const double m = std::fabs(x);
  if (std::isnan(x)) return x;
  if (m == 0.0 || std::isinf(m)) {
    const double r = m == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    return negative ? -r : r;
  }
  // Square and multiply. At most 128 products, each within 2^-104, keep the
  // sum within 2^-96 of x^k, so rounding it once gives the nearest double
  // except when x^k lies closer than that to a midpoint (never for the
  // ladders' bases, whose powers were checked).
  int e0 = 0;
  Scaled base{std::frexp(m, &e0), 0.0, e0};
  Scaled acc{0.5, 0.0, 1};
  for (;;) {
    if (k & 1) acc = times(acc, base);
    k >>= 1;
    if (k == 0) break;
    base = times(base, base);
    // The result holds this factor still: its size is settled.
    if (base.exp > 2100 || base.exp < -2200) {
      const double r = base.exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      return negative ? -r : r;
    }
  }
  const double r = std::ldexp(acc.hi + acc.lo, static_cast<int>(acc.exp));
  return negative ? -r : r;
}

}  // namespace quorvel
