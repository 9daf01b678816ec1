// Exports of the ln Z estimate by annealed importance sampling.
#include <cmath>

#include "ffi/ffi.h"
#include "free_energy/free_energy.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;

extern "C" {

double qv_ln_z_ais(QvSim* s, double beta, uint32_t rungs, uint32_t sweeps, uint32_t chains) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    if (!(beta > 0.0 && std::isfinite(beta))) return kNaN;
    const std::uint64_t d = rungs >= 2 ? rungs : 64;
    const std::uint64_t per_rung = sweeps == 0 ? 2 : sweeps;
    const std::uint64_t runs = chains == 0 ? 128 : chains;
    // The ladder and the log-weights, sized by the arguments, are held
    // together (d + runs < 2^33: no overflow).
    if (!ffi::bytes_within_limit(d + runs, sizeof(double))) return kNaN;
    std::vector<double> betas;
    if (!ffi::try_alloc([&] { betas = free_energy::linear_ladder(beta, d); })) return kNaN;
    // A subnormal beta repeats a rung and a huge one overflows before the
    // last; the estimator treats such a ladder as a fault, the export refuses.
    if (!free_energy::ladder_ok(betas)) return kNaN;
    free_energy::AisEstimate estimate;
    if (!ffi::try_alloc([&] {
          estimate = free_energy::ln_z_ais(sim.graph, betas, per_rung, runs, sim.seed);
        }))
      return kNaN;
    sim.ais = std::move(estimate);
    return sim.ais->ln_z;
  });
}

double qv_ln_z_ais_ess(QvSim* s) {
  return ffi::with(s, kNaN, [](QvSim& sim) { return sim.ais ? sim.ais->ess : kNaN; });
}

double qv_ln_z_ais_lower(QvSim* s, double delta) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    if (!(delta > 0.0 && delta < 1.0) || !sim.ais) return kNaN;
    const double log_inverse = std::log(1.0 / delta);
    return free_energy::next_down(sim.ais->ln_z - log_inverse);
  });
}

}  // extern "C"
