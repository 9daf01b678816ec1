// Population annealing on the caller's thread, replicas swept one after
// another through a single Sampler.
#include <cmath>
#include <cstring>
#include <limits>

#include "gibbs/gibbs.h"
#include "popanneal/popanneal.h"
#include "rng/rng.h"

namespace quorvel::popanneal {

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr std::uint64_t kRunStream = 0x9A11E4;
constexpr std::uint64_t kSamplerSalt = 0x9E3779B9;

// A population in flat arrays: replica r's spins are spins[r n .. (r+1) n).
struct Population {
  std::vector<std::int8_t> spins;
  std::vector<double> energy;
  std::vector<std::uint32_t> family;
  std::uint64_t size() const { return energy.size(); }
  void clear() {
    spins.clear();
    energy.clear();
    family.clear();
  }
  void append(const Population& from, std::uint64_t r, std::uint64_t n, std::uint64_t times) {
    const std::int8_t* src = from.spins.data() + r * n;
    for (std::uint64_t c = 0; c < times; ++c) {
      spins.insert(spins.end(), src, src + n);
      energy.push_back(from.energy[r]);
      family.push_back(from.family[r]);
    }
  }
};

// The first replica of lowest energy (NaN energies never win).
std::uint64_t lowest(const Population& p) {
  std::uint64_t best = 0;
  for (std::uint64_t r = 1; r < p.size(); ++r)
    if (p.energy[r] < p.energy[best]) best = r;
  return best;
}

// The best state seen so far and its energy; replaced only on a strictly
// lower energy, so ties keep the earlier state.
struct Best {
  std::vector<std::int8_t> spins;
  double energy = std::numeric_limits<double>::quiet_NaN();
  void offer(const std::int8_t* s, std::uint64_t n, double e) {
    if (spins.empty() && n > 0) {
      spins.assign(s, s + n);
      energy = e;
    } else if (e < energy) {
      std::memcpy(spins.data(), s, n);
      energy = e;
    }
  }
};

// k sweeps of every replica in order at the Sampler's beta, through its spin
// vector; then the energies are recomputed and offered to the best state in
// replica order. The best state depends only on the energies in that order,
// so computing them after all sweeps changes nothing.
void equilibrate(const graph::Graph& g, Population& p, gibbs::Sampler& sampler, std::uint64_t k,
                 Best& best) {
  const std::uint64_t n = g.n;
  for (std::uint64_t r = 0; r < p.size(); ++r) {
    std::int8_t* s = p.spins.data() + r * n;
    std::memcpy(sampler.spins.data(), s, n);
    sampler.sweeps(k);
    std::memcpy(s, sampler.spins.data(), n);
  }
  energies(g, p.spins.data(), p.size(), p.energy.data());
  for (std::uint64_t r = 0; r < p.size(); ++r) best.offer(p.spins.data() + r * n, n, p.energy[r]);
}

}  // namespace

void energies(const graph::Graph& g, const std::int8_t* spins, std::uint64_t count, double* out) {
  const std::uint64_t n = g.n;
  std::uint64_t r = 0;
  // Each chain repeats Graph::energy's operations in its order exactly:
  // e -= h_i s_i, then e -= s_j (J_ij s_i) over the row's later neighbours.
  for (; r + 4 <= count; r += 4) {
    const std::int8_t* s[4] = {spins + r * n, spins + (r + 1) * n, spins + (r + 2) * n,
                               spins + (r + 3) * n};
    double e[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::uint64_t i = 0; i < n; ++i) {
      double si[4];
      for (int c = 0; c < 4; ++c) {
        si[c] = s[c][i];
        e[c] = e[c] - g.h[i] * si[c];
      }
      for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) {
        const std::uint32_t j = g.ids[p];
        if (j <= i) continue;
        const double J = g.couplings[p];
        for (int c = 0; c < 4; ++c) e[c] = e[c] - static_cast<double>(s[c][j]) * (J * si[c]);
      }
    }
    for (int c = 0; c < 4; ++c) out[r + c] = e[c];
  }
  for (; r < count; ++r) out[r] = g.energy(spins + r * n);
}

std::vector<double> linear_ladder(double beta, std::uint64_t rungs) {
  std::vector<double> ladder(rungs + 1);
  const double d = static_cast<double>(rungs);
  for (std::uint64_t j = 0; j <= rungs; ++j) ladder[j] = (static_cast<double>(j) * beta) / d;
  return ladder;
}

std::vector<double> live_finite(const std::vector<double>& family_ln_z,
                                const std::vector<std::uint8_t>& flagged) {
  std::vector<double> out;
  for (std::size_t f = 0; f < family_ln_z.size(); ++f)
    if (flagged[f] && std::isfinite(family_ln_z[f])) out.push_back(family_ln_z[f]);
  return out;
}

std::uint64_t copy_count(double copies, std::uint64_t cap) {
  if (!(copies > 0.0)) return 0;  // negative, zero and NaN
  if (copies >= static_cast<double>(cap)) return cap;
  return static_cast<std::uint64_t>(copies);
}

PopAnnealResult run(const graph::Graph& g, const PopAnnealConfig& config, std::uint64_t seed) {
  const std::uint64_t n = g.n;
  const std::uint64_t R = config.population > 0 ? config.population : 1;
  const std::vector<double>& ladder = config.ladder;
  PopAnnealResult out;
  if (n == 0 || ladder.empty()) {
    out.best_spins.assign(n, 0);
    out.complete = true;
    return out;
  }

  Pcg32 stream(seed, kRunStream);
  gibbs::Sampler sampler(g, ladder[0], seed ^ kSamplerSalt);

  Population pop, next;
  pop.spins.reserve(R * n);
  pop.energy.reserve(R);
  pop.family.reserve(R);
  for (std::uint64_t r = 0; r < R; ++r) {
    rng::append_random_spins_reversed(stream, n, pop.spins);
    pop.energy.push_back(g.energy(pop.spins.data() + r * n));
    pop.family.push_back(static_cast<std::uint32_t>(r));
  }
  Best best;
  const std::uint64_t first = lowest(pop);
  best.offer(pop.spins.data() + first * n, n, pop.energy[first]);

  out.anchored = ladder[0] == 0.0;
  const double start = out.anchored ? static_cast<double>(n) * kLn2 : 0.0;
  double ln_z = start;
  std::vector<double> family_ln_z(R, start);
  std::vector<std::uint8_t> flagged(R, 1);
  std::vector<double> family_weight(R);
  std::vector<std::uint64_t> family_size(R);
  std::vector<double> h, w;

  equilibrate(g, pop, sampler, config.sweeps, best);

  out.complete = true;
  for (std::size_t j = 1; j < ladder.size(); ++j) {
    const std::uint64_t N = pop.size();
    const double delta = ladder[j] - ladder[j - 1];
    h.resize(N);
    double o = -std::numeric_limits<double>::infinity();
    for (std::uint64_t r = 0; r < N; ++r) {
      h[r] = (-delta) * pop.energy[r];
      if (h[r] > o) o = h[r];  // NaN never compares greater
    }
    if (!std::isfinite(o)) {
      out.complete = false;
      break;
    }
    w.resize(N);
    double t = 0.0;
    for (std::uint64_t r = 0; r < N; ++r) {
      w[r] = std::exp(h[r] - o);
      t += w[r];
    }
    if (!(t > 0.0 && std::isfinite(t))) {
      out.complete = false;
      break;
    }

    // Leave-one-out accounts: family f's ln Z uses the weight of the others.
    std::fill(family_weight.begin(), family_weight.end(), 0.0);
    std::fill(family_size.begin(), family_size.end(), 0);
    for (std::uint64_t r = 0; r < N; ++r) {
      family_weight[pop.family[r]] += w[r];
      ++family_size[pop.family[r]];
    }
    for (std::uint64_t f = 0; f < R; ++f) {
      const double diff = t - family_weight[f];
      if (diff > 0.0 && family_size[f] != N) {
        if (flagged[f])
          family_ln_z[f] =
              (std::log(diff / static_cast<double>(N - family_size[f])) + o) + family_ln_z[f];
      } else {
        flagged[f] = 0;
      }
    }

    // Resampling: expected copies R w_r / t, so the expected size is R.
    next.clear();
    const double scale = static_cast<double>(R) / t;
    for (std::uint64_t r = 0; r < N; ++r) {
      const double e = w[r] * scale;
      const double c = std::floor(e);
      const double u = stream.next_f64();
      next.append(pop, r, n, copy_count(u < e - c ? c + 1.0 : c, 4 * R));
    }
    if (next.size() == 0) next.append(pop, lowest(pop), n, 1);
    std::swap(pop, next);

    std::fill(family_size.begin(), family_size.end(), 0);
    for (std::uint32_t f : pop.family) ++family_size[f];
    double squares = 0.0;
    for (std::uint64_t m : family_size) squares += static_cast<double>(m) * static_cast<double>(m);
    out.rho_history.push_back(squares / static_cast<double>(pop.size()));

    sampler.beta = ladder[j];
    equilibrate(g, pop, sampler, config.sweeps, best);
    ln_z = ln_z + (std::log(t / static_cast<double>(N)) + o);
  }

  out.rho_max = 1.0;
  for (double rho : out.rho_history)
    if (rho > out.rho_max) out.rho_max = rho;
  out.best_spins = std::move(best.spins);
  out.best_energy = g.energy(out.best_spins);
  out.ln_z = ln_z;

  const std::vector<double> x = live_finite(family_ln_z, flagged);
  if (x.size() >= 8) {
    const double m = static_cast<double>(x.size());
    double sum = 0.0;
    for (double v : x) sum += v;
    const double mean = sum / m;
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    const double var = ((m - 1.0) / m) * ss;
    const double se = var > 0.0 ? std::sqrt(var) : 0.0;
    if (se != std::numeric_limits<double>::infinity()) out.stderr_ln_z = se;
  }
  return out;
}

}  // namespace quorvel::popanneal
