#include "base/fault.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace quorvel {

void fatal(const char* file, int line, std::string_view message) noexcept {
  std::fprintf(stderr, "quorvel: internal fault at %s:%d: %.*s\n", file, line,
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void allocation_failed(std::size_t bytes) noexcept {
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", bytes);
  std::fflush(stderr);
  std::abort();
}

namespace {
thread_local int soft_depth = 0;
}

bool soft_alloc_active() noexcept { return soft_depth > 0; }
SoftAllocScope::SoftAllocScope() noexcept { ++soft_depth; }
SoftAllocScope::~SoftAllocScope() { --soft_depth; }

}  // namespace quorvel

// Inside the shared library every allocation goes through these
// replacements, so an exhausted heap ends the process with the byte count.
// The linker version script keeps them local to the library, so the host's
// own operator new and delete stay untouched. Sanitizer builds keep the
// sanitizer's allocator, which reports failures itself.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ASAN_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_ASAN_BUILD 1
#endif
#if !defined(QV_ASAN_BUILD) && !defined(QV_NO_NEW_OVERRIDE)
namespace {
void* qv_alloc(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (!p) {
    if (quorvel::soft_alloc_active()) throw std::bad_alloc();
    quorvel::allocation_failed(bytes);
  }
  return p;
}
void* qv_alloc_aligned(std::size_t bytes, std::align_val_t al) {
  std::size_t a = static_cast<std::size_t>(al);
  std::size_t rounded = (bytes + a - 1) / a * a;
  if (rounded == 0) rounded = a;
  void* p = std::aligned_alloc(a, rounded);
  if (!p) {
    if (quorvel::soft_alloc_active()) throw std::bad_alloc();
    quorvel::allocation_failed(bytes);
  }
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return qv_alloc(n); }
void* operator new[](std::size_t n) { return qv_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new(std::size_t n, std::align_val_t a) { return qv_alloc_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return qv_alloc_aligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
