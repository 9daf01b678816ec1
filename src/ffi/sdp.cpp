// Exports of the verified SDP bound and hyperplane rounding.
#include <algorithm>
#include <cstring>
#include <variant>

#include "ffi/ffi.h"
#include "quorvel.h"
#include "sdp/sdp.h"

using namespace quorvel;
using ffi::kNaN;

extern "C" {

// A sweep count of 0 is run as 1. Only a bound that verify_dual confirms (the double alternative)
// is returned, and anything else gives NaN. The Sim itself is never changed.
double qv_bound_sdp(QvSim* s, uint32_t sweeps, uint64_t seed) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    sdp::SdpOptions options;
    options.sweeps = std::max<uint32_t>(sweeps, 1);
    options.lanczos_steps = 64;
    const sdp::SdpProblem problem = sdp::SdpProblem::from_graph(sim.graph);
    const sdp::SdpBound found = sdp::bound(problem, options, seed);
    const sdp::Verified proven = sdp::verify_dual(found.point, problem);
    const double* value = std::get_if<double>(&proven);
    return value ? *value : kNaN;
  });
}

// A round count of 0 is run as 1, with 200 sweeps. Without a result the export returns NaN and
// leaves the spins and sim.gw as they were. On success the spins are copied back and the result is
// kept.
double qv_gw_round(QvSim* s, uint32_t rounds, uint64_t seed) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    sdp::SdpOptions options;
    options.sweeps = 200;
    options.lanczos_steps = 64;
    std::optional<sdp::GwResult> result =
        sdp::gw_round(sim.graph, options, seed, std::max<uint32_t>(rounds, 1));
    if (!result) return kNaN;
    ffi::copy_back(sim, result->spins);
    // The cut is read before the result is moved into the Sim.
    const double cut = result->cut;
    sim.gw = std::move(result);
    return cut;
  });
}

// This returns 1 only when a rounding result is stored and it carries the guarantee.
uint32_t qv_gw_guaranteed(QvSim* s) {
  return ffi::with(s, uint32_t{0},
                   [](QvSim& sim) -> uint32_t { return sim.gw && sim.gw->guaranteed ? 1 : 0; });
}

}  // extern "C"
