// Compile time of large constrained models (a 9x9 sudoku, a 4-colouring of a
// sparse random graph, a 1,000-item knapsack row) and the annealing solve of
// the sudoku.
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "model/classics.h"
#include "bench_common.h"
#include "model/model.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

// A puzzle with 30 givens ('.' for an empty cell).
const char* const kSudoku =
    "53..7...."
    "6..195..."
    ".98....6."
    "8...6...3"
    "4..8.3..1"
    "7...2...6"
    ".6....28."
    "...419..5"
    "....8..79";

// Compiles the model once per iteration; reports the couplings of the
// compiled graph and the time per coupling.
template <class Build>
void compile_bench(benchmark::State& state, Build build) {
  QvModel* m = qv_model_new();
  build(m);
  std::uint64_t couplings = 0, spins = 0;
  for (auto _ : state) {
    spins = qv_model_compile(m);
    if (spins == 0) {
      state.SkipWithError("the model did not compile");
      break;
    }
    couplings += m->compiled->graph.m;
  }
  state.counters["spins"] = static_cast<double>(spins);
  state.counters["couplings"] = m->compiled ? static_cast<double>(m->compiled->graph.m) : 0.0;
  // Seconds per (couplings / 1e9), i.e. nanoseconds per coupling.
  state.counters["ns_per_coupling"] = benchmark::Counter(
      static_cast<double>(couplings) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  qv_model_free(m);
}

void BM_CompileSudoku(benchmark::State& state) {
  compile_bench(state, [](QvModel* m) { qvclassic::sudoku(m, kSudoku); });
}
BENCHMARK(BM_CompileSudoku)->Unit(benchmark::kMillisecond);

// A random graph of distinct edges, no loops.
std::vector<std::pair<std::uint32_t, std::uint32_t>> random_edges(std::uint32_t n, std::uint64_t m) {
  quorvel::Pcg32 r(11, 3);
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  while (edges.size() < m) {
    std::uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
    if (i == j) continue;
    if (i > j) std::swap(i, j);
    if (seen.insert({i, j}).second) edges.push_back({i, j});
  }
  return edges;
}

void BM_CompileColouring(benchmark::State& state) {
  const std::uint32_t n = qvbench::smoke ? 100 : 10000;
  const auto edges = random_edges(n, 5ull * n);
  compile_bench(state, [&](QvModel* m) { qvclassic::colouring(m, n, edges, 4); });
}
BENCHMARK(BM_CompileColouring)->Unit(benchmark::kMillisecond);

void BM_CompileKnapsack(benchmark::State& state) {
  const std::uint32_t items = qvbench::smoke ? 20 : 1000;
  quorvel::Pcg32 r(5, 9);
  std::vector<double> values, weights;
  double total = 0;
  for (std::uint32_t i = 0; i < items; ++i) {
    values.push_back(1 + r.next_u32() % 100);
    weights.push_back(1 + r.next_u32() % 50);
    total += weights.back();
  }
  compile_bench(state, [&](QvModel* m) { qvclassic::knapsack(m, values, weights, std::floor(total / 2)); });
}
BENCHMARK(BM_CompileKnapsack)->Unit(benchmark::kMillisecond);

// One default anneal (120 rungs of 40 sweeps) of the compiled sudoku per
// iteration; in smoke runs a two-rung ladder of one sweep.
void BM_SolveSudoku(benchmark::State& state) {
  QvModel* m = qv_model_new();
  qvclassic::sudoku(m, kSudoku);
  const std::uint32_t n = qv_model_compile(m);
  std::uint64_t updates = 0;
  std::uint64_t feasible = 0, runs = 0;
  for (auto _ : state) {
    const std::uint32_t ok = qvbench::smoke ? qv_model_solve_with(m, 1, 0.05, 8.0, 2, 1) : qv_model_solve(m, 1);
    if (!ok) {
      state.SkipWithError("the solve was refused");
      break;
    }
    updates += qv_model_cost_samples(m);
    feasible += qv_model_feasible(m);
    ++runs;
  }
  state.counters["spins"] = n;
  state.counters["spin_updates_per_s"] =
      benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate);
  state.counters["feasible_share"] = runs ? static_cast<double>(feasible) / static_cast<double>(runs) : 0.0;
  qv_model_free(m);
}
BENCHMARK(BM_SolveSudoku)->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN();
