#include "tempering/tempering.h"

#include <algorithm>
#include <exception>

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

std::vector<std::uint64_t> sweep_replicas(std::span<gibbs::Sampler> samplers, std::uint64_t k) {
  return sweep_replicas(samplers, k, std::max<std::size_t>(samplers.size(), 1));
}

std::vector<std::uint64_t> sweep_replicas(std::span<gibbs::Sampler> samplers, std::uint64_t k,
                                          std::uint64_t workers, std::span<double> energies) {
  QV_ASSERT(workers >= 1, "a replica sweep needs a worker");
  QV_ASSERT(energies.empty() || energies.size() == samplers.size(), "index out of range");
  const std::size_t count = samplers.size();
  const std::size_t W =
      std::max<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(workers, count)), 1);
  std::vector<std::uint64_t> counts(count, 0);
  // On integer problems the order-free sum gives energy()'s value faster.
  const bool integral = !energies.empty() && count > 0 && samplers[0].graph->integral();
  // Worker w owns the block [w * count / W, (w + 1) * count / W): the blocks
  // cover the list once and differ in length by at most one Sampler.
  auto block = [&](std::size_t w) {
    const std::size_t begin = w * count / W, end = (w + 1) * count / W;
    for (std::size_t r = begin; r < end; ++r) {
      counts[r] = samplers[r].sweeps(k);
      if (energies.empty()) continue;
      const graph::Graph& g = *samplers[r].graph;
      energies[r] = integral ? g.integral_energy(samplers[r].spins.data()) : g.energy(samplers[r].spins);
    }
  };
  StepWorkers crew(W);
  crew.run(block);
  return counts;
}

namespace {

std::size_t participants(std::size_t workers) {
  QV_ASSERT(workers >= 1, "a replica sweep needs a worker");
  return workers;
}

}  // namespace

StepWorkers::StepWorkers(std::size_t workers)
    : count_(participants(workers)), barrier_(static_cast<std::ptrdiff_t>(count_)) {
  threads_.reserve(workers - 1);
  try {
    for (std::size_t w = 1; w < workers; ++w)
      threads_.emplace_back([this, w]() noexcept { loop(w); });
  } catch (const std::exception&) {
    // The started threads would wait at the barrier for the missing ones.
    QV_FATAL("could not start a replica sweep thread");
  }
}

StepWorkers::~StepWorkers() {
  if (threads_.empty()) return;
  // The threads wait at the barrier for the next step; this one ends them.
  try {
    stop_ = true;
    barrier_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  } catch (...) {
    QV_FATAL("a replica sweep");
  }
}

// Each step passes the barrier twice: once to start it (publishing the step
// and stop_), once when every worker has finished its part.
void StepWorkers::run_erased(void* context, Fn fn) noexcept {
  try {
    context_ = context;
    fn_ = fn;
    if (count_ > 1) barrier_.arrive_and_wait();
    fn(context, 0);
    if (count_ > 1) barrier_.arrive_and_wait();
  } catch (...) {
    QV_FATAL("a replica sweep");
  }
}

void StepWorkers::loop(std::size_t w) noexcept {
  try {
    for (;;) {
      barrier_.arrive_and_wait();
      if (stop_) return;
      fn_(context_, w);
      barrier_.arrive_and_wait();
    }
  } catch (...) {
    QV_FATAL("a replica sweep");
  }
}

}  // namespace quorvel::tempering
