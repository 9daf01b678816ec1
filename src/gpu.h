// GPU buffer layout and the WGSL block-Gibbs shader text.
#pragma once

namespace quorvel::gpu {

struct GpuLayout {};

}  // namespace quorvel::gpu
