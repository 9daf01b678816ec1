// Sparsification of a 10^5-spin problem of mean degree 50 down to degree 8,
// through qv_sparsify (chain strength, copies, the new Graph and its Sim).
#include <cstdint>

#include "bench_common.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

QvSim* problem() {
  const std::uint32_t n = qvbench::smoke ? 1000 : 100000;
  quorvel::Pcg32 r(5, 3);
  QvBuilder* b = qv_builder_new(n);
  // 25 random partners per spin: mean degree 50.
  for (std::uint32_t i = 0; i < n; ++i)
    for (int k = 0; k < 25; ++k) {
      const std::uint32_t j = r.next_u32() % n;
      if (j != i) qv_builder_couple(b, i, j, r.next_f64() * 2.0 - 1.0);
    }
  return qv_builder_build(b, 1.0, 1);
}

void BM_Sparsify(benchmark::State& state) {
  QvSim* src = problem();
  std::uint32_t nodes = 0;
  for (auto _ : state) {
    QvSim* s = qv_sparsify(src, 8);
    if (s == nullptr) state.SkipWithError("refused");
    nodes = qv_len(s);
    qv_free(s);
  }
  state.counters["source_spins"] = qv_len(src);
  state.counters["copies"] = nodes;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * qv_len(src));
  qv_free(src);
}
BENCHMARK(BM_Sparsify)->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN()
