// qvp text: reading and writing a million-line program; reduction to pairwise
// form of many cubic terms and of one degree-20 term. Each benchmark reports
// the peak resident memory of the process while it ran, where the system
// exposes it (a Linux /proc file; the counter is left out elsewhere). Memory
// freed by an earlier benchmark may still be counted, so run one benchmark
// alone (--benchmark_filter) to read its own peak.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "qvp/qvp.h"
#include "reduce/reduce.h"
#include "rng/rng.h"

namespace {

namespace qvp = quorvel::qvp;
namespace reduce = quorvel::reduce;

// Resets the peak-resident counter; false when the system has no such counter.
bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  if (!f) return false;
  f << "5";
  return static_cast<bool>(f);
}

// Peak resident memory in MiB since the last reset, or a negative value.
double peak_mib() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      f >> kib;
      return kib / 1024.0;
    }
    f.ignore(1 << 20, '\n');
  }
  return -1.0;
}

void report_peak(benchmark::State& state, bool have) {
  if (!have) return;
  double mib = peak_mib();
  if (mib >= 0) state.counters["peak_MiB"] = mib;
}

double random_weight(quorvel::Pcg32& r) { return (r.next_f64() - 0.5) * 4.0; }

// A program of `lines` lines: one bias per spin for a quarter of them, the rest
// two- and three-spin factors.
qvp::Program big_program(std::uint64_t lines) {
  quorvel::Pcg32 r(3, 77);
  qvp::Program p;
  p.spins = lines / 4;
  const auto n = static_cast<std::uint32_t>(p.spins);
  for (std::uint32_t i = 0; i < n; ++i) p.biases.push_back({i, random_weight(r)});
  while (p.biases.size() + p.factors.size() + 2 < lines) {
    std::uint32_t a = r.next_u32() % n, b = r.next_u32() % n, c = r.next_u32() % n;
    if (a == b || a == c || b == c) continue;
    if (r.next_u32() % 4 == 0) p.factors.push_back({{a, b, c}, random_weight(r)});
    else p.factors.push_back({{a, b}, random_weight(r)});
  }
  return p;
}

std::uint64_t line_count() { return qvbench::smoke ? 1000 : 1000000; }

void BM_QvpParse(benchmark::State& state) {
  const std::string text = big_program(line_count()).write();
  const bool have = reset_peak();
  for (auto _ : state) {
    auto r = qvp::parse(text);
    if (!std::holds_alternative<qvp::Program>(r)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["lines"] = static_cast<double>(line_count());
  state.counters["lines_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * line_count()), benchmark::Counter::kIsRate);
  report_peak(state, have);
}
BENCHMARK(BM_QvpParse)->Unit(benchmark::kMillisecond);

void BM_QvpWrite(benchmark::State& state) {
  const qvp::Program p = big_program(line_count());
  const bool have = reset_peak();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = p.write();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["lines_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * line_count()), benchmark::Counter::kIsRate);
  report_peak(state, have);
}
BENCHMARK(BM_QvpWrite)->Unit(benchmark::kMillisecond);

void run_reduction(benchmark::State& state, const qvp::Program& p) {
  const bool have = reset_peak();
  std::uint64_t ancillas = 0, couplings = 0;
  for (auto _ : state) {
    auto r = reduce::to_pairwise(p);
    if (auto* red = std::get_if<reduce::Reduced>(&r)) {
      ancillas = red->ancillas;
      couplings = red->program.factors.size();
    } else {
      state.SkipWithError("reduction refused");
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["ancillas"] = static_cast<double>(ancillas);
  state.counters["couplings"] = static_cast<double>(couplings);
  report_peak(state, have);
}

void BM_ReduceCubicTerms(benchmark::State& state) {
  const std::uint32_t terms = qvbench::smoke ? 50 : 2000;
  const std::uint32_t n = qvbench::smoke ? 40 : 500;
  quorvel::Pcg32 r(5, 13);
  qvp::Program p;
  p.spins = n;
  while (p.factors.size() < terms) {
    std::uint32_t a = r.next_u32() % n, b = r.next_u32() % n, c = r.next_u32() % n;
    if (a == b || a == c || b == c) continue;
    p.factors.push_back({{a, b, c}, random_weight(r)});
  }
  run_reduction(state, p);
}
BENCHMARK(BM_ReduceCubicTerms)->Unit(benchmark::kMillisecond);

void BM_ReduceDegree20(benchmark::State& state) {
  const std::uint32_t d = qvbench::smoke ? 10 : 20;
  qvp::Program p;
  p.spins = d;
  quorvel::hubo::Factor f;
  for (std::uint32_t v = 0; v < d; ++v) f.variables.push_back(v);
  f.weight = 1.0;
  p.factors.push_back(f);
  run_reduction(state, p);
}
BENCHMARK(BM_ReduceDegree20)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

QV_BENCH_MAIN();
