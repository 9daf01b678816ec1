// Breakout local search with the moves kept in four heaps ordered by (gain,
// index): spins at +1 and at -1, each split into free and tabu. The least gain
// over all spins (descent), over the allowed spins (directed step) or over the
// allowed spins of one sign (paired step) is then read from at most four heap
// tops: a tabu spin is allowed only by aspiration (E + g < B - 1e-12), which is
// monotone in g, so if any tabu spin of a set aspirates, the least one does.
// Tabu entries are absolute move indices; a fifth heap ordered by entry frees
// each spin at the first move index past its entry.
#include "bls/bls.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rng/rng.h"
#include "tabu/moves.h"
#include "tabu/tabu.h"

namespace quorvel::bls {

namespace {

using tabu::LazyCopy;
using tabu::SpinQueues;

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kNoSpin = 0xFFFFFFFFu;
constexpr double kMargin = 1e-12;
// Rounds of descent and perturbation in a row that make no flip before the
// search gives up (see `run`).
constexpr std::uint64_t kMaxIdleRounds = std::uint64_t{1} << 20;

// Heap of a spin: bit 1 for a spin at -1, bit 0 for a tabu spin.
constexpr unsigned heap_of(std::int8_t s, bool tabu) { return (s > 0 ? 0u : 2u) + (tabu ? 1u : 0u); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kNever : r;
}

std::uint64_t first_jump(const BlsOptions& o, std::uint64_t n) {
  std::uint64_t l0 = 0;
  if (o.jump) {
    l0 = *o.jump;
  } else {
    const double r = std::round(0.01 * static_cast<double>(n));
    l0 = r >= 18446744073709551616.0 ? kNever : static_cast<std::uint64_t>(r);
    l0 = std::max<std::uint64_t>(l0, 1);
  }
  l0 = std::min(l0, n);
  return l0 == 0 ? 1 : l0;
}

enum class Kind { Random, Directed, Paired };

struct Search {
  const graph::Graph& g;
  std::uint64_t n;
  std::uint64_t* updates;
  Pcg32 stream;
  std::vector<std::int8_t> spins;
  std::vector<double> gains;
  std::vector<std::uint64_t> entry;  // tabu while k <= entry; kNever: never flipped
  SpinQueues<double> moves;
  SpinQueues<std::uint64_t> expiry;  // the tabu spins by entry
  LazyCopy best;
  LazyCopy previous;
  double energy = 0.0;
  double best_energy = 0.0;
  std::uint64_t k = 0;
  std::uint64_t tmin = 1;
  std::uint64_t spread = 1;

  Search(const graph::Graph& graph, std::uint64_t seed, std::uint64_t* counter)
      : g(graph), n(graph.n), updates(counter), stream(seed, 0xB155E) {}

  void load() {
    tabu::fill_gains(g, spins.data(), gains);
    energy = g.energy(spins);
    best_energy = energy;
    entry.assign(n, kNever);
    moves.reset(n, 4);
    for (std::uint64_t i = 0; i < n; ++i)
      moves.place_unordered(static_cast<std::uint32_t>(i), heap_of(spins[i], false), gains[i]);
    moves.order();
    expiry.reset(n, 1);
    best.reset(spins);
    previous.reset(spins);
  }

  void flip(std::uint32_t i) {
    energy += gains[i];
    tabu::flip_spin(g, spins.data(), gains.data(), i,
                    [&](std::uint32_t j, double gj) { moves.update(j, gj); });
    const std::uint32_t r = stream.next_u32();
    // Saturating short of kNever, which would read as never flipped.
    entry[i] = std::min(saturating_add(saturating_add(k, tmin), r < spread ? r : r % spread),
                        kNever - 1);
    if (updates != nullptr) *updates += n;
    ++k;
    moves.place(i, heap_of(spins[i], true), gains[i]);
    expiry.place(i, 0, entry[i]);
    best.flipped(i);
    previous.flipped(i);
    while (const auto* t = expiry.top(0)) {
      if (t->key >= k) break;
      const std::uint32_t j = t->spin;
      expiry.erase(j);
      if (moves.contains(j)) moves.place(j, heap_of(spins[j], false), gains[j]);
    }
  }

  void note_best() {
    if (energy < best_energy - kMargin) {
      best.take(spins);
      best_energy = energy;
    }
  }

  // The least of the given heap tops, or null.
  const SpinQueues<double>::Node* least(unsigned a, unsigned b) const {
    const auto* x = moves.top(a);
    const auto* y = moves.top(b);
    if (x == nullptr) return y;
    if (y == nullptr) return x;
    return SpinQueues<double>::before(*y, *x) ? y : x;
  }

  // The allowed spin of least gain among the free heap `f` and the tabu heap
  // `t` (with f2, t2 as further heaps when both signs take part), or kNoSpin.
  std::uint32_t choose(unsigned f, unsigned f2, unsigned t, unsigned t2) const {
    const auto* a = least(f, f2);
    const auto* b = least(t, t2);
    if (b != nullptr && !(energy + b->key < best_energy - kMargin)) b = nullptr;
    if (a == nullptr) return b == nullptr ? kNoSpin : b->spin;
    if (b == nullptr) return a->spin;
    return SpinQueues<double>::before(*b, *a) ? b->spin : a->spin;
  }

  void descend(std::uint64_t budget) {
    while (k < budget) {
      const auto* m = least(0, 1);
      const auto* other = least(2, 3);
      if (m == nullptr || (other != nullptr && SpinQueues<double>::before(*other, *m))) m = other;
      if (m == nullptr || !(m->key < -kMargin)) return;
      flip(m->spin);
    }
  }
};

}  // namespace

BlsResult run(const graph::Graph& g, const BlsOptions& options, std::uint64_t seed,
              std::uint64_t* updates) {
  BlsResult result;
  const std::uint64_t n = g.n;
  if (n == 0) return result;

  Search s(g, seed, updates);
  if (options.initial && options.initial->size() == n) s.spins = *options.initial;
  else s.spins = rng::random_spins_reversed(s.stream, n);
  s.load();

  const std::uint64_t jump0 = first_jump(options, n);
  std::uint64_t jump = jump0;
  result.max_jump = jump0;
  const auto [tmin, tmax] = options.tenure.value_or(
      std::pair<std::uint64_t, std::uint64_t>{3, std::max<std::uint64_t>(4, n / 10)});
  s.tmin = std::max<std::uint64_t>(tmin, 1);
  const std::uint64_t tmax1 = std::max(tmax, saturating_add(tmin, 1));
  s.spread = tmax1 - s.tmin + 1;  // tmax1 >= tmin + 1 > s.tmin - 1, so never 0
  const std::uint64_t stall_limit = std::max<std::uint64_t>(options.stall_limit, 1);
  const std::uint64_t budget = options.iterations;

  // A round that makes no flip leaves the spins, gains and tabu entries as
  // they were: the descent and every guided step will find nothing again, and
  // only the stall count (which runs through a cycle of stall_limit + 1
  // values) and the stream move on. When a whole cycle of such rounds passes
  // in which no perturbation could have been random, none ever will be and
  // the search cannot move again: it stops. It also stops after
  // kMaxIdleRounds idle rounds in a row, where random perturbations are
  // possible but too rare to wait for.
  const std::uint64_t cycle = saturating_add(stall_limit, 1);
  std::uint64_t idle = 0;
  bool could_move = false;
  std::uint64_t omega = 0;

  while (s.k < budget) {
    const std::uint64_t k_before = s.k;
    s.descend(budget);

    if (s.energy < s.best_energy - kMargin) {
      s.best.take(s.spins);
      s.best_energy = s.energy;
      omega = 0;
    } else if (++omega > stall_limit) {
      omega = 0;
    }

    if (s.previous.same()) {
      jump = std::min(jump + 1, n);
      ++result.repeats;
    } else {
      jump = jump0;
    }
    ++result.descents;
    result.max_jump = std::max(result.max_jump, jump);
    s.previous.take(s.spins);

    if (s.k >= budget) break;

    Kind kind = Kind::Random;
    bool random_possible = true;
    if (!(omega == 0 && options.random_at_reset)) {
      double p = std::exp(-static_cast<double>(omega) / static_cast<double>(stall_limit));
      if (options.p0 > p) p = options.p0;
      random_possible = p < 1.0;
      if (s.stream.next_f64() < p) kind = s.stream.next_f64() < options.q ? Kind::Directed : Kind::Paired;
    }
    if (kind == Kind::Random) ++result.random;
    else if (kind == Kind::Directed) ++result.directed;
    else ++result.paired;

    // A guided step that finds no allowed spin changes nothing and draws
    // nothing, so the steps after it would find none either: stop there.
    for (std::uint64_t step = 0; step < jump && s.k < budget; ++step) {
      if (kind == Kind::Random) {
        s.flip(static_cast<std::uint32_t>(std::uint64_t{s.stream.next_u32()} % n));
        s.note_best();
      } else if (kind == Kind::Directed) {
        const std::uint32_t i = s.choose(0, 2, 1, 3);
        if (i == kNoSpin) break;
        s.flip(i);
        s.note_best();
      } else {
        const std::uint32_t up = s.choose(0, 0, 1, 1);
        const std::uint32_t down = s.choose(2, 2, 3, 3);
        if (up == kNoSpin && down == kNoSpin) break;
        if (up != kNoSpin) {
          s.flip(up);
          s.note_best();
        }
        if (down != kNoSpin && s.k < budget) {
          s.flip(down);
          s.note_best();
        }
      }
    }

    if (s.k != k_before) {
      idle = 0;
      could_move = false;
    } else {
      ++idle;
      could_move = could_move || random_possible;
      if (idle >= kMaxIdleRounds || (idle >= cycle && !could_move)) break;
    }
  }

  result.spins = std::move(s.best.spins);
  result.energy = g.energy(result.spins);
  result.moves = s.k;
  return result;
}

}  // namespace quorvel::bls
