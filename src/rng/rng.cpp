/*
 * Turns Pcg32 draws into spins and Gaussian deviates; each spin takes one next_f64 (two 32-bit
 * outputs) and each Gaussian two next_f64, so how many values are drawn fixes where the stream
 * stands for later callers.
 */
#include "rng/rng.h"

#include <algorithm>

namespace quorvel::rng {

std::vector<std::int8_t> random_spins(Pcg32& stream, std::uint64_t n) {
  std::vector<std::int8_t> s(n);
  for (auto& v : s) v = stream.next_f64() < 0.5 ? -1 : 1;
  return s;
}

std::vector<std::int8_t> random_spins_reversed(Pcg32& stream, std::uint64_t n) {
  std::vector<std::int8_t> s;
  append_random_spins_reversed(stream, n, s);
  return s;
}

void append_random_spins_reversed(Pcg32& stream, std::uint64_t n, std::vector<std::int8_t>& out) {
  out.reserve(out.size() + n);
  for (std::uint64_t k = 0; k < n; ++k) out.push_back(stream.next_f64() < 0.5 ? 1 : -1);
}

double gaussian(Pcg32& stream) {
  double u1 = stream.next_f64();
  double u2 = stream.next_f64();
  // The 1e-15 floor keeps the log finite when u1 is 0.
  double radius = std::sqrt(-2.0 * std::log(std::max(u1, 1e-15)));
  return std::cos(u2 * 6.283185307179586) * radius;
}

}  // namespace quorvel::rng
