// Collection with its certificate through qv_collect: time per draw, and the
// share of it spent judging the draws (the certificate recomputed on the same
// draws). A 20-spin problem (exact total variation over 2^20 states), a
// 128x128 torus, and a 3-regular graph of N(0, 1) couplings whose fields take
// too many values for compact pseudo-likelihood pairs; the smoke run uses
// small sizes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench_common.h"
#include "certify/certify.h"
#include "ffi/ffi.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

QvSim* ring_with_chords(uint32_t n) {
  quorvel::Pcg32 r(11, 5);
  QvBuilder* b = qv_builder_new(n);
  for (uint32_t i = 0; i < n; ++i) {
    qv_builder_bias(b, i, r.next_f64() - 0.5);
    qv_builder_couple(b, i, (i + 1) % n, r.next_f64() - 0.3);
    qv_builder_couple(b, i, (i + 7) % n, r.next_f64() - 0.5);
  }
  return qv_builder_build(b, 0.5, 1);
}

QvSim* torus(uint32_t L) {
  QvBuilder* b = qv_builder_new(L * L);
  for (uint32_t y = 0; y < L; ++y)
    for (uint32_t x = 0; x < L; ++x) {
      qv_builder_couple(b, y * L + x, y * L + (x + 1) % L, 1.0);
      qv_builder_couple(b, y * L + x, ((y + 1) % L) * L + x, 1.0);
    }
  return qv_builder_build(b, 0.4, 1);
}

// A ring and the chords i, i + n/2, with N(0, 1) couplings: 8 field values a
// spin, so from 513 spins on the fields take more values than compact pairs
// can code.
QvSim* gaussian_cubic(uint32_t n) {
  quorvel::Pcg32 r(13, 7);
  QvBuilder* b = qv_builder_new(n);
  for (uint32_t i = 0; i < n; ++i) qv_builder_couple(b, i, (i + 1) % n, quorvel::rng::gaussian(r));
  for (uint32_t i = 0; i < n / 2; ++i) qv_builder_couple(b, i, i + n / 2, quorvel::rng::gaussian(r));
  return qv_builder_build(b, 1.0, 1);
}

void run(benchmark::State& state, QvSim* s, uint32_t draws) {
  double certify_seconds = 0, collect_seconds = 0;
  for (auto _ : state) {
    const auto c0 = std::chrono::steady_clock::now();
    if (qv_collect(s, 0, draws, 1) != 1) state.SkipWithError("qv_collect refused");
    collect_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    state.PauseTiming();
    const quorvel::ffi::Sim& sim = *s;
    const auto t0 = std::chrono::steady_clock::now();
    auto c = quorvel::certify::certify(sim.graph, sim.beta, sim.samples->states,
                                       sim.samples->energies);
    benchmark::DoNotOptimize(c);
    certify_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["us_per_draw"] = collect_seconds / (iters * draws) * 1e6;
  state.counters["certify_share"] = certify_seconds / collect_seconds;
  state.counters["draws"] = draws;
  state.counters["spins"] = qv_len(s);
  qv_free(s);
}

void BM_Collect20Spins(benchmark::State& state) {
  const bool smoke = qvbench::smoke;
  run(state, ring_with_chords(smoke ? 10 : 20), smoke ? 64 : 10000);
}
BENCHMARK(BM_Collect20Spins)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CollectTorus128(benchmark::State& state) {
  const bool smoke = qvbench::smoke;
  run(state, torus(smoke ? 16 : 128), smoke ? 64 : 10000);
}
BENCHMARK(BM_CollectTorus128)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CollectGaussianCubic(benchmark::State& state) {
  const bool smoke = qvbench::smoke;
  run(state, gaussian_cubic(smoke ? 600 : 1000), smoke ? 64 : 10000);
}
BENCHMARK(BM_CollectGaussianCubic)->Unit(benchmark::kMillisecond)->Iterations(1);

// tau_int on a slowly mixing series (AR(1), phi = 0.999): the window runs to
// N/4 lags, the most its stopping rule allows.
void BM_TauIntSlowChain(benchmark::State& state) {
  const size_t N = qvbench::smoke ? 1000 : static_cast<size_t>(state.range(0));
  quorvel::Pcg32 r(3, 3);
  std::vector<double> x(N);
  double v = 0;
  for (auto& e : x) e = v = 0.999 * v + quorvel::rng::gaussian(r);
  double tau = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(tau = quorvel::certify::tau_int(x));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The window stops near lag 5 tau or at N/4, each lag a sum of about N products.
  const double lags = std::min(N / 4.0, std::ceil(5.0 * tau));
  const double terms = lags * static_cast<double>(N);
  state.counters["ns_per_lag_term"] = seconds / static_cast<double>(state.iterations()) / terms * 1e9;
  state.counters["tau"] = tau;
}
BENCHMARK(BM_TauIntSlowChain)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN();
