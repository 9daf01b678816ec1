// The verified lower bound: dual points, the rounding-safe Cholesky test,
// the Lanczos eigenvalue estimate and the rigorous rounding of the sum.
#include <cmath>
#include <limits>

#include "base/alloc.h"
#include "linalg/linalg.h"
#include "sdp/sdp.h"

namespace quorvel::sdp {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double plain_sum(const std::vector<double>& v) {
  double s = -0.0;
  for (double x : v) s = s + x;
  return s;
}

// Larger of x and 1, a NaN x giving 1.
double at_least_one(double x) { return x > 1.0 ? x : 1.0; }

// ceil(log2(x)) for finite x > 0, exactly: frexp splits x = f * 2^e with f in
// [0.5, 1), and log2(x) is an integer only when f is 0.5.
int ceil_log2(double x) {
  int e = 0;
  const double f = std::frexp(x, &e);
  return f == 0.5 ? e - 1 : e;
}

double dot(const double* a, const double* b, std::uint64_t n, double start) {
  double s = start;
  for (std::uint64_t i = 0; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

SdpBound unverified(const SdpProblem& problem, std::uint64_t rank) {
  SdpBound out;
  out.message = kNoDualPoint;
  out.bound = -kInf;
  out.verified = false;
  out.sweeps = 0;
  out.point.value = -kInf;
  out.point.rank = rank;
  out.point.has_field = problem.has_field;
  return out;
}

// The search itself; every allocation inside is of a size bound_fits accepted.
SdpBound search(const SdpProblem& problem, const SdpOptions& options, std::uint64_t seed,
                std::uint64_t rank) {
  const std::uint64_t dim = problem.dim;
  std::vector<double> work;
  std::vector<double> z(dim);

  // Gershgorin point: -(R_r + c) makes C - diag(y) strictly diagonally
  // dominant by c; c grows fourfold until rounding no longer hides it.
  const std::vector<double> R = row_l1_norms(problem);
  double top = 0.0;
  for (double r : R)
    if (r > top) top = r;
  double c = (top > 1.0 ? top : 1.0) * 0x1p-40;
  std::vector<double> yG;
  double cG = 0.0;
  for (int attempt = 0; attempt < 80; ++attempt) {
    for (std::uint64_t r = 0; r < dim; ++r) z[r] = -(R[r] + c);
    grid_round(z);
    const double s = verification_shift(z);
    if (cholesky_verifies(problem, z, s, work)) {
      yG = z;
      cG = s;
      break;
    }
    c = 4.0 * c;
  }
  if (yG.empty()) return unverified(problem, rank);
  const double eG = plain_sum(yG);

  // Mixing stage: the row values e make sum_r e_r = <C, V V^T>; shifting
  // C - diag(e) by its smallest eigenvalue gives a dual point near the
  // primal value.
  std::vector<double> e = mixing_method(problem, rank, options.sweeps, seed).row_values;
  const double lambda = lanczos_min_eigenvalue(problem, e, options.lanczos_steps, seed);

  std::vector<double> yM;
  double sM = 0.0;
  auto try_shift = [&](double delta) {
    const double step = lambda - delta;
    for (std::uint64_t r = 0; r < dim; ++r) z[r] = e[r] + step;
    grid_round(z);
    const double s = verification_shift(z);
    if (!cholesky_verifies(problem, z, s, work)) return false;
    yM = z;
    sM = s;
    return true;
  };
  const double scaled = std::fabs(lambda) * 1e-6;
  double margin = scaled > 1e-13 ? scaled : 1e-13;  // a NaN estimate gives 1e-13
  double lo = 0.0, hi = 0.0;
  bool found = false;
  for (int round = 0; round < 64 && !found; ++round) {
    if (try_shift(margin)) {
      hi = margin;
      found = true;
    } else {
      lo = margin;
      margin = 2.0 * margin;
    }
  }
  if (found)
    for (int test = 0; test < 8; ++test) {
      const double mid = (hi + lo) * 0.5;
      if (try_shift(mid)) hi = mid;
      else lo = mid;
    }

  SdpBound out;
  out.message = kVerified;
  out.verified = true;
  out.sweeps = options.sweeps;
  out.point.rank = rank;
  out.point.has_field = problem.has_field;
  const double eM = found ? plain_sum(yM) : -kInf;
  if (found && eM > eG) {
    out.bound = eM;
    out.point.y = std::move(yM);
    out.point.shift = sM;
    out.point.mixing_sweeps = options.sweeps;
  } else {
    out.bound = eG;
    out.point.y = std::move(yG);
    out.point.shift = cG;
    out.point.mixing_sweeps = 0;
  }
  out.point.value = out.bound;
  return out;
}

}  // namespace

double verification_shift(const std::vector<double>& y) {
  // After Rump: with u = 2^-53 and gamma = (n+1)u / (1 - (n+1)u), a
  // floating-point Cholesky factorisation of A - shift I that succeeds proves
  // A positive definite once the shift covers the rounding of L L^T: the
  // trace term bounds the relative errors of the dot products, the 2^-1074
  // term their underflow. The sum is doubled and 2^-962 added as a margin
  // for the rounding of the shift itself.
  const double dim = static_cast<double>(y.size());
  double t = 0.0;
  double m = -kInf;
  for (double v : y) {
    t = t - v;
    if (-v > m) m = -v;
  }
  const double gamma = (dim + 1.0) * 0x1p-53 / (1.0 - (dim + 1.0) * 0x1p-53);
  const double u = gamma / (1.0 - gamma);
  return ((m + 2.0 * dim) * 3.0 * dim * 0x1p-1074 + t * u) * 2.0 + 0x1p-962;
}

void grid_round(std::vector<double>& z) {
  double a = 0.0;
  for (double v : z)
    if (std::fabs(v) > a) a = std::fabs(v);
  if (!std::isfinite(a) || a == 0.0) return;
  const double x = a * static_cast<double>(z.size());
  // An overflowing a * dim makes g infinite, and every entry NaN (0 * inf):
  // such a candidate cannot pass the Cholesky test.
  const double g = std::isfinite(x) ? std::ldexp(1.0, ceil_log2(x) - 52) : kInf;
  // g is a power of two, so z / g and the product are exact; floor rounds
  // every entry down, which only lowers the bound.
  for (double& v : z) v = std::floor(v / g) * g;
}

bool cholesky_verifies(const SdpProblem& problem, const std::vector<double>& y, double shift,
                       std::vector<double>& work) {
  const std::uint64_t dim = problem.dim;
  dense_matrix(problem, work);
  for (std::uint64_t r = 0; r < dim; ++r) {
    const double d = -y[r] - shift;
    if (!std::isfinite(d)) return false;
    // One step below: the diagonal is never rounded up past -y_r - shift.
    work[r * dim + r] = std::nextafter(d, -kInf);
  }
  return linalg::cholesky_succeeds(work, dim);
}

bool cholesky_verifies(const SdpProblem& problem, const std::vector<double>& y, double shift) {
  std::vector<double> work;
  return cholesky_verifies(problem, y, shift, work);
}

double lanczos_min_eigenvalue(const SdpProblem& problem, const std::vector<double>& e,
                              std::uint64_t steps, std::uint64_t seed) {
  const std::uint64_t dim = problem.dim;
  Pcg32 stream(seed, 0x1A9C05);
  const std::uint64_t w = std::max<std::uint64_t>(1, std::min(dim, steps));
  std::vector<double> q0 = uniform_pm1(stream, dim);
  const double nn = dot(q0.data(), q0.data(), dim, -0.0);
  if (!(nn > 0.0)) return 0.0;
  const double norm = std::sqrt(nn);
  std::vector<double> basis;
  basis.reserve((w + 1) * dim);
  for (double x : q0) basis.push_back(x / norm);
  std::vector<double> alpha, beta;
  for (std::uint64_t j = 0; j < w; ++j) {
    std::vector<double> qj(basis.begin() + j * dim, basis.begin() + (j + 1) * dim);
    std::vector<double> u = row_residual(problem, e, qj);
    const double a = dot(u.data(), qj.data(), dim, 0.0);
    alpha.push_back(a);
    const std::uint64_t vectors = basis.size() / dim;
    for (int pass = 0; pass < 2; ++pass)
      for (std::uint64_t b = 0; b < vectors; ++b) {
        const double* bv = basis.data() + b * dim;
        const double d = dot(u.data(), bv, dim, -0.0);
        for (std::uint64_t i = 0; i < dim; ++i) u[i] = u[i] - d * bv[i];
      }
    const double bnorm = std::sqrt(dot(u.data(), u.data(), dim, -0.0));
    if (at_least_one(std::fabs(a)) * 1e-14 > bnorm) break;
    beta.push_back(bnorm);
    for (double x : u) basis.push_back(x / bnorm);
  }
  const std::uint64_t m = alpha.size();
  std::vector<double> T(m * m, 0.0);
  for (std::uint64_t j = 0; j < m; ++j) {
    T[j * m + j] = alpha[j];
    if (j + 1 < m) T[j * m + j + 1] = T[(j + 1) * m + j] = beta[j];
  }
  linalg::jacobi_eigen(T, m);
  double lambda = kInf;
  for (std::uint64_t j = 0; j < m; ++j)
    if (T[j * m + j] < lambda) lambda = T[j * m + j];
  return lambda;
}

bool bound_fits(std::uint64_t dim, std::uint64_t rank, std::uint64_t lanczos_steps) {
  const std::uint64_t k = clamp_rank(rank, dim);
  const std::uint64_t w = std::max<std::uint64_t>(1, std::min(dim, lanczos_steps));
  const auto square = bytes_within_limit(dim, dim);
  const auto factors = bytes_within_limit(dim, k);
  const auto basis = bytes_within_limit(w + 1, dim);
  if (!square || !factors || !basis) return false;
  return *square + *factors + *basis <= alloc_limit() / sizeof(double);
}

SdpBound bound(const SdpProblem& problem, const SdpOptions& options, std::uint64_t seed) {
  if (problem.dim == 0) {
    SdpBound out;
    out.message = kEmptyGraph;
    return out;
  }
  const std::uint64_t rank = options.rank.value_or(default_rank(problem.dim));
  if (!bound_fits(problem.dim, rank, options.lanczos_steps)) return unverified(problem, rank);
  SdpBound out;
  if (!try_alloc([&] { out = search(problem, options, seed, rank); }))
    return unverified(problem, rank);
  return out;
}

SdpBound bound(const graph::Graph& graph, const SdpOptions& options, std::uint64_t seed) {
  return bound(SdpProblem::from_graph(graph), options, seed);
}

Verified verify_dual(const DualPoint& point, const SdpProblem& problem) {
  const std::uint64_t dim = problem.dim;
  const std::vector<double>& y = point.y;
  if (y.size() != dim) return VerifyError{LengthMismatch{y.size(), dim}};
  for (double v : y)
    if (!std::isfinite(v)) return VerifyError{NonFinite{}};
  if (!std::isfinite(point.value)) return VerifyError{NonFinite{}};
  const auto square = bytes_within_limit(dim, dim);
  if (!square || *square > alloc_limit() / sizeof(double)) return VerifyError{TooLarge{dim}};
  bool proven = false;
  if (!try_alloc([&] { proven = cholesky_verifies(problem, y, verification_shift(y)); }))
    return VerifyError{TooLarge{dim}};
  if (!proven) return VerifyError{NotPositiveDefinite{}};

  // Neumaier's compensated sum, then a downward step that covers its error,
  // twice 2u|s| plus dim^2 u'^2 sum|y| (u = 2^-53, u' = 2^-52), with sum|y|
  // itself raised by one step so that its own rounding cannot shrink it.
  double h = 0.0, corr = 0.0;
  for (double a : y) {
    const double g = h + a;
    if (std::fabs(h) >= std::fabs(a)) corr = corr + ((h - g) + a);
    else corr = corr + ((a - g) + h);
    h = g;
  }
  const double s = h + corr;
  double abs_sum = -0.0;
  for (double a : y) abs_sum = abs_sum + std::fabs(a);
  const double abs_up = std::nextafter(abs_sum, kInf);
  const double d = static_cast<double>(dim);
  return s - (d * d * 0x1p-52 * 0x1p-52 * abs_up + std::fabs(s) * 0x1p-51);
}

Verified verify_dual(const DualPoint& point, const graph::Graph& graph) {
  return verify_dual(point, SdpProblem::from_graph(graph));
}

}  // namespace quorvel::sdp
