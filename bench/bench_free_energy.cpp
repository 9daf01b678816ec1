// ln Z by annealed importance sampling, BAR and thermodynamic integration on
// a 32 x 32 torus at their default settings, and population annealing with
// 1000 replicas on the same torus: wall time per estimate and spin updates
// per second. Population annealing is timed against qv_sweep in the same
// iteration, and so is the palindromic ladder sweep, so that each ratio
// compares one moment of the machine. Bethe on a 100 x 100 complete
// bipartite (RBM-shaped) graph: wall time per estimate.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_common.h"
#include "ffi/ffi.h"
#include "free_energy/free_energy.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

// L x L torus; couplings +1, or Gaussian when `gaussian`.
SimPtr torus(uint32_t L, bool gaussian, double beta) {
  Pcg32 r(12, 4);
  QvBuilder* b = qv_builder_new(L * L);
  for (uint32_t y = 0; y < L; ++y)
    for (uint32_t x = 0; x < L; ++x) {
      const uint32_t v = y * L + x;
      qv_builder_couple(b, v, y * L + (x + 1) % L, gaussian ? rng::gaussian(r) : 1.0);
      qv_builder_couple(b, v, ((y + 1) % L) * L + x, gaussian ? rng::gaussian(r) : 1.0);
    }
  return SimPtr(qv_builder_build(b, beta, 1));
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_AisTorus32(benchmark::State& state) {
  const uint32_t L = qvbench::smoke ? 8 : 32;
  const uint32_t rungs = qvbench::smoke ? 4 : 64, sweeps = 2, chains = qvbench::smoke ? 4 : 128;
  SimPtr s = torus(L, false, 0.44);
  const double n = qv_len(s.get());
  double seconds = 0, calls = 0, ln_z = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    ln_z = qvbench::smoke ? qv_ln_z_ais(s.get(), 0.44, rungs, sweeps, chains)
                          : qv_ln_z_ais(s.get(), 0.44, 0, 0, 0);
    const double dt = since(t);
    state.SetIterationTime(dt);
    seconds += dt;
    calls += 1;
  }
  // Each palindromic sweep updates every spin twice.
  const double updates = calls * chains * (rungs - 1.0) * sweeps * 2.0 * n;
  state.counters["updates_per_s"] = seconds > 0 ? updates / seconds : 0.0;
  state.counters["ns_per_update"] = updates > 0 ? seconds * 1e9 / updates : 0.0;
  state.counters["ln_z_per_spin"] = ln_z / n;
  state.counters["ess"] = qv_ln_z_ais_ess(s.get());
}
BENCHMARK(BM_AisTorus32)->UseManualTime()->Unit(benchmark::kMillisecond);

// The default ladder sampling of BAR and TI: 32 rungs, of which 31 run 200
// burn-in and 2000 drawn palindromic sweeps (two updates per spin each).
constexpr double kLadderRungs = 32, kLadderSweeps = 2200;

template <class F>
void run_ladder_estimate(benchmark::State& state, F&& estimate) {
  const uint32_t L = qvbench::smoke ? 8 : 32;
  SimPtr s = torus(L, false, 0.44);
  const double n = qv_len(s.get());
  const uint32_t rungs = qvbench::smoke ? 4 : 0, sweeps = qvbench::smoke ? 10 : 0,
                 samples = qvbench::smoke ? 16 : 0;
  double seconds = 0, calls = 0, ln_z = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    ln_z = estimate(s.get(), rungs, sweeps, samples);
    const double dt = since(t);
    state.SetIterationTime(dt);
    seconds += dt;
    calls += 1;
  }
  const double per_rung = qvbench::smoke ? 26.0 : kLadderSweeps;
  const double updates = calls * ((qvbench::smoke ? 4 : kLadderRungs) - 1) * per_rung * 2.0 * n;
  state.counters["updates_per_s"] = seconds > 0 ? updates / seconds : 0.0;
  state.counters["ns_per_update"] = updates > 0 ? seconds * 1e9 / updates : 0.0;
  state.counters["ln_z_per_spin"] = ln_z / n;
}

void BM_BarTorus32(benchmark::State& state) {
  run_ladder_estimate(state, [](QvSim* s, uint32_t rungs, uint32_t sweeps, uint32_t samples) {
    return qv_ln_z_bar(s, 0.44, rungs, sweeps, samples, nullptr);
  });
}
BENCHMARK(BM_BarTorus32)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TiTorus32(benchmark::State& state) {
  run_ladder_estimate(state, [](QvSim* s, uint32_t rungs, uint32_t sweeps, uint32_t samples) {
    return qv_ln_z_ti(s, 0.44, rungs, sweeps, samples, 0.0, nullptr, nullptr);
  });
}
BENCHMARK(BM_TiTorus32)->UseManualTime()->Unit(benchmark::kMillisecond);

// Population annealing with R replicas over `rungs` steps at one sweep per
// replica per rung, and as many qv_sweep sweeps of the same Sim (R * (rungs
// + 1)) in the same iteration. The population fluctuates around R, so the
// update count is R (rungs + 1) n in expectation.
void BM_PopAnnealTorus32(benchmark::State& state) {
  const uint32_t L = qvbench::smoke ? 8 : 32;
  const uint32_t R = qvbench::smoke ? 20 : 1000, rungs = qvbench::smoke ? 4 : 50;
  SimPtr s = torus(L, false, 0.44);
  const double n = qv_len(s.get());
  double pa = 0, fwd = 0, calls = 0, ln_z = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(qv_popanneal(s.get(), R, 1, 0.44, rungs));
    const double dt = since(t);
    ln_z = qv_popanneal_ln_z(s.get());
    t = Clock::now();
    benchmark::DoNotOptimize(qv_sweep(s.get(), R * (rungs + 1)));
    fwd += since(t);
    state.SetIterationTime(dt);
    pa += dt;
    calls += 1;
  }
  const double updates = calls * R * (rungs + 1.0) * n;
  const double pa_ns = updates > 0 ? pa * 1e9 / updates : 0.0;
  const double fwd_ns = updates > 0 ? fwd * 1e9 / updates : 0.0;
  state.counters["updates_per_s"] = pa > 0 ? updates / pa : 0.0;
  state.counters["popanneal_ns_per_update"] = pa_ns;
  state.counters["qv_sweep_ns_per_update"] = fwd_ns;
  state.counters["ratio"] = fwd_ns > 0 ? pa_ns / fwd_ns : 0.0;
  state.counters["ln_z_per_spin"] = ln_z / n;
  state.counters["rho"] = qv_popanneal_rho(s.get());
}
BENCHMARK(BM_PopAnnealTorus32)->UseManualTime()->Unit(benchmark::kMillisecond);

// Bethe on a complete bipartite graph of V visible and H hidden spins with
// Gaussian couplings of scale 1/sqrt(V) and small fields, as an RBM has.
void BM_BetheRbm100x100(benchmark::State& state) {
  const uint32_t V = qvbench::smoke ? 10 : 100, H = V;
  Pcg32 r(21, 6);
  QvBuilder* b = qv_builder_new(V + H);
  const double scale = 1.0 / std::sqrt(static_cast<double>(V));
  for (uint32_t i = 0; i < V; ++i)
    for (uint32_t j = 0; j < H; ++j) qv_builder_couple(b, i, V + j, scale * rng::gaussian(r));
  for (uint32_t i = 0; i < V + H; ++i) qv_builder_bias(b, i, 0.1 * rng::gaussian(r));
  SimPtr s(qv_builder_build(b, 1.0, 1));
  double ln_z = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    ln_z = qv_ln_z_bethe(s.get(), 1.0);
    state.SetIterationTime(since(t));
  }
  state.counters["ln_z"] = ln_z;
  state.counters["mean_field_ln_z"] = qv_ln_z_mean_field(s.get(), 1.0);
}
BENCHMARK(BM_BetheRbm100x100)->UseManualTime()->Unit(benchmark::kMillisecond);

// `per_call` palindromic sweeps and `per_call` qv_sweep sweeps per
// iteration on one Sim's graph at its beta.
void run_pair(benchmark::State& state, QvSim* s, uint32_t per_call) {
  const ffi::Sim& sim = *s;
  const double n = static_cast<double>(sim.n());
  std::vector<std::int8_t> spins = sim.spins;
  Pcg32 stream(3, 1);
  gibbs::FieldMemo memo;
  gibbs::KeptRows kept;
  double pal = 0, fwd = 0, calls = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    for (uint32_t k = 0; k < per_call; ++k)
      free_energy::sweep(sim.graph, sim.beta, spins, stream, memo, kept);
    const double dt = since(t);
    t = Clock::now();
    benchmark::DoNotOptimize(qv_sweep(s, per_call));
    fwd += since(t);
    state.SetIterationTime(dt);
    pal += dt;
    calls += 1;
  }
  const double pal_updates = calls * per_call * 2.0 * n, fwd_updates = calls * per_call * n;
  const double pal_ns = pal_updates > 0 ? pal * 1e9 / pal_updates : 0.0;
  const double fwd_ns = fwd_updates > 0 ? fwd * 1e9 / fwd_updates : 0.0;
  state.counters["palindromic_ns_per_update"] = pal_ns;
  state.counters["qv_sweep_ns_per_update"] = fwd_ns;
  state.counters["ratio"] = fwd_ns > 0 ? pal_ns / fwd_ns : 0.0;
}

void BM_PalindromicVsSweepTorus(benchmark::State& state) {
  const auto L = qvbench::smoke ? 8u : static_cast<uint32_t>(state.range(0));
  SimPtr s = torus(L, false, 0.44);
  run_pair(state, s.get(), 10);
}
BENCHMARK(BM_PalindromicVsSweepTorus)->Arg(32)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PalindromicVsSweepGaussianTorus(benchmark::State& state) {
  SimPtr s = torus(qvbench::smoke ? 8 : 32, true, 1.0);
  run_pair(state, s.get(), 10);
}
BENCHMARK(BM_PalindromicVsSweepGaussianTorus)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN();
