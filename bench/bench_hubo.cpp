// Higher-order anneal: proposals per second of qv_hubo_anneal on random
// 3- and 4-body problems of 10^5 spins and 10^6 terms (about 30 and 40 terms
// per spin), weights uniform in (-1, 1). Each call runs 10 rungs of one sweep
// (10^6 proposals), so the once-per-call setup (the signed weight of every
// term) is part of the figure. Minor page faults per call are reported too.
#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "bench_common.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

QvHubo* random_problem(std::uint32_t n, std::uint32_t terms, std::uint32_t arity) {
  QvHubo* h = qv_hubo_new(n);
  quorvel::Pcg32 rng(12345, arity);
  std::uint32_t v[4] = {0, 0, 0, 0};
  for (std::uint32_t t = 0; t < terms; ++t) {
    for (std::uint32_t k = 0; k < arity; ++k) {
      bool fresh = false;
      while (!fresh) {
        v[k] = rng.next_u32() % n;
        fresh = true;
        for (std::uint32_t j = 0; j < k; ++j) fresh = fresh && v[j] != v[k];
      }
    }
    qv_hubo_term(h, arity, 2.0 * rng.next_f64() - 1.0, v[0], v[1], v[2], v[3]);
  }
  return h;
}

void BM_HuboAnneal(benchmark::State& state) {
  const auto arity = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t n = qvbench::smoke ? 1000 : 100000;
  const std::uint32_t terms = 10 * n;
  QvHubo* h = random_problem(n, terms, arity);
  std::uint64_t proposals = 0, seed = 0;
  long faults = 0;
  for (auto _ : state) {
    const long before = minor_faults();
    benchmark::DoNotOptimize(qv_hubo_anneal(h, 0.1, 3.0, 20, 5, seed++));
    faults += minor_faults() - before;
    proposals += qv_hubo_proposals(h);
  }
  state.counters["proposals/s"] =
      benchmark::Counter(static_cast<double>(proposals), benchmark::Counter::kIsRate);
  state.counters["faults/call"] =
      static_cast<double>(faults) / static_cast<double>(state.iterations());
  state.counters["accept"] =
      static_cast<double>(qv_hubo_accepted(h)) / static_cast<double>(qv_hubo_proposals(h));
  qv_hubo_free(h);
}
BENCHMARK(BM_HuboAnneal)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN()
