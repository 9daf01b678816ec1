// A C++ host as a real program with its own allocator would be. Built with
// HOST_ARENA=1 it replaces the global operator new and delete: every block
// comes from its own arena (or, past it, from the C heap) behind a tag word,
// and its delete ends the program when handed a pointer it did not give out,
// so a block allocated by one side's new and freed by the other's delete
// cannot pass unnoticed. Built with HOST_ARENA=0 it keeps the standard ones.
//
// It calls the library (sweeps on two threads, a collection with its
// certificate findings, a model refusal with its text) and checks that none
// of those calls allocated from the host's arena. In child processes under an
// address-space limit it checks that its own oversized allocation throws
// std::bad_alloc, and that a library allocation that cannot be served still
// ends the process with the library's message.
//
// It also uses standard templates that the library instantiates as well
// (vector<uint32_t>::assign, string appends, to_string): a copy shared between
// host and library would allocate with one new and free with the other's delete.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(__unix__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "quorvel.h"

#ifndef HOST_ARENA
#error "define HOST_ARENA as 1 (own operator new and delete) or 0 (the standard ones)"
#endif
#ifndef CONSUMER_NAME
#define CONSUMER_NAME "host"
#endif

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", CONSUMER_NAME, what);
  std::exit(1);
}

// Set around every library call; the host's new counts what it serves then.
std::atomic<bool> in_library{false};
template <class F>
auto library(F&& f) {
  in_library.store(true);
  auto r = f();
  in_library.store(false);
  return r;
}

}  // namespace

#if HOST_ARENA
namespace {

constexpr std::size_t kArenaBytes = std::size_t{64} << 20;
alignas(64) unsigned char arena[kArenaBytes];
std::atomic<std::size_t> arena_top{0};

constexpr std::uint64_t kArenaTag = 0x41524e4148535431u;
constexpr std::uint64_t kHeapTag = 0x48454150484f5354u;
constexpr std::uint64_t kFreedTag = 0x4652454544424c4bu;
// Lies just before every block the host hands out.
struct Header {
  std::uint64_t tag;
  unsigned char* heap_base;  // the C heap's block, for blocks past the arena
};
static_assert(sizeof(Header) == 16);

std::atomic<long> host_news{0}, host_deletes{0}, news_in_library{0}, refusals{0};

void* host_alloc(std::size_t n, std::size_t align) {
  if (align < alignof(Header)) align = alignof(Header);
  host_news.fetch_add(1);
  if (in_library.load()) news_in_library.fetch_add(1);
  if (n > (std::size_t{1} << 60)) {
    refusals.fetch_add(1);
    throw std::bad_alloc();
  }
  const std::size_t need = n + sizeof(Header) + align;
  std::size_t at = arena_top.load();
  while (at + need <= kArenaBytes) {
    if (arena_top.compare_exchange_weak(at, at + need)) {
      auto start = reinterpret_cast<std::uintptr_t>(arena + at) + sizeof(Header);
      auto* p = reinterpret_cast<unsigned char*>((start + align - 1) / align * align);
      Header* h = reinterpret_cast<Header*>(p) - 1;
      h->tag = kArenaTag;
      h->heap_base = nullptr;
      return p;
    }
  }
  // Past the arena: the C heap, behind the same header.
  auto* base = static_cast<unsigned char*>(std::malloc(need));
  if (!base) {
    refusals.fetch_add(1);
    throw std::bad_alloc();
  }
  auto start = reinterpret_cast<std::uintptr_t>(base) + sizeof(Header);
  auto* p = reinterpret_cast<unsigned char*>((start + align - 1) / align * align);
  Header* h = reinterpret_cast<Header*>(p) - 1;
  h->tag = kHeapTag;
  h->heap_base = base;
  return p;
}

void host_free(void* ptr) noexcept {
  if (!ptr) return;
  auto* p = static_cast<unsigned char*>(ptr);
  Header* h = reinterpret_cast<Header*>(p) - 1;
  const bool in_arena = p >= arena && p < arena + kArenaBytes;
  if (in_arena && h->tag == kArenaTag) {
    h->tag = kFreedTag;
  } else if (!in_arena && h->tag == kHeapTag) {
    h->tag = kFreedTag;
    std::free(h->heap_base);
  } else {
    std::fputs(CONSUMER_NAME ": operator delete got a pointer that the host's operator new did not hand out\n",
               stderr);
    std::abort();
  }
  host_deletes.fetch_add(1);
}

}  // namespace

void* operator new(std::size_t n) { return host_alloc(n, 16); }
void* operator new[](std::size_t n) { return host_alloc(n, 16); }
void* operator new(std::size_t n, std::align_val_t a) { return host_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return host_alloc(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return host_alloc(n, 16);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { host_free(p); }
void operator delete[](void* p) noexcept { host_free(p); }
void operator delete(void* p, std::size_t) noexcept { host_free(p); }
void operator delete[](void* p, std::size_t) noexcept { host_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { host_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { host_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { host_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { host_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { host_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { host_free(p); }
#endif

namespace {

// E(s) = -sum J s_i s_j over the right and lower neighbours of the L x L
// torus (spins x + L*y), computed here from the returned spins.
double torus_energy(const std::int8_t* s, std::uint32_t L, double J) {
  double e = 0;
  for (std::uint32_t y = 0; y < L; ++y)
    for (std::uint32_t x = 0; x < L; ++x) {
      const std::uint32_t v = x + L * y;
      e -= J * s[v] * (s[(x + 1) % L + L * y] + s[x + L * ((y + 1) % L)]);
    }
  return e;
}

void check_sweeps_and_collection() {
  // 64 x 64: two colour classes of 2048 spins, enough for two workers.
  const std::uint32_t L = 64, n = L * L;
  QvSim* s = library([&] { return qv_ising2d_new(L, 1.0, 0.4, 11); });
  if (!s) fail("qv_ising2d_new returned null");
  if (library([&] { return qv_sweep(s, 20); }) != 20) fail("qv_sweep did not count 20 sweeps");
  if (library([&] { return qv_sweep_par(s, 20, 2); }) != 40) fail("qv_sweep_par did not count 40 sweeps");
  if (library([&] { return qv_threads_used(s); }) != 2) fail("qv_sweep_par did not run on 2 workers");
  const std::int8_t* spins = library([&] { return qv_spins(s); });
  if (!spins) fail("qv_spins returned null");
  const double e = torus_energy(spins, L, 1.0);
  if (library([&] { return qv_energy(s); }) != e) fail("qv_energy differs from the energy of the returned spins");

  if (library([&] { return qv_collect(s, 10, 64, 2); }) != 1) fail("qv_collect refused");
  if (library([&] { return qv_samples_len(s); }) != 64) fail("qv_collect did not keep 64 states");
  std::vector<std::int8_t> state(n);
  if (library([&] { return qv_samples_state(s, 63, state.data(), n); }) != n) fail("qv_samples_state");
  for (std::int8_t v : state)
    if (v != 1 && v != -1) fail("a collected state holds a value other than +1 and -1");
  const std::uint32_t findings = library([&] { return qv_cert_findings(s); });
  if (findings == 0) fail("the certificate of 64 draws at beta 0.4 has no finding");
  std::string first;
  for (std::uint32_t i = 0; i < findings; ++i) {
    const std::uint64_t len = library([&] { return qv_cert_finding(s, i, nullptr, 0); });
    std::string text(len, '\0');
    if (len == 0 || library([&] {
          return qv_cert_finding(s, i, reinterpret_cast<std::uint8_t*>(text.data()),
                                 static_cast<std::uint32_t>(len));
        }) != len)
      fail("qv_cert_finding");
    if (i == 0) first = text;
  }
  library([&] {
    qv_free(s);
    return 0;
  });
  std::printf("%s: sweeps on 1 and 2 workers, energy %.0f as recomputed; 64 draws, %u finding(s), first: %s\n",
              CONSUMER_NAME, e, findings, first.c_str());
}

void check_model_refusal() {
  QvModel* m = library([] { return qv_model_new(); });
  if (!m) fail("qv_model_new returned null");
  if (library([&] { return qv_model_compile(m); }) != 0) fail("a model with no variables compiled");
  const std::uint32_t len = library([&] { return qv_model_error(m, nullptr, 0); });
  std::string text(len, '\0');
  library([&] { return qv_model_error(m, reinterpret_cast<std::uint8_t*>(text.data()), len); });
  if (text != "a model with no variables compiles to nothing") fail(("unexpected refusal text: " + text).c_str());
  library([&] {
    qv_model_free(m);
    return 0;
  });
  std::printf("%s: model refusal: %s\n", CONSUMER_NAME, text.c_str());
}

void use_shared_templates() {
  std::vector<std::uint32_t> v;
  v.assign(1000, 3u);
  const char* tail = "a text that does not fit in the string's own small buffer";
  std::string s = "x";
  s.append(tail);
  std::string t = std::to_string(123456789012345ul) + std::to_string(v.size());
  std::vector<std::vector<std::int8_t>> rows(3, std::vector<std::int8_t>(100, 1));
  if (v[999] != 3 || s.size() != 1 + std::strlen(tail) || t != "1234567890123451000" || rows[2][99] != 1)
    fail("the host's own containers misbehave");
}

#if defined(__unix__)
// Runs body in a child under an address-space limit of `limit` bytes; returns
// its wait status and what it wrote to stderr.
template <class F>
int in_child(std::size_t limit, std::string& err, F&& body) {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = limit;
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(90);
    _exit(body());
  }
  close(fds[1]);
  char buf[512];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) fail("waitpid");
  return status;
}

// The host's own oversized allocation throws std::bad_alloc, as C++ promises.
void check_oversized_new() {
  std::string err;
  const int status = in_child(std::size_t{1} << 30, err, [] {
    try {
      std::vector<char> huge(std::size_t{1} << 46);
      return huge.empty() ? 3 : 4;
    } catch (const std::bad_alloc&) {
#if HOST_ARENA
      return refusals.load() == 1 ? 0 : 5;
#else
      return 0;
#endif
    }
  });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: child status %d, stderr:\n%s\n", CONSUMER_NAME, status, err.c_str());
    fail("the host's oversized allocation did not throw std::bad_alloc from the host's own operator new");
  }
  std::printf("%s: the host's own new of 2^46 bytes threw std::bad_alloc under a 1 GiB address-space limit\n",
              CONSUMER_NAME);
}

// With the C heap used up, a library allocation ends the process with
// "memory allocation of N bytes failed", whatever room the host's own
// allocator still has.
void check_library_allocation_failure() {
  std::string err;
  const int status = in_child(std::size_t{1} << 30, err, [] {
    // Take every block the C heap can still give, largest first, then every
    // small size, so that no cached free block is left either.
    // (Kept in a volatile so that the compiler cannot drop the calls.)
    void* volatile kept = nullptr;
    auto take_all = [&](std::size_t size) {
      for (void* p = std::malloc(size); p != nullptr; p = std::malloc(size)) kept = p;
    };
    for (std::size_t size = std::size_t{1} << 30; size >= 4096; size /= 2) take_all(size);
    for (std::size_t size = 4096; size >= 1; --size) take_all(size);
    QvModel* m = qv_model_new();
    return m ? 6 : 7;
  });
  const char* text = "memory allocation of ";
  const std::size_t at = err.find(text);
  std::size_t end = at == std::string::npos ? at : at + std::strlen(text);
  while (end != std::string::npos && end < err.size() && err[end] >= '0' && err[end] <= '9') ++end;
  const bool message = at != std::string::npos && end > at + std::strlen(text) &&
                       err.compare(end, std::string::npos, " bytes failed\n") == 0;
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT || !message) {
    std::fprintf(stderr, "%s: child status %d, stderr:\n%s\n", CONSUMER_NAME, status, err.c_str());
    fail("a library allocation that could not be served did not end the process with the library's message");
  }
  std::printf("%s: a library allocation on an exhausted C heap ended the child: %s", CONSUMER_NAME,
              err.substr(at).c_str());
}
#endif

}  // namespace

int main() {
#if HOST_ARENA
  {
    const long before = host_news.load();
    std::vector<int> probe(100, 1);
    if (host_news.load() == before || probe[99] != 1) fail("the host's operator new is not the one in use");
  }
#endif
  use_shared_templates();
#if defined(__unix__)
  // Children first, while the process has one thread.
  check_oversized_new();
  check_library_allocation_failure();
#else
  std::printf("%s: the child-process checks need fork and setrlimit; not run here\n", CONSUMER_NAME);
#endif
  check_sweeps_and_collection();
  check_model_refusal();
  use_shared_templates();
#if HOST_ARENA
  if (news_in_library.load() != 0) {
    std::fprintf(stderr, "%s: %ld block(s) of the host's arena were allocated during library calls\n",
                 CONSUMER_NAME, news_in_library.load());
    return 1;
  }
  std::printf("%s: host allocator: %ld block(s) of the host's own, %ld released, none during library calls,"
              " no foreign pointer\n",
              CONSUMER_NAME, host_news.load(), host_deletes.load());
#endif
  return 0;
}
