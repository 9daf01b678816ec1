#include "base/system.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <thread>
#endif

namespace quorvel {

std::uint64_t usable_processors() noexcept {
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  // Both masks are 0 when the process has threads in several processor
  // groups; it may then use every active processor of every group.
  if (process == 0) return GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  std::uint64_t k = 0;
  for (; process != 0; process &= process - 1) ++k;
  return k;
#elif defined(__linux__)
  // The mask of the calling thread, which the workers it starts inherit. The
  // set is sized for the machine's count and doubled while the kernel's mask
  // is larger than the set (EINVAL), up to 2^22 processors.
  unsigned hint = std::thread::hardware_concurrency();
  int cpus = 1024;
  while (cpus < static_cast<int>(hint) && cpus < (1 << 22)) cpus *= 2;
  for (; cpus <= (1 << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int err = errno;
    const int k = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return k > 0 ? static_cast<std::uint64_t>(k) : 0;
    if (err != EINVAL) return 0;
  }
  return 0;
#else
  return 0;
#endif
}

}  // namespace quorvel
