// Building blocks of the single-flip searches (tabu search and breakout local
// search): the flip with its O(degree) gain update, three interchangeable ways
// of finding the spin of least (gain, index) in each of a few disjoint classes
// of spins (heaps, buckets of integer gains, a plain scan), and a lazily kept
// copy of a spin state.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/fault.h"
#include "graph/graph.h"
#include "tabu/tabu.h"

namespace quorvel::tabu {

// Flips s_i, negates g_i, and adds 4 J_ij s_i' s_j to the gain of every
// neighbour j in row order (s_i' the new value), calling changed(j, g_j)
// after each. The products of J with 4 and with +-1 values are exact, so the
// update is the same whatever the grouping.
template <class Changed>
inline void flip_spin(const graph::Graph& g, std::int8_t* spins, double* gains, std::uint64_t i,
                      Changed&& changed) {
  QV_ASSERT(i < g.n, "flip of a spin index beyond the graph");
  const std::int8_t si = static_cast<std::int8_t>(-spins[i]);
  spins[i] = si;
  gains[i] = -gains[i];
  const std::uint64_t end = g.offsets[i + 1];
  for (std::uint64_t p = g.offsets[i]; p < end; ++p) {
    const std::uint32_t j = g.ids[p];
    gains[j] = gains[j] + 4.0 * g.couplings[p] * si * spins[j];
    changed(j, gains[j]);
  }
}

// g_i = 2 s_i (h_i + sum_j J_ij s_j) for every spin, written into `gains`.
void fill_gains(const graph::Graph& g, const std::int8_t* spins, std::vector<double>& gains);

constexpr std::uint32_t kNoSpin = 0xFFFFFFFFu;

// A spin with its gain; spin == kNoSpin when a class holds none.
struct Move {
  double key;
  std::uint32_t spin;
};

// The order of the searches' choice: strictly less gain, then lower index.
inline bool before(const Move& a, const Move& b) {
  return a.key < b.key || (a.key == b.key && a.spin < b.spin);
}

// Spins kept in a few disjoint d-ary min-heaps ordered by (key, spin index),
// with the position of every spin so that a changed key is restored in
// O(log n). The first element of a heap is therefore exactly the spin that a
// scan for the strictly least key, lowest index on ties, would pick. A spin
// whose key is NaN is kept in no heap, so it can never be picked.
template <class Key>
class SpinQueues {
 public:
  struct Node {
    Key key;
    std::uint32_t spin;
  };
  static constexpr std::uint8_t kAbsent = 0xFF;

  // Every heap empty, room for n spins in each.
  void reset(std::uint64_t n, unsigned heaps, std::uint64_t = 0) {
    heaps_.resize(heaps);
    for (auto& h : heaps_) {
      h.clear();
      h.reserve(n);
    }
    where_.assign(n, kAbsent);
    pos_.assign(n, 0);
  }

  // Bulk load: append spins with place_unordered, then order every heap once.
  void place_unordered(std::uint32_t spin, unsigned heap, Key key) {
    if (is_nan(key)) return;
    where_[spin] = static_cast<std::uint8_t>(heap);
    heaps_[heap].push_back({key, spin});
  }
  void order() {
    for (auto& v : heaps_) {
      for (std::size_t p = v.size(); p-- > 0;) sift_down(v, p);
      for (std::size_t p = 0; p < v.size(); ++p) pos_[v[p].spin] = static_cast<std::uint32_t>(p);
    }
  }

  // Least node of a heap, or null when it is empty.
  const Node* top(unsigned heap) const {
    return heaps_[heap].empty() ? nullptr : heaps_[heap].data();
  }
  Move least(unsigned heap) const {
    const Node* t = top(heap);
    return t == nullptr ? Move{0.0, kNoSpin} : Move{static_cast<double>(t->key), t->spin};
  }
  bool contains(std::uint32_t spin) const { return where_[spin] != kAbsent; }
  unsigned heap_of(std::uint32_t spin) const { return where_[spin]; }

  // The spin's key changed; a NaN key removes it.
  void update(std::uint32_t spin, Key key) {
    if (where_[spin] == kAbsent) return;
    if (is_nan(key)) {
      erase(spin);
      return;
    }
    auto& v = heaps_[where_[spin]];
    const std::size_t p = pos_[spin];
    v[p].key = key;
    restore(v, p);
  }

  // Puts the spin into `heap` with `key`, wherever it was before.
  void place(std::uint32_t spin, unsigned heap, Key key) {
    if (where_[spin] == heap) {
      update(spin, key);
      return;
    }
    if (where_[spin] != kAbsent) erase(spin);
    if (is_nan(key)) return;
    auto& v = heaps_[heap];
    where_[spin] = static_cast<std::uint8_t>(heap);
    v.push_back({key, spin});
    sift_up(v, v.size() - 1);
  }

  void erase(std::uint32_t spin) {
    if (where_[spin] == kAbsent) return;
    auto& v = heaps_[where_[spin]];
    const std::size_t p = pos_[spin];
    where_[spin] = kAbsent;
    const Node last = v.back();
    v.pop_back();
    if (p < v.size()) {
      v[p] = last;
      pos_[last.spin] = static_cast<std::uint32_t>(p);
      restore(v, p);
    }
  }

  static bool before(const Node& a, const Node& b) {
    return a.key < b.key || (a.key == b.key && a.spin < b.spin);
  }

 private:
  static constexpr std::size_t kArity = 4;

  static bool is_nan(Key key) {
    if constexpr (std::is_floating_point_v<Key>) return std::isnan(key);
    else return false;
  }

  void restore(std::vector<Node>& v, std::size_t p) {
    if (p > 0 && before(v[p], v[(p - 1) / kArity])) sift_up(v, p);
    else sift_down(v, p);
  }
  void sift_up(std::vector<Node>& v, std::size_t p) {
    const Node x = v[p];
    while (p > 0) {
      const std::size_t q = (p - 1) / kArity;
      if (!before(x, v[q])) break;
      v[p] = v[q];
      pos_[v[p].spin] = static_cast<std::uint32_t>(p);
      p = q;
    }
    v[p] = x;
    pos_[x.spin] = static_cast<std::uint32_t>(p);
  }
  void sift_down(std::vector<Node>& v, std::size_t p) {
    const Node x = v[p];
    const std::size_t size = v.size();
    for (;;) {
      const std::size_t first = kArity * p + 1;
      if (first >= size) break;
      const std::size_t last = first + kArity < size ? first + kArity : size;
      std::size_t b = first;
      for (std::size_t c = first + 1; c < last; ++c)
        if (before(v[c], v[b])) b = c;
      if (!before(v[b], x)) break;
      v[p] = v[b];
      pos_[v[p].spin] = static_cast<std::uint32_t>(p);
      p = b;
    }
    v[p] = x;
    pos_[x.spin] = static_cast<std::uint32_t>(p);
  }

  std::vector<std::vector<Node>> heaps_;
  std::vector<std::uint8_t> where_;
  std::vector<std::uint32_t> pos_;
};

// A family of `count` sets of indices below `universe`, each a tree of 64-bit
// words: bit b of word w on one level says whether word 64 w + b of the level
// below is non-zero, and the single word on top says whether the set holds
// anything. Insert and erase touch one word per level only while a word turns
// from or to zero; the least member is found by following the lowest set bit
// down from the top, one word per level.
class BitTrees {
 public:
  // Every set empty.
  void shape(std::uint64_t count, std::uint64_t universe) {
    levels_ = 0;
    std::uint64_t size = universe;
    stride_ = 0;
    do {
      size = (size + 63) / 64;
      start_[levels_++] = stride_;
      stride_ += size;
    } while (size > 1);
    words_.assign(count * stride_, 0);
  }
  void insert(std::uint64_t set, std::uint64_t i) {
    std::uint64_t* base = words_.data() + set * stride_;
    for (unsigned l = 0; l < levels_; ++l) {
      std::uint64_t& w = base[start_[l] + (i >> 6)];
      const bool was = w != 0;
      w |= std::uint64_t{1} << (i & 63);
      if (was) return;
      i >>= 6;
    }
  }
  void erase(std::uint64_t set, std::uint64_t i) {
    std::uint64_t* base = words_.data() + set * stride_;
    for (unsigned l = 0; l < levels_; ++l) {
      std::uint64_t& w = base[start_[l] + (i >> 6)];
      w &= ~(std::uint64_t{1} << (i & 63));
      if (w != 0) return;
      i >>= 6;
    }
  }
  bool empty(std::uint64_t set) const { return words_[set * stride_ + start_[levels_ - 1]] == 0; }
  // The least member of a non-empty set.
  std::uint64_t least(std::uint64_t set) const {
    const std::uint64_t* base = words_.data() + set * stride_;
    std::uint64_t i = 0;
    for (unsigned l = levels_; l-- > 0;)
      i = (i << 6) | static_cast<std::uint64_t>(__builtin_ctzll(base[start_[l] + i]));
    return i;
  }
  std::uint64_t bytes() const { return words_.size() * 8; }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t start_[11] = {};  // first word of each level within a set
  std::uint64_t stride_ = 0;      // words per set
  unsigned levels_ = 0;
};

// Spins in a few disjoint classes, each split into buckets by gain, for
// problems whose gains are all even integers in [-2 span, 2 span]: bucket b
// holds the spins of gain 2 b - 2 span, as a bit tree ordered by index, and
// each class keeps a bit tree of its non-empty buckets. The least non-empty
// bucket's least spin is then exactly the (gain, index) minimum, and a changed
// gain moves a spin between buckets in O(1) word operations. Integer gains
// are exact through every update (their sums stay far below 2^53), so no gain
// is ever NaN or between buckets.
class BucketQueues {
 public:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;

  // The span of g's gains when they are integers this queue can hold in at
  // most `max_bytes`, else 0 (a graph without terms, whose span is 0 too, is
  // then left to the other queues: every gain is 0 there).
  static std::uint64_t span(const graph::Graph& g, unsigned classes, std::uint64_t max_bytes) {
    if (g.n == 0 || !g.integral()) return 0;
    double most = 0.0;
    for (std::uint64_t i = 0; i < g.n; ++i) {
      double sum = std::abs(g.h[i]);
      for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) sum += std::abs(g.couplings[p]);
      most = std::max(most, sum);
    }
    if (!(most <= static_cast<double>(kMaxSpan))) return 0;
    const auto s = static_cast<std::uint64_t>(most);
    std::uint64_t buckets = 1;
    while (buckets < 2 * s + 1) buckets *= 2;
    const std::uint64_t sets = classes * buckets;
    // Leaf words dominate; the upper levels add less than 1/63 of them.
    const std::uint64_t words = sets * ((g.n + 63) / 64) * 64 / 63 + 2 * sets;
    return words * 8 <= max_bytes ? s : 0;
  }

  // Every class empty, for n spins with gains within `span`.
  void reset(std::uint64_t n, unsigned classes, std::uint64_t span) {
    if (n != where_.size() || classes != classes_ || span != span_) {
      classes_ = classes;
      span_ = span;
      shift_ = 0;
      while ((std::uint64_t{1} << shift_) < 2 * span + 1) ++shift_;
      members_.shape(std::uint64_t{classes} << shift_, n);
      filled_.shape(classes, std::uint64_t{1} << shift_);
      where_.assign(n, kAbsent);
      return;
    }
    for (std::uint64_t i = 0; i < n; ++i) erase(static_cast<std::uint32_t>(i));
  }
  void place_unordered(std::uint32_t spin, unsigned cls, double key) { place(spin, cls, key); }
  void order() {}

  Move least(unsigned cls) const {
    if (filled_.empty(cls)) return {0.0, kNoSpin};
    const std::uint64_t b = filled_.least(cls);
    const auto spin = static_cast<std::uint32_t>(members_.least((std::uint64_t{cls} << shift_) | b));
    return {2.0 * static_cast<double>(b) - 2.0 * static_cast<double>(span_), spin};
  }
  bool contains(std::uint32_t spin) const { return where_[spin] != kAbsent; }

  void update(std::uint32_t spin, double key) {
    const std::uint32_t at = where_[spin];
    if (at == kAbsent) return;
    const std::uint32_t to = ((at >> shift_) << shift_) | bucket(key);
    if (to == at) return;
    leave(spin, at);
    enter(spin, to);
  }
  void place(std::uint32_t spin, unsigned cls, double key) {
    const std::uint32_t to = (cls << shift_) | bucket(key);
    const std::uint32_t at = where_[spin];
    if (to == at) return;
    if (at != kAbsent) leave(spin, at);
    enter(spin, to);
  }
  void erase(std::uint32_t spin) {
    if (where_[spin] == kAbsent) return;
    leave(spin, where_[spin]);
    where_[spin] = kAbsent;
  }

 private:
  static constexpr std::uint64_t kMaxSpan = 1u << 12;

  // Gains are even integers within [-2 span, 2 span] (see `span`).
  std::uint32_t bucket(double key) const {
    return static_cast<std::uint32_t>((static_cast<std::int64_t>(key) + 2 * static_cast<std::int64_t>(span_)) >> 1);
  }
  void leave(std::uint32_t spin, std::uint32_t at) {
    members_.erase(at, spin);
    if (members_.empty(at)) filled_.erase(at >> shift_, at & ((1u << shift_) - 1));
  }
  void enter(std::uint32_t spin, std::uint32_t to) {
    if (members_.empty(to)) filled_.insert(to >> shift_, to & ((1u << shift_) - 1));
    members_.insert(to, spin);
    where_[spin] = to;
  }

  // Buckets per class are rounded up to 2^shift_, so that a set's class and
  // bucket are its high and low bits.
  BitTrees members_;  // set (cls << shift_) | b: the spins of class cls in bucket b
  BitTrees filled_;   // set cls: the non-empty buckets of class cls
  std::vector<std::uint32_t> where_;  // the spin's set, or kAbsent
  std::uint64_t span_ = 0;
  unsigned shift_ = 0;
  unsigned classes_ = 0;
};

// Spins in a few disjoint classes with no order kept at all: the least
// (gain, index) of every class is found by one pass over all spins, made only
// when a gain or class changed since the last pass. Worth it when each flip
// changes the gains of a large share of the spins anyway (dense problems), so
// the pass costs no more than the updates. A NaN gain is skipped (it stays
// NaN through every update, as in the heaps, which drop it); a +inf gain is
// found by a second pass only when a class holds nothing less.
class ScanQueues {
 public:
  static constexpr unsigned kMaxClasses = 4;

  void reset(std::uint64_t n, unsigned classes, std::uint64_t = 0) {
    QV_ASSERT(classes <= kMaxClasses, "too many spin classes for the scan");
    classes_ = classes;
    keys_.assign(n, std::numeric_limits<double>::quiet_NaN());
    cls_.assign(n, 0);
    dirty_ = true;
  }
  void place_unordered(std::uint32_t spin, unsigned cls, double key) { place(spin, cls, key); }
  void order() {}
  bool contains(std::uint32_t spin) const { return !std::isnan(keys_[spin]); }
  void update(std::uint32_t spin, double key) {
    keys_[spin] = key;
    dirty_ = true;
  }
  void place(std::uint32_t spin, unsigned cls, double key) {
    keys_[spin] = key;
    cls_[spin] = static_cast<std::uint8_t>(cls);
    dirty_ = true;
  }
  void erase(std::uint32_t spin) {
    keys_[spin] = std::numeric_limits<double>::quiet_NaN();
    dirty_ = true;
  }
  Move least(unsigned cls) const {
    if (dirty_) pass();
    return least_[cls];
  }

 private:
  void pass() const {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (unsigned c = 0; c < classes_; ++c) least_[c] = {kInf, kNoSpin};
    const double* keys = keys_.data();
    const std::uint8_t* cls = cls_.data();
    const auto n = static_cast<std::uint32_t>(keys_.size());
    // Strictly less in increasing index order: the lowest index wins ties.
    for (std::uint32_t i = 0; i < n; ++i) {
      Move& m = least_[cls[i]];
      if (keys[i] < m.key) m = {keys[i], i};
    }
    for (unsigned c = 0; c < classes_; ++c) {
      if (least_[c].spin != kNoSpin) continue;
      for (std::uint32_t i = 0; i < n; ++i)
        if (cls[i] == c && keys[i] == kInf) {
          least_[c].spin = i;
          break;
        }
    }
    dirty_ = false;
  }

  std::vector<double> keys_;  // NaN: in no class
  std::vector<std::uint8_t> cls_;
  unsigned classes_ = 0;
  mutable Move least_[kMaxClasses] = {};
  mutable bool dirty_ = true;
};

// The queue that measures fastest for g: a scan when the average degree is a
// large share of n (a flip then changes most gains anyway), buckets when the
// gains are small integers, heaps otherwise. Buckets when asked for only where
// the gains allow them, heaps in their place otherwise.
inline Chooser resolve(Chooser wanted, const graph::Graph& g, unsigned classes, std::uint64_t* span) {
  constexpr std::uint64_t kBucketBytes = std::uint64_t{32} << 20;
  *span = 0;
  if (wanted == Chooser::Heaps || wanted == Chooser::Scan) return wanted;
  const std::uint64_t s = BucketQueues::span(g, classes, kBucketBytes);
  if (wanted == Chooser::Buckets) {
    if (s == 0) return Chooser::Heaps;
    *span = s;
    return Chooser::Buckets;
  }
  // The scan costs about one cheap step per spin; a bucket move a few, a
  // heap move some tens of them, for each of the degree neighbours.
  const double entries = static_cast<double>(g.ids.size());
  const double square = static_cast<double>(g.n) * static_cast<double>(g.n);
  if (s != 0) {
    if (4.0 * entries >= square) return Chooser::Scan;
    *span = s;
    return Chooser::Buckets;
  }
  return 32.0 * entries >= square ? Chooser::Scan : Chooser::Heaps;
}

// A copy of a spin state (the best or the last optimum) kept in step with a
// working state lazily: the working state reports every flip, the copy
// remembers the spins where the two differ, and bringing the copy up to date
// costs only those. Since every flip adds at most one spin to that list, the
// copying costs O(1) per flip however often the copy is taken.
struct LazyCopy {
  static constexpr std::uint32_t kSame = 0xFFFFFFFFu;

  std::vector<std::int8_t> spins;     // the copy
  std::vector<std::uint32_t> differ;  // spins where the working state differs
  std::vector<std::uint32_t> slot;    // position in `differ`, or kSame

  void reset(const std::vector<std::int8_t>& work) {
    spins = work;
    differ.clear();
    differ.reserve(work.size());
    slot.assign(work.size(), kSame);
  }
  // The working state flipped spin i.
  void flipped(std::uint32_t i) {
    if (slot[i] == kSame) {
      slot[i] = static_cast<std::uint32_t>(differ.size());
      differ.push_back(i);
      return;
    }
    const std::uint32_t moved = differ.back();
    differ[slot[i]] = moved;
    slot[moved] = slot[i];
    differ.pop_back();
    slot[i] = kSame;
  }
  bool same() const { return differ.empty(); }
  // Copy = working state.
  void take(const std::vector<std::int8_t>& work) {
    for (std::uint32_t i : differ) {
      spins[i] = work[i];
      slot[i] = kSame;
    }
    differ.clear();
  }
  // The working state was replaced wholesale: find the differences afresh.
  void rescan(const std::vector<std::int8_t>& work) {
    for (std::uint32_t i : differ) slot[i] = kSame;
    differ.clear();
    for (std::size_t i = 0; i < work.size(); ++i)
      if (work[i] != spins[i]) flipped(static_cast<std::uint32_t>(i));
  }
};

}  // namespace quorvel::tabu
