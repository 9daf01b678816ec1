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
inline void subtract4(double* __restrict__ x, const double* __restrict__ y0,
                      const double* __restrict__ y1, const double* __restrict__ y2,
                      const double* __restrict__ y3, double f0, double f1, double f2, double f3,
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

// Subtracts the factor columns j in [j0, j1) from row i over k in [kb, ke):
// every element gets its products in increasing j.
void subtract_row(double* a, std::size_t m, std::size_t i, std::size_t j0, std::size_t j1,
                  std::size_t kb, std::size_t ke) {
  if (kb >= ke) return;
  double* x = a + i * m + kb;
  const std::size_t len = ke - kb;
  std::size_t j = j0;
  for (; j + 4 <= j1; j += 4) {
    const double* r0 = a + j * m;
    const double* r1 = r0 + m;
    const double* r2 = r1 + m;
    const double* r3 = r2 + m;
    subtract4(x, r0 + kb, r1 + kb, r2 + kb, r3 + kb, r0[i], r1[i], r2[i], r3[i], len);
  }
  for (; j < j1; ++j) subtract1(x, a + j * m + kb, a[j * m + i], len);
}

// Four rows x_r[k] <- x_r[k] - y0[k]*f[r][0] - ... - y3[k]*f[r][3], so that
// every loaded factor entry serves four rows; per element the subtractions
// come in the same order as in subtract4.
inline void kernel4x4(double* __restrict__ x0, double* __restrict__ x1, double* __restrict__ x2,
                      double* __restrict__ x3, const double* __restrict__ y0,
                      const double* __restrict__ y1, const double* __restrict__ y2,
                      const double* __restrict__ y3, const double* f, std::size_t len) {
  const double f00 = f[0], f01 = f[1], f02 = f[2], f03 = f[3];
  const double f10 = f[4], f11 = f[5], f12 = f[6], f13 = f[7];
  const double f20 = f[8], f21 = f[9], f22 = f[10], f23 = f[11];
  const double f30 = f[12], f31 = f[13], f32 = f[14], f33 = f[15];
  for (std::size_t k = 0; k < len; ++k) {
    const double b0 = y0[k], b1 = y1[k], b2 = y2[k], b3 = y3[k];
    x0[k] = (((x0[k] - b0 * f00) - b1 * f01) - b2 * f02) - b3 * f03;
    x1[k] = (((x1[k] - b0 * f10) - b1 * f11) - b2 * f12) - b3 * f13;
    x2[k] = (((x2[k] - b0 * f20) - b1 * f21) - b2 * f22) - b3 * f23;
    x3[k] = (((x3[k] - b0 * f30) - b1 * f31) - b2 * f32) - b3 * f33;
  }
}

// subtract_row for the four rows i .. i+3 at once. The rows (>= i) and the
// factor columns (< i) are distinct rows of `a`, so the pointers never alias.
void subtract_rows4(double* a, std::size_t m, std::size_t i, std::size_t j0, std::size_t j1,
                    std::size_t kb, std::size_t ke) {
  if (kb >= ke) return;
  double* x = a + i * m + kb;
  std::size_t j = j0;
  for (; j + 4 <= j1; j += 4) {
    const double* y = a + j * m;
    double f[16];
    for (std::size_t r = 0; r < 4; ++r)
      for (std::size_t c = 0; c < 4; ++c) f[r * 4 + c] = y[c * m + i + r];
    kernel4x4(x, x + m, x + 2 * m, x + 3 * m, y + kb, y + m + kb, y + 2 * m + kb, y + 3 * m + kb,
              f, ke - kb);
  }
  for (std::size_t r = 0; r < 4; ++r) subtract_row(a, m, i + r, j, j1, kb, ke);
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
  constexpr std::size_t kBlock = 32, kPanel = 128;
  double* p = a.data();
  for (std::size_t i0 = 0; i0 < m; i0 += kBlock) {
    const std::size_t i1 = std::min(m, i0 + kBlock);
    for (std::size_t j0 = 0; j0 < i0; j0 += kPanel) {
      const std::size_t j1 = std::min(i0, j0 + kPanel);
      // The triangle inside the block row by row, the rectangle right of
      // the block four rows at a time.
      for (std::size_t i = i0; i < i1; ++i) subtract_row(p, m, i, j0, j1, i, i1);
      std::size_t i = i0;
      for (; i + 4 <= i1; i += 4) subtract_rows4(p, m, i, j0, j1, i1, m);
      for (; i < i1; ++i) subtract_row(p, m, i, j0, j1, i1, m);
    }
    for (std::size_t i = i0; i < i1; ++i) {
      subtract_row(p, m, i, i0, i, i, m);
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
