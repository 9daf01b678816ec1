// Exports of the device graphs, embeddings, the embedding search, clique
// embeddings, applying embeddings and decoding chains.
#include <algorithm>
#include <limits>

#include "device/device.h"
#include "embed/embed.h"
#include "ffi/ffi.h"
#include "quorvel.h"

using namespace quorvel;

namespace {

constexpr std::uint64_t kDefaultTries = 10;
constexpr std::uint64_t kDefaultMaxSteps = 200000;

// The device's qubit labels are kept in sim->qubits, which qv_qubit reads and qv_clique_embed
// requires to be non-empty.
QvSim* device_sim(device::DeviceGraph&& d, double beta, std::uint64_t seed) {
  QvSim* sim = ffi::new_sim(std::move(d.graph), beta, seed);
  sim->qubits = std::move(d.qubits);
  return sim;
}

// Runs f on the Sim's embedding; `empty` when the handle is null or it has none.
template <class R, class F>
R with_embedding(QvSim* s, R empty, F&& f) {
  // A null handle and a Sim without an embedding give the same `empty` value.
  return ffi::with(s, empty, [&](QvSim& sim) -> R {
    return sim.embedding ? f(*sim.embedding) : empty;
  });
}

}  // namespace

extern "C" {

QvSim* qv_zephyr_new(uint32_t m, uint32_t t, double J, double beta, uint64_t seed) {
  // Zero sizes and a failed byte estimate are refused before anything is allocated; build_or_null
  // then turns an allocation failure during the build into null.
  if (m == 0 || t == 0 || !device::zephyr_bytes(m, t)) return nullptr;
  return ffi::build_or_null([&] { return device_sim(device::zephyr(m, t, J), beta, seed); });
}

QvSim* qv_pegasus_new(uint32_t m, double J, double beta, uint64_t seed) {
  if (m < 2 || !device::pegasus_bytes(m)) return nullptr;
  return ffi::build_or_null([&] { return device_sim(device::pegasus(m, J), beta, seed); });
}

QvSim* qv_q7_new(uint32_t width, uint32_t height, double J, double h, double beta, uint64_t seed) {
  if (!device::q7_bytes(width, height)) return nullptr;
  // Built through new_sim directly, so qubits stays empty and this Sim is refused as clique
  // hardware.
  return ffi::build_or_null(
      [&] { return ffi::new_sim(device::q7_grid(width, height, J, h), beta, seed); });
}

uint32_t qv_qubit(QvSim* s, uint32_t i) {
  // Every index gives kNoIndex on a Sim whose qubits list is empty, which is the case for any Sim
  // not built by device_sim.
  return ffi::with(s, ffi::kNoIndex, [&](QvSim& sim) {
    return i < sim.qubits.size() ? sim.qubits[i] : ffi::kNoIndex;
  });
}

uint64_t qv_site_lower_bound(QvSim* logical, QvSim* hardware) {
  // A null hardware handle is checked outside the guard. Both null cases return 0, the same value
  // as a bound of zero.
  if (hardware == nullptr) return 0;
  return ffi::with(logical, uint64_t{0}, [&](QvSim& l) {
    return embed::site_lower_bound(l.graph, hardware->graph);
  });
}

uint32_t qv_embed_chain(QvSim* s, uint32_t i, uint32_t* dst, uint32_t cap) {
  return with_embedding(s, 0u, [&](const embed::Embedding& e) -> uint32_t {
    // An index with no chain gives 0. A null dst asks for the chain's full length. Otherwise at
    // most cap sites are written and the count written is returned.
    if (i >= e.chains.size()) return 0;
    const embed::Chain& c = e.chains[i];
    if (dst == nullptr) return static_cast<uint32_t>(c.size());
    const std::size_t k = std::min<std::size_t>(cap, c.size());
    for (std::size_t p = 0; p < k; ++p) dst[p] = static_cast<uint32_t>(c[p]);  // low 32 bits
    return static_cast<uint32_t>(k);
  });
}

uint64_t qv_embed_longest(QvSim* s) {
  return with_embedding(s, uint64_t{0}, [](const embed::Embedding& e) {
    uint64_t longest = 0;
    // The result is 0 both when there is no embedding and when every chain is empty.
    for (const auto& c : e.chains) longest = std::max<uint64_t>(longest, c.size());
    return longest;
  });
}

uint64_t qv_embed_sites(QvSim* s) {
  return with_embedding(s, uint64_t{0}, [](const embed::Embedding& e) {
    uint64_t total = 0;
    for (const auto& c : e.chains) total += c.size();
    return total;
  });
}

uint32_t qv_embed(QvSim* logical, QvSim* hardware, uint64_t seed, uint32_t tries,
                  uint64_t max_steps) {
  if (hardware == nullptr) return 0;
  // The call returns 0 on a null handle, an allocation failure or no embedding found; in each of
  // these cases the Sim's previous embedding stays. Zero tries or max_steps select the defaults,
  // e.g. tries = 0 runs 10 tries.
  return ffi::with(logical, 0u, [&](QvSim& l) -> uint32_t {
    std::optional<embed::Embedding> found;
    if (!ffi::try_alloc([&] {
          found = embed::find_embedding(l.graph, hardware->graph, seed,
                                        tries == 0 ? kDefaultTries : tries,
                                        max_steps == 0 ? kDefaultMaxSteps : max_steps);
        }))
      return 0;
    if (!found) return 0;
    l.embedding = std::move(found);
    return 1;
  });
}

uint32_t qv_clique_embed(QvSim* logical, QvSim* hardware, int32_t* out_size) {
  if (hardware == nullptr) return 0;
  return ffi::with(logical, 0u, [&](QvSim& l) -> uint32_t {
    // Only the hardware graph is used to find the clique, and the logical graph is never read. K,
    // the number of chains found, is written to out_size only on success.
    if (hardware->qubits.empty()) return 0;
    std::optional<embed::Embedding> found;
    if (!ffi::try_alloc([&] { found = embed::clique_for(hardware->graph); })) return 0;
    if (!found) return 0;
    const auto K = static_cast<int32_t>(found->chains.size());
    l.embedding = std::move(found);
    if (out_size != nullptr) *out_size = K;
    return 1;
  });
}

QvSim* qv_embed_apply(QvSim* logical, QvSim* hardware, double chain_strength) {
  if (logical == nullptr || hardware == nullptr) return nullptr;
  return ffi::guard([&]() -> QvSim* {
    if (!logical->embedding) return nullptr;
    const embed::Embedding& e = *logical->embedding;
    // Every logical node needs a chain; extra chains are allowed.
    if (e.chains.size() < logical->graph.n) return nullptr;
    // Only an embedding that fits this hardware is applied: every site exists,
    // every chain is connected in it and every logical coupling has a coupler
    // between its two chains. Anything less would silently drop couplings.
    bool fits = false;
    // The result of check is negated, so a false result from check means the embedding fits.
    if (!ffi::try_alloc([&] { fits = !embed::check(e.chains, logical->graph, hardware->graph); }))
      return nullptr;
    if (!fits) return nullptr;
    return ffi::build_or_null([&] {
      const double strength = embed::chain_strength(logical->graph, chain_strength);
      embed::EmbeddedProblem p = embed::apply(logical->graph, hardware->graph, e, strength);
      // The new Sim takes the logical Sim's beta and seed and holds the embedding that apply
      // returns; the logical Sim is left unchanged.
      QvSim* sim = ffi::new_sim(std::move(p.graph), logical->beta, logical->seed);
      sim->embedding = std::move(p.embedding);
      return sim;
    });
  });
}

int32_t qv_unembed(QvSim* embedded, int8_t* out, uint32_t cap) {
  if (out == nullptr) return -1;
  return with_embedding(embedded, int32_t{-1}, [&](const embed::Embedding& e) -> int32_t {
    // The caller gets -1 for a null out, a null handle, a missing embedding, or a cap below the
    // chain count. Otherwise the decoded spins are written to out and the count of broken chains
    // is returned, clamped to INT32_MAX.
    if (cap < e.chains.size()) return -1;
    const embed::Unembedded u = embed::unembed(e, embedded->spins);
    std::copy(u.spins.begin(), u.spins.end(), out);
    return static_cast<int32_t>(
        std::min<std::uint64_t>(u.broken.size(), std::numeric_limits<int32_t>::max()));
  });
}

}  // extern "C"
