// Boltzmann machines: the exact likelihood at the enumeration limit (time per
// state), and training at its defaults on side-8 bars-and-stripes with 64
// hidden units (time per epoch, spin updates per second), beside qv_sweep on
// the trained machine so that the two per-update costs compare in one run.
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

std::vector<int8_t> random_rows(uint32_t rows, uint32_t cols, uint64_t seed) {
  quorvel::Pcg32 r(seed, 1);
  std::vector<int8_t> data(static_cast<size_t>(rows) * cols);
  for (auto& x : data) x = r.next_u32() & 1 ? 1 : -1;
  return data;
}

// Times f once per benchmark iteration; returns the total seconds and
// iterations.
template <class F>
std::pair<double, double> timed(benchmark::State& state, F&& f) {
  double seconds = 0, calls = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    f();
    const double dt = std::chrono::duration<double>(Clock::now() - t).count();
    state.SetIterationTime(dt);
    seconds += dt;
    ++calls;
  }
  return {seconds, calls};
}

// A machine of `visible` + `hidden` units given non-zero weights by a short
// training run, scored on random rows.
void likelihood(benchmark::State& state, uint32_t visible, uint32_t hidden) {
  SimPtr s(qv_ebm_rbm(visible, hidden, 1.0, 1));
  const uint32_t rows = 64;
  const auto data = random_rows(rows, visible, 2);
  qv_ebm_train(s.get(), rows, data.data(), visible, 2, 1, 1, 0.05, 8, 3);
  const double states = static_cast<double>(uint64_t{1} << (visible + hidden));
  const auto [seconds, calls] = timed(state, [&] {
    benchmark::DoNotOptimize(qv_ebm_log_likelihood(s.get(), rows, data.data(), visible));
  });
  state.counters["ns_per_state"] = seconds * 1e9 / (states * calls);
  state.counters["spins"] = visible + hidden;
}

void BM_LogLikelihoodVisible22(benchmark::State& state) {
  likelihood(state, qvbench::smoke ? 8 : 22, 0);
}
BENCHMARK(BM_LogLikelihoodVisible22)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LogLikelihood12x10(benchmark::State& state) {
  likelihood(state, qvbench::smoke ? 4 : 12, qvbench::smoke ? 4 : 10);
}
BENCHMARK(BM_LogLikelihood12x10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The trained side-8 machine, kept for the sweep comparison.
SimPtr& trained_machine() {
  static SimPtr s;
  return s;
}

void BM_TrainDefaultsSide8(benchmark::State& state) {
  const uint32_t side = qvbench::smoke ? 3 : 8, hidden = qvbench::smoke ? 4 : 64;
  const uint32_t epochs = qvbench::smoke ? 2 : 300;  // 300 is the default
  const uint32_t cells = side * side;
  const uint32_t rows = qv_ebm_bars_and_stripes(side, nullptr, 0);
  std::vector<int8_t> data(static_cast<size_t>(rows) * cells);
  qv_ebm_bars_and_stripes(side, data.data(), static_cast<uint32_t>(data.size()));
  // Each row: 5 clamped sweeps of the hidden units, 5 free sweeps of all.
  const double updates_per_epoch =
      static_cast<double>(rows) * (5.0 * hidden + 5.0 * (cells + hidden));
  SimPtr s;
  const auto [seconds, calls] = timed(state, [&] {
    s.reset(qv_ebm_rbm(cells, hidden, 1.0, 1));
    benchmark::DoNotOptimize(
        qv_ebm_train(s.get(), rows, data.data(), cells, epochs, 0, 0, 0.0, 0, 7));
  });
  trained_machine() = std::move(s);
  const double total_epochs = static_cast<double>(epochs) * calls;
  state.counters["ms_per_epoch"] = seconds * 1e3 / total_epochs;
  state.counters["updates_per_s"] = updates_per_epoch * total_epochs / seconds;
  state.counters["ns_per_update"] = seconds * 1e9 / (updates_per_epoch * total_epochs);
}
BENCHMARK(BM_TrainDefaultsSide8)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// qv_sweep on the machine trained above: the same Graph shape and weights.
void BM_SweepTrainedMachine(benchmark::State& state) {
  QvSim* s = trained_machine().get();
  if (s == nullptr) {
    state.SkipWithError("the training benchmark did not run");
    return;
  }
  const uint32_t per_call = 100;
  const double n = qv_len(s);
  const auto [seconds, calls] =
      timed(state, [&] { benchmark::DoNotOptimize(qv_sweep(s, per_call)); });
  state.counters["ns_per_update"] = seconds * 1e9 / (calls * per_call * n);
}
BENCHMARK(BM_SweepTrainedMachine)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN()
