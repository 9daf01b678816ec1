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
// Layout (AnnealLayout, kept in the handle): each spin's incident terms are
// one contiguous run of parallel (weight, term) entries, read in spin order,
// and the sign bits of 10^6 terms take 125 KiB, so a proposal streams its run
// and touches only a cache-resident bit array.
//
// Four spins at a time: their four sums are formed side by side, each in its
// own incidence order, so the four dependent add chains overlap. A sum read
// before the earlier spins of its group were decided is still the sum at its
// own turn unless one of those spins flipped and shares a term with it (only
// their shared terms change sign); such a sum is formed again at its turn.
//
// Exact problems: when every weight is an integer multiple m_t 2^e of one
// power of two and sum |m_t| < 2^53, every partial sum of signed weights (in
// any order) is a multiple of 2^e below 2^53 2^e in magnitude, hence a double,
// so every rounded sum is the exact one. Then the energy after a flip is the
// energy before plus the flip's change, exactly, and the energy is carried
// along instead of being summed over all terms after every sweep.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/fault.h"
#include "hubo/hubo.h"
#include "rng/rng.h"

namespace quorvel::hubo {

namespace {

constexpr std::uint64_t kStream = 0x40B0;
constexpr std::uint64_t kSaturated = ~std::uint64_t{0};
constexpr std::uint64_t kMinusZero = std::uint64_t{1} << 63;

// beta of rung g of `rungs`, a geometric ladder from e to e * q.
double rung_beta(double e, double q, std::uint64_t g, std::uint64_t rungs) {
  if (rungs < 2) return std::pow(q, 1.0) * e;
  return std::pow(q, static_cast<double>(g) / static_cast<double>(rungs - 1)) * e;
}

std::uint64_t shifted(std::uint64_t v, int by) {
  if (v == 0) return 0;
  if (by >= 64 || v > (kSaturated >> by)) return kSaturated;
  return v << by;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kSaturated - b ? kSaturated : a + b;
}

// Folds a finite weight into the common power of two and the sum of the
// integer multiples.
void note_weight(AnnealLayout& l, double w) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(w);
  const int field = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  if (field != 0) m |= std::uint64_t{1} << 52;
  if (m == 0) return;  // +-0 adds nothing to any sum
  const int zeros = std::countr_zero(m);
  m >>= zeros;
  const int e = (field != 0 ? field - 1075 : -1074) + zeros;
  if (l.magnitude == 0) {
    l.lowest = e;
    l.magnitude = m;
    return;
  }
  if (e < l.lowest) {
    l.magnitude = shifted(l.magnitude, l.lowest - e);
    l.lowest = e;
  }
  l.magnitude = saturating_add(l.magnitude, shifted(m, e - l.lowest));
}

// Every signed partial sum is exact: see the file comment. The exponent bound
// keeps twice the largest sum finite.
bool exact(const AnnealLayout& l) {
  return l.magnitude < (std::uint64_t{1} << 53) && l.lowest <= 970;
}

// Brings the layout up to the handle's terms. Runs move towards the end to
// make room, in place, and the new terms' entries go at the end of each run,
// so every run stays in term order.
void extend(AnnealLayout& l, const Hubo& h) {
  const std::uint64_t T = h.terms.size();
  QV_ASSERT(T <= 0xFFFFFFFFull, "the anneal indexes terms with 32 bits");
  if (l.offsets.size() != h.n + 1) {
    l = AnnealLayout{};
    l.offsets.assign(h.n + 1, 0);
    l.conflicts.assign(h.n, 0);
  }
  if (l.covered == T && !l.weights.empty()) return;
  std::vector<std::uint64_t> fresh(h.n + 1, 0);
  for (std::uint64_t t = l.covered; t < T; ++t)
    for (std::uint32_t v : h.terms[t].variables) ++fresh[v + 1];
  // fresh[i + 1] holds spin i's added count; turn it into the new offsets.
  for (std::uint64_t i = 0; i < h.n; ++i) fresh[i + 1] += fresh[i] + (l.offsets[i + 1] - l.offsets[i]);
  const std::uint64_t total = fresh[h.n];
  l.weights.resize(total + 1);
  l.terms.resize(total + 1);
  std::vector<std::uint64_t> cursor(h.n);
  for (std::uint64_t i = h.n; i-- > 0;) {
    const std::uint64_t from = l.offsets[i], len = l.offsets[i + 1] - from, to = fresh[i];
    std::memmove(l.weights.data() + to, l.weights.data() + from, len * sizeof(std::uint64_t));
    std::memmove(l.terms.data() + to, l.terms.data() + from, len * sizeof(std::uint32_t));
    cursor[i] = to + len;
  }
  l.term_weights.resize(T);
  for (std::uint64_t t = l.covered; t < T; ++t) {
    const Factor& f = h.terms[t];
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(f.weight);
    l.term_weights[t] = bits;
    note_weight(l, f.weight);
    for (std::uint32_t v : f.variables) {
      l.weights[cursor[v]] = bits;
      l.terms[cursor[v]] = static_cast<std::uint32_t>(t);
      ++cursor[v];
    }
    // Variables are ascending, so near pairs are neighbours in the list.
    for (std::size_t a = 0; a < f.variables.size(); ++a)
      for (std::size_t b = a + 1; b < f.variables.size() && f.variables[b] - f.variables[a] <= 3; ++b)
        l.conflicts[f.variables[b]] |= static_cast<std::uint8_t>(1u << (f.variables[b] - f.variables[a]));
  }
  // The padding entry: weight -0.0 adds nothing to a sum (x + -0.0 == x).
  l.weights[total] = kMinusZero;
  l.terms[total] = 0;
  l.offsets = std::move(fresh);
  l.covered = T;
}

struct Chain {
  const std::uint64_t* offsets;
  const std::uint64_t* weights;
  const std::uint32_t* terms;
  const std::uint8_t* conflicts;
  const std::vector<std::uint64_t>& term_weights;
  std::uint64_t* negative;
  std::int8_t* spins;
  std::uint64_t n;
  bool exact;
  double energy = 0.0;  // carried along when exact
  std::uint64_t accepted = 0;

  Chain(AnnealLayout& l, std::uint64_t spin_count, bool is_exact)
      : offsets(l.offsets.data()),
        weights(l.weights.data()),
        terms(l.terms.data()),
        conflicts(l.conflicts.data()),
        term_weights(l.term_weights),
        negative(l.negative.data()),
        spins(l.spins.data()),
        n(spin_count),
        exact(is_exact) {}

  void toggle(std::uint64_t t) { negative[t >> 6] ^= std::uint64_t{1} << (t & 63); }
  // w_t * prod s over term t, as the weight with its sign bit XORed.
  double signed_weight(std::uint64_t bits, std::uint64_t t) const {
    return std::bit_cast<double>(bits ^ (((negative[t >> 6] >> (t & 63)) & 1) << 63));
  }
  double entry(std::uint64_t k) const { return signed_weight(weights[k], terms[k]); }

  // Sign bits of the state in `spins`, from the terms themselves.
  void start(const Hubo& h) {
    const std::uint64_t T = h.terms.size();
    std::fill(negative, negative + (T + 63) / 64, 0);
    for (std::uint64_t t = 0; t < T; ++t) {
      int p = 1;
      for (std::uint32_t v : h.terms[t].variables) p *= spins[v];
      if (p < 0) toggle(t);
    }
    energy = summed_energy();
  }

  // -sum_t w_t prod s in term order, formed exactly as Hubo::energy forms it.
  double summed_energy() const {
    double e = -0.0;
    for (std::uint64_t t = 0; t < term_weights.size(); ++t)
      e = e - signed_weight(term_weights[t], t);
    return e;
  }

  double field(std::uint64_t i) const {
    double v = -0.0;
    for (std::uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) v += entry(k);
    return v;
  }

  // Spins i..i+3's sums side by side over their common length, then each
  // run's remainder; every sum still adds its own entries in run order.
  void fields4(std::uint64_t i, double* v) const {
    const std::uint64_t o0 = offsets[i], o1 = offsets[i + 1], o2 = offsets[i + 2],
                        o3 = offsets[i + 3], o4 = offsets[i + 4];
    const std::uint64_t common = std::min(std::min(o1 - o0, o2 - o1), std::min(o3 - o2, o4 - o3));
    double a0 = -0.0, a1 = -0.0, a2 = -0.0, a3 = -0.0;
    for (std::uint64_t k = 0; k < common; ++k) {
      a0 += entry(o0 + k);
      a1 += entry(o1 + k);
      a2 += entry(o2 + k);
      a3 += entry(o3 + k);
    }
    for (std::uint64_t k = o0 + common; k < o1; ++k) a0 += entry(k);
    for (std::uint64_t k = o1 + common; k < o2; ++k) a1 += entry(k);
    for (std::uint64_t k = o2 + common; k < o3; ++k) a2 += entry(k);
    for (std::uint64_t k = o3 + common; k < o4; ++k) a3 += entry(k);
    v[0] = a0;
    v[1] = a1;
    v[2] = a2;
    v[3] = a3;
  }

  // The Metropolis step for spin i with sum v; true when it flips. A
  // non-positive change flips without a draw; a positive one (or NaN, from an
  // overflowing sum) draws u and flips when u < exp(-dE beta), which a NaN
  // never satisfies.
  bool step(std::uint64_t i, double v, double minus_beta, Pcg32& rng) {
    const double dE = 2.0 * v;
    if (!(dE <= 0.0)) {
      const double u = rng.next_f64();
      if (!(u < std::exp(dE * minus_beta))) return false;
    }
    spins[i] = static_cast<std::int8_t>(-spins[i]);
    ++accepted;
    if (exact) energy += dE;
    for (std::uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) toggle(terms[k]);
    return true;
  }

  // One sweep in index order at beta.
  void sweep(double beta, Pcg32& rng) {
    const double minus_beta = -beta;
    std::uint64_t i = 0;
    for (; i + 4 <= n; i += 4) {
      double v[4];
      fields4(i, v);
      // Bit d of `flipped`: spin (i + j - d) of this group flipped.
      unsigned flipped = 0;
      for (int j = 0; j < 4; ++j) {
        if (conflicts[i + j] & flipped) v[j] = field(i + j);
        flipped = (flipped << 1 | (step(i + j, v[j], minus_beta, rng) ? 2u : 0u)) & 0xE;
      }
    }
    for (; i < n; ++i) step(i, field(i), minus_beta, rng);
    if (!exact) energy = summed_energy();
  }
};

}  // namespace

AnnealResult Hubo::anneal(const Ladder& ladder, std::uint64_t seed,
                          std::uint64_t* updates) const {
  AnnealResult r;
  r.ancillas_avoided = ancillas_avoided();
  if (n == 0) return r;

  AnnealLayout& l = layout;
  extend(l, *this);
  l.negative.resize((terms.size() + 63) / 64);
  l.spins.clear();
  Pcg32 rng(seed, kStream);
  rng::append_random_spins_reversed(rng, n, l.spins);

  Chain chain(l, n, exact(l));
  chain.start(*this);
  std::vector<std::int8_t> best = l.spins;
  double best_energy = chain.energy;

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
      if (chain.energy < best_energy) {
        best_energy = chain.energy;
        std::copy(l.spins.begin(), l.spins.end(), best.begin());
      }
    }
  }
  r.accepted = chain.accepted;
  r.energy = energy(best.data());
  r.spins = std::move(best);
  return r;
}

}  // namespace quorvel::hubo
