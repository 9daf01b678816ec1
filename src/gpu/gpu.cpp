/*
 * Flattens a graph::Graph into the u32 and f32 arrays that the WGSL sweep shader binds, and builds
 * that shader's text once. GpuLayout checks the size with addressable, pads the graph through
 * dense::PaddedGraph, narrows its reals to float and copies the colour classes. It then makes
 * every vector own storage. shader_text fills the workgroup size into the template on its first
 * call and returns the same string on every call.
 */
#include "gpu/gpu.h"

#include <algorithm>
#include <mutex>

#include "base/fault.h"
#include "dense/dense.h"
#include "base/text.h"

namespace quorvel::gpu {

namespace {

// Reserving one element makes a vector own storage even when it is empty, which is what backs
// GpuLayout's promise of a non-null data().
template <class T>
void keep_storage(std::vector<T>& v) {
  if (v.capacity() == 0) v.reserve(1);
}

// Converts each element with static_cast<float> and reserves the full size up front, so the result
// needs one allocation.
std::vector<float> narrowed(const std::vector<double>& v) {
  std::vector<float> out;
  out.reserve(v.size());
  for (double x : v) out.push_back(static_cast<float>(x));
  return out;
}

// One placeholder, the workgroup size.
constexpr std::string_view kShaderTemplate = R"(// quorvel: chromatic block-Gibbs sweep.
// Generated. One invocation per node of the active colour class.
// Nodes sharing a colour share no edges, so this is race-free by construction, not by locking.

// The parameters are two four-component vectors rather than eight scalars:
// the uniform address space needs 16-byte alignment, which two vec4 members
// meet exactly, matching the host's 32-byte record. A record of scalars whose
// layout breaks that rule makes the pipeline invalid, and every dispatch with
// it a silent no-op.
struct Params {
  dims: vec4<u32>, // (n, k, class_len, step)
  ctl: vec4<f32>,  // (beta, unused, unused, unused)
}

@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var<storage, read> nbr: array<u32>;
@group(0) @binding(2) var<storage, read> w: array<f32>;
@group(0) @binding(3) var<storage, read> h: array<f32>;
// The vertices of the active colour class; named cls since class is a
// reserved word in WGSL.
@group(0) @binding(4) var<storage, read> cls: array<u32>;
// Spins, +1 or -1.
@group(0) @binding(5) var<storage, read_write> spin: array<i32>;
// The local field computed for each updated node. Recording it lets a host
// confirm that the shader it inspects is the one that actually runs.
@group(0) @binding(6) var<storage, read_write> dbg: array<f32>;

// Counter-based generator: a pure function of its arguments, so the lanes
// need no state and a run reproduces in any execution order.
fn hash(a0: u32, b0: u32, c0: u32) -> u32 {
  var x: u32 = (a0 * 0x9E3779B9u) ^ (b0 * 0x85EBCA6Bu) ^ (c0 * 0xC2B2AE35u);
  x = x ^ (x >> 16u);
  x = x * 0x7FEB352Du;
  x = x ^ (x >> 15u);
  x = x * 0x846CA68Bu;
  x = x ^ (x >> 16u);
  return x;
}

// Uniform in [0, 1) with 24 bits.
fn unit(a0: u32, b0: u32, c0: u32) -> f32 {
  return f32(hash(a0, b0, c0) >> 8u) * (1.0 / 16777216.0);
}

@compute @workgroup_size({})
fn sweep(@builtin(global_invocation_id) gid: vec3<u32>) {
  let t = gid.x;
  if (t >= P.dims.z) {
    return;
  }
  let i = cls[t];
  let k = P.dims.y;
  var f: f32 = h[i];
  for (var s: u32 = 0u; s < k; s = s + 1u) {
    f = f + w[i * k + s] * f32(spin[nbr[i * k + s]]);
  }
  dbg[i] = f;
  let p = 1.0 / (1.0 + exp(-2.0 * P.ctl.x * f));
  if (unit(P.dims.w, i, 0x5BF03635u) < p) {
    spin[i] = 1;
  } else {
    spin[i] = -1;
  }
}
)";

// shader is set only inside call_once and is never deleted, so the reference that shader_text
// returns stays valid afterwards.
std::once_flag shader_once;
const std::string* shader = nullptr;

}  // namespace

GpuLayout::GpuLayout(const graph::Graph& g) {
  // The check runs before any padding is built and uses the same row width that PaddedGraph uses.
  QV_ASSERT(addressable(g.n, dense::row_width(g)), "padded layout beyond u32 indexing");
  {
    // The padded graph lives only in this block, so its double arrays are freed once nbr has been
    // moved out and w and h have been narrowed.
    dense::PaddedGraph padded(g);
    n = static_cast<std::uint32_t>(padded.n);
    k = static_cast<std::uint32_t>(padded.k);
    nbr = std::move(padded.nbr);
    w = narrowed(padded.w);
    h = narrowed(padded.h);
  }
  classes = g.classes;
  // These calls run after the moves and copies, because an empty source can leave a vector with no
  // storage.
  keep_storage(nbr);
  keep_storage(w);
  keep_storage(h);
  for (auto& c : classes) keep_storage(c);
}

bool addressable(std::uint64_t n, std::uint64_t k) {
  constexpr std::uint64_t kSlots = std::uint64_t{1} << 32;
  if (n > 0xFFFFFFFFu || k > 0xFFFFFFFFu) return false;
  // n*k may be at most 2^32, so the largest slot index n*k - 1 still fits in u32. Dividing avoids
  // forming the product, and k == 0 short-circuits before the division. Example: k = 4 allows n up
  // to 2^30.
  return k == 0 || n <= kSlots / k;
}

const std::string& shader_text() {
  std::call_once(shader_once, [] {
    shader = new std::string(text::fill(kShaderTemplate, {kWorkgroupSize}));
  });
  return *shader;
}

}  // namespace quorvel::gpu
