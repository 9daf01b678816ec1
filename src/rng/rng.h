// Pcg32 random streams (64-bit state, XSH-RR 32-bit output) and the random
// spin and Gaussian mappings built on them.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvel {

struct Pcg32 {
  static constexpr std::uint64_t kMultiplier = 0x5851F42D4C957F2DULL;

  std::uint64_t state = 0;
  std::uint64_t inc = 1;

  Pcg32() = default;
  // increment = 2*stream + 1; state = (seed + increment)*M + increment.
  Pcg32(std::uint64_t seed, std::uint64_t stream) : inc(2 * stream + 1) {
    state = (seed + inc) * kMultiplier + inc;
  }
  static Pcg32 make(std::uint64_t seed, std::uint64_t stream) { return Pcg32(seed, stream); }

  // XSH-RR output of a state.
  static inline std::uint32_t output(std::uint64_t s) {
    auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    auto r = static_cast<std::uint32_t>(s >> 59);
    return (x >> r) | (x << ((32 - r) & 31));
  }

  inline std::uint32_t next_u32() {
    std::uint64_t old = state;
    state = old * kMultiplier + inc;
    return output(old);
  }

  // Uniform in [0, 1): high 26 bits from the first output, low 27 from the second.
  inline double next_f64() {
    std::uint32_t a = next_u32();
    std::uint32_t b = next_u32();
    return static_cast<double>((static_cast<std::uint64_t>(a >> 6) << 27) | (b >> 5)) *
           0x1.0p-53;
  }
};

namespace rng {

// n spins, one next_f64 each: below 0.5 gives -1, otherwise +1.
std::vector<std::int8_t> random_spins(Pcg32& stream, std::uint64_t n);
// n spins, one next_f64 each: below 0.5 gives +1, otherwise -1.
std::vector<std::int8_t> random_spins_reversed(Pcg32& stream, std::uint64_t n);
// Appends n spins drawn as random_spins_reversed to `out`.
void append_random_spins_reversed(Pcg32& stream, std::uint64_t n, std::vector<std::int8_t>& out);
// Box-Muller deviate: sqrt(-2 ln max(u1, 1e-15)) * cos(2 pi u2), four outputs.
double gaussian(Pcg32& stream);

}  // namespace rng
}  // namespace quorvel
