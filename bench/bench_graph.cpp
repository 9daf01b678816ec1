// Build time of large graphs through the builder exports.
#include <cstdint>
#include <vector>

#include "bench_common.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

// Times building an L x L periodic grid through the C builder; smoke runs fix L at 32 instead of
// the registered argument of 1000.
void BM_BuildTorus(benchmark::State& state) {
  const uint32_t L = qvbench::smoke ? 32 : static_cast<uint32_t>(state.range(0));
  const uint32_t n = L * L;
  uint64_t couplings = 0;
  for (auto _ : state) {
    QvBuilder* b = qv_builder_new(n);
    for (uint32_t y = 0; y < L; ++y)
      for (uint32_t x = 0; x < L; ++x) {
        // Spin (x, y) is numbered y * L + x, row by row.
        uint32_t v = y * L + x;
        // Each spin is coupled only to its right and lower neighbours, with wrap-around, so each
        // torus edge is added once per build: 2n couplings, e.g. 2,000,000 for L = 1000.
        qv_builder_couple(b, v, y * L + (x + 1) % L, 1.0);
        qv_builder_couple(b, v, ((y + 1) % L) * L + x, 1.0);
      }
    QvSim* s = qv_builder_build(b, 1.0, 1);
    benchmark::DoNotOptimize(s);
    // Freeing inside the loop puts teardown in the timed figure along with the build.
    qv_free(s);
    couplings += 2ull * n;
  }
  // Seconds per (couplings / 1e9), i.e. nanoseconds per coupling.
  state.counters["ns_per_coupling"] = benchmark::Counter(
      static_cast<double>(couplings) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildTorus)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_BuildRandom(benchmark::State& state) {
  const uint32_t n = qvbench::smoke ? 1000 : 1000000;
  const uint64_t m = 5ull * n;
  // With a fixed seed every run builds the same edge list, and drawing it before the timed loop
  // leaves only the builder calls timed.
  quorvel::Pcg32 r(7, 1);
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  edges.reserve(m);
  while (edges.size() < m) {
    uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
    // Self-loops are rejected but repeated pairs are kept, so exactly m = 5n couplings are passed
    // each iteration.
    if (i != j) edges.push_back({i, j});
  }
  uint64_t couplings = 0;
  for (auto _ : state) {
    QvBuilder* b = qv_builder_new(n);
    for (auto [i, j] : edges) qv_builder_couple(b, i, j, 1.0);
    QvSim* s = qv_builder_build(b, 1.0, 1);
    benchmark::DoNotOptimize(s);
    qv_free(s);
    couplings += m;
  }
  // Seconds per (couplings / 1e9), i.e. nanoseconds per coupling.
  state.counters["ns_per_coupling"] = benchmark::Counter(
      static_cast<double>(couplings) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildRandom)->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN();
