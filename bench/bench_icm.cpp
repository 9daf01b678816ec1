// Throughput of the cluster-move search, Hamze-de Freitas-Selby and
// simulated quantum annealing: ICM spin updates per second on one thread and
// on W threads (speed-up over one thread measured in the same run, beside the
// speed-up of its sweeps alone on the same workers) and its
// cost per update against the plain sweep on the same graph; HFS rounds per
// second; SQA spin visits per second at P = 32 on a 2025-spin torus; and the
// wall time of each method to a planted ground state at about 1000 spins.
#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "base/workers.h"
#include "bench_common.h"
#include "bench_graphs.h"
#include "ffi/ffi.h"
#include "gibbs/gibbs.h"
#include "graph/graph.h"
#include "hfs/hfs.h"
#include "icm/icm.h"
#include "planted/planted.h"
#include "quorvel.h"
#include "rng/rng.h"
#include "sqa/sqa.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time of the whole process so far, all threads: over a threaded run,
// CPU time / wall time is the number of cores the run actually had, which
// on a shared machine can be well below the worker count.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// L x L torus with +-1 couplings and no fields.
graph::Graph pm_torus(std::uint32_t L) {
  Pcg32 r(21, 3);
  return qvbench::pm_torus(L, r);
}

// A gauge-planted torus: couplings w t_i t_j, fields c t_i (w, c in [0.5, 1.5)
// and field_scale times that), so t is the ground state with energy -sum.
struct Gauge {
  graph::Graph g;
  double ground = 0.0;
};
Gauge gauge_torus(std::uint32_t L, double field_scale) {
  Pcg32 r(22, 4);
  const std::uint64_t n = std::uint64_t{L} * L;
  std::vector<double> t(n);
  for (auto& x : t) x = (r.next_u32() & 1) ? 1.0 : -1.0;
  graph::GraphBuilder b(n);
  Gauge out;
  for (std::uint32_t y = 0; y < L; ++y)
    for (std::uint32_t x = 0; x < L; ++x) {
      const std::uint32_t v = y * L + x;
      for (std::uint32_t w : {y * L + (x + 1) % L, ((y + 1) % L) * L + x}) {
        const double J = 0.5 + r.next_f64();
        b.couple(v, w, J * t[v] * t[w]);
        out.ground -= J;
      }
      if (field_scale != 0.0) {
        const double c = field_scale * (0.5 + r.next_f64());
        b.add_field(v, c * t[v]);
        out.ground -= c;
      }
    }
  out.g = graph::Graph::from_builder(std::move(b));
  return out;
}

std::uint32_t side(std::uint32_t L) { return qvbench::smoke ? std::min<std::uint32_t>(L, 12) : L; }

std::vector<double> ladder(std::uint64_t K, double lo, double hi) {
  std::vector<double> b(K);
  for (std::uint64_t i = 0; i < K; ++i)
    b[i] = lo * std::pow(hi / lo, static_cast<double>(i) / static_cast<double>(K - 1));
  return b;
}

// ---- ICM throughput ------------------------------------------------------------

// Wall time, CPU time and spin updates of single-threaded runs. On a shared
// machine a run can lose the CPU for a while; its CPU time does not count
// that, so the CPU-time ratio of two single-threaded runs is the steadier one.
struct Cost {
  double seconds = 0, cpu = 0, updates = 0;
  double ns_per_update() const { return seconds * 1e9 / updates; }
  double cpu_ns_per_update() const { return cpu * 1e9 / updates; }
};

// One ICM run on one thread, added to `cost`.
void time_serial_icm(const graph::Graph& g, const icm::IcmOptions& o, Cost& cost) {
  std::uint64_t u = 0;
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  benchmark::DoNotOptimize(icm::run(g, o, 1, &u, 1));
  cost.cpu += cpu_seconds() - c0;
  cost.seconds += seconds_since(t0);
  cost.updates += static_cast<double>(u);
}

// qv_sweep(sim, sweeps), added to `cost`.
void time_qv_sweep(QvSim* sim, std::uint32_t sweeps, Cost& cost) {
  const std::uint64_t before = qv_ledger_updates(sim);
  const auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  qv_sweep(sim, sweeps);
  cost.cpu += cpu_seconds() - c0;
  cost.seconds += seconds_since(t0);
  cost.updates += static_cast<double>(qv_ledger_updates(sim) - before);
}

// One ICM run of 16 rungs on a 128 x 128 +-1 torus, on one thread and on
// `workers` threads in turn, and qv_sweep on the same graph for as many
// updates; reports the costs per spin update, the speed-up of `workers` over
// one thread and the serial cost over the plain sweep's. Each run's updates
// are 2 * 16 * rounds * n.
void BM_IcmThreads(benchmark::State& state) {
  const auto workers = static_cast<std::uint64_t>(state.range(0));
  const graph::Graph g = pm_torus(side(128));
  icm::IcmOptions o;
  o.betas = ladder(16, 0.2, 3.0);
  o.rounds = qvbench::smoke ? 2 : 40;
  QvSim* sim = ffi::new_sim(graph::Graph(g), 1.0, 3);
  const auto sweeps = static_cast<std::uint32_t>(2 * 16 * o.rounds);
  Cost serial, sweep;
  double threaded = 0, threaded_cpu = 0;
  std::uint64_t used = 1;
  for (auto _ : state) {
    time_serial_icm(g, o, serial);
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    const auto out = icm::run(g, o, 1, nullptr, workers);
    threaded += seconds_since(t0);
    threaded_cpu += cpu_seconds() - c0;
    used = std::get<icm::IcmResult>(out).workers;
    time_qv_sweep(sim, sweeps, sweep);
  }
  qv_free(sim);
  state.counters["n"] = static_cast<double>(g.n);
  state.counters["workers"] = static_cast<double>(used);
  state.counters["serial_ns_per_update"] = serial.ns_per_update();
  state.counters["threaded_ns_per_update"] = threaded * 1e9 / serial.updates;
  state.counters["sweep_ns_per_update"] = sweep.ns_per_update();
  state.counters["serial_over_sweep"] = serial.ns_per_update() / sweep.ns_per_update();
  state.counters["serial_over_sweep_cpu"] = serial.cpu_ns_per_update() / sweep.cpu_ns_per_update();
  state.counters["updates_per_s_threaded"] = serial.updates / threaded;
  state.counters["speedup"] = serial.seconds / threaded;
  state.counters["speedup_per_worker"] = serial.seconds / threaded / static_cast<double>(used);
  state.counters["threaded_cores"] = threaded_cpu / threaded;
}

// The ceiling of BM_IcmThreads on this machine: the sweeps of the same 32
// replicas, one per replica per round for as many rounds, on one worker and
// on `workers` workers of one group with nothing else between steps.
void BM_IcmSweepsOnly(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  const graph::Graph g = pm_torus(side(128));
  const std::vector<double> betas = ladder(16, 0.2, 3.0);
  const std::uint64_t rounds = qvbench::smoke ? 2 : 40;
  std::vector<gibbs::Sampler> replicas;
  for (std::uint64_t d = 0; d < 32; ++d) replicas.emplace_back(g, betas[d % 16], d);
  std::vector<double> energy(replicas.size());
  for (std::size_t d = 0; d < replicas.size(); ++d) energy[d] = g.energy(replicas[d].spins);
  auto time_with = [&](std::size_t W) {
    WorkerGroup crew(W);
    auto step = [&](std::size_t w) {
      for (std::size_t d = w * replicas.size() / W; d < (w + 1) * replicas.size() / W; ++d)
        replicas[d].sweep(nullptr, &energy[d]);
    };
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    for (std::uint64_t r = 0; r < rounds; ++r) crew.run(step);
    return std::pair{seconds_since(t0), cpu_seconds() - c0};
  };
  double one = 0, many = 0, many_cpu = 0;
  for (auto _ : state) {
    one += time_with(1).first;
    const auto [wall, cpu] = time_with(workers);
    many += wall;
    many_cpu += cpu;
  }
  const double updates = static_cast<double>(state.iterations()) * static_cast<double>(rounds) *
                         static_cast<double>(replicas.size() * g.n);
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["one_ns_per_update"] = one * 1e9 / updates;
  state.counters["threaded_ns_per_update"] = many * 1e9 / updates;
  state.counters["speedup"] = one / many;
  state.counters["threaded_cores"] = many_cpu / many;
}
void worker_counts(benchmark::internal::Benchmark* b) {
  const std::uint32_t cores = qv_hardware_threads();
  for (std::uint32_t w = 2; w <= std::max<std::uint32_t>(cores, 2); w *= 2) b->Arg(w);
  if ((cores & (cores - 1)) != 0) b->Arg(cores);
  b->Unit(benchmark::kMillisecond)->Iterations(3);
}
BENCHMARK(BM_IcmThreads)->Apply(worker_counts);
BENCHMARK(BM_IcmSweepsOnly)->Apply(worker_counts);

// ICM on one thread against qv_sweep on the same graph: nanoseconds per spin
// update of each and their ratio. Graphs: the +-1 torus (64 x 64) and a
// Gaussian-coupling torus of the same size.
void BM_IcmAgainstSweep(benchmark::State& state) {
  const bool gaussian = state.range(0) != 0;
  graph::Graph g = gaussian ? gauge_torus(side(64), 0.0).g : pm_torus(side(64));
  icm::IcmOptions o;
  o.betas = ladder(8, 0.2, 3.0);
  o.rounds = qvbench::smoke ? 2 : 100;
  QvSim* sim = ffi::new_sim(graph::Graph(g), 1.0, 3);
  const std::uint32_t sweeps = qvbench::smoke ? 2 : 2 * 8 * static_cast<std::uint32_t>(o.rounds);
  Cost icm, sweep;
  for (auto _ : state) {
    time_serial_icm(g, o, icm);
    time_qv_sweep(sim, sweeps, sweep);
  }
  qv_free(sim);
  state.counters["n"] = static_cast<double>(g.n);
  state.counters["icm_ns_per_update"] = icm.ns_per_update();
  state.counters["sweep_ns_per_update"] = sweep.ns_per_update();
  state.counters["ratio"] = icm.ns_per_update() / sweep.ns_per_update();
  state.counters["ratio_cpu"] = icm.cpu_ns_per_update() / sweep.cpu_ns_per_update();
}
BENCHMARK(BM_IcmAgainstSweep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- HFS and SQA throughput ------------------------------------------------------------

// Rounds per second of tree moves of 64 spins on a 45 x 45 gauge torus with fields.
void BM_HfsRounds(benchmark::State& state) {
  const Gauge p = gauge_torus(side(45), 0.3);
  hfs::HfsOptions o;
  o.rounds = qvbench::smoke ? 20 : 5000;
  o.size = static_cast<std::uint64_t>(state.range(0));
  Pcg32 r(5, 5);
  const std::vector<std::int8_t> start = rng::random_spins(r, p.g.n);
  double seconds = 0, rounds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto out = hfs::run(p.g, start, o, 1);
    seconds += seconds_since(t0);
    rounds += static_cast<double>(out.moves + out.failures);
    benchmark::DoNotOptimize(out.energy);
  }
  state.counters["n"] = static_cast<double>(p.g.n);
  state.counters["rounds_per_s"] = rounds / seconds;
  state.counters["us_per_round"] = seconds * 1e6 / rounds;
}
BENCHMARK(BM_HfsRounds)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);

// Spin visits per second at P = 32 on a 45 x 45 +-1 torus (2025 spins).
void BM_SqaVisits(benchmark::State& state) {
  const graph::Graph g = pm_torus(side(45));
  sqa::SqaOptions o;
  o.slices = 32;
  o.beta = 2.0;
  o.gamma_start = 3.0;
  o.gamma_end = 0.05;
  o.steps = qvbench::smoke ? 2 : 200;
  double seconds = 0, visits = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto out = sqa::anneal(g, o, 1);
    seconds += seconds_since(t0);
    visits += static_cast<double>(out.updates);
    benchmark::DoNotOptimize(out.energy);
  }
  state.counters["n"] = static_cast<double>(g.n);
  state.counters["visits_per_s"] = visits / seconds;
  state.counters["ns_per_visit"] = seconds * 1e9 / visits;
}
BENCHMARK(BM_SqaVisits)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- time to a planted ground state ------------------------------------------------------

// Each timed by qvbench::time_to_ground from its first budget b0.
// Planted frustrated loops on a 32 x 32 torus (1024 spins, 300 loops), by
// rounds of 10 rungs.
void BM_IcmToGround(benchmark::State& state) {
  const auto p = planted::frustrated_loops(side(32), qvbench::smoke ? 20 : 300, 4);
  icm::IcmOptions o;
  o.betas = ladder(10, 0.2, 4.0);
  qvbench::time_to_ground(state, p.ground_energy, 10, [&](std::uint64_t rounds) {
    o.rounds = rounds;
    return std::get<icm::IcmResult>(icm::run(p.graph, o, 1, nullptr, qv_hardware_threads())).energy;
  });
}
// A gauge-planted 32 x 32 torus with fields (1024 spins), by rounds of tree moves.
void BM_HfsToGround(benchmark::State& state) {
  const Gauge p = gauge_torus(side(32), 0.3);
  Pcg32 r(6, 6);
  const std::vector<std::int8_t> start = rng::random_spins(r, p.g.n);
  hfs::HfsOptions o;
  qvbench::time_to_ground(state, p.ground, 100, [&](std::uint64_t rounds) {
    o.rounds = rounds;
    return hfs::run(p.g, start, o, 1).energy;
  });
}
// The same gauge torus, by field steps at P = 16.
void BM_SqaToGround(benchmark::State& state) {
  const Gauge p = gauge_torus(side(32), 0.3);
  sqa::SqaOptions o;
  o.slices = 16;
  o.beta = 4.0;
  o.gamma_start = 3.0;
  o.gamma_end = 0.01;
  qvbench::time_to_ground(state, p.ground, 10, [&](std::uint64_t steps) {
    o.steps = steps;
    return sqa::anneal(p.g, o, 1).energy;
  });
}
BENCHMARK(BM_IcmToGround)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HfsToGround)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqaToGround)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

QV_BENCH_MAIN();
