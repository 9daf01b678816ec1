#include "tempering/tempering.h"

#include <exception>
#include <thread>

#include "base/fault.h"

namespace quorvel::tempering {

namespace {

// The anneal shared by both schedule forms; rung(i) gives (beta, sweeps).
template <class Rung>
AnnealResult run(const graph::Graph& g, double beta0, std::size_t rungs, Rung rung,
                 std::uint64_t seed, std::uint64_t* updates, std::uint64_t* reads) {
  gibbs::Sampler chain(g, beta0, seed);
  AnnealResult best{chain.spins, g.energy(chain.spins)};
  // The energy after every sweep decides the best state; on integer problems
  // the order-free sum gives the same value faster.
  const bool integral = g.integral();
  for (std::size_t r = 0; r < rungs; ++r) {
    const auto [beta, sweeps] = rung(r);
    chain.beta = beta;
    for (std::uint64_t k = 0; k < sweeps; ++k) {
      chain.sweep(updates);
      if (reads) *reads += g.n;
      const double e = integral ? g.integral_energy(chain.spins.data()) : g.energy(chain.spins);
      if (best.energy > e) {
        best.spins = chain.spins;
        best.energy = e;
      }
    }
  }
  return best;
}

}  // namespace

AnnealResult anneal(const graph::Graph& graph, const Schedule& schedule, std::uint64_t seed,
                    std::uint64_t* updates) {
  QV_ASSERT(!schedule.empty(), "index out of range");
  return run(
      graph, schedule.front().first, schedule.size(), [&](std::size_t r) { return schedule[r]; },
      seed, updates, nullptr);
}

AnnealResult anneal_stages(const graph::Graph& graph, const std::vector<schedule::Stage>& stages,
                           std::uint64_t seed, prices::Ledger* ledger) {
  const double beta0 = stages.empty() ? 1.0 : stages.front().beta;
  return run(
      graph, beta0, stages.size(),
      [&](std::size_t r) { return std::pair{stages[r].beta, stages[r].sweeps}; }, seed,
      ledger ? &ledger->updates : nullptr, ledger ? &ledger->reads : nullptr);
}

std::vector<std::uint64_t> sweep_replicas(std::span<gibbs::Sampler> samplers, std::uint64_t k) {
  std::vector<std::uint64_t> counts(samplers.size(), 0);
  std::vector<std::thread> threads;
  threads.reserve(samplers.size());
  try {
    for (std::size_t r = 0; r < samplers.size(); ++r)
      threads.emplace_back([&samplers, &counts, r, k]() noexcept {
        try {
          counts[r] = samplers[r].sweeps(k);
        } catch (...) {
          QV_FATAL("a replica sweep");
        }
      });
  } catch (const std::exception&) {
    QV_FATAL("could not start a replica sweep thread");
  }
  for (auto& t : threads) {
    try {
      t.join();
    } catch (const std::exception&) {
      QV_FATAL("a replica sweep");
    }
  }
  return counts;
}

}  // namespace quorvel::tempering
