// Export of simulated quantum annealing.
#include <algorithm>
#include <cstring>

#include "ffi/ffi.h"
#include "quorvel.h"
#include "sqa/sqa.h"

using namespace quorvel;
using ffi::kNaN;

extern "C" {

double qv_sqa(QvSim* s, uint32_t slices, double beta, double gamma_start, double gamma_end,
              uint32_t steps) {
  return ffi::with(s, kNaN, [&](QvSim& sim) -> double {
    if (!(beta > 0.0 && gamma_start > 0.0 && gamma_end >= 0.0 && gamma_start >= gamma_end))
      return kNaN;
    sqa::SqaOptions options;
    options.slices = std::max<uint32_t>(slices, 1);
    options.beta = beta;
    options.gamma_start = gamma_start;
    options.gamma_end = gamma_end;
    options.steps = std::max<uint32_t>(steps, 1);
    options.sweeps_per_step = 1;
    // The P slices of n spins, the best copy and a margin; a count the heap
    // cannot hold refuses. Updates reach the Ledger only with a result.
    const uint64_t n = sim.n();
    if (!ffi::bytes_within_limit(options.slices + 1, n)) return kNaN;
    uint64_t updates = 0;
    sqa::SqaResult result;
    if (!ffi::try_alloc([&] { result = sqa::anneal(sim.graph, options, sim.seed, &updates); }))
      return kNaN;
    sim.ledger.updates += updates;
    ffi::copy_back(sim, result.spins);
    return result.energy;
  });
}

}  // extern "C"
