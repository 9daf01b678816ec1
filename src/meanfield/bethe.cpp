// The Bethe approximation by damped loopy belief propagation on cavity biases.
#include <cmath>

#include "base/fault.h"
#include "meanfield/meanfield.h"
#include "meanfield/sweeps.h"

namespace quorvel::meanfield {

namespace {

constexpr double kLn2 = 0.6931471805599453;

// ln(2 cosh x) = |x| + ln(1 + e^{-2|x|}): never overflows, exact at 0.
double ln_2cosh(double x) {
  const double a = std::fabs(x);
  return a + std::log1p(std::exp(-2.0 * a));
}

// atanh(tanh(a) tanh(b)) for a = beta J, b = beta K. Where the product is
// well inside (-1, 1) the direct form is accurate. Near +-1 it loses digits,
// and where both tanh round to +-1 it is infinite; there the identity
//   (1 + tanh a tanh b) / (1 - tanh a tanh b) = cosh(a + b) / cosh(a - b)
// gives (ln 2cosh(a + b) - ln 2cosh(a - b)) / 2, finite for finite a and b.
double atanh_tanh_product(double a, double b) {
  const double t = std::tanh(a) * std::tanh(b);
  if (!(std::fabs(t) > 0.999)) return std::log1p(2.0 * t / (1.0 - t)) * 0.5;
  return (ln_2cosh(a + b) - ln_2cosh(a - b)) * 0.5;
}

// ln of a sum of four exponentials, shifted by the largest exponent so that
// no term overflows; the terms are added in the given order.
double log_sum_exp4(const double (&x)[4]) {
  double top = x[0];
  for (double v : x)
    if (v > top || std::isnan(top)) top = v;
  if (std::isinf(top)) return top;  // +inf dominates; all -inf gives -inf
  double sum = 0.0;
  for (double v : x) sum = sum + std::exp(v - top);
  return top + std::log(sum);
}

// Field of row j from h_j and its incoming biases, without slot `skip`.
double cavity(const graph::Graph& g, const std::vector<double>& u, std::uint64_t j,
              std::uint64_t skip) {
  double K = g.h[j];
  for (std::uint64_t l = g.offsets[j]; l < g.offsets[j + 1]; ++l)
    if (l != skip) K = K + u[l];
  return K;
}

}  // namespace

std::vector<std::uint64_t> slot_owners(const graph::Graph& g) {
  std::vector<std::uint64_t> owners(g.ids.size());
  for (std::uint64_t i = 0; i < g.n; ++i)
    for (std::uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k) owners[k] = i;
  return owners;
}

std::vector<std::uint64_t> reverse_edges(const graph::Graph& g,
                                         const std::vector<std::uint64_t>& owners) {
  std::vector<std::uint64_t> reverse(g.ids.size());
  for (std::uint64_t k = 0; k < g.ids.size(); ++k) {
    const std::uint64_t i = owners[k], j = g.ids[k];
    std::uint64_t l = g.offsets[j];
    while (l < g.offsets[j + 1] && g.ids[l] != i) ++l;
    QV_ASSERT(l < g.offsets[j + 1], "symmetric adjacency");
    reverse[k] = l;
  }
  return reverse;
}

MeanFieldResult bethe(const graph::Graph& g, double beta, std::uint64_t max_iter, double damping) {
  MeanFieldResult out;
  out.beta = beta;
  const std::uint64_t slots = g.ids.size();
  std::vector<double> u(slots, 0.0);
  const std::vector<std::uint64_t> owners = slot_owners(g);
  const std::vector<std::uint64_t> reverse = reverse_edges(g, owners);
  // As beta -> 0 the bias atanh(tanh(beta J) tanh(beta K)) / beta behaves as
  // beta J K -> 0, so at beta = 0 the update's bias term is its limit 0.
  const bool at_zero = beta == 0.0;

  iterate(out, max_iter, slots == 0, 1e-14, [&] {
    double residual = 0.0;
    for (std::uint64_t k = 0; k < slots; ++k) {
      const double K = cavity(g, u, g.ids[k], reverse[k]);
      const double bias =
          at_zero ? 0.0 : atanh_tanh_product(g.couplings[k] * beta, K * beta) / beta;
      const double next = bias * (1.0 - damping) + damping * u[k];
      track(std::fabs(next - u[k]), residual);
      u[k] = next;
    }
    return residual;
  });

  out.magnetizations.resize(g.n);
  double L = 0.0;
  for (std::uint64_t i = 0; i < g.n; ++i) {
    double H = g.h[i];
    for (std::uint64_t l = g.offsets[i]; l < g.offsets[i + 1]; ++l) H = H + u[l];
    out.magnetizations[i] = std::tanh(beta * H);
    const double d = static_cast<double>(g.degree(i));
    L = L + (1.0 - d) * ln_2cosh(beta * H);
    for (std::uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k) {
      const std::uint64_t j = g.ids[k];
      if (j <= i) continue;
      const double J = g.couplings[k];
      const double ci = H - u[k];
      const double cj = cavity(g, u, j, reverse[k]);
      const double x[4] = {beta * ((J - ci) - cj), beta * ((-J - ci) + cj),
                           beta * ((ci - J) - cj), beta * ((ci + J) + cj)};
      L = L + log_sum_exp4(x);
    }
  }
  // Z = 2^n at beta = 0; the sum above reaches it only up to rounding.
  out.ln_z = at_zero ? static_cast<double>(g.n) * kLn2 : L;
  return out;
}

}  // namespace quorvel::meanfield
