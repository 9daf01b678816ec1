// Building blocks of the single-flip searches (tabu search and breakout local
// search): the flip with its O(degree) gain update, spin queues ordered by
// (key, index), and a lazily kept copy of a spin state.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "base/fault.h"
#include "graph/graph.h"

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
  void reset(std::uint64_t n, unsigned heaps) {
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
