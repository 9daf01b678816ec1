// Exports of degree-limiting sparsification and majority projection.
#include <variant>

#include "ffi/ffi.h"
#include "quorvel.h"
#include "sparsify/sparsify.h"

using namespace quorvel;
using ffi::kNoIndex;

extern "C" {

// The result is a new Sim built on the sparsified graph with the source's beta and seed. It keeps
// the copy lists and the chain sum as its offset. A k of 2 or less, a sparsify result that is not
// Sparsified, or a failed allocation all return null.
QvSim* qv_sparsify(QvSim* s, uint32_t k) {
  return ffi::with(s, static_cast<QvSim*>(nullptr), [&](QvSim& src) -> QvSim* {
    if (k <= 2) return nullptr;
    QvSim* out = nullptr;
    const bool made = ffi::try_alloc([&] {
      auto r = sparsify::sparsify(src.graph, k, sparsify::default_chain_strength(src.graph));
      auto* sp = std::get_if<sparsify::Sparsified>(&r);
      if (sp == nullptr) return;
      out = ffi::new_sim(std::move(sp->graph), src.beta, src.seed);
      out->copies = std::move(sp->copies);
      out->sparsify_offset = sp->chain_sum;
    });
    // If the allocation fails after new_sim, the partly built Sim is deleted here. When out is
    // still null, the delete does nothing.
    if (!made) {
      delete out;
      return nullptr;
    }
    return out;
  });
}

// The list for original variable v names its copies among this Sim's nodes. A v past the list
// count returns 0.
uint64_t qv_sparsify_copies(QvSim* s, uint32_t v, uint32_t* dst, uint32_t cap) {
  return ffi::with(s, uint64_t{0}, [&](QvSim& sim) -> uint64_t {
    if (v >= sim.copies.size()) return 0;
    const auto& list = sim.copies[v];
    return ffi::copy_out(list.data(), list.size(), dst, cap);
  });
}

double qv_sparsify_offset(QvSim* s) {
  return ffi::with(s, 0.0, [](QvSim& sim) { return sim.sparsify_offset; });
}

uint32_t qv_sparsify_variables(QvSim* s) {
  return ffi::with(s, 0u, [](QvSim& sim) { return static_cast<uint32_t>(sim.copies.size()); });
}

// The export returns kNoIndex for a null out, a Sim with no copy lists, a cap below the variable
// count, or any copy index past the spins. Otherwise it writes one projected value per original
// variable and returns how many variables disagree.
uint32_t qv_sparsify_project(QvSim* s, int8_t* out, uint32_t cap) {
  return ffi::with(s, kNoIndex, [&](QvSim& sim) -> uint32_t {
    if (out == nullptr || sim.copies.empty() || cap < sim.copies.size()) return kNoIndex;
    // The copy lists name nodes of this Sim; a graph replaced since then
    // (fewer spins) leaves nothing sound to read.
    for (const auto& list : sim.copies)
      for (std::uint32_t c : list)
        if (c >= sim.spins.size()) return kNoIndex;
    std::vector<std::int8_t> values;
    std::uint64_t disagreeing = 0;
    if (!ffi::try_alloc([&] {
          auto p = sparsify::project(sim.copies, sim.spins.data());
          values = std::move(p.values);
          disagreeing = p.disagreeing;
        }))
      return kNoIndex;
    // The cap was checked above to cover every variable.
    ffi::copy_out(values.data(), values.size(), out, cap);
    // The count is cut to 32 bits.
    return static_cast<uint32_t>(disagreeing);
  });
}

}  // extern "C"
