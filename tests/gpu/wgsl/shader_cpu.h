// CPU transcription of the library's WGSL block-Gibbs shader: the same u32
// and f32 arithmetic, one dispatch over one colour class at a time. Shared by
// the unit tests and by the program that prepares GPU runs of the shader.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "quorvel.h"

namespace shader_cpu {

// The buffers a host binds, read through the exports.
struct Layout {
  std::uint32_t n = 0, k = 0;
  const std::uint32_t* nbr = nullptr;
  const float* w = nullptr;
  const float* h = nullptr;
  std::vector<std::vector<std::uint32_t>> classes;
};

inline Layout read_layout(QvSim* s) {
  Layout L;
  L.n = qv_len(s);
  L.k = qv_gpu_k(s);
  L.nbr = qv_gpu_nbr(s);
  L.w = qv_gpu_w(s);
  L.h = qv_gpu_h(s);
  for (std::uint32_t c = 0; c < qv_gpu_classes(s); ++c) {
    const std::uint32_t* p = qv_gpu_class_ptr(s, c);
    L.classes.emplace_back(p, p + qv_gpu_class_len(s, c));
  }
  return L;
}

// hash and unit exactly as the WGSL text computes them: u32 arithmetic
// wrapping modulo 2^32, f32 results.
inline std::uint32_t wgsl_hash(std::uint32_t a0, std::uint32_t b0, std::uint32_t c0) {
  std::uint32_t x = (a0 * 0x9E3779B9u) ^ (b0 * 0x85EBCA6Bu) ^ (c0 * 0xC2B2AE35u);
  x = x ^ (x >> 16);
  x = x * 0x7FEB352Du;
  x = x ^ (x >> 15);
  x = x * 0x846CA68Bu;
  x = x ^ (x >> 16);
  return x;
}

inline float wgsl_unit(std::uint32_t a0, std::uint32_t b0, std::uint32_t c0) {
  return static_cast<float>(wgsl_hash(a0, b0, c0) >> 8) * (1.0f / 16777216.0f);
}

// One dispatch of `sweep` over class c with dims = (n, k, len, step) and
// ctl.x = beta. Lanes are independent, so any lane order gives one result;
// `reverse` runs them backwards to show it.
inline void dispatch(const Layout& L, std::uint32_t c, std::uint32_t step, float beta,
                     std::vector<std::int32_t>& spin, std::vector<float>& dbg,
                     bool reverse = false) {
  const std::vector<std::uint32_t>& cls = L.classes[c];
  const std::size_t len = cls.size();
  for (std::size_t lane = 0; lane < len; ++lane) {
    const std::uint32_t i = cls[reverse ? len - 1 - lane : lane];
    const std::uint32_t k = L.k;
    float f = L.h[i];
    for (std::uint32_t s = 0; s < k; ++s)
      f = f + L.w[i * k + s] * static_cast<float>(spin[L.nbr[i * k + s]]);
    dbg[i] = f;
    const float p = 1.0f / (1.0f + std::exp(-2.0f * beta * f));
    spin[i] = wgsl_unit(step, i, 0x5BF03635u) < p ? 1 : -1;
  }
}

}  // namespace shader_cpu
