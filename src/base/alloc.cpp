#include "base/alloc.h"

#include <algorithm>
#include <mutex>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace quorvel {

namespace {

// Used when the platform cannot say how much memory it has.
constexpr std::uint64_t kFallbackMemory = std::uint64_t{4} << 30;

std::uint64_t query_physical_memory() noexcept {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) && status.ullTotalPhys > 0) return status.ullTotalPhys;
  return kFallbackMemory;
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kFallbackMemory;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page),
                             &bytes))
    return kFallbackMemory;
  return bytes;
#endif
}

// Physical memory less an eighth of it (at least 256 MiB) for the host and
// the system, or three quarters of the address-space limit when that is
// lower (a quarter is left for what the process already maps). Queried once,
// on first use; the call is then a load.
std::uint64_t query_limit() noexcept {
  const std::uint64_t phys = query_physical_memory();
  const std::uint64_t margin = std::max<std::uint64_t>(phys / 8, std::uint64_t{256} << 20);
  std::uint64_t limit = phys > 2 * margin ? phys - margin : phys / 2;
#if !defined(_WIN32)
  struct rlimit as {};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
    limit = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(as.rlim_cur) / 4 * 3);
#endif
  return limit;
}

}  // namespace

std::uint64_t alloc_limit() noexcept {
  static std::once_flag once;
  static std::uint64_t limit = 0;
  std::call_once(once, [] { limit = query_limit(); });
  return limit;
}

}  // namespace quorvel
