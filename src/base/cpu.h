// What the processor this process runs on can execute beyond the x86-64
// baseline the library is compiled for, so that a few hot loops can take a
// wider form where it exists and keep the baseline form everywhere else.
#pragma once

namespace quorvel {

struct CpuFeatures {
  // AVX2 instructions, with the operating system saving the 256-bit registers.
  bool avx2 = false;
  // AVX-512 F, DQ, BW and VL, with the operating system saving the 512-bit
  // registers and mask registers.
  bool avx512 = false;
};

// Asked of the processor once, on first use; the same answer afterwards.
// All false on processors other than x86-64.
const CpuFeatures& cpu_features() noexcept;

}  // namespace quorvel
