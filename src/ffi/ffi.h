// The frame shared by every export: the Sim record behind the QvSim handle,
// the exception guard, null-handle and copy-out helpers, the spin-array check,
// the per-thread slots and chain seeding.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/alloc.h"
#include "base/fault.h"
#include "bls/bls.h"
#include "branch/branch.h"
#include "certify/certify.h"
#include "embed/embed.h"
#include "free_energy/free_energy.h"
#include "gibbs/gibbs.h"
#include "gpu/gpu.h"
#include "graph/graph.h"
#include "hfs/hfs.h"
#include "icm/icm.h"
#include "planarcut/planarcut.h"
#include "popanneal/popanneal.h"
#include "prices/prices.h"
#include "samples/samples.h"
#include "sdp/sdp.h"
#include "tabu/tabu.h"

struct QvSim;

namespace quorvel::ffi {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

// The Sim's members fall into groups by what replacing the graph's weights
// (training) does with them: the state and the kept results stay, the
// cleared results are emptied and the chain cache is dropped. Each group of
// slots has a visit that calls f(name, member) for every member (the tests
// hold their table of slots against it); its structured binding stops
// compiling when a member is added to the record without being visited.

// The problem and the chain's own state: what the host set and what the
// chain counts. Training replaces the graph's weights and keeps the rest.
struct SimState {
  graph::Graph graph;
  std::vector<std::int8_t> spins;  // length n; never reallocated
  double beta = 0.0;               // stored unchecked
  std::uint64_t seed = 0;
  std::uint64_t sweeps = 0;
  prices::Ledger ledger;
  std::uint32_t threads_used = 0;

  template <class F>
  void visit(F&& f) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6] = *this;
    f("graph", graph);
    f("spins", spins);
    f("beta", beta);
    f("seed", seed);
    f("sweeps", sweeps);
    f("ledger", ledger);
    f("threads_used", threads_used);
  }
};

// Results that training empties: what a host reads as an answer about the
// problem as it now stands (a known ground energy, the judgement of the
// draws, the solvers' states and bounds) and the GPU buffers of its weights.
// A new result of a method on the Sim belongs here unless training is to
// keep it.
struct ClearedResults {
  std::optional<double> ground_energy;
  std::optional<certify::Certificate> certificate;
  std::optional<gpu::GpuLayout> gpu;
  std::optional<tabu::TabuResult> tabu;
  std::optional<bls::BlsResult> bls;
  std::optional<branch::BranchResult> branch;
  std::optional<sdp::GwResult> gw;
  std::optional<popanneal::PopAnnealResult> popanneal;
  std::optional<planarcut::PlanarOutcome> planar;  // last planar cut: failure text or solution
  std::optional<planarcut::PlanarCut> toroidal;    // last toroidal bound
  std::optional<icm::IcmResult> icm;
  std::optional<hfs::HfsResult> hfs;

  template <class F>
  void visit(F&& f) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11] = *this;
    f("ground_energy", ground_energy);
    f("certificate", certificate);
    f("gpu", gpu);
    f("tabu", tabu);
    f("bls", bls);
    f("branch", branch);
    f("gw", gw);
    f("popanneal", popanneal);
    f("planar", planar);
    f("toroidal", toroidal);
    f("icm", icm);
    f("hfs", hfs);
  }
};

// Results that training keeps. The draws and the AIS estimate stay as
// records of the weights they were made with (their energies are those of
// the weights before training), so a host can compare them with later ones;
// the embedding, the device's qubits and a sparsified problem's copy lists
// and offset describe how the problem was built, which training does not
// change.
struct KeptResults {
  std::optional<samples::Samples> samples;
  std::optional<free_energy::AisEstimate> ais;
  std::vector<std::vector<std::uint32_t>> copies;
  double sparsify_offset = 0.0;
  std::vector<std::uint32_t> qubits;
  std::optional<embed::Embedding> embedding;

  template <class F>
  void visit(F&& f) {
    [[maybe_unused]] auto& [m0, m1, m2, m3, m4, m5] = *this;
    f("samples", samples);
    f("ais", ais);
    f("copies", copies);
    f("sparsify_offset", sparsify_offset);
    f("qubits", qubits);
    f("embedding", embedding);
  }
};

// Not a result: the chain's Sampler, kept between sweep calls so that its
// buffers and the parallel workers' packed rows are built once; restarted
// from the Sim's spins and chain seed on every call. It points into the
// graph's rows and keeps data derived from the weights, so it is dropped
// whenever the graph changes.
struct ChainCache {
  std::optional<gibbs::Sampler> chain;
};

// One pairwise spin problem held by the host, with everything computed about it.
struct Sim : SimState, ClearedResults, KeptResults, ChainCache {
  std::uint64_t n() const { return graph.n; }

  // Replaces the graph in place (the Graph record keeps its address) with one
  // of the same nodes and edges and new weights: empties the cleared results
  // and drops the chain cache; the state and the kept results stay.
  void replace_graph(graph::Graph&& weighted) {
    QV_ASSERT(weighted.offsets == graph.offsets && weighted.ids == graph.ids,
              "a replacement graph keeps the nodes and edges");
    // The chain cache's Sampler points into the old rows: it goes first.
    chain.reset();
    static_cast<ClearedResults&>(*this) = ClearedResults{};
    graph = std::move(weighted);
  }
};

// A Sim has no members of its own: each belongs to one of the groups above.
// (The last base ends in a class member, so it leaves no tail padding in
// which a member of Sim's own could hide.)
static_assert(sizeof(Sim) == sizeof(SimState) + sizeof(ClearedResults) + sizeof(KeptResults) +
                                 sizeof(ChainCache),
              "a member of Sim belongs in SimState, ClearedResults, KeptResults or ChainCache");

// The one Sim constructor: start spins from a fresh Sampler's stream
// (gibbs::chain_stream), mapping a draw below 0.5 to +1.
QvSim* new_sim(graph::Graph&& graph, double beta, std::uint64_t seed);

// Seed of a call that continues the Sim's chain from its sweeps counter.
inline std::uint64_t chain_seed(const Sim& s) { return gibbs::sweep_seed(s.seed, s.sweeps); }

// Runs f, sending anything thrown to the fatal path: nothing crosses the C boundary.
template <class F>
auto guard(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    QV_FATAL("memory allocation failed");
  } catch (const std::exception& e) {
    QV_FATAL(e.what());
  } catch (...) {
    QV_FATAL("unknown exception");
  }
}

// Null handle gives `empty`; otherwise f(*h) runs inside the guard.
template <class R, class H, class F>
R with(H* h, R empty, F&& f) noexcept {
  if (h == nullptr) return empty;
  return guard([&]() -> R { return f(*h); });
}
template <class H, class F>
void with_void(H* h, F&& f) noexcept {
  if (h == nullptr) return;
  guard([&] { f(*h); });
}

// The argument-size checks of every export (base/alloc.h).
using quorvel::bytes_within_limit;
using quorvel::alloc_limit;
using quorvel::try_alloc;

// Runs build() with allocation failures turned into a refusal (null).
template <class F>
QvSim* build_or_null(F&& build) {
  return guard([&]() -> QvSim* {
    QvSim* sim = nullptr;
    if (!try_alloc([&] { sim = build(); })) return nullptr;
    return sim;
  });
}

// Copy-out: null dst gives the full length, else min(cap, len) elements copied.
template <class T>
std::uint64_t copy_out(const T* src, std::uint64_t len, T* dst, std::uint32_t cap) noexcept {
  if (dst == nullptr) return len;
  std::uint64_t k = len < cap ? len : cap;
  if (k > 0) std::memcpy(dst, src, static_cast<std::size_t>(k) * sizeof(T));
  return k;
}
inline std::uint64_t copy_text(std::string_view s, std::uint8_t* dst, std::uint32_t cap) noexcept {
  return copy_out(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), dst, cap);
}
// The u32 form used by the error-text exports; lengths beyond u32 saturate.
inline std::uint32_t copy_text32(std::string_view s, std::uint8_t* dst, std::uint32_t cap) noexcept {
  std::uint64_t r = copy_text(s, dst, cap);
  return r > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(r);
}

// Writes a computed state into the Sim's own spins when it has the Sim's
// length; an empty or mismatched state leaves them as they are.
inline void copy_back(Sim& sim, const std::vector<std::int8_t>& spins) noexcept {
  if (spins.size() == sim.spins.size() && !spins.empty())
    std::memcpy(sim.spins.data(), spins.data(), spins.size());
}

// A spin array passed in: exactly n bytes, each +1 or -1.
inline bool valid_spins(const std::int8_t* src, std::uint64_t len, std::uint64_t n) noexcept {
  if (src == nullptr || len != n) return false;
  for (std::uint64_t k = 0; k < len; ++k)
    if (src[k] != 1 && src[k] != -1) return false;
  return true;
}

inline bool finite(double v) noexcept { return std::isfinite(v); }

// Whether a collection of `draws` states of the graph's n spins, with its
// certificate, can be held. Per draw: the n state bytes, the certificate's
// pseudo-likelihood pairs (at most n), and a constant for the state's list
// entry and heap block, its energy, magnetisation and pair offset. The pairs
// take 4 bytes each when the graph's fields take few values (checked only
// when the plain form's 9 bytes would not fit), else 9.
// Measured peaks of the address space: 5.0 n + 56 bytes per draw compact
// (n = 16 to 16384), 10.0 n + 50 plain (n = 1000 to 16384); the estimate
// adds a byte per spin and 40 per draw to both.
inline bool collection_fits(std::uint64_t draws, const graph::Graph& g) {
  if (g.n > alloc_limit()) return false;
  auto fits = [&](std::uint64_t pair_bytes) {
    return bytes_within_limit(draws, g.n * (pair_bytes + 2) + 96).has_value();
  };
  return fits(certify::kPlainPairBytes) ||
         (fits(certify::kCompactPairBytes) && certify::pairs_stay_compact(g));
}

// Per-thread error texts and scratch buffer.
void set_ebm_error(std::string_view text);
void clear_ebm_error();
std::uint32_t copy_ebm_error(std::uint8_t* dst, std::uint32_t cap);
void set_ommx_error(std::string_view text);
void clear_ommx_error();
std::uint32_t copy_ommx_error(std::uint8_t* dst, std::uint32_t cap);
// At least n bytes, new bytes zero, never shrinks.
std::uint8_t* scratch(std::uint32_t n);

}  // namespace quorvel::ffi

// The opaque C handles are the internal records themselves.
struct QvSim : quorvel::ffi::Sim {};
struct QvBuilder : quorvel::graph::GraphBuilder {};
