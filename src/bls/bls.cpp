// Breakout local search with the moves kept in four classes ordered by (gain,
// index): spins at +1 and at -1, each split into free and tabu. The least gain
// over all spins (descent), over the allowed spins (directed step) or over the
// allowed spins of one sign (paired step) is then read from the least moves of
// at most four classes: a tabu spin is allowed only by aspiration
// (E + g < B - 1e-12), which is monotone in g, so if any tabu spin of a set
// aspirates, the least one does. The classes live in heaps, gain buckets or a
// plain scan (see tabu::resolve). Tabu entries are absolute move indices; a
// heap ordered by entry frees each spin at the first move index past its
// entry.
#include "bls/bls.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rng/rng.h"
#include "tabu/moves.h"
#include "tabu/tabu.h"

namespace quorvel::bls {

namespace {

using tabu::before;
using tabu::kNoSpin;
using tabu::LazyCopy;
using tabu::Move;
using tabu::SpinQueues;

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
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

template <class Queues>
struct Search {
  const graph::Graph& g;
  std::uint64_t n;
  std::uint64_t* updates;
  Pcg32 stream;
  std::vector<std::int8_t> spins;
  std::vector<double> gains;
  std::vector<std::uint64_t> entry;  // tabu while k <= entry; kNever: never flipped
  Queues moves;
  std::uint64_t span = 0;  // for BucketQueues
  // The tabu spins by entry: in a wheel of 2^w slots, slot entry mod 2^w a
  // list of its spins, when the longest tenure is short enough; else in a
  // heap. A flip at move index k gives an entry in [k + tmin, k + tmin +
  // spread - 1], and every spin of entry below k has been freed by the time
  // move k is made, so the live entries span fewer than tmin + spread <= 2^w
  // values and one slot holds only spins of one entry: the one due next.
  bool use_wheel = false;
  std::uint64_t wheel_mask = 0;
  std::vector<std::uint32_t> wheel_head;            // first spin of a slot, or kNoSpin
  std::vector<std::uint32_t> wheel_next, wheel_prev;  // list links, kNoSpin at the ends
  std::vector<std::uint8_t> in_wheel;
  SpinQueues<std::uint64_t> expiry;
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
    moves.reset(n, 4, span);
    for (std::uint64_t i = 0; i < n; ++i)
      moves.place_unordered(static_cast<std::uint32_t>(i), heap_of(spins[i], false), gains[i]);
    moves.order();
    expiry.reset(n, 1);
    in_wheel.assign(n, 0);
    best.reset(spins);
    previous.reset(spins);
  }

  void flip(std::uint32_t i) {
    energy += gains[i];
    tabu::flip_spin(g, spins.data(), gains.data(), i,
                    [&](std::uint32_t j, double gj) { moves.update(j, gj); });
    const std::uint32_t r = stream.next_u32();
    const std::uint64_t old_entry = entry[i];
    // Saturating short of kNever, which would read as never flipped.
    entry[i] = std::min(saturating_add(saturating_add(k, tmin), r < spread ? r : r % spread),
                        kNever - 1);
    if (updates != nullptr) *updates += n;
    ++k;
    moves.place(i, heap_of(spins[i], true), gains[i]);
    if (use_wheel) {
      if (in_wheel[i]) wheel_remove(i, old_entry);
      wheel_insert(i);
      release_wheel();
    } else {
      expiry.place(i, 0, entry[i]);
      release_heap();
    }
    best.flipped(i);
    previous.flipped(i);
  }

  // The wheel needs entries that never saturate: k stays below the budget.
  void shape_expiry(std::uint64_t budget) {
    std::uint64_t slots = 1;
    const std::uint64_t most = std::max<std::uint64_t>(n, 1024) * 4;
    use_wheel = spread <= most && tmin <= most && budget < kNever - 2 * most;
    if (!use_wheel) return;
    while (slots < tmin + spread) slots *= 2;
    wheel_mask = slots - 1;
    wheel_head.assign(slots, kNoSpin);
    wheel_next.assign(n, kNoSpin);
    wheel_prev.assign(n, kNoSpin);
  }
  void wheel_insert(std::uint32_t i) {
    std::uint32_t& head = wheel_head[entry[i] & wheel_mask];
    wheel_prev[i] = kNoSpin;
    wheel_next[i] = head;
    if (head != kNoSpin) wheel_prev[head] = i;
    head = i;
    in_wheel[i] = 1;
  }
  void wheel_remove(std::uint32_t i, std::uint64_t at) {
    const std::uint32_t p = wheel_prev[i], q = wheel_next[i];
    if (p != kNoSpin) wheel_next[p] = q;
    else wheel_head[at & wheel_mask] = q;
    if (q != kNoSpin) wheel_prev[q] = p;
    in_wheel[i] = 0;
  }
  // Frees the spins of entry k - 1, the only ones that turn free at move k.
  void release_wheel() {
    std::uint32_t& head = wheel_head[(k - 1) & wheel_mask];
    for (std::uint32_t j = head; j != kNoSpin; j = wheel_next[j]) {
      in_wheel[j] = 0;
      if (moves.contains(j)) moves.place(j, heap_of(spins[j], false), gains[j]);
    }
    head = kNoSpin;
  }
  void release_heap() {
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

  // The least move of two classes (spin kNoSpin when both are empty).
  Move least(unsigned a, unsigned b) const {
    const Move x = moves.least(a);
    if (a == b) return x;
    const Move y = moves.least(b);
    if (x.spin == kNoSpin) return y;
    if (y.spin == kNoSpin) return x;
    return before(y, x) ? y : x;
  }

  // The allowed spin of least gain among the free heap `f` and the tabu heap
  // `t` (with f2, t2 as further heaps when both signs take part), or kNoSpin.
  std::uint32_t choose(unsigned f, unsigned f2, unsigned t, unsigned t2) const {
    const Move a = least(f, f2);
    Move b = least(t, t2);
    if (b.spin != kNoSpin && !(energy + b.key < best_energy - kMargin)) b.spin = kNoSpin;
    if (a.spin == kNoSpin) return b.spin;
    if (b.spin == kNoSpin) return a.spin;
    return before(b, a) ? b.spin : a.spin;
  }

  void descend(std::uint64_t budget) {
    while (k < budget) {
      Move m = least(0, 1);
      const Move other = least(2, 3);
      if (m.spin == kNoSpin || (other.spin != kNoSpin && before(other, m))) m = other;
      if (m.spin == kNoSpin || !(m.key < -kMargin)) return;
      flip(m.spin);
    }
  }
};

template <class Queues>
BlsResult run_with(const graph::Graph& g, const BlsOptions& options, std::uint64_t seed,
                   std::uint64_t* updates, std::uint64_t span) {
  BlsResult result;
  const std::uint64_t n = g.n;
  Search<Queues> s(g, seed, updates);
  s.span = span;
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
  s.shape_expiry(options.iterations);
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

}  // namespace

BlsResult run(const graph::Graph& g, const BlsOptions& options, std::uint64_t seed,
              std::uint64_t* updates, tabu::Chooser chooser) {
  if (g.n == 0) return {};
  std::uint64_t span = 0;
  switch (tabu::resolve(chooser, g, 4, &span)) {
    case tabu::Chooser::Buckets: return run_with<tabu::BucketQueues>(g, options, seed, updates, span);
    case tabu::Chooser::Scan: return run_with<tabu::ScanQueues>(g, options, seed, updates, 0);
    default: return run_with<SpinQueues<double>>(g, options, seed, updates, 0);
  }
}

BlsResult run(const graph::Graph& g, const BlsOptions& options, std::uint64_t seed,
              std::uint64_t* updates) {
  return run(g, options, seed, updates, tabu::Chooser::Automatic);
}

BlsOptions standard_options(std::uint64_t iterations) {
  BlsOptions o;
  o.iterations = std::max<std::uint64_t>(iterations, 1);
  o.stall_limit = 1000;
  o.p0 = 0.8;
  o.q = 0.5;
  o.random_at_reset = true;
  return o;
}

}  // namespace quorvel::bls
