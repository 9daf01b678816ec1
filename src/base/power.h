// Integer powers of a double, the same bits on every platform.
#pragma once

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

}  // namespace quorvel
