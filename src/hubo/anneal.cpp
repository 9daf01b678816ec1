// The higher-order Metropolis anneal.
//
// The kernel keeps one signed weight per term, w_t * prod_{j in t} s_j, for
// the current spins. Flipping spin i negates exactly the terms in
// incidence[i], so a flip negates their signed weights, and the flip's energy
// change is 2 * (sum of the signed weights over incidence[i], in incidence
// order). Multiplying a weight by +-1 and negating it are exact, so each
// signed weight is bit for bit the product the definition forms, and the sum
// (and with it every accept decision) is the same as evaluating every term's
// product afresh; a proposal then reads one double per incident term.
#include <algorithm>
#include <cmath>

#include "hubo/hubo.h"
#include "rng/rng.h"

namespace quorvel::hubo {

namespace {

constexpr std::uint64_t kStream = 0x40B0;

// -sum of the signed weights in term order: the energy of the current spins,
// formed exactly as Hubo::energy forms it.
double signed_energy(const std::vector<double>& signed_weight) {
  double e = -0.0;
  for (double x : signed_weight) e = e - x;
  return e;
}

// beta of rung g of `rungs`, a geometric ladder from e to e * q.
double rung_beta(double e, double q, std::uint64_t g, std::uint64_t rungs) {
  if (rungs < 2) return std::pow(q, 1.0) * e;
  return std::pow(q, static_cast<double>(g) / static_cast<double>(rungs - 1)) * e;
}

struct Chain {
  const std::vector<std::vector<std::uint64_t>>& incidence;
  std::vector<double>& signed_weight;
  std::vector<std::int8_t>& spins;
  Pcg32& rng;
  std::uint64_t accepted = 0;

  // One sweep in index order at beta. A non-positive change flips without a
  // draw; a positive one (or NaN, from an overflowing sum) draws u and flips
  // when u < exp(-dE beta), which a NaN never satisfies.
  void sweep(double beta) {
    const double minus_beta = -beta;
    const std::uint64_t n = spins.size();
    double* sw = signed_weight.data();
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t* first = incidence[i].data();
      const std::uint64_t* last = first + incidence[i].size();
      double v = -0.0;
      for (const std::uint64_t* k = first; k < last; ++k) v += sw[*k];
      const double dE = 2.0 * v;
      if (!(dE <= 0.0)) {
        const double u = rng.next_f64();
        if (!(u < std::exp(dE * minus_beta))) continue;
      }
      spins[i] = static_cast<std::int8_t>(-spins[i]);
      ++accepted;
      for (const std::uint64_t* k = first; k < last; ++k) sw[*k] = -sw[*k];
    }
  }
};

}  // namespace

AnnealResult Hubo::anneal(const Ladder& ladder, std::uint64_t seed,
                          std::uint64_t* updates) const {
  AnnealResult r;
  r.ancillas_avoided = ancillas_avoided();
  if (n == 0) return r;

  Pcg32 rng(seed, kStream);
  std::vector<std::int8_t> s = rng::random_spins_reversed(rng, n);
  std::vector<double> signed_weight(terms.size());
  for (std::uint64_t t = 0; t < terms.size(); ++t) {
    int p = 1;
    for (std::uint32_t v : terms[t].variables) p *= s[v];
    signed_weight[t] = terms[t].weight * p;
  }
  std::vector<std::int8_t> best = s;
  double best_energy = signed_energy(signed_weight);

  const double e = ladder.beta_min > 1e-12 ? ladder.beta_min : 1e-12;
  const double q = (ladder.beta_max > e ? ladder.beta_max : e) / e;
  const std::uint64_t rungs = ladder.rungs > 1 ? ladder.rungs : 1;
  const std::uint64_t m = ladder.sweeps > 1 ? ladder.sweeps : 1;

  Chain chain{incidence, signed_weight, s, rng};
  for (std::uint64_t g = 0; g < rungs; ++g) {
    const double beta = rung_beta(e, q, g, ladder.rungs);
    for (std::uint64_t k = 0; k < m; ++k) {
      chain.sweep(beta);
      r.proposals += n;
      if (updates != nullptr) *updates += n;
      const double now = signed_energy(signed_weight);
      if (now < best_energy) {
        best_energy = now;
        std::copy(s.begin(), s.end(), best.begin());
      }
    }
  }
  r.accepted = chain.accepted;
  r.energy = energy(best.data());
  r.spins = std::move(best);
  return r;
}

}  // namespace quorvel::hubo
