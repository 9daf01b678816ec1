// Annealed importance sampling of ln Z along a ladder from beta = 0.
#include <cmath>
#include <limits>

#include "base/fault.h"
#include "free_energy/free_energy.h"

namespace quorvel::free_energy {

double log_sum_exp(const std::vector<double>& w, double scale) {
  double m = -std::numeric_limits<double>::infinity();
  for (double x : w)
    if (scale * x > m) m = scale * x;  // NaN never compares greater
  if (m == -std::numeric_limits<double>::infinity()) return m;
  double sum = 0.0;
  for (double x : w) sum += std::exp(scale * x - m);
  return m + std::log(sum);
}

AisEstimate ais_estimate(std::uint64_t n, double beta, std::vector<double>&& log_weights) {
  AisEstimate est;
  const double R = static_cast<double>(log_weights.size());
  // Doubling is exact, so the doubled weights need no list of their own.
  const double L1 = log_sum_exp(log_weights, 1.0);
  const double L2 = log_sum_exp(log_weights, 2.0);
  est.log_weights = std::move(log_weights);
  est.n = n;
  est.beta = beta;
  est.ln_z = static_cast<double>(n) * kLn2 + L1 - std::log(R);
  est.ess = std::exp(L1 + L1 - L2);
  return est;
}

// The weight uses the energy of the state that arrives at beta_i, before any
// sweep there: that state follows the chain's distribution at beta_{i-1}, so
// exp(-(beta_i - beta_{i-1}) E) is the ratio of the two unnormalised weights.
double ais_log_weight(const graph::Graph& g, const std::vector<double>& betas,
                      std::uint64_t sweeps, std::uint64_t seed, std::uint64_t run) {
  Pcg32 rng(seed, run);
  std::vector<std::int8_t> spins = rng::random_spins(rng, g.n);
  gibbs::FieldMemo memo;
  gibbs::KeptRows kept;
  double log_w = 0.0;
  for (std::size_t i = 1; i < betas.size(); ++i) {
    const double E = g.energy(spins);
    for (std::uint64_t k = 0; k < sweeps; ++k) sweep(g, betas[i], spins, rng, memo, kept);
    log_w = log_w - (betas[i] - betas[i - 1]) * E;
  }
  return log_w;
}

AisEstimate ln_z_ais(const graph::Graph& g, const std::vector<double>& betas, std::uint64_t sweeps,
                     std::uint64_t runs, std::uint64_t seed) {
  check_ladder(betas);
  QV_ASSERT(runs >= 1, "assertion failed: runs >= 1");
  std::vector<double> log_weights;
  log_weights.reserve(runs);
  for (std::uint64_t e = 0; e < runs; ++e)
    log_weights.push_back(ais_log_weight(g, betas, sweeps, seed, e));
  return ais_estimate(g.n, betas.back(), std::move(log_weights));
}

}  // namespace quorvel::free_energy
