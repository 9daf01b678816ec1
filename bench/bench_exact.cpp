// Exact elimination on W x L strips against width (time, peak resident memory,
// and the time per eliminated spin as a multiple of one pass over 2^W
// doubles), elimination orders of large sparse graphs, and the refusal of a
// complete graph.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "bench_common.h"
#include "exact/exact.h"
#include "rng/rng.h"

namespace {

using namespace quorvel;

// W x L open strip, Gaussian-like couplings and small fields.
graph::Graph strip(std::uint64_t W, std::uint64_t L, std::uint64_t seed) {
  Pcg32 r(seed, 4);
  graph::GraphBuilder b(W * L);
  for (std::uint64_t c = 0; c < L; ++c)
    for (std::uint64_t row = 0; row < W; ++row) {
      const std::uint64_t v = c * W + row;
      if (row + 1 < W) b.couple(v, v + 1, 2.0 * r.next_f64() - 1.0);
      if (c + 1 < L) b.couple(v, v + W, 2.0 * r.next_f64() - 1.0);
      b.add_field(v, 0.2 * r.next_f64() - 0.1);
    }
  return graph::Graph::from_builder(std::move(b));
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Seconds of one summing pass over 2^W doubles (best of a few).
double pass_seconds(std::uint64_t W) {
  std::vector<double> a(std::size_t{1} << W, 1.0);
  double best = 1e300, sink = 0.0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    double s = 0.0;
    for (double x : a) s += x;
    sink += s;
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, dt);
  }
  benchmark::DoNotOptimize(sink);
  return best;
}

void run_strip(benchmark::State& state, bool min_sum) {
  const std::uint64_t W = qvbench::smoke ? 4 : static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t L = W + 4;
  const graph::Graph g = strip(W, L, W);
  const double x = min_sum ? 1.0 : 0.5;
  std::uint64_t width = 0;
  for (auto _ : state) {
    const exact::ExactOutcome r = exact::eliminate(g, 64, x, min_sum);
    if (const auto* gr = std::get_if<exact::Ground>(&r)) width = gr->width;
    if (const auto* z = std::get_if<exact::LogZ>(&r)) width = z->width;
    benchmark::DoNotOptimize(r);
  }
  state.counters["width"] = static_cast<double>(width);
  state.counters["peak_MiB"] = peak_mib();
  // Seconds per eliminated spin over seconds per pass over 2^W doubles.
  state.counters["per_spin_over_pass"] = benchmark::Counter(
      static_cast<double>(g.n) * pass_seconds(W),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StripGround(benchmark::State& state) { run_strip(state, true); }
void BM_StripLogZ(benchmark::State& state) { run_strip(state, false); }
// Ascending widths, so the resident peak reported grows with the one measured.
BENCHMARK(BM_StripGround)->DenseRange(8, 20, 2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StripLogZ)->DenseRange(8, 22, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

enum Family { kChain, kForest, kStrip8 };

graph::Graph sparse(Family f, std::uint64_t n) {
  Pcg32 r(n, 6);
  graph::GraphBuilder b(n);
  for (std::uint64_t i = 1; i < n; ++i) {
    if (f == kChain) b.couple(i - 1, i, 1.0);
    if (f == kForest && r.next_f64() < 0.95) b.couple(r.next_u32() % i, i, 1.0);
    if (f == kStrip8) {
      if (i % 8 != 0) b.couple(i - 1, i, 1.0);
      if (i >= 8) b.couple(i - 8, i, 1.0);
    }
  }
  return graph::Graph::from_builder(std::move(b));
}

void BM_Order(benchmark::State& state) {
  const auto f = static_cast<Family>(state.range(0));
  const std::uint64_t n = qvbench::smoke ? 1000 : static_cast<std::uint64_t>(state.range(1));
  const graph::Graph g = sparse(f, n);
  std::uint64_t width = 0;
  for (auto _ : state) {
    const exact::Order o = exact::elimination_order(g);
    width = o.width;
    benchmark::DoNotOptimize(o);
  }
  state.counters["width"] = static_cast<double>(width);
  state.counters["ns_per_spin"] = benchmark::Counter(
      static_cast<double>(n) / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// The 8-wide strip stays small: its breadth-first levels are diagonals whose
// smallest inner level sits at an end, so each dissection step peels only a
// few spins and the dissection grows quadratically with the length.
BENCHMARK(BM_Order)
    ->ArgNames({"family", "n"})
    ->ArgsProduct({{kChain, kForest}, {100000, 1000000}})
    ->Args({kStrip8, 10000})
    ->Args({kStrip8, 30000})
    ->Unit(benchmark::kMillisecond);

// Refusing a complete graph of n spins (width n - 1) under the limit 64, as
// the ground-state export does: the time until the too-wide answer.
void BM_RefuseComplete(benchmark::State& state) {
  const std::uint64_t n = qvbench::smoke ? 200 : static_cast<std::uint64_t>(state.range(0));
  graph::GraphBuilder b(n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i + 1; j < n; ++j) b.couple(i, j, (i + j) % 3 ? 1.0 : -1.0);
  const graph::Graph g = graph::Graph::from_builder(std::move(b));
  bool refused = false;
  for (auto _ : state) {
    const exact::ExactOutcome r = exact::eliminate(g, 64, 1.0, true);
    refused = std::holds_alternative<exact::TooWide>(r);
    benchmark::DoNotOptimize(r);
  }
  state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_RefuseComplete)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

QV_BENCH_MAIN();
