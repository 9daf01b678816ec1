// Internal faults: a broken invariant ends the process with a short diagnostic.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

// Writes "quorvel: internal fault at file:line: message" to stderr and ends
// the process at once. Never returns, never throws.
[[noreturn]] void fatal(const char* file, int line, std::string_view message) noexcept;

// Writes "memory allocation of {bytes} bytes failed" and ends the process.
[[noreturn]] void allocation_failed(std::size_t bytes) noexcept;

// While a SoftAllocScope is alive on this thread, a failed allocation inside
// the library throws std::bad_alloc instead of ending the process, so that an
// export whose allocation size comes from its arguments can refuse instead.
bool soft_alloc_active() noexcept;
struct SoftAllocScope {
  SoftAllocScope() noexcept;
  ~SoftAllocScope();
  SoftAllocScope(const SoftAllocScope&) = delete;
  SoftAllocScope& operator=(const SoftAllocScope&) = delete;
};

}  // namespace quorvel

#define QV_FATAL(msg) ::quorvel::fatal(__FILE__, __LINE__, (msg))
#define QV_ASSERT(cond, msg)                       \
  do {                                             \
    if (!(cond)) ::quorvel::fatal(__FILE__, __LINE__, (msg)); \
  } while (0)
