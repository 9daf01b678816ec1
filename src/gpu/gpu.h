// GPU buffer layout and the WGSL block-Gibbs shader text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph/graph.h"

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
