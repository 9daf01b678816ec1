// GPU buffer layout and the WGSL block-Gibbs shader text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph.h"

namespace quorvel::dense {

// A Graph in fixed-width rows of k slots (k = the largest degree, at least
// 1), so that row i starts at i*k without row offsets. Row i holds i's
// neighbours and couplings in stored order, then padding slots that point at
// i itself with weight 0.0 and mask 0.
struct PaddedGraph {
  std::vector<std::uint32_t> nbr;  // n*k
  std::vector<double> w;           // n*k
  std::vector<std::uint8_t> mask;  // n*k, 1 for a real slot
  std::vector<double> h;           // n
  std::uint64_t n = 0;
  std::uint64_t k = 1;

  explicit PaddedGraph(const graph::Graph& g);
};

// The row width of the padded layout: the largest degree, at least 1.
std::uint64_t row_width(const graph::Graph& g);

}  // namespace quorvel::dense

namespace quorvel::gpu {

// The workgroup size written into the shader text.
inline constexpr std::uint32_t kWorkgroupSize = 64;

// The padded layout with reals narrowed to f32, as the shader reads it.
struct GpuLayout {
  std::vector<std::uint32_t> nbr;                   // n*k
  std::vector<float> w;                             // n*k, nearest f32
  std::vector<float> h;                             // n, nearest f32
  std::vector<std::vector<std::uint32_t>> classes;  // copy of the colour classes
  std::uint32_t n = 0;
  std::uint32_t k = 1;

  // Every array, even an empty one, owns storage, so its data() pointer is
  // never null. The graph must satisfy addressable().
  explicit GpuLayout(const graph::Graph& g);
};

// Whether a padded layout of n rows of width k can be handed to the shader:
// n fits its u32 spin count and every slot index i*k + s, at most n*k - 1,
// fits its u32 arithmetic.
bool addressable(std::uint64_t n, std::uint64_t k);

// The WGSL compute shader for one chromatic heat-bath update of one colour
// class per dispatch. Built on first use under a one-time guard; the text is
// kept until the library is unloaded.
const std::string& shader_text();

}  // namespace quorvel::gpu
