// Throughput of the single-flip searches run on a Graph: tabu iterations per
// second and breakout flips per second on sparse graphs (random 3-regular, 2D
// +-J torus) of 10^3 to 10^5 spins and on a dense problem of 1000 spins, and
// the wall time to reach a planted ground state at about 1000 spins.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "bench_graphs.h"
#include "bls/bls.h"
#include "graph/graph.h"
#include "planted/planted.h"
#include "rng/rng.h"
#include "tabu/tabu.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

// A ring plus a random perfect matching of chords that avoids the ring edges:
// every spin has degree 3 (n even). Couplings +-1.
graph::Graph ring_and_matching(std::uint32_t n) {
  Pcg32 r(11, 4);
  std::vector<std::uint32_t> order(n);
  for (;;) {
    for (std::uint32_t v = 0; v < n; ++v) order[v] = v;
    for (std::uint32_t k = n; k > 1; --k) std::swap(order[k - 1], order[r.next_u32() % k]);
    bool ok = true;
    for (std::uint32_t k = 0; k + 1 < n && ok; k += 2) {
      const std::uint32_t a = order[k], b = order[k + 1];
      const std::uint32_t d = a > b ? a - b : b - a;
      ok = d != 1 && d != n - 1;
    }
    if (ok) break;
  }
  graph::GraphBuilder b(n);
  for (std::uint32_t v = 0; v < n; ++v) b.couple(v, (v + 1) % n, (r.next_u32() & 1) ? 1.0 : -1.0);
  for (std::uint32_t k = 0; k + 1 < n; k += 2)
    b.couple(order[k], order[k + 1], (r.next_u32() & 1) ? 1.0 : -1.0);
  return graph::Graph::from_builder(std::move(b));
}

// L x L torus (n rounded to a square) with +-1 couplings.
graph::Graph pm_torus(std::uint32_t n) {
  const auto L = static_cast<std::uint32_t>(std::lround(std::sqrt(static_cast<double>(n))));
  Pcg32 r(12, 5);
  return qvbench::pm_torus(L, r);
}

// All pairs, Gaussian couplings / sqrt(n), Gaussian fields.
graph::Graph dense(std::uint32_t n) {
  Pcg32 r(13, 6);
  graph::GraphBuilder b(n);
  const double scale = 1.0 / std::sqrt(static_cast<double>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    b.add_field(i, rng::gaussian(r) * 0.1);
    for (std::uint32_t j = i + 1; j < n; ++j) b.couple(i, j, rng::gaussian(r) * scale);
  }
  return graph::Graph::from_builder(std::move(b));
}

enum Family { kRegular3, kTorus, kDense };

const graph::Graph& problem(Family f, std::uint32_t n) {
  static std::vector<std::pair<std::pair<int, std::uint32_t>, graph::Graph>> cache;
  for (const auto& [key, g] : cache)
    if (key.first == f && key.second == n) return g;
  cache.push_back({{f, n}, f == kRegular3 ? ring_and_matching(n) : f == kTorus ? pm_torus(n) : dense(n)});
  return cache.back().second;
}

std::uint32_t size_of(const benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(1));
  return qvbench::smoke ? std::min<std::uint32_t>(n, 400) : n;
}

// One call of 2*10^6 iterations from random spins, no stall restarts.
void BM_Tabu(benchmark::State& state) {
  const auto& g = problem(static_cast<Family>(state.range(0)), size_of(state));
  tabu::TabuOptions o;
  o.iterations = qvbench::smoke ? 2000 : 2'000'000;
  double seconds = 0, iterations = 0;
  std::uint64_t seed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto r = tabu::search(g, o, ++seed, nullptr);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    iterations += static_cast<double>(r.iterations);
    benchmark::DoNotOptimize(r.energy);
  }
  state.counters["n"] = static_cast<double>(g.n);
  state.counters["iter_per_s"] = iterations / seconds;
  state.counters["ns_per_iter"] = seconds * 1e9 / iterations;
}

// One call with a budget of 2*10^6 flips, the host's options.
void BM_Bls(benchmark::State& state) {
  const auto& g = problem(static_cast<Family>(state.range(0)), size_of(state));
  const bls::BlsOptions o = bls::standard_options(qvbench::smoke ? 2000 : 2'000'000);
  double seconds = 0, flips = 0;
  std::uint64_t seed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto r = bls::run(g, o, ++seed, nullptr);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    flips += static_cast<double>(r.moves);
    benchmark::DoNotOptimize(r.energy);
  }
  state.counters["n"] = static_cast<double>(g.n);
  state.counters["flips_per_s"] = flips / seconds;
  state.counters["ns_per_flip"] = seconds * 1e9 / flips;
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int f : {kRegular3, kTorus})
    for (int n : {1000, 10000, 100000}) b->Args({f, n});
  b->Args({kDense, 1000});
  b->Unit(benchmark::kMillisecond)->Iterations(3);
}
BENCHMARK(BM_Tabu)->Apply(sizes);
BENCHMARK(BM_Bls)->Apply(sizes);

// Gauge-planted problem on the 3-regular graph: tau random, J_ij = tau_i tau_j
// |J_ij|, h_i = tau_i |h_i|, so tau is the only ground state.
struct Gauge {
  graph::Graph g;
  double ground = 0.0;
};
Gauge gauge(std::uint32_t n) {
  const graph::Graph base = ring_and_matching(n);
  Pcg32 r(14, 7);
  std::vector<double> tau(n);
  for (auto& t : tau) t = (r.next_u32() & 1) ? 1.0 : -1.0;
  graph::GraphBuilder b(n);
  Gauge out;
  for (std::uint32_t i = 0; i < n; ++i) {
    const double w = 0.1 + 0.4 * r.next_f64();
    b.add_field(i, tau[i] * w);
    out.ground -= w;
    for (std::uint64_t p = base.offsets[i]; p < base.offsets[i + 1]; ++p)
      if (base.ids[p] > i) {
        const double J = 0.5 + r.next_f64();
        b.couple(i, base.ids[p], tau[i] * tau[base.ids[p]] * J);
        out.ground -= J;
      }
  }
  out.g = graph::Graph::from_builder(std::move(b));
  return out;
}

// Runs from random spins, timed by qvbench::time_to_ground with budgets of
// n, 2n, 4n, ... flips or iterations.
// Problems: the gauge-planted 3-regular one (1000 spins) and planted
// frustrated loops on a 32 x 32 torus (1024 spins, n/4 loops).
double run_tabu(const graph::Graph& g, std::uint64_t budget) {
  tabu::TabuOptions o;
  o.iterations = budget;
  o.restart = true;
  o.stall = 10 * g.n;
  return tabu::search(g, o, 1, nullptr).energy;
}
double run_bls(const graph::Graph& g, std::uint64_t budget) {
  return bls::run(g, bls::standard_options(budget), 1, nullptr).energy;
}

void BM_PlantedGauge(benchmark::State& state) {
  static const Gauge p = gauge(1000);
  const auto run = state.range(0) == 0 ? run_tabu : run_bls;
  qvbench::time_to_ground(state, p.ground, p.g.n, [&](std::uint64_t b) { return run(p.g, b); });
}
void BM_PlantedLoops(benchmark::State& state) {
  static const planted::Planted p = planted::frustrated_loops(32, 256, 3);
  const auto run = state.range(0) == 0 ? run_tabu : run_bls;
  qvbench::time_to_ground(state, p.ground_energy, p.graph.n,
                          [&](std::uint64_t b) { return run(p.graph, b); });
}
BENCHMARK(BM_PlantedGauge)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlantedLoops)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN()
