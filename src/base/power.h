// Integer powers of a double, the same bits on every platform.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorvel {

// x^k rounded to the nearest double (ties to even) for results in the normal
// range, built only from exactly rounded arithmetic, so every platform and C
// library gives the same bits. x^0 is 1 for every x; NaN, infinities and zero
// follow pow; a result past the largest double is an infinity and one far
// below the smallest normal is zero (just below it, the last bit may differ
// from the nearest value). A C library's pow need not round integer powers
// this closely: mingw-w64's multiplies them out and can miss by a hundred
// units in the last place.
double pow_int(double x, std::uint64_t k) noexcept;

// base^i for the rungs of a geometric ladder. glibc's pow rounds integer
// powers to within an ulp, and the rungs are its values; mingw-w64's pow
// misses by up to a few hundred ulp, so there pow_int stands in. The two
// agree on every ladder the library builds by default and on all but a few in
// ten thousand powers otherwise, where glibc is itself an ulp from the
// nearest value.
inline double rung_power(double base, std::uint64_t i) noexcept {
#if defined(__MINGW32__)
  return pow_int(base, i);
#else
  return std::pow(base, static_cast<double>(i));
#endif
}

}  // namespace quorvel
