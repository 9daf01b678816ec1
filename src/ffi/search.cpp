// Exports of tabu search and breakout local search on a Sim: both start from
// the Sim's spins with the Sim's seed, move the spins to the best state found,
// count n spin updates per flip (per iteration for tabu) in the Ledger and
// keep their result in the Sim's slot for the method.
#include <algorithm>
#include <cstring>

#include "bls/bls.h"
#include "ffi/ffi.h"
#include "quorvel.h"
#include "tabu/tabu.h"

using namespace quorvel;
using ffi::kNaN;

extern "C" {

double qv_tabu(QvSim* s, uint32_t iterations, uint32_t tenure, uint32_t stall) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    tabu::TabuOptions options;
    options.restart = stall != 0;
    options.stall = stall;
    options.initial = sim.spins;
    options.iterations = std::max<uint32_t>(iterations, 1);
    options.tenure = tenure;
    tabu::TabuResult result = tabu::search(sim.graph, options, sim.seed, &sim.ledger.updates);
    ffi::copy_back(sim, result.spins);
    sim.tabu = std::move(result);
    return sim.tabu->energy;
  });
}

uint64_t qv_tabu_iterations(QvSim* s) {
  return ffi::with(s, uint64_t{0},
                   [](QvSim& sim) -> uint64_t { return sim.tabu ? sim.tabu->iterations : 0; });
}

double qv_bls(QvSim* s, uint32_t iterations) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    bls::BlsOptions options = bls::standard_options(iterations);
    options.initial = sim.spins;
    bls::BlsResult result = bls::run(sim.graph, options, sim.seed, &sim.ledger.updates);
    ffi::copy_back(sim, result.spins);
    sim.bls = std::move(result);
    return sim.bls->energy;
  });
}

uint64_t qv_bls_descents(QvSim* s) {
  return ffi::with(s, uint64_t{0},
                   [](QvSim& sim) -> uint64_t { return sim.bls ? sim.bls->descents : 0; });
}

uint64_t qv_bls_iterations(QvSim* s) {
  return ffi::with(s, uint64_t{0},
                   [](QvSim& sim) -> uint64_t { return sim.bls ? sim.bls->moves : 0; });
}

uint32_t qv_bls_max_jump(QvSim* s) {
  return ffi::with(s, uint32_t{0}, [](QvSim& sim) -> uint32_t {
    return sim.bls ? static_cast<uint32_t>(sim.bls->max_jump) : 0u;
  });
}

}  // extern "C"
