// The verified SDP bound: seconds per qv_bound_sdp on sparse problems
// (3-regular +-J and 2D +-J tori of about 200, 1000 and 5000 spins, and the
// 24- to 192-spin sub-problems of branch and bound), with the gap to the
// best energy an anneal finds; and its two parts measured alone, one
// mixing-method sweep (cost O(rank * couplings)) and one Cholesky test
// (cost O(dim^3)).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "bench_graphs.h"
#include "graph/graph.h"
#include "quorvel.h"
#include "rng/rng.h"
#include "sdp/sdp.h"

namespace {

using Clock = std::chrono::steady_clock;
using Edges = std::vector<std::pair<std::pair<uint32_t, uint32_t>, double>>;

// A uniformly paired simple 3-regular graph (n even) with +-1 couplings.
Edges regular3(uint32_t n, uint64_t seed) {
  quorvel::Pcg32 r(seed, 2);
  Edges edges;
  for (const auto& e : qvbench::regular3_pairs(n, r)) edges.push_back({e, r.next_u32() & 1 ? 1.0 : -1.0});
  return edges;
}

// L x L torus with +-1 couplings to the right and downward neighbours.
Edges torus(uint32_t L, uint64_t seed) {
  quorvel::Pcg32 r(seed, 4);
  Edges edges;
  for (uint32_t y = 0; y < L; ++y)
    for (uint32_t x = 0; x < L; ++x) {
      const uint32_t v = y * L + x;
      edges.push_back({{v, y * L + (x + 1) % L}, r.next_u32() & 1 ? 1.0 : -1.0});
      edges.push_back({{v, ((y + 1) % L) * L + x}, r.next_u32() & 1 ? 1.0 : -1.0});
    }
  return edges;
}

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

SimPtr sim_of(uint32_t n, const Edges& edges) {
  QvBuilder* b = qv_builder_new(n);
  for (const auto& [e, J] : edges) qv_builder_couple(b, e.first, e.second, J);
  return SimPtr(qv_builder_build(b, 1.0, 7));
}

quorvel::graph::Graph graph_of(uint32_t n, const Edges& edges) {
  quorvel::graph::GraphBuilder b(n);
  for (const auto& [e, J] : edges) b.couple(e.first, e.second, J);
  return quorvel::graph::Graph::from_builder(std::move(b));
}

Edges family(int kind, uint32_t size) {
  return kind == 0 ? regular3(size, size) : torus(size, size);
}
uint32_t spins_of(int kind, uint32_t size) { return kind == 0 ? size : size * size; }

// Best energy of a few geometric anneals, the reference for the gap.
double best_known(QvSim* s) {
  double best = INFINITY;
  const uint32_t runs = qvbench::smoke ? 1 : 4;
  for (uint32_t k = 0; k < runs; ++k)
    best = std::min(best, qv_anneal(s, 0.1, 4.0, qvbench::smoke ? 10 : 200, qvbench::smoke ? 2 : 20));
  return best;
}

constexpr uint32_t kSweeps = 200;

// One qv_bound_sdp per iteration; range(0) is the family (0 3-regular,
// 1 torus), range(1) its size (spins, or torus side).
void BM_BoundSdp(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const uint32_t size = qvbench::smoke ? (kind == 0 ? 24 : 5) : static_cast<uint32_t>(state.range(1));
  const uint32_t n = spins_of(kind, size);
  SimPtr s = sim_of(n, family(kind, size));
  double bound = NAN;
  for (auto _ : state) {
    const auto t = Clock::now();
    bound = qv_bound_sdp(s.get(), kSweeps, 1);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
  }
  const double best = best_known(s.get());
  state.counters["spins"] = n;
  state.counters["bound"] = bound;
  state.counters["best_energy"] = best;
  state.counters["gap_rel"] = (best - bound) / std::fabs(best);
}
BENCHMARK(BM_BoundSdp)
    ->ArgNames({"torus", "size"})
    ->Args({0, 24})->Args({0, 48})->Args({0, 96})->Args({0, 192})
    ->Args({0, 200})->Args({0, 1000})->Args({0, 5000})
    ->Args({1, 5})->Args({1, 7})->Args({1, 10})->Args({1, 14})
    ->Args({1, 32})->Args({1, 71})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One mixing-method sweep at the default rank, per coupling and rank.
void BM_MixingSweep(benchmark::State& state) {
  const uint32_t n = qvbench::smoke ? 24 : static_cast<uint32_t>(state.range(0));
  const quorvel::graph::Graph g = graph_of(n, regular3(n, n));
  const quorvel::sdp::SdpProblem p = quorvel::sdp::SdpProblem::from_graph(g);
  const uint64_t k = quorvel::sdp::default_rank(p.dim);
  const uint32_t sweeps = 20;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(quorvel::sdp::mixing_method(p, k, 0, 1));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(quorvel::sdp::mixing_method(p, k, sweeps, 1));
    const auto t2 = Clock::now();
    const double dt = std::chrono::duration<double>((t2 - t1) - (t1 - t0)).count() / sweeps;
    state.SetIterationTime(dt);
    seconds += dt;
  }
  state.counters["rank"] = static_cast<double>(k);
  state.counters["ns_per_entry_and_rank"] =
      seconds * 1e9 / state.iterations() / (static_cast<double>(p.cols.size() + p.dim) * k);
}
BENCHMARK(BM_MixingSweep)->Arg(200)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

// One Cholesky test of a point that passes (the Gershgorin point).
void BM_CholeskyTest(benchmark::State& state) {
  const uint32_t n = qvbench::smoke ? 24 : static_cast<uint32_t>(state.range(0));
  const quorvel::graph::Graph g = graph_of(n, regular3(n, n));
  const quorvel::sdp::SdpProblem p = quorvel::sdp::SdpProblem::from_graph(g);
  std::vector<double> y = quorvel::sdp::row_l1_norms(p);
  for (double& v : y) v = -(v + 1e-3);
  const double shift = quorvel::sdp::verification_shift(y);
  std::vector<double> work;
  bool ok = false;
  for (auto _ : state) {
    const auto t = Clock::now();
    ok = quorvel::sdp::cholesky_verifies(p, y, shift, work);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
  }
  state.counters["passed"] = ok;
  const double d = static_cast<double>(p.dim);
  state.counters["gflops"] = benchmark::Counter(d * d * d / 3.0 * state.iterations() / 1e9,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CholeskyTest)->Arg(192)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN()
