// Exports of the ln Z estimates that sample a ladder from beta = 0: annealed
// importance sampling, thermodynamic integration and BAR.
#include <cmath>
#include <optional>
#include <vector>

#include "ffi/ffi.h"
#include "free_energy/free_energy.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;

namespace {

// The settings shared by the TI and BAR exports: rungs below 2 give 32,
// sweeps 0 gives 200 burn-in sweeps, samples below 4 give 2000 draws.
struct LadderSampling {
  std::vector<double> betas;
  std::uint64_t burn = 0;
  std::uint64_t draws = 0;
};

// The linear ladder up to beta with those defaults, or nothing when beta is
// not positive and finite, when the rungs' energies would pass the
// allocation limit, or when the ladder does not increase strictly (a
// subnormal beta repeats a rung, a huge one overflows before the last).
std::optional<LadderSampling> sampling(double beta, uint32_t rungs, uint32_t sweeps,
                                       uint32_t samples) {
  if (!(beta > 0.0 && std::isfinite(beta))) return std::nullopt;
  LadderSampling out;
  const std::uint64_t d = rungs >= 2 ? rungs : 32;
  out.burn = sweeps == 0 ? 200 : sweeps;
  out.draws = samples < 4 ? 2000 : samples;
  if (!ffi::bytes_within_limit(d * out.draws, 2 * sizeof(double))) return std::nullopt;
  if (!ffi::try_alloc([&] { out.betas = free_energy::linear_ladder(beta, d); }))
    return std::nullopt;
  if (!free_energy::ladder_ok(out.betas)) return std::nullopt;
  return out;
}

}  // namespace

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

double qv_ln_z_ti(QvSim* s, double beta, uint32_t rungs, uint32_t sweeps, uint32_t samples,
                  double z, double* out_lower, double* out_upper) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    const std::optional<LadderSampling> plan = sampling(beta, rungs, sweeps, samples);
    if (!plan) return kNaN;
    const double width = z > 0.0 && std::isfinite(z) ? z : 3.0;
    free_energy::TiBounds bounds;
    if (!ffi::try_alloc([&] {
          bounds = free_energy::ln_z_ti(sim.graph, plan->betas, plan->burn, plan->draws, width,
                                        sim.seed);
        }))
      return kNaN;
    if (out_lower != nullptr) *out_lower = bounds.lower_z;
    if (out_upper != nullptr) *out_upper = bounds.upper_z;
    return (bounds.lower + bounds.upper) * 0.5;
  });
}

double qv_ln_z_bar(QvSim* s, double beta, uint32_t rungs, uint32_t sweeps, uint32_t samples,
                   double* out_err) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    const std::optional<LadderSampling> plan = sampling(beta, rungs, sweeps, samples);
    if (!plan) return kNaN;
    free_energy::FreeEnergyCurve curve;
    if (!ffi::try_alloc([&] {
          curve = free_energy::ln_z_bar(sim.graph, plan->betas, plan->burn, plan->draws, 3.0,
                                        sim.seed);
        }))
      return kNaN;
    const free_energy::CurvePoint& last = curve.points.back();
    if (out_err != nullptr) *out_err = last.ln_z_se;
    return last.ln_z;
  });
}

}  // extern "C"
