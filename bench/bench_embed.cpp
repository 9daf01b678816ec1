// The embedding search on three target problems: wall time, longest chain and
// qubits used (compare the longest chain with the clique embedding's chains).
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

using Edges = std::vector<std::pair<uint32_t, uint32_t>>;

// Builds a problem of n spins with every listed pair coupled at 1.0 and beta 1.0, so only the
// graph's shape matters to the embedding search.
QvSim* build(uint32_t n, const Edges& edges) {
  QvBuilder* b = qv_builder_new(n);
  for (auto [i, j] : edges) qv_builder_couple(b, i, j, 1.0);
  return qv_builder_build(b, 1.0, 1);
}

Edges complete(uint32_t n) {
  Edges e;
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j) e.push_back({i, j});
  return e;
}

// Pairs three copies of each vertex at random; a draw with a self-loop or a repeated pair is
// thrown away whole and drawn again, so the result has every vertex at degree three.
Edges three_regular(uint32_t n, uint64_t seed) {
  quorvel::Pcg32 r(seed, 3);
  for (;;) {
    std::vector<uint32_t> points;
    for (uint32_t v = 0; v < n; ++v)
      for (int k = 0; k < 3; ++k) points.push_back(v);
    // Shuffles the points by swapping each position with a random earlier or equal one.
    for (size_t i = points.size(); i > 1; --i) std::swap(points[i - 1], points[r.next_u32() % i]);
    std::set<std::pair<uint32_t, uint32_t>> seen;
    bool ok = true;
    for (size_t i = 0; i < points.size() && ok; i += 2) {
      uint32_t a = std::min(points[i], points[i + 1]), b = std::max(points[i], points[i + 1]);
      ok = a != b && seen.insert({a, b}).second;
    }
    // The set keeps each pair once with the smaller end first, so the edges come out sorted.
    if (ok) return Edges(seen.begin(), seen.end());
  }
}

// Open grid with right and down neighbours only: a 3 x 3 grid gives 6 horizontal and 6 vertical
// edges, 12 in all.
Edges grid(uint32_t w, uint32_t h) {
  Edges e;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      if (x + 1 < w) e.push_back({y * w + x, y * w + x + 1});
      if (y + 1 < h) e.push_back({y * w + x, (y + 1) * w + x});
    }
  return e;
}

// Takes ownership of hw and frees it with the logical problem, so a caller must not use hw
// afterwards.
void run(benchmark::State& state, uint32_t n, const Edges& edges, QvSim* hw, uint64_t clique_chain,
         uint32_t tries = 0) {
  QvSim* logical = build(n, edges);
  uint32_t ok = 0;
  // The counters below read the embedding left by the last iteration.
  for (auto _ : state) ok = qv_embed(logical, hw, 1, tries, 0);
  state.counters["embedded"] = ok;
  state.counters["longest_chain"] = static_cast<double>(qv_embed_longest(logical));
  state.counters["qubits_used"] = static_cast<double>(qv_embed_sites(logical));
  if (clique_chain) state.counters["clique_chain"] = static_cast<double>(clique_chain);
  qv_free(logical);
  qv_free(hw);
}

// Longest chain of the hardware's clique embedding.
uint64_t clique_chain(QvSim* hw) {
  // A single coupled pair is enough to ask for the clique embedding; a failed embed reports a
  // chain length of 0.
  QvSim* probe = build(2, {{0, 1}});
  uint64_t l = qv_clique_embed(probe, hw, nullptr) ? qv_embed_longest(probe) : 0;
  qv_free(probe);
  return l;
}

void BM_EmbedCliqueIntoPegasus(benchmark::State& state) {
  const uint32_t m = qvbench::smoke ? 3 : 16, k = qvbench::smoke ? 6 : 40;
  QvSim* hw = qv_pegasus_new(m, 1.0, 1.0, 1);
  run(state, k, complete(k), hw, clique_chain(hw));
}
BENCHMARK(BM_EmbedCliqueIntoPegasus)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same with 40 passes instead of the default 11.
void BM_EmbedCliqueIntoPegasusLonger(benchmark::State& state) {
  const uint32_t m = qvbench::smoke ? 3 : 16, k = qvbench::smoke ? 6 : 40;
  QvSim* hw = qv_pegasus_new(m, 1.0, 1.0, 1);
  run(state, k, complete(k), hw, clique_chain(hw), 39);
}
BENCHMARK(BM_EmbedCliqueIntoPegasusLonger)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EmbedThreeRegularIntoPegasus(benchmark::State& state) {
  const uint32_t m = qvbench::smoke ? 3 : 16, n = qvbench::smoke ? 10 : 100;
  QvSim* hw = qv_pegasus_new(m, 1.0, 1.0, 1);
  run(state, n, three_regular(n, 5), hw, 0);
}
BENCHMARK(BM_EmbedThreeRegularIntoPegasus)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EmbedGridIntoZephyr(benchmark::State& state) {
  // Smoke runs shrink the grid to 3 x 3 and the Zephyr size to 1.
  const uint32_t m = qvbench::smoke ? 1 : 12, side = qvbench::smoke ? 3 : 20;
  QvSim* hw = qv_zephyr_new(m, 4, 1.0, 1.0, 1);
  run(state, side * side, grid(side, side), hw, 0);
}
BENCHMARK(BM_EmbedGridIntoZephyr)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

QV_BENCH_MAIN();
