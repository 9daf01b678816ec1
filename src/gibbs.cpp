#include "gibbs.h"

#include <cmath>

#include "fault.h"

namespace quorvel::gibbs {

Sampler::Sampler(const graph::Graph& g, double b, std::uint64_t s)
    : mask(g.n, 0), graph(&g), beta(b), rng(s, 0x5EED), seed(s) {
  spins = rng::random_spins_reversed(rng, g.n);
}

std::uint64_t Sampler::unclamped() const {
  std::uint64_t k = 0;
  for (auto m : mask) k += m == 0;
  return k;
}

void Sampler::sweep(std::uint64_t* counter) {
  const graph::Graph& g = *graph;
  const double mb = beta * -2.0;
  std::uint64_t count = 0;
  for (const auto& cls : g.classes)
    for (std::uint32_t v : cls) {
      if (mask[v] != 0) continue;
      const double field = g.field(spins.data(), v);
      const double u = rng.next_f64();
      const double p = 1.0 / (std::exp(mb * field) + 1.0);
      spins[v] = u < p ? 1 : -1;
      ++count;
    }
  if (counter) *counter += count;
}

std::uint64_t Sampler::sweeps(std::uint64_t k) {
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < k; ++i) sweep(&count);
  return count;
}

void Sampler::sweep_par(std::uint64_t k, std::uint64_t threads, std::uint64_t* counter) {
  // Serial placeholder: the chromatic worker path is built separately.
  QV_ASSERT(threads >= 1, "assertion failed: threads >= 1");
  if (k == 0) return;
  for (std::uint64_t i = 0; i < k; ++i) sweep(nullptr);
  total += k;
  threads_used = 1;
  if (counter) *counter += k * unclamped();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_plan(const graph::Graph& g,
                                                                std::uint64_t T) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> plan;
  plan.reserve(g.classes.size());
  for (const auto& cls : g.classes) {
    const std::uint64_t len = cls.size();
    const std::uint64_t chunk = (len + T - 1) / T;
    const std::uint64_t chunks = chunk == 0 ? 0 : (len + chunk - 1) / chunk;
    plan.push_back({chunk, chunks});
  }
  return plan;
}

}  // namespace quorvel::gibbs
