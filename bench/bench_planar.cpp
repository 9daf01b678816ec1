// Exact ground states of open +-J grids by the planar T-join: time, odd
// faces, and the process's peak resident memory after each size.
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "bench_common.h"
#include "graph/graph.h"
#include "planar/planar.h"
#include "planarcut/planarcut.h"

namespace {

using namespace quorvel;

// Open grid with no wrap-around: couplings only to right and lower neighbours inside the grid,
// 2L(L - 1) in all, e.g. 480 for L = 16. Signs are +-1 from a seeded mt19937_64, so a given L and
// seed always give the same instance.
graph::Graph open_pm_j_grid(std::uint64_t L, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  graph::GraphBuilder b(L * L);
  for (std::uint64_t y = 0; y < L; ++y)
    for (std::uint64_t x = 0; x < L; ++x) {
      const std::uint64_t v = y * L + x;
      if (x + 1 < L) b.couple(v, v + 1, rng() % 2 ? 1.0 : -1.0);
      if (y + 1 < L) b.couple(v, v + L, rng() % 2 ? 1.0 : -1.0);
    }
  return graph::Graph::from_builder(std::move(b));
}

// ru_maxrss is the process's highest resident size so far and never drops, so each size reports
// the largest peak of any run before it as well.
double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// Registered before main reads --qv_smoke, so the size is chosen inside.
void sizes(benchmark::internal::Benchmark* b) {
  for (int L : {16, 32, 48, 64}) b->Arg(L);
  b->Unit(benchmark::kMillisecond)->Iterations(1);
}

// Smoke runs return 4 whatever the argument, so all four registered sizes then run the same 4 x 4
// grid.
std::uint64_t side(const benchmark::State& state) {
  return qvbench::smoke ? 4 : static_cast<std::uint64_t>(state.range(0));
}

void BM_PlanarGroundState(benchmark::State& state) {
  const std::uint64_t L = side(state);
  const graph::Graph g = open_pm_j_grid(L, 7);
  double odd = 0.0, energy = 0.0;
  for (auto _ : state) {
    auto r = planarcut::planar_max_cut(g, 1.0);
    // The result is a variant; anything other than a PlanarSolution ends the run with an error.
    if (auto* s = std::get_if<planarcut::PlanarSolution>(&r)) {
      odd = static_cast<double>(s->odd_faces);
      energy = s->energy;
    } else {
      state.SkipWithError("planar cut refused");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["odd_faces"] = odd;
  // Energy is divided by the spin count L * L.
  state.counters["energy_per_spin"] = energy / static_cast<double>(L * L);
  state.counters["peak_MiB"] = peak_mib();
}

// Times planar::embed alone on the same grid and seed as the ground-state benchmark.
void BM_Embed(benchmark::State& state) {
  const std::uint64_t L = side(state);
  const graph::Graph g = open_pm_j_grid(L, 7);
  for (auto _ : state) {
    auto r = planar::embed(g);
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

// Both benchmarks take the same four sizes, one iteration each.
BENCHMARK(BM_PlanarGroundState)->Apply(sizes);
BENCHMARK(BM_Embed)->Apply(sizes);

QV_BENCH_MAIN()
