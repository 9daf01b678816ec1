// OMMX instances of 10^6 quadratic terms (10^5 spins): reading with
// qv_ommx_read and the module's reader, writing with qv_model_ommx and the
// module's writer, in MB/s of instance bytes.
#include <cstdint>
#include <vector>

#include "bench_common.h"
#include "model/model.h"
#include "ommx/ommx.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

namespace ommx = quorvel::ommx;
using quorvel::graph::Graph;

std::uint64_t terms() { return qvbench::smoke ? 1000 : 1000000; }

// Built once on first call, as a function-local static, and shared by every benchmark here. It has
// n = m / 10 spins, e.g. 100,000 for 10^6 draws. Draws with i == j are skipped, so the graph can
// hold fewer than m couplings; the benchmarks therefore report problem().m rather than terms().
const Graph& problem() {
  static const Graph g = [] {
    const std::uint64_t m = terms();
    const auto n = static_cast<std::uint32_t>(m / 10);
    quorvel::Pcg32 r(7, 1);
    quorvel::graph::GraphBuilder b(n);
    // Every spin gets a field of next_f64() - 0.5, so fields are written along with couplings.
    for (std::uint32_t i = 0; i < n; ++i) b.add_field(i, r.next_f64() - 0.5);
    for (std::uint64_t k = 0; k < m; ++k) {
      const std::uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
      // Coupling weights are next_f64() scaled to twice its size and shifted down by 1.
      if (i != j) b.couple(i, j, r.next_f64() * 2.0 - 1.0);
    }
    return Graph::from_builder(std::move(b));
  }();
  return g;
}

// The module's writer serializes the instance once, so both readers parse identical bytes and none
// of the writing cost enters their timings.
const std::vector<std::uint8_t>& bytes() {
  static const std::vector<std::uint8_t> b = ommx::write(problem()).bytes;
  return b;
}

void BM_OmmxReadExport(benchmark::State& state) {
  const auto& b = bytes();
  for (auto _ : state) {
    double offset = 0.0;
    // The size is cast to 32 bits, so the instance must stay below 4 GiB; offset only receives an
    // output value.
    QvSim* s = qv_ommx_read(b.data(), static_cast<std::uint32_t>(b.size()), 1.0, 0, &offset);
    // The error is recorded but the loop goes on.
    if (s == nullptr) state.SkipWithError("read refused");
    qv_free(s);
  }
  // Bytes processed are iterations times instance size, which Google Benchmark turns into a
  // bytes-per-second rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.counters["couplings"] = static_cast<double>(problem().m);
}
BENCHMARK(BM_OmmxReadExport)->Unit(benchmark::kMillisecond);

void BM_OmmxReadModule(benchmark::State& state) {
  const auto& b = bytes();
  for (auto _ : state) {
    auto r = ommx::read(ommx::Bytes(b.data(), b.size()));
    if (!std::holds_alternative<ommx::Read>(r)) state.SkipWithError("read refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_OmmxReadModule)->Unit(benchmark::kMillisecond);

void BM_ModelOmmxExport(benchmark::State& state) {
  // A model handle holding the problem as its compiled graph, so that the
  // export writes exactly this instance.
  QvModel* m = qv_model_new();
  // The compiled slot is filled directly, without qv_model_compile, so the export sees exactly
  // this graph.
  m->compiled.emplace();
  m->compiled->graph = problem();
  // A first call with no buffer and zero length yields the length that sizes dst.
  const std::uint64_t len = qv_model_ommx(m, nullptr, 0);
  std::vector<std::uint8_t> dst(len);
  for (auto _ : state) {
    const std::uint64_t got = qv_model_ommx(m, dst.data(), static_cast<std::uint32_t>(dst.size()));
    // Each later write into dst must return that same length.
    if (got != len) state.SkipWithError("short write");
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
  qv_model_free(m);
}
BENCHMARK(BM_ModelOmmxExport)->Unit(benchmark::kMillisecond);

void BM_OmmxWriteModule(benchmark::State& state) {
  std::uint64_t len = 0;
  for (auto _ : state) {
    auto out = ommx::write(problem());
    // Only the last iteration's size is kept; every iteration writes the same graph.
    len = out.bytes.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}
BENCHMARK(BM_OmmxWriteModule)->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN()
