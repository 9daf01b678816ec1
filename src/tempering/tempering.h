// Annealing along beta ladders, keeping the lowest-energy state seen, and the
// parallel sweep of independent replicas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/barrier.h"
#include "gibbs/gibbs.h"
#include "graph/graph.h"
#include "prices/prices.h"
#include "schedule/schedule.h"

namespace quorvel::tempering {

// Rungs as (beta, sweeps) pairs.
using Schedule = std::vector<std::pair<double, std::uint64_t>>;

struct AnnealResult {
  std::vector<std::int8_t> spins;  // the lowest-energy state seen (the start included)
  double energy = 0.0;             // its energy
};

// One chain from the random start of Sampler(graph, first beta, seed): at each
// rung, set beta and sweep `sweeps` times; after every sweep a strictly lower
// energy replaces the best state (a NaN energy never does). Each sweep adds
// its updates to *updates when given. An empty schedule is an internal fault.
AnnealResult anneal(const graph::Graph& graph, const Schedule& schedule, std::uint64_t seed,
                    std::uint64_t* updates = nullptr);

// As anneal over the Stages' beta and sweeps; the chain starts at the first
// stage's beta, or at 1.0 when the list is empty (then the random start is
// returned). With a ledger, every sweep adds its updates and n reads.
AnnealResult anneal_stages(const graph::Graph& graph, const std::vector<schedule::Stage>& stages,
                           std::uint64_t seed, prices::Ledger* ledger = nullptr);

// A group of W workers for a sequence of parallel steps inside one call: the
// constructor starts W - 1 threads, which with the calling thread as worker
// 0 take every step together; between steps they wait at a barrier, and the
// destructor ends and joins them, so no thread outlives the object. Steps
// run one at a time and run() returns when every worker has finished its
// part; what the caller writes before run() is visible to every worker, and
// what the workers write is visible to the caller after it. A thread that
// cannot be started, and a step that throws, end the process.
class StepWorkers {
 public:
  explicit StepWorkers(std::size_t workers);  // workers = 0 is an internal fault
  ~StepWorkers();
  StepWorkers(const StepWorkers&) = delete;
  StepWorkers& operator=(const StepWorkers&) = delete;

  std::size_t size() const { return count_; }

  // Calls step(w) once for every w in [0, size()) at the same time, step(0)
  // on the calling thread.
  template <class Step>
  void run(Step& step) {
    run_erased(&step, [](void* s, std::size_t w) { (*static_cast<Step*>(s))(w); });
  }

 private:
  using Fn = void (*)(void*, std::size_t);
  void run_erased(void* context, Fn fn) noexcept;
  void loop(std::size_t w) noexcept;
  const std::size_t count_;
  // Where the workers meet before and after every step (and once more to stop).
  Barrier barrier_;
  void* context_ = nullptr;
  Fn fn_ = nullptr;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// k serial sweeps on every Sampler at once, one thread per Sampler; returns
// each Sampler's update count in list order. The Samplers must be distinct;
// the result equals sweeping them one after another.
std::vector<std::uint64_t> sweep_replicas(std::span<gibbs::Sampler> samplers, std::uint64_t k);

// As above on min(workers, Samplers) threads, each sweeping a contiguous block
// of the list in order; the result does not depend on the number of workers.
// When `energies` is not empty (it then has one entry per Sampler), the worker
// of Sampler r also writes the energy of its spins after the sweeps into
// energies[r]. workers = 0 is an internal fault.
std::vector<std::uint64_t> sweep_replicas(std::span<gibbs::Sampler> samplers, std::uint64_t k,
                                          std::uint64_t workers, std::span<double> energies = {});

}  // namespace quorvel::tempering
