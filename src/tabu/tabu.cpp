// Tabu search with the moves kept in two heaps ordered by (gain, index): the
// spins free to move, and the spins still inside their tenure. The allowed
// spin of least gain is the top of the free heap, unless the top of the tabu
// heap is smaller and aspirates. Aspiration (E + g < best - 1e-12) is monotone
// in g, since rounding E + g is monotone, so when any tabu spin aspirates its
// least one does: the choice equals a scan over all n spins, found in O(1),
// and a flip costs O(degree * log n) to reorder the changed gains.
#include "tabu/tabu.h"

#include <algorithm>
#include <limits>

#include "rng/rng.h"
#include "tabu/moves.h"

namespace quorvel::tabu {

namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kNoSpin = 0xFFFFFFFFu;
constexpr unsigned kFree = 0;
constexpr unsigned kTabu = 1;
constexpr double kMargin = 1e-12;

std::uint64_t effective_tenure(std::uint64_t option, std::uint64_t n) {
  std::uint64_t t = option != 0 ? option : std::max<std::uint64_t>(10, n / 10);
  t = std::min(t, n - 1);
  return t == 0 ? 1 : t;
}

// Working state of one search.
struct Search {
  const graph::Graph& g;
  std::uint64_t n;
  std::uint64_t tenure;
  Pcg32 stream;
  std::vector<std::int8_t> spins;
  std::vector<double> gains;
  std::vector<std::uint64_t> last;  // iteration of the spin's last flip, or kNever
  // ring[k mod (tenure + 1)]: the spin flipped at iteration k. A spin flipped
  // at iteration j may move again from iteration j + tenure + 1 on, which is
  // when its slot comes round again, so each iteration frees at most the one
  // spin held in its slot (unless that spin has been flipped since).
  std::vector<std::uint32_t> ring;
  std::uint64_t slot = 0;
  SpinQueues<double> queues;
  LazyCopy best;
  double energy = 0.0;
  double best_energy = 0.0;

  Search(const graph::Graph& graph, std::uint64_t t, std::uint64_t seed)
      : g(graph), n(graph.n), tenure(t), stream(seed, 0x7AB0) {}

  // Every spin free, gains and energy from the current spins.
  void load() {
    fill_gains(g, spins.data(), gains);
    energy = g.energy(spins);
    last.assign(n, kNever);
    ring.assign(tenure + 1, kNoSpin);
    queues.reset(n, 2);
    for (std::uint64_t i = 0; i < n; ++i)
      queues.place_unordered(static_cast<std::uint32_t>(i), kFree, gains[i]);
    queues.order();
  }

  void restart() {
    spins.clear();
    rng::append_random_spins_reversed(stream, n, spins);
    load();
    best.rescan(spins);
  }

  // The spin whose turn ends at iteration k becomes free again.
  void release(std::uint64_t k) {
    const std::uint32_t i = ring[slot];
    ring[slot] = kNoSpin;
    if (i != kNoSpin && last[i] + tenure + 1 == k && queues.contains(i))
      queues.place(i, kFree, gains[i]);
  }

  // The allowed spin of least gain, or kNoSpin.
  std::uint32_t choose() const {
    const auto* f = queues.top(kFree);
    const auto* a = queues.top(kTabu);
    if (a != nullptr && !(energy + a->key < best_energy - kMargin)) a = nullptr;
    if (f == nullptr) return a == nullptr ? kNoSpin : a->spin;
    if (a == nullptr) return f->spin;
    return SpinQueues<double>::before(*a, *f) ? a->spin : f->spin;
  }

  void flip(std::uint32_t i, std::uint64_t k) {
    const double gain = gains[i];
    flip_spin(g, spins.data(), gains.data(), i,
              [&](std::uint32_t j, double gj) { queues.update(j, gj); });
    queues.place(i, kTabu, gains[i]);
    energy += gain;
    last[i] = k;
    ring[slot] = i;
    best.flipped(i);
  }
};

}  // namespace

void fill_gains(const graph::Graph& g, const std::int8_t* spins, std::vector<double>& gains) {
  gains.resize(g.n);
  for (std::uint64_t i = 0; i < g.n; ++i) gains[i] = 2.0 * spins[i] * g.field(spins, i);
}

std::vector<double> initial_gains(const graph::Graph& g, const std::vector<std::int8_t>& spins) {
  QV_ASSERT(spins.size() >= g.n, "gains of a spin state shorter than the graph");
  std::vector<double> gains;
  fill_gains(g, spins.data(), gains);
  return gains;
}

void apply_flip(const graph::Graph& g, std::vector<std::int8_t>& spins, std::vector<double>& gains,
                std::uint64_t i) {
  QV_ASSERT(i < g.n && spins.size() >= g.n && gains.size() >= g.n,
            "flip of a spin index beyond the graph");
  flip_spin(g, spins.data(), gains.data(), i, [](std::uint32_t, double) {});
}

TabuResult search(const graph::Graph& g, const TabuOptions& options, std::uint64_t seed,
                  std::uint64_t* updates) {
  TabuResult result;
  const std::uint64_t n = g.n;
  if (n == 0) return result;

  Search s(g, effective_tenure(options.tenure, n), seed);
  if (options.initial && options.initial->size() == n) s.spins = *options.initial;
  else s.spins = rng::random_spins_reversed(s.stream, n);
  s.load();
  s.best.reset(s.spins);
  s.best_energy = s.energy;

  std::uint64_t stall = 0;
  for (std::uint64_t k = 0; k < options.iterations; ++k) {
    if (updates != nullptr) *updates += n;
    ++stall;
    s.release(k);
    const std::uint32_t i = s.choose();
    if (i == kNoSpin) {
      // Nothing may move: the iteration is spent on a restart. A stall count
      // of 0 here reads 1 during the next iteration, as after any restart.
      s.restart();
      ++result.restarts;
      stall = 0;
    } else {
      s.flip(i, k);
      if (s.energy < s.best_energy - kMargin) {
        s.best.take(s.spins);
        s.best_energy = s.energy;
        result.best_iteration = k;
        stall = 0;
      }
      if (options.restart && stall >= options.stall) {
        s.restart();
        ++result.restarts;
        stall = 0;
      }
    }
    if (++s.slot == s.ring.size()) s.slot = 0;
  }

  result.spins = std::move(s.best.spins);
  result.energy = g.energy(result.spins);
  result.iterations = options.iterations;
  return result;
}

}  // namespace quorvel::tabu
