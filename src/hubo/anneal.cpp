// The higher-order Metropolis anneal.
//
// The kernel keeps the sign of every term's product, prod_{j in t} s_j, as one
// bit per term (set for -1). Flipping spin i negates exactly the terms in
// incidence[i], so a flip toggles their bits, and the flip's energy change is
// 2 * (sum over incidence[i], in incidence order, of w_t with its sign bit
// XORed with the term's bit). Multiplying a weight by +-1 is exact and equals
// that sign-bit XOR (zeros included), so every summand, the sum and every
// accept decision are bit for bit those of forming each product afresh.
//
// Layout: each spin's incident terms are one contiguous run of (weight, term)
// entries, read in spin order, and the sign bits of 10^6 terms take 125 KiB,
// so a proposal streams its run and touches only a cache-resident bit array.
#include <algorithm>
#include <bit>
#include <cmath>

#include "hubo/hubo.h"
#include "rng/rng.h"

namespace quorvel::hubo {

namespace {

constexpr std::uint64_t kStream = 0x40B0;
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// beta of rung g of `rungs`, a geometric ladder from e to e * q.
double rung_beta(double e, double q, std::uint64_t g, std::uint64_t rungs) {
  if (rungs < 2) return std::pow(q, 1.0) * e;
  return std::pow(q, static_cast<double>(g) / static_cast<double>(rungs - 1)) * e;
}

struct Entry {
  std::uint64_t weight_bits;
  std::uint64_t term;
};

struct Chain {
  std::vector<std::uint64_t> offsets;  // n + 1: spin i's entries are [offsets[i], offsets[i+1])
  std::vector<Entry> entries;          // incidence lists in spin order
  std::vector<std::uint64_t> weight_bits;  // per term, in term order
  std::vector<std::uint64_t> negative;     // bit t set when term t's product is -1
  std::vector<std::int8_t> spins;
  std::uint64_t accepted = 0;

  Chain(const Hubo& h, std::vector<std::int8_t> start) : spins(std::move(start)) {
    const std::uint64_t T = h.terms.size();
    offsets.assign(h.n + 1, 0);
    for (std::uint64_t i = 0; i < h.n; ++i) offsets[i + 1] = offsets[i] + h.incidence[i].size();
    entries.resize(offsets[h.n]);
    weight_bits.resize(T);
    negative.assign((T + 63) / 64, 0);
    for (std::uint64_t t = 0; t < T; ++t) {
      weight_bits[t] = std::bit_cast<std::uint64_t>(h.terms[t].weight);
      int p = 1;
      for (std::uint32_t v : h.terms[t].variables) p *= spins[v];
      if (p < 0) toggle(t);
    }
    for (std::uint64_t i = 0; i < h.n; ++i) {
      Entry* e = entries.data() + offsets[i];
      for (std::uint64_t t : h.incidence[i]) *e++ = {weight_bits[t], t};
    }
  }

  void toggle(std::uint64_t t) { negative[t >> 6] ^= std::uint64_t{1} << (t & 63); }
  // w_t * prod s over term t, as the weight with its sign bit XORed.
  double signed_weight(std::uint64_t bits, std::uint64_t t) const {
    return std::bit_cast<double>(bits ^ (((negative[t >> 6] >> (t & 63)) & 1) << 63));
  }

  // -sum_t w_t prod s in term order, formed exactly as Hubo::energy forms it.
  double energy() const {
    double e = -0.0;
    for (std::uint64_t t = 0; t < weight_bits.size(); ++t) e = e - signed_weight(weight_bits[t], t);
    return e;
  }

  // One sweep in index order at beta. A non-positive change flips without a
  // draw; a positive one (or NaN, from an overflowing sum) draws u and flips
  // when u < exp(-dE beta), which a NaN never satisfies.
  void sweep(double beta, Pcg32& rng) {
    const double minus_beta = -beta;
    const std::uint64_t n = spins.size();
    for (std::uint64_t i = 0; i < n; ++i) {
      const Entry* first = entries.data() + offsets[i];
      const Entry* last = entries.data() + offsets[i + 1];
      double v = -0.0;
      for (const Entry* k = first; k < last; ++k) v += signed_weight(k->weight_bits, k->term);
      const double dE = 2.0 * v;
      if (!(dE <= 0.0)) {
        const double u = rng.next_f64();
        if (!(u < std::exp(dE * minus_beta))) continue;
      }
      spins[i] = static_cast<std::int8_t>(-spins[i]);
      ++accepted;
      for (const Entry* k = first; k < last; ++k) toggle(k->term);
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
  Chain chain(*this, rng::random_spins_reversed(rng, n));
  std::vector<std::int8_t> best = chain.spins;
  double best_energy = chain.energy();

  const double e = ladder.beta_min > 1e-12 ? ladder.beta_min : 1e-12;
  const double q = (ladder.beta_max > e ? ladder.beta_max : e) / e;
  const std::uint64_t rungs = ladder.rungs > 1 ? ladder.rungs : 1;
  const std::uint64_t m = ladder.sweeps > 1 ? ladder.sweeps : 1;

  for (std::uint64_t g = 0; g < rungs; ++g) {
    const double beta = rung_beta(e, q, g, ladder.rungs);
    for (std::uint64_t k = 0; k < m; ++k) {
      chain.sweep(beta, rng);
      r.proposals += n;
      if (updates != nullptr) *updates += n;
      const double now = chain.energy();
      if (now < best_energy) {
        best_energy = now;
        std::copy(chain.spins.begin(), chain.spins.end(), best.begin());
      }
    }
  }
  r.accepted = chain.accepted;
  r.energy = energy(best.data());
  r.spins = std::move(best);
  return r;
}

}  // namespace quorvel::hubo
