// Exports of the cluster-move search with replica exchange.
#include <algorithm>
#include <cstring>

#include "ffi/ffi.h"
#include "icm/icm.h"
#include "quorvel.h"
#include "schedule/schedule.h"

using namespace quorvel;
using ffi::kNaN;

extern "C" {

double qv_icm(QvSim* s, uint32_t rungs, uint32_t rounds, double beta_min, double beta_max) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    if (!(beta_min > 0.0 && beta_max > beta_min)) return kNaN;
    const uint64_t K = std::max<uint32_t>(rungs, 2);
    const uint64_t n = sim.n();
    // Per rung: two Samplers with their spins and masks, their two energies,
    // the beta and the exchange counters.
    const uint64_t per_sampler = sizeof(gibbs::Sampler) + 2 * n + sizeof(double);
    if (!ffi::bytes_within_limit(K, 2 * per_sampler + 4 * sizeof(double))) return kNaN;
    icm::IcmOptions options;
    options.rounds = std::max<uint32_t>(rounds, 1);
    // Updates are counted locally and reach the Ledger only with a result,
    // so a refusal leaves the Sim as it was.
    uint64_t updates = 0;
    icm::Outcome outcome = icm::Refusal{};
    if (!ffi::try_alloc([&] {
          for (const auto& stage : schedule::geometric_ladder(beta_min, beta_max, K, 1))
            options.betas.push_back(stage.beta);
          outcome = icm::run(sim.graph, options, sim.seed, &updates, qv_hardware_threads());
        }))
      return kNaN;
    auto* result = std::get_if<icm::IcmResult>(&outcome);
    if (result == nullptr) return kNaN;
    sim.ledger.updates += updates;
    ffi::copy_back(sim, result->spins);
    sim.icm = std::move(*result);
    return sim.icm->energy;
  });
}

uint64_t qv_icm_moves(QvSim* s) {
  return ffi::with(s, uint64_t{0}, [](QvSim& sim) -> uint64_t {
    return sim.icm ? sim.icm->moves : 0;
  });
}

}  // extern "C"
