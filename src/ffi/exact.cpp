// Exports of exact bucket elimination: ground energy and state, ln Z,
// marginals and the width of the elimination order. None changes the Sim.
#include <cstring>
#include <variant>

#include "exact/exact.h"
#include "ffi/ffi.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;

extern "C" {

double qv_exact_ground(QvSim* s, uint32_t width_limit) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    // The ground state is computed at beta 1.0. Any outcome other than Ground, like a null handle,
    // gives NaN.
    const exact::ExactOutcome r = exact::eliminate(sim.graph, width_limit, 1.0, true);
    const auto* g = std::get_if<exact::Ground>(&r);
    return g != nullptr ? g->energy : kNaN;
  });
}

uint32_t qv_exact_ground_state(QvSim* s, uint32_t width_limit, int8_t* dst, uint32_t len) {
  return ffi::with(s, 0u, [&](QvSim& sim) -> uint32_t {
    // len must equal n exactly. For an empty graph, len 0 succeeds and the copy is skipped.
    if (dst == nullptr || len != sim.n()) return 0;
    const exact::ExactOutcome r = exact::eliminate(sim.graph, width_limit, 1.0, true);
    const auto* g = std::get_if<exact::Ground>(&r);
    if (g == nullptr) return 0;
    if (len > 0) std::memcpy(dst, g->spins.data(), len);
    return 1;
  });
}

double qv_exact_log_z(QvSim* s, double beta, uint32_t width_limit) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    // Here beta is passed to eliminate unchecked, unlike in qv_exact_marginals.
    const exact::ExactOutcome r = exact::eliminate(sim.graph, width_limit, beta, false);
    const auto* z = std::get_if<exact::LogZ>(&r);
    return z != nullptr ? z->value : kNaN;
  });
}

uint32_t qv_exact_marginals(QvSim* s, double beta, uint32_t width_limit, double* dst,
                            uint32_t len) {
  return ffi::with(s, 0u, [&](QvSim& sim) -> uint32_t {
    // A non-finite beta is refused before any elimination runs.
    if (dst == nullptr || !ffi::finite(beta) || len != sim.n()) return 0;
    const auto p = exact::marginals(sim.graph, width_limit, beta);
    if (!p) return 0;
    if (len > 0) std::memcpy(dst, p->data(), sizeof(double) * len);
    return 1;
  });
}

uint32_t qv_exact_width(QvSim* s) {
  return ffi::with(s, 0u, [](QvSim& sim) -> uint32_t {
    // The width is masked to its low 32 bits, not clamped: a width of 2^32 + 5 is reported as 5.
    return static_cast<uint32_t>(exact::elimination_order(sim.graph).width & 0xFFFFFFFFu);
  });
}

}  // extern "C"
