// The C frame: null handles, argument checks, copy-out, spin arrays, per-thread
// slots, and the exports of the builder, Sim basics, ledger and price table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "ffi/ffi.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

// Each spin couples to the next at 1.0, and the last wraps to spin 0. Spin 0 also gets a bias of
// 0.5.
QvSim* ring(uint32_t n, double beta, uint64_t seed) {
  QvBuilder* b = qv_builder_new(n);
  for (uint32_t i = 0; i < n; ++i) qv_builder_couple(b, i, (i + 1) % n, 1.0);
  qv_builder_bias(b, 0, 0.5);
  return qv_builder_build(b, beta, seed);
}

// The first call, with a null buffer, returns the length. The second copies exactly that many
// bytes, with no terminator.
std::string text_of(uint64_t (*f)(uint32_t, uint8_t*, uint32_t), uint32_t row) {
  std::string s(f(row, nullptr, 0), '\0');
  f(row, reinterpret_cast<uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  return s;
}

}  // namespace

TEST(NullHandles, EveryExportGivesItsEmptyValue) {
  // A builder of zero spins is refused.
  EXPECT_EQ(qv_builder_new(0), nullptr);
  EXPECT_EQ(qv_builder_bias(nullptr, 0, 1.0), 0u);
  EXPECT_EQ(qv_builder_couple(nullptr, 0, 1, 1.0), 0u);
  EXPECT_EQ(qv_builder_build(nullptr, 1.0, 0), nullptr);
  qv_builder_free(nullptr);
  EXPECT_TRUE(std::isnan(qv_energy(nullptr)));
  EXPECT_TRUE(std::isnan(qv_field(nullptr, 0)));
  EXPECT_TRUE(std::isnan(qv_magnetization(nullptr)));
  EXPECT_EQ(qv_len(nullptr), 0u);
  EXPECT_EQ(qv_nodes(nullptr), 0u);
  EXPECT_EQ(qv_spins(nullptr), nullptr);
  int8_t one = 1;
  EXPECT_EQ(qv_set_spins(nullptr, &one, 1), 0u);
  qv_set_beta(nullptr, 1.0);
  EXPECT_TRUE(std::isnan(qv_ground_energy(nullptr)));
  qv_free(nullptr);
  EXPECT_EQ(qv_threads_used(nullptr), 0u);
  EXPECT_EQ(qv_ledger_updates(nullptr), 0u);
  // The joules of a null handle are 0.0 rather than NaN, unlike the other getters that return a
  // double.
  double j = qv_ledger_joules_q7(nullptr);
  EXPECT_EQ(j, 0.0);
  EXPECT_FALSE(std::isnan(j));
}

TEST(Builder, RefusalsLeaveItUnchanged) {
  QvBuilder* b = qv_builder_new(4);
  const double inf = std::numeric_limits<double>::infinity();
  struct Couple {
    uint32_t i, j;
    double J;
  } bad[] = {{3, 3, 1.0}, {0, 4, 1.0}, {4, 0, 1.0}, {0, 1, std::nan("")}, {0, 1, inf}};
  for (auto& c : bad) EXPECT_EQ(qv_builder_couple(b, c.i, c.j, c.J), 0u);
  EXPECT_EQ(qv_builder_bias(b, 0, inf), 0u);
  EXPECT_EQ(qv_builder_bias(b, 0, std::nan("")), 0u);
  EXPECT_EQ(qv_builder_bias(b, 4, 1.0), 0u);
  // A QvBuilder is the GraphBuilder itself, so the test reads its couplings and fields directly.
  auto& inner = static_cast<quorvel::graph::GraphBuilder&>(*b);
  EXPECT_TRUE(inner.couplings.empty());
  for (double h : inner.h) EXPECT_EQ(h, 0.0);
  // The reversed pair (1, 0) is accepted and stored as given.
  EXPECT_EQ(qv_builder_couple(b, 1, 0, 2.0), 1u);
  EXPECT_EQ(qv_builder_bias(b, 2, 0.25), 1u);
  // Biases add up: 0.25 + 0.5 gives 0.75 at spin 2.
  EXPECT_EQ(qv_builder_bias(b, 2, 0.5), 1u);
  ASSERT_EQ(inner.couplings.size(), 1u);
  EXPECT_EQ(inner.couplings[0].i, 1u);  // kept as given, not reordered
  EXPECT_EQ(inner.h[2], 0.75);
  qv_builder_free(b);
}

TEST(Sim, StartSpinsDependOnSeedNotBeta) {
  QvSim* a = ring(50, 0.5, 9);
  QvSim* b = ring(50, 3.0, 9);
  QvSim* c = ring(50, 0.5, 10);
  ASSERT_EQ(qv_len(a), 50u);
  // The same seed with a different beta gives identical start spins, while a different seed
  // changes them.
  EXPECT_EQ(std::memcmp(qv_spins(a), qv_spins(b), 50), 0);
  EXPECT_NE(std::memcmp(qv_spins(a), qv_spins(c), 50), 0);
  // The start state is a fresh stream (seed, 0x5EED) with a draw below 0.5 giving +1.
  quorvel::Pcg32 r(9, 0x5EED);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(qv_spins(a)[i], r.next_f64() < 0.5 ? 1 : -1);
  // A fresh Sim has run nothing: no threads used, no known ground energy (NaN) and an empty
  // ledger.
  EXPECT_EQ(qv_threads_used(a), 0u);
  EXPECT_TRUE(std::isnan(qv_ground_energy(a)));
  EXPECT_EQ(qv_ledger_updates(a), 0u);
  EXPECT_EQ(qv_ledger_joules_q7(a), 0.0);
  qv_free(a);
  qv_free(b);
  qv_free(c);
}

TEST(Sim, SpinsEnergyFieldMagnetization) {
  QvBuilder* b = qv_builder_new(2);
  qv_builder_couple(b, 0, 1, 2.0);
  qv_builder_bias(b, 0, 0.5);
  QvSim* s = qv_builder_build(b, 1.0, 3);
  const int8_t* storage = qv_spins(s);
  int8_t st[2] = {1, -1};
  ASSERT_EQ(qv_set_spins(s, st, 2), 1u);
  EXPECT_EQ(qv_spins(s), storage);  // same storage
  // With s = (1, -1), J = 2 and h0 = 0.5, the numbers fit E = -J s0 s1 - h0 s0 = 2 - 0.5 and
  // field_i = h_i + sum of J s_j: 0.5 - 2 for spin 0 and 2 for spin 1.
  EXPECT_EQ(qv_energy(s), 1.5);
  EXPECT_EQ(qv_field(s, 0), 0.5 - 2.0);
  EXPECT_EQ(qv_field(s, 1), 2.0);
  // A spin index past the end gives NaN.
  EXPECT_TRUE(std::isnan(qv_field(s, 2)));
  // Magnetization is the mean spin: (1 - 1) / 2 = 0, and all up gives 1.
  EXPECT_EQ(qv_magnetization(s), 0.0);
  int8_t up[2] = {1, 1};
  qv_set_spins(s, up, 2);
  EXPECT_EQ(qv_magnetization(s), 1.0);
  // A NaN beta is stored without refusal. The test reads it back through the internal Sim.
  qv_set_beta(s, std::nan(""));
  EXPECT_TRUE(std::isnan(static_cast<quorvel::ffi::Sim*>(s)->beta));
  qv_free(s);
}

// A Sim of zero spins is a valid handle: its spin pointer is not the null
// handle's empty value, though it must not be read.
TEST(Sim, NoSpinsStillGivesASpinPointer) {
  // A side of 0 gives a torus with no spins.
  QvSim* s = qv_ising2d_new(0, 1.0, 0.5, 7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(qv_len(s), 0u);
  EXPECT_NE(qv_spins(s), nullptr);
  EXPECT_EQ(qv_energy(s), 0.0);
  // Energy over no spins is 0, while magnetization, a mean over none, is NaN.
  EXPECT_TRUE(std::isnan(qv_magnetization(s)));
  const int8_t* storage = qv_spins(s);
  // Setting zero spins from the Sim's own pointer succeeds. A sweep of 2 returns 2 and keeps the
  // same storage.
  EXPECT_EQ(qv_set_spins(s, storage, 0), 1u);
  EXPECT_EQ(qv_sweep(s, 2), 2u);
  EXPECT_EQ(qv_spins(s), storage);
  qv_free(s);
}

TEST(Sim, SetSpinsChecksTheWholeArrayFirst) {
  QvSim* s = ring(6, 1.0, 4);
  std::vector<int8_t> before(qv_spins(s), qv_spins(s) + 6);
  // A single bad value at the start, middle or end rejects the whole call with nothing written, so
  // the check runs over the whole array before any copy.
  for (int8_t bad : {0, 2, -2, 127}) {
    for (int pos : {0, 3, 5}) {
      std::vector<int8_t> src(6, 1);
      src[pos] = bad;
      EXPECT_EQ(qv_set_spins(s, src.data(), 6), 0u);
      EXPECT_EQ(std::vector<int8_t>(qv_spins(s), qv_spins(s) + 6), before);
    }
  }
  std::vector<int8_t> good(7, 1);
  // Lengths 5 and 7 against the Sim's 6 spins are refused, as is a null source.
  EXPECT_EQ(qv_set_spins(s, good.data(), 5), 0u);
  EXPECT_EQ(qv_set_spins(s, good.data(), 7), 0u);
  EXPECT_EQ(qv_set_spins(s, nullptr, 6), 0u);
  EXPECT_EQ(std::vector<int8_t>(qv_spins(s), qv_spins(s) + 6), before);
  qv_free(s);
}

TEST(Scratch, GrowsWithZerosAndNeverShrinks) {
  // The scratch buffer belongs to the calling thread and is zero-filled when it grows.
  uint8_t* p = qv_scratch(10);
  ASSERT_NE(p, nullptr);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(p[k], 0);
  for (int k = 0; k < 10; ++k) p[k] = static_cast<uint8_t>(k + 1);
  // A smaller request returns the buffer with its contents intact.
  uint8_t* q = qv_scratch(4);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(q[k], k + 1);
  // Growing keeps the first 10 bytes and zeroes all the new ones.
  uint8_t* r = qv_scratch(5000);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(r[k], k + 1);
  for (int k = 10; k < 5000; ++k) ASSERT_EQ(r[k], 0);
  // A thread that never asked has an empty, non-null buffer.
  uint8_t* other = reinterpret_cast<uint8_t*>(1);
  std::thread([&] { other = qv_scratch(0); }).join();
  EXPECT_NE(other, nullptr);
}

TEST(ThreadSlots, ErrorTextsArePerThread) {
  namespace ffi = quorvel::ffi;
  // Copying with a null buffer returns the text's length, so 0 means no error is set.
  EXPECT_EQ(ffi::copy_ebm_error(nullptr, 0), 0u);
  ffi::set_ebm_error("first thread");
  ffi::set_ommx_error("ommx here");
  uint32_t seen_ebm = 99, seen_ommx = 99;
  // The new thread sees neither text set on the main thread, and its own text does not reach the
  // main thread.
  std::thread([&] {
    seen_ebm = ffi::copy_ebm_error(nullptr, 0);
    seen_ommx = ffi::copy_ommx_error(nullptr, 0);
    ffi::set_ebm_error("second");
  }).join();
  EXPECT_EQ(seen_ebm, 0u);
  EXPECT_EQ(seen_ommx, 0u);
  char buf[32] = {};
  // A 5-byte buffer gets the first 5 bytes of "first thread", and the return counts the bytes
  // copied.
  EXPECT_EQ(ffi::copy_ebm_error(reinterpret_cast<uint8_t*>(buf), 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "first");
  // The full length of "first thread" is 12.
  EXPECT_EQ(ffi::copy_ebm_error(nullptr, 0), 12u);
  ffi::clear_ebm_error();
  ffi::clear_ommx_error();
  EXPECT_EQ(ffi::copy_ebm_error(nullptr, 0), 0u);
  EXPECT_EQ(ffi::copy_ommx_error(nullptr, 0), 0u);
}

TEST(CopyOut, NullGivesLengthShortBufferTruncates) {
  // A null buffer gives the full length 8 of row 1's name, "Q7_SPICE".
  EXPECT_EQ(qv_prices_name(1, nullptr, 0), 8u);
  uint8_t buf[16];
  std::memset(buf, '#', sizeof buf);
  // A buffer of 2 gets 2 bytes, and the third byte keeps its '#'.
  EXPECT_EQ(qv_prices_name(1, buf, 2), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "Q7#");  // no terminator
  EXPECT_EQ(qv_prices_name(1, buf, 16), 8u);
  // Row 3 is past the 3-row table and gives 0. A capacity of 0 gives 0 even for a valid row.
  EXPECT_EQ(qv_prices_name(3, nullptr, 0), 0u);
  EXPECT_EQ(qv_prices_source(3, buf, 16), 0u);
  EXPECT_EQ(qv_prices_name(0, buf, 0), 0u);
}

TEST(Prices, Table) {
  EXPECT_EQ(qv_prices_count(), 3u);
  EXPECT_EQ(text_of(qv_prices_name, 0), "UNSTATED");
  EXPECT_EQ(text_of(qv_prices_name, 1), "Q7_SPICE");
  EXPECT_EQ(text_of(qv_prices_name, 2), "KV260_MEASURED");
  EXPECT_EQ(text_of(qv_prices_source, 0),
            "no published or measured per-operation energy for this machine");
  std::string q7 = text_of(qv_prices_source, 1);
  EXPECT_EQ(q7.rfind("Q7-class SPICE estimates, ", 0), 0u);
  EXPECT_NE(q7.find(" Table IV \xE2\x80\x94 taped-out but uncharacterised silicon, not measured. "
                    "Applies to that device model and to nothing else."),
            std::string::npos);
  EXPECT_EQ(text_of(qv_prices_source, 2).rfind("MEASURED on a Kria KV260 (xck26), 2026-09-06", 0), 0u);

  // NaN in an expected price means the row states none. Row 3 is past the table, so all four of
  // its prices are NaN.
  struct Row {
    uint32_t row;
    double sample, read, write, cap;
  } rows[] = {{0, NAN, NAN, NAN, NAN},
              {1, 7.09e-15, 1.692e-12, 1.536e-10, 1.0},
              {2, 0.5554 / 51.2e9, NAN, NAN, NAN},
              {3, NAN, NAN, NAN, NAN}};
  // NaN never compares equal to itself, so expected NaNs are matched with isnan.
  auto same = [](double got, double want) {
    return std::isnan(want) ? std::isnan(got) : got == want;
  };
  for (auto& r : rows) {
    EXPECT_TRUE(same(qv_prices_e_sample(r.row), r.sample)) << r.row;
    EXPECT_TRUE(same(qv_prices_e_read(r.row), r.read)) << r.row;
    EXPECT_TRUE(same(qv_prices_e_write(r.row), r.write)) << r.row;
    EXPECT_TRUE(same(qv_prices_reflash_hz_cap(r.row), r.cap)) << r.row;
  }
  // 0.5554 / 51.2e9 is about 1.0848e-11 J per sample.
  EXPECT_NEAR(qv_prices_e_sample(2), 1.0848e-11, 1e-15);
}

TEST(Ledger, PricedInTheFixedOrder) {
  quorvel::prices::Ledger l{1000, 20, 3};
  // The compare is exact, so the sum must keep this grouping: 20 reads plus 1000 samples first,
  // then 3 writes. Floating-point addition is not associative.
  EXPECT_EQ(quorvel::prices::joules_q7(l), (20.0 * 1.692e-12 + 1000.0 * 7.09e-15) + 3.0 * 1.536e-10);
  QvSim* s = ring(5, 1.0, 1);
  // The ledger is set directly on the internal Sim. Its first field is what qv_ledger_updates
  // reports.
  static_cast<quorvel::ffi::Sim*>(s)->ledger = l;
  EXPECT_EQ(qv_ledger_updates(s), 1000u);
  EXPECT_EQ(qv_ledger_joules_q7(s), quorvel::prices::joules_q7(l));
  qv_free(s);
}

TEST(HardwareThreads, AtLeastOne) { EXPECT_GE(qv_hardware_threads(), 1u); }

#if defined(__linux__)
namespace {

// The CPU sets are sized for 65536 processors.
constexpr int kMaskCpus = 1 << 16;

// The processors in this process's mask, ascending.
std::vector<int> allowed_cpus() {
  std::vector<int> out;
  cpu_set_t* set = CPU_ALLOC(kMaskCpus);
  const std::size_t size = CPU_ALLOC_SIZE(kMaskCpus);
  CPU_ZERO_S(size, set);
  // If sched_getaffinity fails, the list stays empty, and the test's ASSERT_FALSE catches it.
  if (sched_getaffinity(0, size, set) == 0)
    for (int c = 0; c < kMaskCpus; ++c)
      if (CPU_ISSET_S(c, size, set)) out.push_back(c);
  CPU_FREE(set);
  return out;
}

// What the child program prints when started under the mask of `cpus`, or
// -1 when it could not be run.
long threads_under_mask(const std::vector<int>& cpus) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  // In the child: narrow the mask, point stdout at the pipe and exec the helper. Exit codes 126
  // and 127 mark a failed mask or exec, and the parent's status check turns both into -1.
  if (pid == 0) {
    cpu_set_t* set = CPU_ALLOC(kMaskCpus);
    const std::size_t size = CPU_ALLOC_SIZE(kMaskCpus);
    CPU_ZERO_S(size, set);
    for (int c : cpus) CPU_SET_S(c, size, set);
    if (sched_setaffinity(0, size, set) != 0) _exit(126);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(QV_HARDWARE_THREADS_CHILD, QV_HARDWARE_THREADS_CHILD, static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its copy of the write end, so read sees end-of-file once the child exits.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  char buf[64];
  for (ssize_t k; (k = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(k));
  close(out[0]);
  int status = 0;
  // Any wait failure, signal or nonzero exit gives -1 before the output is parsed.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

// A child started under a narrowed affinity mask counts the processors of
// that mask, not the machine's.
TEST(HardwareThreads, FollowTheAffinityMask) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  struct Case {
    const char* name;
    std::vector<int> mask;
  };
  std::vector<Case> cases = {{"the first allowed processor", {cpus.front()}},
                             {"the last allowed processor", {cpus.back()}},
                             {"the whole mask", cpus}};
  // Two allowed processors that are not adjacent in the list, used only when there are at least
  // three.
  if (cpus.size() >= 3) cases.push_back({"two processors", {cpus[0], cpus[2]}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(threads_under_mask(c.mask), static_cast<long>(c.mask.size()));
  }
}
#endif

TEST(Allocation, SizesFromArgumentsAreBoundedBeforeAllocating) {
  namespace ffi = quorvel::ffi;
  // ~0 times 2 overflows 64 bits, so there is no value.
  EXPECT_FALSE(ffi::bytes_within_limit(~0ull, 2).has_value());
  // 2^40 + 1 bytes is refused.
  EXPECT_FALSE(ffi::bytes_within_limit(1ull << 40, 1, 1).has_value());
  // 1000 items of 8 bytes plus 16 gives 8016.
  EXPECT_EQ(ffi::bytes_within_limit(1000, 8, 16).value(), 8016u);
}
