// Exports of branch and bound on a Sim: the search starts from the Sim's
// spins as its first incumbent, moves the spins to the incumbent it ends
// with, and keeps its result in the Sim's slot.
#include <cstring>

#include "branch/branch.h"
#include "ffi/ffi.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;

extern "C" {

double qv_branch(QvSim* s, uint64_t node_budget) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    branch::BranchOptions options = branch::standard_options(node_budget);
    options.warm_start = sim.spins;
    branch::BranchResult result = branch::solve(sim.graph, options);
    ffi::copy_back(sim, result.spins);
    sim.branch = std::move(result);
    return sim.branch->energy;
  });
}

uint64_t qv_branch_nodes(QvSim* s) {
  return ffi::with(s, uint64_t{0},
                   [](QvSim& sim) -> uint64_t { return sim.branch ? sim.branch->nodes : 0; });
}

uint32_t qv_branch_proved(QvSim* s) {
  return ffi::with(s, 0u,
                   [](QvSim& sim) -> uint32_t { return sim.branch && sim.branch->proved ? 1u : 0u; });
}

}  // extern "C"
