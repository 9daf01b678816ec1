// Exports of the deterministic ln Z values: naive mean field, Bethe and exact
// elimination.
#include <cmath>
#include <variant>

#include "exact/exact.h"
#include "ffi/ffi.h"
#include "meanfield/meanfield.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;

namespace {

// Finite and not negative; -0 is accepted.
bool accepted_beta(double beta) { return std::isfinite(beta) && beta >= 0.0; }

}  // namespace

extern "C" {

double qv_ln_z_mean_field(QvSim* s, double beta) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    if (!accepted_beta(beta)) return kNaN;
    return meanfield::mean_field(sim.graph, beta, 2000, 0.3).ln_z;
  });
}

double qv_ln_z_bethe(QvSim* s, double beta) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    if (!accepted_beta(beta)) return kNaN;
    const meanfield::MeanFieldResult r = meanfield::bethe(sim.graph, beta, 2000, 0.5);
    return r.residual < 1e-8 ? r.ln_z : kNaN;
  });
}

// Sum-product elimination with the starting tables scaled by beta; a problem
// whose elimination order is wider than 24 spins has no value.
double qv_ln_z_exact(QvSim* s, double beta) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    if (!accepted_beta(beta)) return kNaN;
    const exact::ExactOutcome outcome = exact::eliminate(sim.graph, 24, beta, false);
    const auto* ln_z = std::get_if<exact::LogZ>(&outcome);
    return ln_z != nullptr ? ln_z->value : kNaN;
  });
}

}  // extern "C"
