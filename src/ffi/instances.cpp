// Exports of the lattice and planted instances, the GPU layout and the shader text.
#include <string>

#include "dense/dense.h"
#include "ffi/ffi.h"
#include "gpu/gpu.h"
#include "ising/ising.h"
#include "planted/planted.h"
#include "quorvel.h"

using namespace quorvel;

namespace {

// The ground energy is read before the graph is moved out of p. The Sim keeps it for
// qv_ground_energy.
QvSim* planted_sim(planted::Planted&& p, double beta, std::uint64_t seed) {
  const double ground = p.ground_energy;
  QvSim* sim = ffi::new_sim(std::move(p.graph), beta, seed);
  sim->ground_energy = ground;
  return sim;
}

// Peak bytes of a Wishart build: the n*M Gaussian entries, then the
// n(n-1)/2 couplings in the builder and twice in the graph's rows.
bool wishart_fits(std::uint64_t n, std::uint64_t M) {
  // Each step refuses as soon as a product leaves the limit: first the n*M Gaussian entries, then
  // their bytes, then the n(n-1) ordered pairs. Halving the pairs gives each coupling once, so n =
  // 4 gives 12 / 2 = 6. Each coupling is charged one Coupling record plus two row entries of an
  // index and a weight, checked together with the Gaussian bytes.
  const auto gaussians = ffi::bytes_within_limit(n, M);
  if (!gaussians) return false;
  const auto gaussian_bytes = ffi::bytes_within_limit(*gaussians, sizeof(double));
  const auto pairs = ffi::bytes_within_limit(n, n - 1);
  if (!gaussian_bytes || !pairs) return false;
  const std::uint64_t per_pair =
      sizeof(graph::Coupling) + 2 * (sizeof(std::uint32_t) + sizeof(double));
  return ffi::bytes_within_limit(*pairs / 2, per_pair, *gaussian_bytes).has_value();
}

// The Sim's GPU layout, built on first use; null when its indices would not
// fit the shader's u32 arithmetic or it cannot be allocated.
const gpu::GpuLayout* layout(QvSim& sim) {
  // The layout is built once and cached in the Sim. A refusal leaves sim.gpu empty, so a later
  // call tries again.
  if (!sim.gpu) {
    if (!gpu::addressable(sim.graph.n, dense::row_width(sim.graph))) return nullptr;
    if (!ffi::try_alloc([&] { sim.gpu.emplace(sim.graph); })) return nullptr;
  }
  return &*sim.gpu;
}

// Runs f on the Sim's layout, or returns empty when the layout cannot be made.
template <class R, class F>
R with_layout(QvSim* s, R empty, F&& f) {
  return ffi::with(s, empty, [&](QvSim& sim) -> R {
    const gpu::GpuLayout* g = layout(sim);
    return g ? f(*g) : empty;
  });
}

}  // namespace

extern "C" {

QvSim* qv_ising2d_new(uint32_t L, double J, double beta, uint64_t seed) {
  // The side is capped by kMaxLatticeSide. build_or_null yields null when the build cannot be
  // completed.
  if (L >= graph::kMaxLatticeSide) return nullptr;
  return ffi::build_or_null([&] { return ffi::new_sim(graph::ising2d(L, J), beta, seed); });
}

QvSim* qv_planted_frustrated(uint32_t L, uint32_t loops, uint64_t seed, double beta) {
  // The one seed both plants the instance and becomes the Sim's own seed.
  if (L < 3 || L >= graph::kMaxLatticeSide || loops < 1) return nullptr;
  return ffi::build_or_null(
      [&] { return planted_sim(planted::frustrated_loops(L, loops, seed), beta, seed); });
}

QvSim* qv_planted_wishart(uint32_t n, double alpha, uint64_t seed, double beta) {
  // alpha must be finite and positive. The column count it implies is checked by wishart_fits
  // before anything is built.
  if (n < 3 || !ffi::finite(alpha) || !(alpha > 0.0)) return nullptr;
  if (!wishart_fits(n, planted::wishart_columns(n, alpha))) return nullptr;
  return ffi::build_or_null([&] { return planted_sim(planted::wishart(n, alpha, seed), beta, seed); });
}

double qv_onsager(double beta) { return ising::onsager(beta); }

const uint32_t* qv_gpu_nbr(QvSim* s) {
  // Points into the layout cached in the Sim, so it stays usable while the Sim lives.
  return with_layout(s, static_cast<const uint32_t*>(nullptr),
                     [](const gpu::GpuLayout& g) { return g.nbr.data(); });
}

const float* qv_gpu_w(QvSim* s) {
  return with_layout(s, static_cast<const float*>(nullptr),
                     [](const gpu::GpuLayout& g) { return g.w.data(); });
}

const float* qv_gpu_h(QvSim* s) {
  return with_layout(s, static_cast<const float*>(nullptr),
                     [](const gpu::GpuLayout& g) { return g.h.data(); });
}

uint32_t qv_gpu_k(QvSim* s) {
  return with_layout(s, 0u, [](const gpu::GpuLayout& g) { return g.k; });
}

uint32_t qv_gpu_classes(QvSim* s) {
  return with_layout(s, 0u, [](const gpu::GpuLayout& g) {
    return static_cast<uint32_t>(g.classes.size());
  });
}

uint32_t qv_gpu_class_len(QvSim* s, uint32_t c) {
  return with_layout(s, 0u, [&](const gpu::GpuLayout& g) -> uint32_t {
    // A class index at or past the class count gives 0.
    return c < g.classes.size() ? static_cast<uint32_t>(g.classes[c].size()) : 0u;
  });
}

const uint32_t* qv_gpu_class_ptr(QvSim* s, uint32_t c) {
  return with_layout(s, static_cast<const uint32_t*>(nullptr),
                     [&](const gpu::GpuLayout& g) -> const uint32_t* {
                       // A class index at or past the class count gives null.
                       return c < g.classes.size() ? g.classes[c].data() : nullptr;
                     });
}

const uint8_t* qv_shader(void) {
  // Points at the shader text. Its length comes from qv_shader_len.
  return ffi::guard(
      [] { return reinterpret_cast<const uint8_t*>(gpu::shader_text().data()); });
}

uint32_t qv_shader_len(void) {
  return ffi::guard([] { return static_cast<uint32_t>(gpu::shader_text().size()); });
}

}  // extern "C"
