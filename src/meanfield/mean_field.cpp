// Naive mean field: damped fixed-point sweeps of the magnetisations and the
// Gibbs-Bogoliubov functional.
#include <cmath>

#include "base/fault.h"
#include "meanfield/meanfield.h"
#include "meanfield/sweeps.h"

namespace quorvel::meanfield {

MeanFieldResult mean_field(const graph::Graph& g, double beta, std::uint64_t max_iter,
                           double damping) {
  MeanFieldResult out;
  out.beta = beta;
  std::vector<double>& m = out.magnetizations;
  // Starting off zero matters when every h is 0: all-zero magnetisations are then a fixed point
  // the sweeps would never leave.
  m.assign(g.n, 0.01);
  iterate(out, max_iter, g.n == 0, 1e-13, [&] {
    double residual = 0.0;
    // Updates are in place, so spins later in row order already see this sweep's new values.
    for (std::uint64_t i = 0; i < g.n; ++i) {
      double field = g.h[i];
      for (std::uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
        field = field + g.couplings[k] * m[g.ids[k]];
      // With damping 0.5, tanh(beta f) = 0.8 and m_i = 0.2, the new value is 0.5.
      const double next = std::tanh(field * beta) * (1.0 - damping) + damping * m[i];
      track(std::fabs(next - m[i]), residual);
      m[i] = next;
    }
    return residual;
  });
  out.ln_z = ln_z_functional(g, beta, m);
  return out;
}

double ln_z_functional(const graph::Graph& g, double beta, const std::vector<double>& m) {
  QV_ASSERT(m.size() == g.n, "assertion failed: magnetizations.len() == n");
  double E = 0.0;
  for (std::uint64_t i = 0; i < g.n; ++i) {
    E = E + g.h[i] * m[i];
    // Each coupling is counted once, from the row of its smaller index.
    for (std::uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
      if (g.ids[k] > i) E = E + (g.couplings[k] * m[i]) * m[g.ids[k]];
  }
  // Entropy of independent spins with P(+1) = c and P(-1) = a; 0 ln 0 = 0.
  double S = 0.0;
  for (double mi : m) {
    const double c = (1.0 + mi) * 0.5, a = (1.0 - mi) * 0.5;
    // A magnetisation outside [-1, 1] makes one of c, a negative, and its term then counts as 0.
    const double tc = c > 0.0 ? c * std::log(c) : 0.0;
    const double ta = a > 0.0 ? a * std::log(a) : 0.0;
    S = S - (tc + ta);
  }
  return beta * E + S;
}

}  // namespace quorvel::meanfield
