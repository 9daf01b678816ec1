// Exports of the Gibbs sweeps and the geometric-ladder anneal.
#include <algorithm>
#include <cstring>

#include "ffi/ffi.h"
#include "gibbs/gibbs.h"
#include "quorvel.h"
#include "schedule/schedule.h"
#include "tempering/tempering.h"

using namespace quorvel;
using ffi::kNaN;

namespace {

// The Sampler of a chain call: seeded with the chain seed, holding the Sim's
// spins. The Sim keeps it between calls, so only the first call allocates.
gibbs::Sampler& chain_sampler(ffi::Sim& sim) {
  if (!sim.chain)
    sim.chain.emplace(gibbs::Sampler::with_spins(sim.graph, sim.beta, ffi::chain_seed(sim),
                                                 sim.spins.data()));
  else
    sim.chain->restart(sim.beta, ffi::chain_seed(sim), sim.spins.data());
  return *sim.chain;
}

}  // namespace

extern "C" {

uint64_t qv_sweep(QvSim* s, uint32_t n) {
  return ffi::with(s, uint64_t{0}, [&](QvSim& sim) -> uint64_t {
    if (n == 0) return sim.sweeps;
    gibbs::Sampler& chain = chain_sampler(sim);
    for (uint32_t i = 0; i < n; ++i) chain.sweep(&sim.ledger.updates);
    ffi::copy_back(sim, chain.spins);
    sim.sweeps += n;
    return sim.sweeps;
  });
}

uint64_t qv_sweep_par(QvSim* s, uint32_t n, uint32_t threads) {
  return ffi::with(s, uint64_t{0}, [&](QvSim& sim) -> uint64_t {
    if (threads == 0) threads = qv_hardware_threads();
    gibbs::Sampler& chain = chain_sampler(sim);
    // Workers take their streams from the Sim's own seed and the absolute
    // sweep index of the chain, so no two sweeps of the chain share draws.
    // (Seeding them from the chain seed with sweep indices counted from 0
    // would cancel the two terms at index Sim::sweeps and replay the
    // uniforms of the chain's first parallel sweep.)
    chain.seed = sim.seed;
    chain.total = sim.sweeps;
    chain.sweep_par(n, std::max<uint32_t>(threads, 1), &sim.ledger.updates);
    ffi::copy_back(sim, chain.spins);
    sim.threads_used = chain.threads_used;
    sim.sweeps += n;
    return sim.sweeps;
  });
}

double qv_anneal(QvSim* s, double beta_start, double beta_end, uint32_t rungs, uint32_t sweeps) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    if (!(rungs >= 2 && beta_start < beta_end && 0 < beta_start && sweeps >= 1)) return kNaN;
    // The ladder is allocated in full; a length the heap cannot hold refuses.
    tempering::Schedule schedule;
    if (!ffi::bytes_within_limit(rungs, sizeof(schedule::Stage) + sizeof(schedule[0])) ||
        !ffi::try_alloc([&] {
          const auto ladder = schedule::geometric_ladder(beta_start, beta_end, rungs, sweeps);
          schedule.reserve(ladder.size());
          for (const auto& stage : ladder) schedule.push_back({stage.beta, stage.sweeps});
        }))
      return kNaN;
    const tempering::AnnealResult best =
        tempering::anneal(sim.graph, schedule, ffi::chain_seed(sim), &sim.ledger.updates);
    ffi::copy_back(sim, best.spins);
    sim.sweeps += static_cast<uint64_t>(sweeps) * rungs;
    sim.beta = beta_end;
    return best.energy;
  });
}

}  // extern "C"
