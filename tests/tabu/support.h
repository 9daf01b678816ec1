// Shared helpers of the tabu and breakout tests: random problems (integer
// couplings with many tied gains, Gaussian couplings with fields), gauge-planted
// problems with a known ground state, and plain transcriptions of both searches
// that scan all n spins for every choice. The library keeps its moves in
// ordered queues instead; the scans are the independent truth that it must
// reproduce draw for draw.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "bls/bls.h"
#include "graph/graph.h"
#include "ising/support.h"
#include "quorvel.h"
#include "rng/rng.h"
#include "tabu/tabu.h"

namespace search_test {

using quorvel::Pcg32;
using quorvel::graph::Graph;
using quorvel::graph::GraphBuilder;

enum class Couplings { PlusMinusOne, SmallIntegers, Gaussian };

struct ProblemCase {
  std::uint64_t n;
  Couplings kind;
  double density;
  std::uint64_t seed;
};

// Problems that steer the automatic choice of move keeping to each chooser:
// dense ones with many tied gains, dense Gaussian ones, sparse integer ones
// with a wide range of gains.
inline constexpr ProblemCase kChooserProblems[] = {
    {150, Couplings::PlusMinusOne, 1.0, 31},  {120, Couplings::SmallIntegers, 0.9, 32},
    {130, Couplings::Gaussian, 1.0, 33},      {200, Couplings::SmallIntegers, 0.03, 34},
    {90, Couplings::PlusMinusOne, 0.06, 35},  {40, Couplings::Gaussian, 0.2, 36},
};
inline constexpr quorvel::tabu::Chooser kChoosers[] = {
    quorvel::tabu::Chooser::Heaps, quorvel::tabu::Chooser::Buckets, quorvel::tabu::Chooser::Scan};

// n spins, each pair coupled with probability `density`; integer kinds get
// integer fields in [-1, 1] (many equal gains), Gaussian ones Gaussian fields.
inline Graph random_problem(std::uint64_t n, Couplings kind, double density, std::uint64_t seed) {
  Pcg32 r(seed, 99);
  GraphBuilder b(n);
  auto value = [&]() -> double {
    switch (kind) {
      case Couplings::PlusMinusOne: return (r.next_u32() & 1) ? 1.0 : -1.0;
      case Couplings::SmallIntegers: return static_cast<double>(static_cast<int>(r.next_u32() % 5) - 2);
      case Couplings::Gaussian: return quorvel::rng::gaussian(r);
    }
    return 0.0;
  };
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i + 1; j < n; ++j)
      if (r.next_f64() < density) b.couple(i, j, value());
  for (std::uint64_t i = 0; i < n; ++i) {
    const double h = kind == Couplings::Gaussian ? quorvel::rng::gaussian(r) * 0.5
                                                 : static_cast<double>(static_cast<int>(r.next_u32() % 3) - 1);
    b.add_field(i, h);
  }
  return Graph::from_builder(std::move(b));
}

// A random state of n spins, drawn apart from the searches' own streams.
inline std::vector<std::int8_t> random_state(std::uint64_t n, std::uint64_t seed) {
  Pcg32 r(seed, 1234);
  return quorvel::rng::random_spins(r, n);
}

// The same problem behind a Sim, built through the C builder.
inline instances_test::SimPtr build_sim(const Graph& g, std::uint64_t seed) {
  QvBuilder* b = qv_builder_new(static_cast<uint32_t>(g.n));
  for (std::uint64_t i = 0; i < g.n; ++i) {
    if (g.h[i] != 0.0) qv_builder_bias(b, static_cast<uint32_t>(i), g.h[i]);
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
      if (g.ids[p] > i) qv_builder_couple(b, static_cast<uint32_t>(i), g.ids[p], g.couplings[p]);
  }
  return instances_test::SimPtr(qv_builder_build(b, 1.0, seed));
}

// Gauge-planted problem: random tau, a ring plus one random chord per spin,
// J_ij = tau_i tau_j |J_ij| and h_i = tau_i |h_i| with |h_i| > 0, so that tau
// satisfies every term and is the only ground state, of energy -sum|J| - sum|h|.
struct Planted {
  Graph graph;
  std::vector<std::int8_t> tau;
  double ground = 0.0;
};
inline Planted gauge_planted(std::uint64_t n, std::uint64_t seed) {
  Pcg32 r(seed, 7);
  Planted p;
  p.tau.resize(n);
  for (auto& t : p.tau) t = (r.next_u32() & 1) ? 1 : -1;
  GraphBuilder b(n);
  double sum_j = 0.0, sum_h = 0.0;
  auto couple = [&](std::uint64_t i, std::uint64_t j) {
    const double w = 0.5 + r.next_f64();
    b.couple(i, j, p.tau[i] * p.tau[j] * w);
    sum_j += w;
  };
  for (std::uint64_t i = 0; i < n; ++i) couple(i, (i + 1) % n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t j = r.next_u32() % n;
    if (j != i && j != (i + 1) % n && i != (j + 1) % n) couple(i, j);
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const double w = 0.1 + 0.4 * r.next_f64();
    b.add_field(i, p.tau[i] * w);
    sum_h += w;
  }
  p.graph = Graph::from_builder(std::move(b));
  p.ground = -sum_j - sum_h;
  return p;
}

// The same f64 bit for bit.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kNever - b ? kNever : a + b;
}

// Tabu search by a full scan of the gains in every iteration.
inline quorvel::tabu::TabuResult scan_tabu(const Graph& g, const quorvel::tabu::TabuOptions& o,
                                           std::uint64_t seed, std::uint64_t* updates) {
  using namespace quorvel;
  tabu::TabuResult res;
  const std::uint64_t n = g.n;
  if (n == 0) return res;
  std::uint64_t t = o.tenure != 0 ? o.tenure : std::max<std::uint64_t>(10, n / 10);
  t = std::min(t, n - 1);
  if (t == 0) t = 1;
  Pcg32 r(seed, 0x7AB0);
  std::vector<std::int8_t> s =
      o.initial && o.initial->size() == n ? *o.initial : rng::random_spins_reversed(r, n);
  std::vector<double> gains = tabu::initial_gains(g, s);
  double e = g.energy(s), best = e;
  std::vector<std::int8_t> best_s = s;
  std::vector<std::uint64_t> last(n, kNever);
  std::uint64_t stall = 0;
  bool skip_increment = false;
  auto restart = [&] {
    s = rng::random_spins_reversed(r, n);
    gains = tabu::initial_gains(g, s);
    e = g.energy(s);
    last.assign(n, kNever);
    ++res.restarts;
  };
  for (std::uint64_t k = 0; k < o.iterations; ++k) {
    if (updates) *updates += n;
    if (!skip_increment) ++stall;
    skip_increment = false;
    std::uint64_t pick = n;
    for (std::uint64_t i = 0; i < n; ++i) {
      const bool allowed =
          last[i] == kNever || k > sat_add(last[i], t) || e + gains[i] < best - 1e-12;
      if (allowed && !std::isnan(gains[i]) && (pick == n || gains[i] < gains[pick])) pick = i;
    }
    if (pick == n) {
      restart();
      stall = 1;
      skip_increment = true;
      continue;
    }
    const double gain = gains[pick];
    tabu::apply_flip(g, s, gains, pick);
    e += gain;
    last[pick] = k;
    if (e < best - 1e-12) {
      best_s = s;
      best = e;
      res.best_iteration = k;
      stall = 0;
    }
    if (o.restart && stall >= o.stall) {
      restart();
      stall = 0;
    }
  }
  res.spins = best_s;
  res.energy = g.energy(best_s);
  res.iterations = o.iterations;
  return res;
}

// Breakout local search by full scans.
inline quorvel::bls::BlsResult scan_bls(const Graph& g, const quorvel::bls::BlsOptions& o,
                                        std::uint64_t seed, std::uint64_t* updates) {
  using namespace quorvel;
  bls::BlsResult res;
  const std::uint64_t n = g.n;
  if (n == 0) return res;
  Pcg32 r(seed, 0xB155E);
  std::vector<std::int8_t> s =
      o.initial && o.initial->size() == n ? *o.initial : rng::random_spins_reversed(r, n);
  std::vector<double> gains = tabu::initial_gains(g, s);
  double e = g.energy(s), best = e;
  std::vector<std::int8_t> best_s = s, prev = s;
  std::vector<std::uint64_t> entry(n, kNever);
  std::uint64_t k = 0, omega = 0;

  std::uint64_t l0 = o.jump ? *o.jump : std::max<std::uint64_t>(
                                            static_cast<std::uint64_t>(std::round(0.01 * n)), 1);
  l0 = std::min(l0, n);
  if (l0 == 0) l0 = 1;
  std::uint64_t L = l0;
  res.max_jump = l0;
  const auto [tmin, tmax] =
      o.tenure.value_or(std::pair<std::uint64_t, std::uint64_t>{3, std::max<std::uint64_t>(4, n / 10)});
  const std::uint64_t tmin1 = std::max<std::uint64_t>(tmin, 1);
  const std::uint64_t tmax1 = std::max(tmax, tmin + 1);
  const std::uint64_t R = tmax1 - tmin1 + 1;
  const std::uint64_t T = std::max<std::uint64_t>(o.stall_limit, 1);

  auto flip = [&](std::uint64_t i) {
    e += gains[i];
    tabu::apply_flip(g, s, gains, i);
    const std::uint32_t draw = r.next_u32();
    entry[i] = k + tmin1 + draw % R;
    if (updates) *updates += n;
    ++k;
  };
  auto note = [&] {
    if (e < best - 1e-12) {
      best_s = s;
      best = e;
    }
  };
  // sign 0: both signs; otherwise only spins now at that sign.
  auto choose = [&](int sign) {
    std::uint64_t pick = n;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (sign != 0 && s[i] != sign) continue;
      const bool allowed = entry[i] == kNever || k > entry[i] || e + gains[i] < best - 1e-12;
      if (allowed && !std::isnan(gains[i]) && (pick == n || gains[i] < gains[pick])) pick = i;
    }
    return pick;
  };

  while (k < o.iterations) {
    while (k < o.iterations) {
      std::uint64_t pick = n;
      for (std::uint64_t i = 0; i < n; ++i)
        if (!std::isnan(gains[i]) && (pick == n || gains[i] < gains[pick])) pick = i;
      if (pick == n || !(gains[pick] < -1e-12)) break;
      flip(pick);
    }
    if (e < best - 1e-12) {
      best_s = s;
      best = e;
      omega = 0;
    } else {
      ++omega;
      if (omega > T) omega = 0;
    }
    if (s == prev) {
      L = std::min(L + 1, n);
      ++res.repeats;
    } else {
      L = l0;
    }
    ++res.descents;
    res.max_jump = std::max(res.max_jump, L);
    prev = s;
    if (k >= o.iterations) break;
    int kind = 0;  // 0 random, 1 directed, 2 paired
    if (!(omega == 0 && o.random_at_reset)) {
      double P = std::exp(-static_cast<double>(omega) / static_cast<double>(T));
      if (o.p0 > P) P = o.p0;
      const double u1 = r.next_f64();
      if (u1 < P) kind = r.next_f64() < o.q ? 1 : 2;
    }
    (kind == 0 ? res.random : kind == 1 ? res.directed : res.paired) += 1;
    for (std::uint64_t step = 0; step < L; ++step) {
      if (k >= o.iterations) break;
      if (kind == 0) {
        const std::uint32_t draw = r.next_u32();
        flip(draw < n ? draw : draw % n);
        note();
      } else if (kind == 1) {
        const std::uint64_t i = choose(0);
        if (i < n) {
          flip(i);
          note();
        }
      } else {
        const std::uint64_t up = choose(+1), down = choose(-1);
        if (up < n && k < o.iterations) {
          flip(up);
          note();
        }
        if (down < n && k < o.iterations) {
          flip(down);
          note();
        }
      }
    }
  }
  res.spins = best_s;
  res.energy = g.energy(best_s);
  res.moves = k;
  return res;
}

}  // namespace search_test
