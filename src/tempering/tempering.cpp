#include "tempering/tempering.h"

#include "base/fault.h"

namespace quorvel::tempering {

namespace {

// The anneal shared by both schedule forms; rung(i) gives (beta, sweeps).
template <class Rung>
AnnealResult run(const graph::Graph& g, double beta0, std::size_t rungs, Rung rung,
                 std::uint64_t seed, std::uint64_t* updates, std::uint64_t* reads) {
  gibbs::Sampler chain(g, beta0, seed);
  AnnealResult best{chain.spins, g.energy(chain.spins)};
  // The energy after every sweep decides the best state. On integer problems
  // the sweep keeps it up to date from the fields it computes anyway, which
  // gives exactly the value Graph::energy would; otherwise it is recomputed.
  const bool integral = g.integral();
  double running = best.energy;
  for (std::size_t r = 0; r < rungs; ++r) {
    const auto [beta, sweeps] = rung(r);
    chain.beta = beta;
    for (std::uint64_t k = 0; k < sweeps; ++k) {
      chain.sweep(updates, integral ? &running : nullptr);
      if (reads) *reads += g.n;
      const double e = integral ? running : g.energy(chain.spins);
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

}  // namespace quorvel::tempering
