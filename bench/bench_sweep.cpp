// Throughput of the heat-bath sweeps and the anneal, in nanoseconds per spin
// update: qv_sweep on +-J tori, 3-regular graphs and a dense graph at three
// betas, timed in one run against the same loop forced portable and against
// the floor of its draws (two PCG32 steps per update, outputs consumed), and
// the large graphs against the 256 x 256 torus; serial sweeps on tori, random 3-regular graphs (+-1 and Gaussian, each at
// three betas, and the two timed alternately for their ratio) and a dense problem; parallel sweeps on 2048 x 2048 tori made
// by the builder and by qv_ising2d_new, at 1 and 10 sweeps per call, with
// their speed-up over one thread measured in the same run and the minor page
// faults per call; and a geometric-ladder anneal.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "bench_common.h"
#include "bench_graphs.h"
#include "gibbs/gibbs.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

SimPtr ferro_torus(uint32_t L) {
  QvBuilder* b = qv_builder_new(L * L);
  for (uint32_t y = 0; y < L; ++y)
    for (uint32_t x = 0; x < L; ++x) {
      const uint32_t v = y * L + x;
      qv_builder_couple(b, v, y * L + (x + 1) % L, 1.0);
      qv_builder_couple(b, v, ((y + 1) % L) * L + x, 1.0);
    }
  return SimPtr(qv_builder_build(b, 0.44, 1));
}

// A uniformly paired simple 3-regular graph (n even) with +-1 or Gaussian couplings.
SimPtr regular3(uint32_t n, bool gaussian = false, double beta = 1.0) {
  quorvel::Pcg32 r(5, 2);
  const auto edges = qvbench::regular3_pairs(n, r);
  QvBuilder* b = qv_builder_new(n);
  for (auto [i, j] : edges)
    qv_builder_couple(b, i, j,
                      gaussian ? quorvel::rng::gaussian(r) : (r.next_u32() & 1 ? 1.0 : -1.0));
  return SimPtr(qv_builder_build(b, beta, 2));
}

// All-to-all Gaussian couplings scaled by 1/sqrt(n).
SimPtr dense(uint32_t n) {
  quorvel::Pcg32 r(6, 3);
  QvBuilder* b = qv_builder_new(n);
  const double scale = 1.0 / std::sqrt(static_cast<double>(n));
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j) qv_builder_couple(b, i, j, quorvel::rng::gaussian(r) * scale);
  return SimPtr(qv_builder_build(b, 1.0, 3));
}

void set_ns_per_update(benchmark::State& state, const char* name, double seconds,
                       double updates) {
  state.counters[name] = updates > 0 ? seconds * 1e9 / updates : 0.0;
}

// qv_sweep with `per_call` sweeps per call on a prepared Sim.
void run_serial(benchmark::State& state, QvSim* s, uint32_t per_call) {
  const double n = qv_len(s);
  double seconds = 0, updates = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    benchmark::DoNotOptimize(qv_sweep(s, per_call));
    const double dt = std::chrono::duration<double>(Clock::now() - t).count();
    state.SetIterationTime(dt);
    seconds += dt;
    updates += per_call * n;
  }
  set_ns_per_update(state, "ns_per_update", seconds, updates);
  state.counters["spins"] = n;
}

// ---- the loop against its draws ------------------------------------------------

// An L x L torus with +-J couplings and no fields, through the builder.
SimPtr pm_torus_sim(uint32_t L, double beta) {
  quorvel::Pcg32 r(4, 1);
  QvBuilder* b = qv_builder_new(L * L);
  for (uint32_t y = 0; y < L; ++y)
    for (uint32_t x = 0; x < L; ++x) {
      const uint32_t v = y * L + x;
      qv_builder_couple(b, v, y * L + (x + 1) % L, r.next_u32() & 1 ? 1.0 : -1.0);
      qv_builder_couple(b, v, ((y + 1) % L) * L + x, r.next_u32() & 1 ? 1.0 : -1.0);
    }
  return SimPtr(qv_builder_build(b, beta, 1));
}

// The graphs of the table, by index: +-J tori of side 64, 256 and 1024;
// 3-regular graphs with +-1 couplings of 10^4 and 10^5 spins, the same with
// Gaussian couplings; the dense graph of 1000 spins. The smoke run takes
// small stand-ins.
constexpr const char* kTableNames[] = {"torus64_pmJ",     "torus256_pmJ",   "torus1024_pmJ",
                                       "reg3_1e4_pm1",    "reg3_1e5_pm1",   "reg3_1e4_gauss",
                                       "reg3_1e5_gauss",  "dense1000_gauss"};
SimPtr table_graph(int id, double beta) {
  const bool smoke = qvbench::smoke;
  SimPtr s;
  switch (id) {
    case 0: s = pm_torus_sim(smoke ? 16 : 64, beta); break;
    case 1: s = pm_torus_sim(smoke ? 16 : 256, beta); break;
    case 2: s = pm_torus_sim(smoke ? 32 : 1024, beta); break;
    case 3: s = regular3(smoke ? 1000 : 10000, false, beta); break;
    case 4: s = regular3(smoke ? 1000 : 100000, false, beta); break;
    case 5: s = regular3(smoke ? 1000 : 10000, true, beta); break;
    case 6: s = regular3(smoke ? 1000 : 100000, true, beta); break;
    default: s = dense(smoke ? 50 : 1000); qv_set_beta(s.get(), beta); break;
  }
  return s;
}

// Sweeps per call: about 10^6 updates, at least one sweep.
uint32_t sweeps_per_call(QvSim* s) {
  return static_cast<uint32_t>(std::max<uint64_t>(1, (uint64_t{1} << 20) / qv_len(s)));
}

// The draws alone: per update, the two steps of the chain's stream taken as
// one jump s -> s*M^2 + C2 with the output of the old state consumed.
[[gnu::noinline]] uint32_t draws_only(uint64_t updates, uint64_t& state) {
  constexpr uint64_t M = quorvel::Pcg32::kMultiplier, inc = 2 * 0x5EED + 1;
  constexpr uint64_t M2 = M * M, C2 = inc * M + inc;
  uint64_t s = state;
  uint32_t sum = 0;
  for (uint64_t k = 0; k < updates; ++k) {
    const uint64_t s0 = s;
    s = s0 * M2 + C2;
    sum ^= quorvel::Pcg32::output(s0);
  }
  state = s;
  return sum;
}

double seconds_of(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Each iteration times the same qv_sweep call with the wide loop where the
// processor has it ("vector": its AVX-512 variant where there is one), with
// the AVX2 variant forced, with the portable loop forced, and the draws
// alone for as many updates. Arguments: graph index, beta * 100.
void BM_SweepAgainstFloor(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  SimPtr s = table_graph(id, state.range(1) / 100.0);
  const uint32_t per_call = sweeps_per_call(s.get());
  const double n = qv_len(s.get());
  qv_sweep(s.get(), per_call);  // first call: the chain's buffers are built
  double vec = 0, avx2 = 0, portable = 0, floor = 0, updates = 0;
  uint64_t stream = 1;
  // Each loop is timed after untimed sweeps of its own, so that it starts
  // with its own rows in the caches, as a chain that keeps to one loop does,
  // not with what the loop before it left there. On the largest graphs (one
  // sweep per call) that took a few sweeps: on the 1024 x 1024 torus, the
  // first sweep after a portable one measured 1.4 times the steady cost,
  // the third 1.0.
  const uint32_t warm = per_call >= 4 ? 1 : 4;
  auto timed = [&] {
    benchmark::DoNotOptimize(qv_sweep(s.get(), warm));
    const auto t = Clock::now();
    benchmark::DoNotOptimize(qv_sweep(s.get(), per_call));
    return seconds_of(t);
  };
  for (auto _ : state) {
    const double dt = timed();
    quorvel::gibbs::force_avx2_loop(true);
    avx2 += timed();
    quorvel::gibbs::force_avx2_loop(false);
    quorvel::gibbs::force_portable_loop(true);
    portable += timed();
    quorvel::gibbs::force_portable_loop(false);
    auto t = Clock::now();
    benchmark::DoNotOptimize(draws_only(static_cast<uint64_t>(per_call * n), stream));
    floor += seconds_of(t);
    state.SetIterationTime(dt);
    vec += dt;
    updates += per_call * n;
  }
  set_ns_per_update(state, "ns_vector", vec, updates);
  set_ns_per_update(state, "ns_avx2", avx2, updates);
  set_ns_per_update(state, "ns_portable", portable, updates);
  set_ns_per_update(state, "ns_floor", floor, updates);
  state.counters["vector_over_floor"] = floor > 0 ? vec / floor : 0.0;
  state.counters["portable_over_floor"] = floor > 0 ? portable / floor : 0.0;
  state.counters["portable_over_vector"] = vec > 0 ? portable / vec : 0.0;
  state.counters["avx2_over_vector"] = vec > 0 ? avx2 / vec : 0.0;
  state.counters["wide"] = quorvel::gibbs::wide_loop_available() ? 1 : 0;
  state.counters["avx512"] = quorvel::gibbs::avx512_loop_available() ? 1 : 0;
  state.SetLabel(kTableNames[id]);
}
void table_args(benchmark::internal::Benchmark* b) {
  for (int id = 0; id < 8; ++id)
    for (int beta : {44, 100, 300}) b->Args({id, beta});
}
BENCHMARK(BM_SweepAgainstFloor)->Apply(table_args)->UseManualTime()->Unit(benchmark::kMillisecond);

// The large graphs (1024 x 1024 torus, 3-regular graphs of 10^5 spins) timed
// alternately with the 256 x 256 torus at the same beta: their cost per
// update over the small torus's. Arguments: graph index, beta * 100.
void BM_SweepLargeOverTorus256(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  const double beta = state.range(1) / 100.0;
  SimPtr large = table_graph(id, beta), small = table_graph(1, beta);
  const uint32_t per_large = sweeps_per_call(large.get()), per_small = sweeps_per_call(small.get());
  qv_sweep(large.get(), per_large);
  qv_sweep(small.get(), per_small);
  double t_large = 0, t_small = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(qv_sweep(large.get(), per_large));
    const double dt = seconds_of(t);
    t = Clock::now();
    benchmark::DoNotOptimize(qv_sweep(small.get(), per_small));
    t_small += seconds_of(t);
    state.SetIterationTime(dt);
    t_large += dt;
  }
  const double u_large = static_cast<double>(per_large) * qv_len(large.get());
  const double u_small = static_cast<double>(per_small) * qv_len(small.get());
  state.counters["large_over_torus256"] =
      t_small > 0 ? (t_large / u_large) / (t_small / u_small) : 0.0;
  state.SetLabel(kTableNames[id]);
}
void large_args(benchmark::internal::Benchmark* b) {
  for (int id : {2, 4, 6})
    for (int beta : {44, 100, 300}) b->Args({id, beta});
}
BENCHMARK(BM_SweepLargeOverTorus256)->Apply(large_args)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- plain throughput ---------------------------------------------------------

void BM_SweepTorus(benchmark::State& state) {
  const uint32_t L = qvbench::smoke ? 16 : static_cast<uint32_t>(state.range(0));
  SimPtr s = ferro_torus(L);
  run_serial(state, s.get(), L >= 1024 ? 2 : 10);
}
BENCHMARK(BM_SweepTorus)->Arg(64)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond);

// +-1 couplings, the reference for the real-valued case at the same betas.
// Argument: beta * 100.
void BM_SweepRegular3(benchmark::State& state) {
  SimPtr s = regular3(qvbench::smoke ? 1000 : 100000, false, state.range(0) / 100.0);
  run_serial(state, s.get(), 10);
}
BENCHMARK(BM_SweepRegular3)->Arg(44)->Arg(100)->Arg(300)->UseManualTime()->Unit(benchmark::kMillisecond);

// Real-valued couplings: the field memo misses, so every update evaluates
// the heat-bath probability. Argument: beta * 100.
void BM_SweepRegular3Gaussian(benchmark::State& state) {
  SimPtr s = regular3(qvbench::smoke ? 1000 : 100000, true, state.range(0) / 100.0);
  run_serial(state, s.get(), 10);
}
BENCHMARK(BM_SweepRegular3Gaussian)->Arg(44)->Arg(100)->Arg(300)->UseManualTime()->Unit(benchmark::kMillisecond);

// The two graphs above at one beta, timed alternately within each iteration
// so that the ratio of real-valued to +-1 time per update compares runs of
// the same moment. Argument: beta * 100.
void BM_SweepRegular3RealOverSigned(benchmark::State& state) {
  const uint32_t n = qvbench::smoke ? 1000 : 100000;
  const double beta = state.range(0) / 100.0;
  SimPtr signs = regular3(n, false, beta), reals = regular3(n, true, beta);
  double t_signs = 0, t_reals = 0, updates = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(qv_sweep(signs.get(), 10));
    const double a = std::chrono::duration<double>(Clock::now() - t).count();
    t = Clock::now();
    benchmark::DoNotOptimize(qv_sweep(reals.get(), 10));
    const double b = std::chrono::duration<double>(Clock::now() - t).count();
    state.SetIterationTime(a + b);
    t_signs += a;
    t_reals += b;
    updates += 10.0 * n;
  }
  set_ns_per_update(state, "ns_per_update_pm1", t_signs, updates);
  set_ns_per_update(state, "ns_per_update_real", t_reals, updates);
  state.counters["real_over_pm1"] = t_signs > 0 ? t_reals / t_signs : 0.0;
}
BENCHMARK(BM_SweepRegular3RealOverSigned)->Arg(44)->Arg(100)->Arg(300)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SweepDense(benchmark::State& state) {
  SimPtr s = dense(qvbench::smoke ? 50 : 1000);
  run_serial(state, s.get(), 10);
}
BENCHMARK(BM_SweepDense)->UseManualTime()->Unit(benchmark::kMillisecond);

// The 2048 x 2048 tori are built once for all thread counts: 0 through the
// builder, 1 by qv_ising2d_new.
QvSim* big_torus(int construction) {
  const uint32_t L = qvbench::smoke ? 64 : 2048;
  static SimPtr built = ferro_torus(L);
  static SimPtr lattice(qv_ising2d_new(L, 1.0, 0.44, 1));
  return construction == 0 ? built.get() : lattice.get();
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Each iteration times `per_call` sweeps with the requested threads and the
// same with one thread, so the speed-up compares runs of the same moment.
// Arguments: threads, sweeps per call, construction.
void BM_SweepParTorus(benchmark::State& state) {
  QvSim* s = big_torus(static_cast<int>(state.range(2)));
  const auto threads = static_cast<uint32_t>(state.range(0));
  const auto per_call = static_cast<uint32_t>(state.range(1));
  const double n = qv_len(s);
  qv_sweep_par(s, per_call, threads);  // first call: buffers are built
  double par = 0, one = 0, updates = 0, faults = 0, calls = 0;
  for (auto _ : state) {
    const long f0 = minor_faults();
    auto t = Clock::now();
    qv_sweep_par(s, per_call, threads);
    const double dt = std::chrono::duration<double>(Clock::now() - t).count();
    faults += static_cast<double>(minor_faults() - f0);
    calls += 1;
    t = Clock::now();
    qv_sweep_par(s, per_call, 1);
    one += std::chrono::duration<double>(Clock::now() - t).count();
    state.SetIterationTime(dt);
    par += dt;
    updates += per_call * n;
  }
  qv_sweep_par(s, 1, threads);
  set_ns_per_update(state, "ns_per_update", par, updates);
  set_ns_per_update(state, "ns_per_update_1thread", one, updates);
  state.counters["speedup"] = par > 0 ? one / par : 0.0;
  state.counters["workers"] = qv_threads_used(s);
  state.counters["faults_per_call"] = calls > 0 ? faults / calls : 0.0;
}
void par_args(benchmark::internal::Benchmark* b) {
  for (int construction : {0, 1})
    for (int per_call : {1, 10})
      for (int threads : {1, 2, 3, 4, 6, 8}) b->Args({threads, per_call, construction});
}
BENCHMARK(BM_SweepParTorus)->Apply(par_args)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AnnealTorus(benchmark::State& state) {
  const uint32_t L = qvbench::smoke ? 16 : 256;
  const uint32_t rungs = qvbench::smoke ? 3 : 100, sweeps = qvbench::smoke ? 2 : 10;
  SimPtr s = ferro_torus(L);
  double seconds = 0, updates = 0, energy = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    energy = qv_anneal(s.get(), 0.1, 3.0, rungs, sweeps);
    const double dt = std::chrono::duration<double>(Clock::now() - t).count();
    state.SetIterationTime(dt);
    seconds += dt;
    updates += static_cast<double>(rungs) * sweeps * L * L;
  }
  set_ns_per_update(state, "ns_per_update", seconds, updates);
  state.counters["energy_per_spin"] = energy / (static_cast<double>(L) * L);
}
BENCHMARK(BM_AnnealTorus)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCH_MAIN();
