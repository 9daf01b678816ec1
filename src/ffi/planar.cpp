// Exports of the exact planar max-cut and the toroidal-grid bound.
#include <cstring>

#include "ffi/ffi.h"
#include "planar/planar.h"
#include "planarcut/planarcut.h"
#include "quorvel.h"

using namespace quorvel;

namespace {

// Null unless the last planar outcome holds a solution rather than error text.
const planarcut::PlanarSolution* solution(QvSim& sim) {
  if (!sim.planar) return nullptr;
  return std::get_if<planarcut::PlanarSolution>(&*sim.planar);
}

}  // namespace

extern "C" {

QV_API double qv_planar_cut(QvSim* s, double scale) {
  return ffi::with(s, ffi::kNaN, [&](QvSim& sim) {
    // Each call replaces sim.planar: error text with NaN returned on failure, or the solution on
    // success.
    auto res = planarcut::planar_max_cut(sim.graph, scale);
    if (auto* e = std::get_if<planarcut::PlanarCutError>(&res)) {
      sim.planar = planarcut::PlanarOutcome{planarcut::text(*e)};
      return ffi::kNaN;
    }
    auto& sol = std::get<planarcut::PlanarSolution>(res);
    // The spins are copied back into the simulator before the solution is moved into sim.planar.
    ffi::copy_back(sim, sol.spins);
    // The cut is read before the move, which empties sol.
    const double cut = sol.cut;
    sim.planar = planarcut::PlanarOutcome{std::move(sol)};
    return cut;
  });
}

QV_API uint32_t qv_planar_error(QvSim* s, uint8_t* dst, uint32_t cap) {
  return ffi::with(s, 0u, [&](QvSim& sim) -> uint32_t {
    if (!sim.planar) return 0;
    const auto* text = std::get_if<std::string>(&*sim.planar);
    return text ? ffi::copy_text32(*text, dst, cap) : 0;
  });
}

QV_API uint64_t qv_planar_faces(QvSim* s) {
  return ffi::with(s, uint64_t{0}, [](QvSim& sim) -> uint64_t {
    const auto* sol = solution(sim);
    return sol ? sol->faces : 0;
  });
}

QV_API uint64_t qv_planar_odd_faces(QvSim* s) {
  return ffi::with(s, uint64_t{0}, [](QvSim& sim) -> uint64_t {
    const auto* sol = solution(sim);
    return sol ? sol->odd_faces : 0;
  });
}

QV_API double qv_toroidal_bound(QvSim* s, double scale) {
  return ffi::with(s, ffi::kNaN, [&](QvSim& sim) {
    // The earlier result is cleared first, so any failure below leaves none and
    // qv_toroidal_attained reads 0.
    sim.toroidal.reset();
    const auto r = planar::recognise_torus(sim.graph);
    if (!r) return ffi::kNaN;
    auto res = planarcut::max_cut_on_embedding(sim.graph, *r, scale);
    if (std::holds_alternative<planarcut::PlanarCutError>(res)) return ffi::kNaN;
    auto& cut = std::get<planarcut::PlanarCut>(res);
    // Spins are copied back only when the embedding cut carries them.
    if (cut.spins) ffi::copy_back(sim, *cut.spins);
    const double value = cut.cut;
    sim.toroidal = std::move(cut);
    return value;
  });
}

QV_API uint32_t qv_toroidal_attained(QvSim* s) {
  return ffi::with(s, 0u, [](QvSim& sim) -> uint32_t {
    return sim.toroidal && sim.toroidal->attained ? 1u : 0u;
  });
}

}  // extern "C"
