// Exports of Hamze-de Freitas-Selby.
#include <algorithm>
#include <cstring>

#include "ffi/ffi.h"
#include "hfs/hfs.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;

extern "C" {

// Improves the Sim's current spins, writes the result back and keeps it for qv_hfs_moves and
// qv_hfs_improving. rounds 0 runs once, and size 0 means 64.
double qv_hfs(QvSim* s, uint32_t rounds, uint32_t size) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    hfs::HfsOptions options;
    options.rounds = std::max<uint32_t>(rounds, 1);
    options.size = size == 0 ? 64 : size;
    options.width_limit = 12;
    options.kind = hfs::SubsetKind::Tree;
    hfs::HfsResult result = hfs::run(sim.graph, sim.spins, options, sim.seed);
    ffi::copy_back(sim, result.spins);
    sim.hfs = std::move(result);
    return sim.hfs->energy;
  });
}

// Reports 0 until qv_hfs has succeeded on this Sim.
uint64_t qv_hfs_moves(QvSim* s) {
  return ffi::with(s, uint64_t{0}, [](QvSim& sim) -> uint64_t {
    return sim.hfs ? sim.hfs->moves : 0;
  });
}

uint64_t qv_hfs_improving(QvSim* s) {
  return ffi::with(s, uint64_t{0}, [](QvSim& sim) -> uint64_t {
    return sim.hfs ? sim.hfs->improving : 0;
  });
}

}  // extern "C"
