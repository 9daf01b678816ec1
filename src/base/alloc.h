// Allocations whose size comes from a caller's arguments: sizes are first
// computed with overflow-safe arithmetic and compared with the allocation
// limit; then try_alloc(f) runs f so that a failed allocation inside it is
// reported as false instead of ending the process. The caller refuses with its
// empty value. Every module that allocates from arguments checks here first.
#pragma once

#include <cstdint>
#include <new>
#include <optional>

#include "base/fault.h"

namespace quorvel {

// The most bytes one call may plan to hold at once: the machine's physical
// memory less a margin, or three quarters of the process's address-space
// limit when that is lower. Linux grants far larger requests and kills the
// process later, so a request beyond this is refused up front instead.
std::uint64_t alloc_limit() noexcept;

template <class F>
bool try_alloc(F&& f) {
  try {
    SoftAllocScope scope;
    f();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// a * b + c bytes when that is at most alloc_limit(), else nullopt.
inline std::optional<std::uint64_t> bytes_within_limit(std::uint64_t a, std::uint64_t b,
                                                       std::uint64_t c = 0) noexcept {
  std::uint64_t prod = 0, sum = 0;
  if (__builtin_mul_overflow(a, b, &prod) || __builtin_add_overflow(prod, c, &sum) ||
      sum > alloc_limit())
    return std::nullopt;
  return sum;
}

}  // namespace quorvel
