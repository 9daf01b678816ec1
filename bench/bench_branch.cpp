// Branch and bound: time to proof and node counts on SK problems (Gaussian
// couplings between all pairs) and 3-regular +-J problems of 30, 50 and 80
// spins with the options of qv_branch, stopping at a node budget when no
// proof comes in time; and the share of the time spent in SDP bounds,
// estimated as the bound calls times the mean time of one bound and its
// verification on residual problems of the sizes the search meets (the
// free spins after fixing the first t spins of the branching order, t up to
// the SDP depth).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <variant>
#include <vector>

#include "bench_common.h"
#include "bench_graphs.h"
#include "branch/branch.h"
#include "graph/graph.h"
#include "rng/rng.h"
#include "sdp/sdp.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::graph::Graph;
using quorvel::graph::GraphBuilder;

Graph sk(uint32_t n, uint64_t seed) {
  quorvel::Pcg32 r(seed, 11);
  GraphBuilder b(n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j) b.couple(i, j, quorvel::rng::gaussian(r));
  return Graph::from_builder(std::move(b));
}

Graph regular3(uint32_t n, uint64_t seed) {
  quorvel::Pcg32 r(seed, 2);
  GraphBuilder b(n);
  for (const auto& e : qvbench::regular3_pairs(n, r)) b.couple(e.first, e.second, r.next_u32() & 1 ? 1.0 : -1.0);
  return Graph::from_builder(std::move(b));
}

// The residual problem after fixing the first t spins of the order at +1.
Graph residual(const Graph& g, const std::vector<uint32_t>& order, uint64_t t) {
  std::vector<int8_t> fixed(g.n, 0);
  for (uint64_t k = 0; k < t; ++k) fixed[order[k]] = 1;
  std::vector<uint32_t> local(g.n, 0);
  uint32_t count = 0;
  for (uint64_t i = 0; i < g.n; ++i)
    if (!fixed[i]) local[i] = count++;
  GraphBuilder b(count);
  for (uint64_t i = 0; i < g.n; ++i) {
    if (fixed[i]) continue;
    double h = g.h[i];
    for (uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) {
      const uint32_t j = g.ids[p];
      if (fixed[j]) h += g.couplings[p];
      else if (j > i) b.couple(local[i], local[j], g.couplings[p]);
    }
    if (h != 0.0) b.add_field(local[i], h);
  }
  return Graph::from_builder(std::move(b));
}

// Mean seconds of one SDP bound and its verification over the residual
// sizes inside the window.
double seconds_per_bound(const Graph& g, const quorvel::branch::BranchOptions& o) {
  const auto order = quorvel::branch::order_by_degree(g);
  double total = 0;
  int samples = 0;
  for (uint64_t t = 0; t <= *o.sdp_depth && g.n - t >= o.sdp_min_free; t += 4) {
    if (g.n - t > o.sdp_max_free) continue;
    const Graph sub = residual(g, order, t);
    const auto t0 = Clock::now();
    const auto bound = quorvel::sdp::bound(sub, o.sdp, 1);
    benchmark::DoNotOptimize(quorvel::sdp::verify_dual(bound.point, sub));
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    ++samples;
  }
  return samples ? total / samples : 0.0;
}

// range(0): 0 SK, 1 3-regular; range(1): spins.
void BM_BranchToProof(benchmark::State& state) {
  const bool is_sk = state.range(0) == 0;
  const uint32_t n = qvbench::smoke ? 26 : static_cast<uint32_t>(state.range(1));
  const Graph g = is_sk ? sk(n, n) : regular3(n, n);
  // Nodes near the root cost an SDP bound each (about 10 us on 50 spins), so
  // three million nodes take about a minute here.
  quorvel::branch::BranchOptions o = quorvel::branch::standard_options(qvbench::smoke ? 20000 : 3000000);
  quorvel::branch::BranchResult r;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    r = quorvel::branch::solve(g, o);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
  }
  const double per_bound = seconds_per_bound(g, o);
  state.counters["proved"] = r.proved;
  state.counters["nodes"] = static_cast<double>(r.nodes);
  state.counters["prunes"] = static_cast<double>(r.prunes);
  state.counters["sdp_calls"] = static_cast<double>(r.bound_calls);
  state.counters["sdp_prunes"] = static_cast<double>(r.bound_prunes);
  state.counters["sdp_share_est"] = seconds > 0 ? std::min(1.0, r.bound_calls * per_bound / seconds) : 0.0;
  state.counters["energy"] = r.energy;
  state.counters["gap"] = r.energy - r.lower_bound;
  state.counters["ns_per_node"] = seconds * 1e9 / static_cast<double>(std::max<uint64_t>(r.nodes, 1));
}
BENCHMARK(BM_BranchToProof)
    ->ArgNames({"regular3", "n"})
    ->Args({0, 30})->Args({0, 50})->Args({0, 80})
    ->Args({1, 30})->Args({1, 50})->Args({1, 80})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN()
