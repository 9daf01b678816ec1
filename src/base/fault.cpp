#include "base/fault.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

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
// An over-aligned block. The Windows C runtime has no aligned_alloc: its
// aligned blocks come from _aligned_malloc and must go back through
// _aligned_free, never free, so the aligned new and delete forms below keep
// a path of their own there.
void* raw_alloc_aligned(std::size_t bytes, std::size_t a) noexcept {
#if defined(_WIN32)
  return _aligned_malloc(bytes == 0 ? 1 : bytes, a);
#else
  std::size_t rounded = (bytes + a - 1) / a * a;
  if (rounded == 0) rounded = a;
  return std::aligned_alloc(a, rounded);
#endif
}
void raw_free_aligned(void* p) noexcept {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}
void* qv_alloc_aligned(std::size_t bytes, std::align_val_t al) {
  void* p = raw_alloc_aligned(bytes, static_cast<std::size_t>(al));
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
void operator delete(void* p, std::align_val_t) noexcept { raw_free_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { raw_free_aligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { raw_free_aligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { raw_free_aligned(p); }
#if defined(_WIN32)
// The runtime's own nothrow aligned forms would pair with its own aligned
// allocator; these keep every aligned block on the _aligned_malloc path.
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return raw_alloc_aligned(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return raw_alloc_aligned(n, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { raw_free_aligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { raw_free_aligned(p); }
#endif
#endif
