// Exports of population annealing and of the result it keeps in the Sim.
#include <cmath>
#include <cstring>

#include "ffi/ffi.h"
#include "popanneal/popanneal.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;

extern "C" {

double qv_popanneal(QvSim* s, uint32_t population, uint32_t sweeps, double beta, uint32_t rungs) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    if (!(std::isfinite(beta) && beta >= 0.0)) return kNaN;
    popanneal::PopAnnealConfig config;
    config.population = population > 0 ? population : 1;
    config.sweeps = sweeps > 0 ? sweeps : 1;
    const std::uint64_t d = rungs > 0 ? rungs : 1;
    // Two populations of R spin vectors (the old and the resampled one, whose
    // size fluctuates around R) and the per-replica and per-family lists.
    const std::uint64_t per_replica = 2 * sim.n() + 64;
    if (!ffi::bytes_within_limit(config.population, per_replica) ||
        !ffi::bytes_within_limit(d + 1, sizeof(double)))
      return kNaN;
    popanneal::PopAnnealResult result;
    if (!ffi::try_alloc([&] {
          config.ladder = popanneal::linear_ladder(beta, d);
          result = popanneal::run(sim.graph, config, sim.seed);
        }))
      return kNaN;
    ffi::copy_back(sim, result.best_spins);
    sim.popanneal = std::move(result);
    return sim.popanneal->best_energy;
  });
}

double qv_popanneal_ln_z(QvSim* s) {
  return ffi::with(s, kNaN, [](QvSim& sim) -> double {
    const auto& r = sim.popanneal;
    return r && r->anchored && r->complete ? r->ln_z : kNaN;
  });
}

double qv_popanneal_ln_z_stderr(QvSim* s) {
  return ffi::with(s, kNaN, [](QvSim& sim) -> double {
    const auto& r = sim.popanneal;
    return r && r->complete && r->stderr_ln_z ? *r->stderr_ln_z : kNaN;
  });
}

double qv_popanneal_rho(QvSim* s) {
  return ffi::with(s, kNaN, [](QvSim& sim) { return sim.popanneal ? sim.popanneal->rho_max : kNaN; });
}

}  // extern "C"
