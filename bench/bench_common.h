// Shared main for the benchmark programs. "--qv_smoke" asks for a quick run on
// small inputs (used by the smoke tests); every other flag goes to the library.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qvbench {
inline bool smoke = false;

// Wall time to reach a known ground energy: run(b) is tried with budgets
// b0, 2 b0, 4 b0, ... up to 4096 b0 and returns the energy it found; the
// first budget that reaches the ground (within 1e-9 relative) is reported
// with its time. The smoke run tries only the first budget.
template <class Run>
void time_to_ground(benchmark::State& state, double ground, std::uint64_t b0, Run run) {
  double seconds = 0, budget = 0, reached = 0;
  for (auto _ : state) {
    reached = 0;
    for (std::uint64_t b = b0; b <= 4096 * b0; b *= 2) {
      const auto t0 = std::chrono::steady_clock::now();
      const double e = run(b);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (e <= ground + 1e-9 * std::abs(ground)) {
        seconds = s;
        budget = static_cast<double>(b);
        reached = 1;
        break;
      }
      if (smoke) break;
    }
  }
  state.counters["reached"] = reached;
  state.counters["budget"] = budget;
  state.counters["ms_to_ground"] = seconds * 1e3;
}
}  // namespace qvbench

#define QV_BENCH_MAIN()                                                   \
  int main(int argc, char** argv) {                                       \
    int kept = 0;                                                         \
    for (int a = 0; a < argc; ++a) {                                      \
      if (std::strcmp(argv[a], "--qv_smoke") == 0) qvbench::smoke = true; \
      else argv[kept++] = argv[a];                                        \
    }                                                                     \
    argc = kept;                                                          \
    benchmark::Initialize(&argc, argv);                                   \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;     \
    benchmark::RunSpecifiedBenchmarks();                                  \
    benchmark::Shutdown();                                                \
    return 0;                                                             \
  }
