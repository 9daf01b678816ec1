#include "icm/icm.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "base/fault.h"
#include "tempering/tempering.h"

namespace quorvel::icm {

namespace {

constexpr std::uint64_t kSeedA = 40503;
constexpr std::uint64_t kSeedB = 34283;
constexpr std::uint64_t kStreamSeed = 0xC1B5;
constexpr std::uint64_t kStream = 7;

// K * sweeps * n >= kThreadedUpdates, a product that overflows counting as above.
bool above_threshold(std::uint64_t K, std::uint64_t sweeps, std::uint64_t n) {
  std::uint64_t a = 0, b = 0;
  if (__builtin_mul_overflow(K, sweeps, &a) || __builtin_mul_overflow(a, n, &b)) return true;
  return b >= kThreadedUpdates;
}

// One ladder with the energy of every Sampler's current spins. Energies are
// recomputed whenever the spins change (after the sweeps and after a cluster
// move) and travel with the spins on an exchange, so every value read equals
// Graph::energy of the spins at that moment, bit for bit, without a second
// pass over the couplings for each reading.
// On integer problems the order-free sum gives the same value faster.
struct Rungs {
  std::vector<gibbs::Sampler> samplers;
  std::vector<double> energy;
  bool integral = false;
  void refresh(std::size_t d) {
    const gibbs::Sampler& s = samplers[d];
    energy[d] = integral ? s.graph->integral_energy(s.spins.data()) : s.graph->energy(s.spins);
  }
};

// Sweeps every Sampler of a ladder `sweeps` times and refreshes its energies;
// returns the number of threads used (1 when serial).
std::uint64_t sweep_ladder(Rungs& ladder, std::uint64_t sweeps, std::uint64_t max_workers,
                           std::uint64_t* counter) {
  const std::uint64_t K = ladder.samplers.size();
  if (K == 0) return 1;
  const graph::Graph& g = *ladder.samplers.front().graph;
  const std::uint64_t workers = std::min(K, max_workers);
  if (K >= 2 && workers >= 2 && above_threshold(K, sweeps, g.n)) {
    const auto counts = tempering::sweep_replicas(ladder.samplers, sweeps, workers, ladder.energy);
    if (counter)
      for (std::uint64_t c : counts) *counter += c;
    return workers;
  }
  for (std::uint64_t d = 0; d < K; ++d) {
    gibbs::Sampler& s = ladder.samplers[d];
    for (std::uint64_t k = 0; k < sweeps; ++k) s.sweep(counter);
    ladder.refresh(d);
  }
  return 1;
}

struct Best {
  std::vector<std::int8_t> spins;
  double energy = 0.0;
  // A strictly lower energy replaces the best (a NaN never does).
  void scan(const Rungs& ladder) {
    for (std::size_t d = 0; d < ladder.samplers.size(); ++d)
      if (ladder.energy[d] < energy) {
        spins = ladder.samplers[d].spins;
        energy = ladder.energy[d];
      }
  }
};

// Metropolis exchanges of the pairs (l, l+1), l = parity, parity + 2, ...
void exchange(Rungs& ladder, const std::vector<double>& betas, std::uint64_t parity,
              Pcg32& stream, std::vector<std::uint64_t>& attempts,
              std::vector<std::uint64_t>& accepts) {
  const std::uint64_t K = ladder.samplers.size();
  for (std::uint64_t l = parity; l + 1 < K; l += 2) {
    attempts[l] += 1;
    const double D = (betas[l] - betas[l + 1]) * (ladder.energy[l] - ladder.energy[l + 1]);
    // D >= 0 accepts without a draw; a NaN D draws and is rejected.
    const bool accept = D >= 0.0 || std::exp(D) > stream.next_f64();
    if (!accept) continue;
    accepts[l] += 1;
    // Only the states move: each Sampler keeps its beta and its stream.
    std::swap(ladder.samplers[l].spins, ladder.samplers[l + 1].spins);
    std::swap(ladder.energy[l], ladder.energy[l + 1]);
  }
}

}  // namespace

std::vector<gibbs::Sampler> make_ladder(const graph::Graph& graph, const std::vector<double>& betas,
                                        std::uint64_t seed, Ladder which) {
  std::vector<gibbs::Sampler> out;
  out.reserve(betas.size());
  for (std::uint64_t d = 0; d < betas.size(); ++d) {
    const std::uint64_t s = which == Ladder::A ? seed ^ (d * kSeedA) : ~seed ^ (d * kSeedB);
    out.emplace_back(graph, betas[d], s);
  }
  return out;
}

std::pair<bool, std::uint64_t> houdayer_move(const graph::Graph& graph, std::int8_t* a,
                                             std::int8_t* b, Pcg32& stream,
                                             HoudayerScratch& scratch) {
  const std::uint64_t n = graph.n;
  QV_ASSERT(scratch.differ.size() >= n && scratch.visited.size() >= n, "index out of range");
  std::uint8_t* differ = scratch.differ.data();
  std::uint8_t* visited = scratch.visited.data();
  std::uint64_t c = 0;
  for (std::uint64_t v = 0; v < n; ++v) {
    differ[v] = a[v] != b[v];
    visited[v] = 0;
    c += differ[v];
  }
  if (c == 0) return {false, 0};
  std::uint64_t d = stream.next_u32() % c;
  std::uint32_t start = 0;
  for (std::uint64_t v = 0; v < n; ++v)
    if (differ[v] && d-- == 0) {
      start = static_cast<std::uint32_t>(v);
      break;
    }
  auto& stack = scratch.stack;
  stack.clear();
  stack.push_back(start);
  visited[start] = 1;
  std::uint64_t size = 0;
  while (!stack.empty()) {
    const std::uint32_t v = stack.back();
    stack.pop_back();
    a[v] = static_cast<std::int8_t>(-a[v]);
    b[v] = static_cast<std::int8_t>(-b[v]);
    ++size;
    // A site stays marked as differing after its flip (both replicas were
    // negated), so the test reads the mask rather than the spins.
    for (std::uint64_t p = graph.offsets[v]; p < graph.offsets[v + 1]; ++p) {
      const std::uint32_t w = graph.ids[p];
      if (differ[w] && !visited[w]) {
        visited[w] = 1;
        stack.push_back(w);
      }
    }
  }
  return {true, size};
}

Outcome run(const graph::Graph& graph, const IcmOptions& options, std::uint64_t seed,
            std::uint64_t* counter, std::uint64_t max_workers) {
  for (std::uint64_t i = 0; i < graph.n; ++i) {
    const double h = graph.h[i];
    if (h != 0.0) return Refusal{FieldPresent{i, h}};  // NaN != 0 holds
  }
  const std::vector<double>& betas = options.betas;
  const std::uint64_t K = betas.size();
  if (K < 2) return Refusal{LadderTooShort{K}};
  const std::uint64_t sweeps = std::max<std::uint64_t>(options.sweeps_per_round, 1);
  max_workers = std::max<std::uint64_t>(max_workers, 1);

  const bool integral = graph.integral();
  Rungs A{make_ladder(graph, betas, seed, Ladder::A), std::vector<double>(K), integral};
  Rungs B{make_ladder(graph, betas, seed, Ladder::B), std::vector<double>(K), integral};
  Pcg32 stream(seed ^ kStreamSeed, kStream);
  std::vector<std::uint64_t> attempts(K - 1, 0), accepts(K - 1, 0);
  HoudayerScratch scratch(graph.n);
  Best best{A.samplers[K - 1].spins, graph.energy(A.samplers[K - 1].spins)};
  IcmResult result;

  for (std::uint64_t r = 0; r < options.rounds; ++r) {
    result.workers = std::max(result.workers, sweep_ladder(A, sweeps, max_workers, counter));
    result.workers = std::max(result.workers, sweep_ladder(B, sweeps, max_workers, counter));
    best.scan(A);
    best.scan(B);
    if (options.icm_every != 0 && r % options.icm_every == 0) {
      for (std::uint64_t l = 0; l < K; ++l) {
        auto [moved, size] = houdayer_move(graph, A.samplers[l].spins.data(),
                                           B.samplers[l].spins.data(), stream, scratch);
        if (!moved) continue;
        result.moves += 1;
        result.cluster_total += size;
        A.refresh(l);
        B.refresh(l);
      }
      best.scan(A);
      best.scan(B);
    }
    if (options.swap_every != 0 && r % options.swap_every == 0) {
      exchange(A, betas, r % 2, stream, attempts, accepts);
      exchange(B, betas, r % 2, stream, attempts, accepts);
    }
  }

  result.acceptance.resize(K - 1);
  for (std::uint64_t l = 0; l + 1 < K; ++l)
    result.acceptance[l] =
        attempts[l] == 0 ? 0.0
                         : static_cast<double>(accepts[l]) / static_cast<double>(attempts[l]);
  result.energy = graph.energy(best.spins);
  result.spins = std::move(best.spins);
  return result;
}

}  // namespace quorvel::icm
