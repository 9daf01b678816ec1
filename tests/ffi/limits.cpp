// Calls whose sizes come from their arguments refuse, before allocating,
// whatever passes the allocation limit: each returns its empty value and
// leaves its handle as it was, while the same call with sizes well inside
// the limit succeeds. The table runs in this process against sizes derived
// from alloc_limit(), and (outside sanitizer builds, whose shadow memory
// cannot live under a small address-space limit) in a fresh child process
// under a 2 GiB address-space limit, where the sizes a typo produces pass it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "ffi/ffi.h"
#include "graph/graph.h"
#include "model/model.h"
#include "quorvel.h"

#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_TEST_ASAN 1
#endif
#endif

#if !defined(QV_TEST_ASAN) && !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace {

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;

// The smallest count whose `per` bytes each pass the limit, or 0 when even
// the largest u32 count fits (the case then cannot be posed as a u32).
std::uint32_t count_past(std::uint64_t per) {
  const std::uint64_t k = quorvel::alloc_limit() / per + 1;
  return k > kU32Max ? 0 : static_cast<std::uint32_t>(k);
}

// The smallest side L whose L*L items of `per` bytes each pass the limit.
std::uint32_t side_past(std::uint64_t per) {
  std::uint64_t L =
      static_cast<std::uint64_t>(std::sqrt(static_cast<double>(quorvel::alloc_limit() / per)));
  while (L * L * per <= quorvel::alloc_limit()) ++L;
  return static_cast<std::uint32_t>(L);
}

QvSim* torus(uint32_t L) { return qv_ising2d_new(L, 1.0, 0.4, 7); }

bool same_spins(QvSim* s, const std::vector<int8_t>& before) {
  return std::equal(before.begin(), before.end(), qv_spins(s)) && qv_len(s) == before.size();
}
std::vector<int8_t> spins_of(QvSim* s) { return {qv_spins(s), qv_spins(s) + qv_len(s)}; }

std::string model_error(QvModel* m) {
  std::string e(qv_model_error(m, nullptr, 0), '\0');
  qv_model_error(m, reinterpret_cast<uint8_t*>(e.data()), static_cast<uint32_t>(e.size()));
  return e;
}

// A compiled model of one categorical variable of three values.
QvModel* small_model() {
  QvModel* m = qv_model_new();
  qv_model_categorical(m, 3);
  return qv_model_compile(m) == 0 ? (qv_model_free(m), nullptr) : m;
}

// f(sim) on a fresh L x L torus, freed afterwards; false when it cannot be made.
template <class F>
bool on_torus(uint32_t L, F f) {
  QvSim* s = torus(L);
  const bool ok = s != nullptr && f(s);
  qv_free(s);
  return ok;
}
// f(model) on a fresh small_model(), freed afterwards.
template <class F>
bool on_model(F f) {
  QvModel* m = small_model();
  const bool ok = m != nullptr && f(m);
  qv_model_free(m);
  return ok;
}

// One export: `refused` poses sizes past the limit and says whether the call
// gave its empty value and left its handle unchanged; `accepted` poses sizes
// well inside and says whether the call succeeded. A null `refused` means the
// case cannot be posed at this limit.
struct Case {
  std::string what;
  std::function<bool()> refused;
  std::function<bool()> accepted;
};

std::vector<Case> cases() {
  std::vector<Case> table;
  const std::uint64_t per_spin = quorvel::graph::kBuildBytesPerSpin;

  if (const std::uint32_t n = count_past(per_spin))
    table.push_back({"builder of more spins than a Sim can hold",
                     [n] { return qv_builder_new(n) == nullptr; },
                     [] {
                       QvBuilder* b = qv_builder_new(1000);
                       qv_builder_free(b);
                       return b != nullptr;
                     }});

  table.push_back({"torus past the limit",
                   [L = side_past(per_spin + 2 * quorvel::graph::kBuildBytesPerCoupling)] {
                     return L >= 65536 || qv_ising2d_new(L, 1.0, 0.5, 1) == nullptr;
                   },
                   [] { return on_torus(16, [&](QvSim* s) { return qv_len(s) == 256; }); }});

  table.push_back({"frustrated loops on a side past the limit",
                   [L = side_past(per_spin)] {
                     return L >= 65536 || qv_planted_frustrated(L, 1, 3, 1.0) == nullptr;
                   },
                   [] {
                     QvSim* s = qv_planted_frustrated(8, 5, 3, 1.0);
                     const bool ok = s != nullptr && qv_ground_energy(s) == -10.0;
                     qv_free(s);
                     return ok;
                   }});

  if (const std::uint32_t loops = count_past(4 * quorvel::graph::kBuildBytesPerCoupling))
    table.push_back({"frustrated loops past the limit",
                     [loops] { return qv_planted_frustrated(8, loops, 3, 1.0) == nullptr; },
                     [] {
                       QvSim* s = qv_planted_frustrated(8, 1000, 3, 1.0);
                       const bool ok = s != nullptr && qv_ground_energy(s) == -2000.0;
                       qv_free(s);
                       return ok;
                     }});

  table.push_back({"Wishart of more Gaussian entries than the limit (or saturating alpha)",
                   [] {
                     // 3 spins with 3 * 2^32 columns is 309 GB of Gaussians.
                     return qv_planted_wishart(3, 4294967296.0, 0, 0.0) == nullptr &&
                            qv_planted_wishart(3, 1e300, 0, 0.0) == nullptr &&
                            qv_planted_wishart(4,
                                               static_cast<double>(quorvel::alloc_limit()) / 64.0,
                                               0, 0.0) == nullptr;
                   },
                   [] {
                     QvSim* s = qv_planted_wishart(12, 1.0, 5, 1.0);
                     const bool ok = s != nullptr && std::isfinite(qv_ground_energy(s));
                     qv_free(s);
                     return ok;
                   }});

  table.push_back({"Wishart of more couplings than the limit",
                   [] {
                     // One column, and pairs whose two row entries alone pass the limit.
                     std::uint64_t n = 3;
                     while (n * (n - 1) / 2 * 24 <= quorvel::alloc_limit()) n += 1 + n / 8;
                     return n > kU32Max ||
                            qv_planted_wishart(static_cast<uint32_t>(n), 1e-12, 0, 0.0) == nullptr;
                   },
                   [] {
                     QvSim* s = qv_planted_wishart(40, 1e-12, 5, 1.0);
                     const bool ok = s != nullptr && qv_len(s) == 40;
                     qv_free(s);
                     return ok;
                   }});

  // 256 spins: a draw holds at least its 256 state bytes.
  if (const std::uint32_t draws = count_past(256))
    table.push_back({"collection and certificate of more draws than the limit",
                     [draws] {
                       return on_torus(16, [&](QvSim* s) {
                         const bool first = qv_collect(s, 0, 16, 1) == 1;
                         const std::vector<int8_t> before = spins_of(s);
                         const uint64_t sweeps = qv_sweep(s, 0);
                         return first && qv_collect(s, 0, draws, 1) == 0 &&
                                qv_certify(s, draws, 1) == 0 && qv_samples_len(s) == 16 &&
                                qv_sweep(s, 0) == sweeps && same_spins(s, before);
                       });
                     },
                     [] {
                       return on_torus(16, [&](QvSim* s) {
                         return qv_collect(s, 10, 200, 2) == 1 && qv_samples_len(s) == 200;
                       });
                     }});

  // Every rung holds a stage of its ladder (two 8-byte numbers at least).
  if (const std::uint32_t rungs = count_past(16))
    table.push_back({"anneal along more rungs than the limit",
                     [rungs] {
                       return on_torus(8, [&](QvSim* s) {
                         const std::vector<int8_t> before = spins_of(s);
                         return std::isnan(qv_anneal(s, 0.1, 2.0, rungs, 1)) &&
                                qv_sweep(s, 0) == 0 && same_spins(s, before);
                       });
                     },
                     [] {
                       return on_torus(8, [&](QvSim* s) {
                         return std::isfinite(qv_anneal(s, 0.1, 2.0, 50, 2));
                       });
                     }});

  table.push_back({"compile of a one-hot block past the limit",
                   [] {
                     // k one-hot values hold k(k-1)/2 couplings of at least 24 row bytes each.
                     std::int64_t k = 2;
                     while (static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(k - 1) / 2 *
                                24 <=
                            quorvel::alloc_limit())
                       k += 1 + k / 8;
                     QvModel* m = qv_model_new();
                     qv_model_integer(m, 0, k - 1);
                     const bool ok = qv_model_compile(m) == 0 &&
                                     model_error(m).rfind("the compiled problem needs", 0) == 0 &&
                                     qv_model_solve(m, 1) == 0;
                     qv_model_free(m);
                     return ok;
                   },
                   [] {
                     QvModel* m = qv_model_new();
                     qv_model_integer(m, 0, 299);
                     const bool ok = qv_model_compile(m) == 300;
                     qv_model_free(m);
                     return ok;
                   }});

  table.push_back({"solve with more runs than answers can be held",
                   [] {
                     return on_model([&](QvModel* m) {
                       const bool first = qv_model_solve(m, 2) == 1;
                       const double energy = qv_model_energy(m);
                       return first && qv_model_solve(m, 0xFFFFFFFFu) == 0 &&
                              qv_model_solve_with(m, 0xFFFFFFFFu, 0.1, 4.0, 10, 2) == 0 &&
                              qv_model_answers(m) == 2 && qv_model_energy(m) == energy;
                     });
                   },
                   [] {
                     return on_model([&](QvModel* m) {
                       return qv_model_solve_with(m, 3, 0.1, 4.0, 10, 2) == 1 &&
                              qv_model_answers(m) == 3;
                     });
                   }});

  if (const std::uint32_t draws = count_past(32))
    table.push_back(
        {"model certificate of more draws than the limit",
         [draws] {
           return on_model([&](QvModel* m) {
             return qv_model_certify(m, 1.0, draws, 1) == 0 && std::isnan(qv_model_cert_beta(m));
           });
         },
         [] {
           return on_model([&](QvModel* m) { return qv_model_certify(m, 1.0, 64, 1) == 1; });
         }});

  if (const std::uint32_t n = count_past(1))
    table.push_back({"scratch buffer past the limit",
                     [n] {
                       uint8_t* p = qv_scratch(16);
                       p[3] = 42;
                       return qv_scratch(n) == nullptr && qv_scratch(16) == p && p[3] == 42;
                     },
                     [] { return qv_scratch(1 << 20) != nullptr; }});

  // The ladder and the log-weights are held together: each alone may fit.
  if (const std::uint32_t k = count_past(16))
    table.push_back({"AIS ladder and chains past the limit together",
                     [k] {
                       return on_torus(4, [&](QvSim* s) {
                         return std::isnan(qv_ln_z_ais(s, 0.5, k, 1, k)) &&
                                std::isnan(qv_ln_z_ais_ess(s));
                       });
                     },
                     [] {
                       return on_torus(4, [&](QvSim* s) {
                         return std::isfinite(qv_ln_z_ais(s, 0.5, 16, 1, 8));
                       });
                     }});

  // A star of n spins has rows of width n - 1: an n*(n-1) GPU table.
  {
    std::uint64_t n = 3;
    while (n * (n - 1) * 8 <= quorvel::alloc_limit() && n * (n - 1) < kU32Max) n += 1 + n / 8;
    if (n * (n - 1) < kU32Max)
      table.push_back({"GPU layout of a table past the limit",
                       [n] {
                         QvBuilder* b = qv_builder_new(static_cast<uint32_t>(n));
                         for (uint32_t i = 1; i < n; ++i) qv_builder_couple(b, 0, i, 1.0);
                         QvSim* s = qv_builder_build(b, 1.0, 1);
                         const bool ok = qv_gpu_nbr(s) == nullptr && qv_gpu_k(s) == 0 &&
                                         qv_gpu_classes(s) == 0 && qv_len(s) == n;
                         qv_free(s);
                         return ok;
                       },
                       [] {
                         return on_torus(8, [&](QvSim* s) {
                           return qv_gpu_nbr(s) != nullptr && qv_gpu_k(s) == 4;
                         });
                       }});
  }

  if (const std::uint32_t n = count_past(25))
    table.push_back({"Hubo handle of more spins than the limit",
                     [n] { return qv_hubo_new(n) == nullptr; },
                     [] {
                       QvHubo* h = qv_hubo_new(100);
                       qv_hubo_free(h);
                       return h != nullptr;
                     }});
  return table;
}

// Each failing case, as a line of text.
std::vector<std::string> failures() {
  std::vector<std::string> out;
  for (const Case& c : cases()) {
    if (!c.refused()) out.push_back(c.what + ": not refused");
    if (!c.accepted()) out.push_back(c.what + ": refused well inside the limit");
  }
  return out;
}

TEST(Limits, SizesPastTheLimitAreRefusedAndSizesInsideSucceed) {
  for (const std::string& f : failures()) ADD_FAILURE() << f;
}

#if defined(QV_TEST_ASAN)

// A 3-regular graph (a ring and the chords i, i + n/2) with N(0, 1) couplings:
// each spin's field takes 8 values, 8n in all, too many for compact pairs.
QvSim* gaussian_cubic(uint32_t n) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> J(0.0, 1.0);
  QvBuilder* b = qv_builder_new(n);
  for (uint32_t i = 0; i < n; ++i) qv_builder_couple(b, i, (i + 1) % n, J(rng));
  for (uint32_t i = 0; i < n / 2; ++i) qv_builder_couple(b, i, i + n / 2, J(rng));
  return qv_builder_build(b, 1.0, 1);
}

// The sanitizer's allocator reports every block it hands out and takes back
// to these hooks, which keep the bytes live and their peak.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void on_malloc(const volatile void*, std::size_t size) {
  const std::int64_t now = live_bytes.fetch_add(static_cast<std::int64_t>(size)) +
                           static_cast<std::int64_t>(size);
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}
void on_free(const volatile void* p) {
  live_bytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}

// The most heap bytes f holds at once beyond those held when it starts.
std::int64_t heap_peak_of(const std::function<void()>& f) {
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  EXPECT_TRUE(hooked);
  const std::int64_t start = live_bytes.load();
  peak_bytes.store(start);
  f();
  return peak_bytes.load() - start;
}

// The bytes per draw the collection check counts for a graph: the largest
// draw count it accepts is the allocation limit over them.
double counted_per_draw(const quorvel::graph::Graph& g) {
  std::uint64_t lo = 1, hi = std::uint64_t{1} << 50;  // accepted, refused
  EXPECT_TRUE(quorvel::ffi::collection_fits(lo, g));
  EXPECT_FALSE(quorvel::ffi::collection_fits(hi, g));
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (quorvel::ffi::collection_fits(mid, g) ? lo : hi) = mid;
  }
  return static_cast<double>(quorvel::alloc_limit()) / static_cast<double>(lo);
}

// A compiled model of n binaries whose objective pairs them as
// gaussian_cubic couples its spins: real-valued couplings and fields.
QvModel* gaussian_cubic_model(uint32_t n) {
  std::mt19937_64 rng(6);
  std::normal_distribution<double> c(0.0, 1.0);
  QvModel* m = qv_model_new();
  for (uint32_t i = 0; i < n; ++i) qv_model_binary(m);
  for (uint32_t i = 0; i < n; ++i) qv_model_objective_pair(m, 0, c(rng), i, 1, (i + 1) % n, 1);
  for (uint32_t i = 0; i < n / 2; ++i) qv_model_objective_pair(m, 0, c(rng), i, 1, i + n / 2, 1);
  return qv_model_compile(m) == 0 ? (qv_model_free(m), nullptr) : m;
}

// What a collection holds at its peak, counted block by block on the heap,
// against what the size check counts for it: never less (the check refuses
// what cannot be held) and within 1.5 times, for pairs stored plainly (the
// real-valued graph and model) and compactly (the torus of unit couplings).
TEST(Limits, CollectionCheckCountsWhatACollectionHolds) {
  constexpr uint32_t kDraws = 2048;
  QvSim* cubic = gaussian_cubic(1000);
  QvSim* unit = torus(32);
  QvModel* model = gaussian_cubic_model(1000);
  ASSERT_TRUE(cubic != nullptr && unit != nullptr && model != nullptr);
  struct Case {
    const char* name;
    const quorvel::graph::Graph& g;
    std::function<uint32_t()> collect;
  };
  const Case cases[] = {
      {"N(0, 1) 3-regular graph of 1000 spins", static_cast<quorvel::ffi::Sim&>(*cubic).graph,
       [&] { return qv_collect(cubic, 0, kDraws, 1); }},
      {"unit 32 x 32 torus", static_cast<quorvel::ffi::Sim&>(*unit).graph,
       [&] { return qv_collect(unit, 0, kDraws, 1); }},
      {"model certificate of the N(0, 1) 3-regular objective", model->compiled->graph,
       [&] { return qv_model_certify(model, 1.0, kDraws, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double counted = counted_per_draw(c.g);
    uint32_t ok = 0;
    const double held = static_cast<double>(heap_peak_of([&] { ok = c.collect(); })) / kDraws;
    EXPECT_EQ(ok, 1u);
    EXPECT_LE(held, counted);
    EXPECT_LE(counted, 1.5 * held);
  }
  qv_free(cubic);
  qv_free(unit);
  qv_model_free(model);
}

#endif

#if !defined(QV_TEST_ASAN) && !defined(_WIN32)

// The sizes a typo produces, each past a 2 GiB address space.
std::vector<std::string> typo_failures() {
  std::vector<std::string> out;
  auto expect = [&](bool ok, const char* what) {
    if (!ok) out.push_back(std::string(what) + ": not refused");
  };
  expect(qv_builder_new(1u << 31) == nullptr, "builder of 2^31 spins");
  expect(qv_ising2d_new(20000, 1.0, 0.5, 1) == nullptr, "20000 x 20000 torus");
  expect(qv_planted_frustrated(30000, 1, 1, 1.0) == nullptr, "frustrated loops, side 30000");
  expect(qv_planted_wishart(30000, 1.0, 1, 1.0) == nullptr, "Wishart of 30000 spins");
  QvSim* s = torus(128);
  expect(qv_collect(s, 0, 1000000, 1) == 0 && qv_samples_len(s) == 0, "10^6 draws of 128^2 spins");
  qv_free(s);
  expect(qv_scratch(0xFFFFFFFFu) == nullptr, "scratch of 4 GB");
  QvModel* m = qv_model_new();
  qv_model_integer(m, 0, 14000);
  expect(qv_model_compile(m) == 0, "one-hot integer 0..14000");
  qv_model_free(m);

  // A builder just inside: fields for a Sim whose build barely fits, then
  // couplings until the build would pass the limit.
  const std::uint64_t n = (quorvel::alloc_limit() - 8192) / quorvel::graph::kBuildBytesPerSpin;
  QvBuilder* b = qv_builder_new(static_cast<uint32_t>(n));
  std::uint64_t added = 0;
  while (b != nullptr && added < 1000000 && qv_builder_couple(b, 0, 1, 1.0) == 1) ++added;
  expect(b != nullptr && added > 0 && added < 1000000, "couplings past the builder's limit");
  qv_builder_free(b);
  return out;
}

// Collections measured against the same 2 GiB: a 64 x 64 torus of unit
// couplings holds 4 pseudo-likelihood bytes a spin and 32768 draws fit (a
// peak near 0.66 GB); the same torus with random couplings holds 9, and
// those draws fit too (a peak near 1.35 GB), while 49152 of them, or four
// times as many of the unit torus, are refused.
std::vector<std::string> collection_failures() {
  std::vector<std::string> out;
  auto expect = [&](bool ok, const char* what) {
    if (!ok) out.push_back(what);
  };
  QvSim* unit = torus(64);
  expect(qv_collect(unit, 0, 131072, 1) == 0 && qv_samples_len(unit) == 0 &&
             qv_sweep(unit, 0) == 0,
         "131072 draws of a unit 64^2 torus: not refused before sweeping");
  expect(qv_collect(unit, 0, 32768, 1) == 1 && qv_samples_len(unit) == 32768,
         "32768 draws of a unit 64^2 torus: refused");
  qv_free(unit);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> J(-1.0, 1.0);
  QvBuilder* b = qv_builder_new(64 * 64);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      qv_builder_couple(b, y * 64 + x, y * 64 + (x + 1) % 64, J(rng));
      qv_builder_couple(b, y * 64 + x, ((y + 1) % 64) * 64 + x, J(rng));
    }
  QvSim* random = qv_builder_build(b, 0.4, 1);
  expect(qv_collect(random, 0, 49152, 1) == 0 && qv_samples_len(random) == 0 &&
             qv_sweep(random, 0) == 0,
         "49152 draws of a random 64^2 torus: not refused before sweeping");
  expect(qv_collect(random, 0, 32768, 1) == 1 && qv_samples_len(random) == 32768,
         "32768 draws of a random 64^2 torus: refused");
  qv_free(random);
  return out;
}

void run_under_small_address_space() {
  struct rlimit as {};
  as.rlim_cur = as.rlim_max = std::uint64_t{2} << 30;
  if (setrlimit(RLIMIT_AS, &as) != 0) {
    std::fprintf(stderr, "setrlimit failed\n");
    std::exit(2);
  }
  if (quorvel::alloc_limit() > (std::uint64_t{3} << 29)) {
    std::fprintf(stderr, "the limit ignores the address space: %llu\n",
                 static_cast<unsigned long long>(quorvel::alloc_limit()));
    std::exit(3);
  }
  std::vector<std::string> bad = failures();
  for (const std::string& f : typo_failures()) bad.push_back(f);
  for (const std::string& f : collection_failures()) bad.push_back(f);
  for (const std::string& f : bad) std::fprintf(stderr, "%s\n", f.c_str());
  std::exit(bad.empty() ? 0 : 1);
}

TEST(Limits, UnderASmallAddressSpaceLimit) {
  // Re-executed, the child queries the limit only after setrlimit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_under_small_address_space(), ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
