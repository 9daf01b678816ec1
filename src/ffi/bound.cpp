// Exports of the cheap lower bounds: plain values, the Sim is not changed.
#include "bound/bound.h"
#include "ffi/ffi.h"
#include "quorvel.h"

using namespace quorvel;

extern "C" {

QV_API double qv_bound_decoupled(QvSim* s) {
  return ffi::with(s, ffi::kNaN, [](QvSim& sim) { return bound::decoupled(sim.graph).value; });
}

QV_API double qv_bound_forest(QvSim* s, uint32_t iterations) {
  return ffi::with(s, ffi::kNaN,
                   [&](QvSim& sim) { return bound::forest(sim.graph, iterations).value; });
}

QV_API double qv_bound_odd_cycle(QvSim* s, uint32_t max_len) {
  return ffi::with(s, ffi::kNaN,
                   [&](QvSim& sim) { return bound::odd_cycle(sim.graph, max_len).value; });
}

}  // extern "C"
