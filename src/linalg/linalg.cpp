#include "linalg/linalg.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace quorvel::linalg {

std::vector<double> jacobi_eigen(std::vector<double>& a, std::uint64_t m) {
  const std::size_t n = static_cast<std::size_t>(m);
  std::vector<double> v(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;

  double s = -0.0;
  for (std::size_t e = 0; e < n * n; ++e) s = s + a[e] * a[e];
  if (n == 0) s = 0x1p-1022;
  if (!(s >= 0x1p-1022)) s = 0x1p-1022;  // also lifts a NaN norm to the floor
  const double tau = std::sqrt(s) * 1e-16;
  const double sigma = s * 1e-22;

  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = -0.0;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) off = off + a[p * n + q] * a[p * n + q];
    if (sigma > off) break;
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        if (std::fabs(apq) < tau) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) * 0.5 / apq;
        // copysign gives +1 for +0 and -1 for -0; a NaN theta makes t NaN.
        const double t =
            std::copysign(1.0, theta) / (std::sqrt(theta * theta + 1.0) + std::fabs(theta));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double sn = t * c;
        for (std::size_t r = 0; r < n; ++r) {
          const double arp = a[r * n + p], arq = a[r * n + q];
          a[r * n + p] = c * arp - sn * arq;
          a[r * n + q] = sn * arp + c * arq;
        }
        for (std::size_t r = 0; r < n; ++r) {
          const double apr = a[p * n + r], aqr = a[q * n + r];
          a[p * n + r] = c * apr - sn * aqr;
          a[q * n + r] = sn * apr + c * aqr;
        }
        for (std::size_t r = 0; r < n; ++r) {
          const double vpr = v[p * n + r], vqr = v[q * n + r];
          v[p * n + r] = c * vpr - sn * vqr;
          v[q * n + r] = sn * vpr + c * vqr;
        }
      }
  }
  return v;
}

namespace {

// x[k] <- x[k] - y0[k]*f0 - y1[k]*f1 - y2[k]*f2 - y3[k]*f3 for k in [0, len):
// each element sees its four subtractions in this order, exactly as four
// single passes would apply them.
inline void subtract4(double* x, const double* y0, const double* y1, const double* y2,
                      const double* y3, double f0, double f1, double f2, double f3,
                      std::size_t len) {
  for (std::size_t k = 0; k < len; ++k) {
    double t = x[k];
    t = t - y0[k] * f0;
    t = t - y1[k] * f1;
    t = t - y2[k] * f2;
    t = t - y3[k] * f3;
    x[k] = t;
  }
}

inline void subtract1(double* x, const double* y, double f, std::size_t len) {
  for (std::size_t k = 0; k < len; ++k) x[k] = x[k] - y[k] * f;
}

// Subtracts the factor columns j in [j0, j1) from row i's tail [i, m): every
// element gets its products in increasing j.
void subtract_columns(double* a, std::size_t m, std::size_t i, std::size_t j0, std::size_t j1) {
  double* x = a + i * m + i;
  const std::size_t len = m - i;
  std::size_t j = j0;
  for (; j + 4 <= j1; j += 4) {
    const double* r0 = a + j * m;
    const double* r1 = r0 + m;
    const double* r2 = r1 + m;
    const double* r3 = r2 + m;
    subtract4(x, r0 + i, r1 + i, r2 + i, r3 + i, r0[i], r1[i], r2[i], r3[i], len);
  }
  for (; j < j1; ++j) subtract1(x, a + j * m + i, a[j * m + i], len);
}

}  // namespace

bool cholesky_succeeds(std::vector<double>& a, std::uint64_t m64) {
  // Row i of `a` (entries k >= i) becomes column i of the factor: L[k][i] is
  // stored at a[i*m + k]. Rows are processed in blocks: first every finished
  // column left of the block is subtracted from all rows of the block (while
  // those columns sit in cache), then the columns inside the block. Each
  // element still receives its subtractions in increasing column order, so
  // the arithmetic is the plain left-looking sequence.
  const std::size_t m = static_cast<std::size_t>(m64);
  constexpr std::size_t kBlock = 32;
  double* p = a.data();
  for (std::size_t i0 = 0; i0 < m; i0 += kBlock) {
    const std::size_t i1 = std::min(m, i0 + kBlock);
    for (std::size_t j0 = 0; j0 < i0; j0 += 4 * kBlock) {
      const std::size_t j1 = std::min(i0, j0 + 4 * kBlock);
      for (std::size_t i = i0; i < i1; ++i) subtract_columns(p, m, i, j0, j1);
    }
    for (std::size_t i = i0; i < i1; ++i) {
      subtract_columns(p, m, i, i0, i);
      double* row = p + i * m;
      const double o = row[i];
      if (!(o > 0.0 && o < std::numeric_limits<double>::infinity())) return false;
      const double l = std::sqrt(o);
      row[i] = l;
      for (std::size_t k = i + 1; k < m; ++k) {
        const double w = row[k] / l;
        if (!std::isfinite(w)) return false;
        row[k] = w;
      }
    }
  }
  return true;
}

}  // namespace quorvel::linalg
