// The pieces of the heat-bath update loop shared by its two forms: the
// portable loop (gibbs.cpp), which runs on every x86-64 processor, and the
// wide loop (wide.cpp), which runs where the processor has AVX2, over lane
// rows where a class's rows are small integers and over real lane rows
// where they are not. Both take the same draws, rows and pass, and give the
// same spins, counts, stream states and tracked energies, bit for bit.
// Internal to the gibbs module.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gibbs/gibbs.h"
#include "graph/graph.h"
#include "rng/rng.h"

namespace quorvel::gibbs::loop {

inline constexpr std::uint64_t kM = Pcg32::kMultiplier;
inline constexpr std::uint64_t kM2 = kM * kM;
inline constexpr std::uint64_t kLow27 = (std::uint64_t{1} << 27) - 1;

// ---- draws ------------------------------------------------------------------

// One uniform draw u = U * 2^-53, U = ((a >> 6) << 27) | (b >> 5), kept as its
// high part a >> 6 and the state whose output is b. The low part is needed
// only when the high parts tie with the threshold's (about once in 2^26
// updates), so b's output is computed only then.
struct Uniform {
  std::uint32_t high;
  std::uint64_t b_state;
};

// u < p given T = threshold(p): U < T, compared high part first. Returns 1
// or 0 without a branch on the outcome, which is unpredictable.
inline int below(const Uniform& u, std::uint64_t T) {
  const std::uint64_t th = T >> 27;
  int up = u.high < th;
  if (u.high == th) [[unlikely]]
    up = (Pcg32::output(u.b_state) >> 5) < (T & kLow27);
  return up;
}

// Both streams below take a draw's two outputs from two consecutive states:
// a, whose output gives the high part, and b = a * M + inc, whose output
// gives the low part. The a-states of successive draws follow
// a -> a * M^2 + C2 (C2 = inc * M + inc), so a run of draws is known from its
// first a-state alone, and a loop may compute several draws at once; skip()
// then moves the stream past the draws it took.

// The state `draws` draws (2 * draws steps) after `state`, in O(log draws) steps.
inline std::uint64_t jumped(std::uint64_t state, std::uint64_t inc, std::uint64_t draws) {
  Pcg32 p;
  p.state = state;
  p.inc = inc;
  advance(p, 2 * draws);
  return p.state;
}

// The serial chain's draws: exactly Pcg32::next_f64 (outputs taken from the
// states before each step). Both steps are taken as one jump s -> s*M^2 + C2,
// so the dependency chain through the state is one multiply-add per draw.
struct ChainDraw {
  std::uint64_t state;
  std::uint64_t inc;
  std::uint64_t c2;
  ChainDraw(std::uint64_t s, std::uint64_t i) : state(s), inc(i), c2(i * kM + i) {}
  Uniform next() {
    const std::uint64_t s0 = state;
    state = s0 * kM2 + c2;
    return {Pcg32::output(s0) >> 6, s0 * kM + inc};
  }
  // The a-state of the next draw.
  std::uint64_t a_state() const { return state; }
  void skip(std::uint64_t draws) { state = jumped(state, inc, draws); }
};

// A parallel worker's draws: two steps, outputs taken from the advanced states.
struct WorkerDraw {
  std::uint64_t state;
  std::uint64_t inc;
  std::uint64_t c2;
  WorkerDraw(std::uint64_t s, std::uint64_t i) : state(s), inc(i), c2(i * kM + i) {}
  Uniform next() {
    const std::uint64_t s0 = state;
    state = s0 * kM2 + c2;
    return {Pcg32::output(s0 * kM + inc) >> 6, state};
  }
  std::uint64_t a_state() const { return state * kM + inc; }
  void skip(std::uint64_t draws) { state = jumped(state, inc, draws); }
};

// ---- rows -------------------------------------------------------------------

// static_cast<double> of every spin byte, looked up instead of converted.
inline constexpr auto kSpinValue = [] {
  std::array<double, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<double>(static_cast<std::int8_t>(b));
  return t;
}();
inline double spin_value(const std::int8_t* s, std::uint32_t j) {
  return kSpinValue[static_cast<std::uint8_t>(s[j])];
}

// Both row readers below give, for position k of their vertex list, the
// vertex, its field h (bias), the range [begin, end) of its row entries,
// and each entry's neighbour id and coupling: field() sums them as
// Graph::field does, h first, then + s_j * J_vj in stored order; the wide
// loop sums the same doubles in the same order, several rows at a time.

// The rows of a list of vertices read from the graph's compressed rows.
// kPrefetch fetches rows ahead, for graphs beyond the caches: rows come in
// class order, which skips through the arrays.
template <bool kPrefetch>
struct GraphRows {
  static constexpr std::size_t kAhead = 16;
  const double* h;
  const std::uint64_t* offsets;
  const std::uint32_t* ids;
  const double* J;
  const std::uint32_t* vs;
  std::size_t len;

  GraphRows(const graph::Graph& g, const std::uint32_t* list, std::size_t n)
      : h(g.h.data()),
        offsets(g.offsets.data()),
        ids(g.ids.data()),
        J(g.couplings.data()),
        vs(list),
        len(n) {}

  std::uint32_t vertex(std::size_t k) const { return vs[k]; }
  double bias(std::size_t k) const { return h[vs[k]]; }
  std::uint64_t begin(std::size_t k) const { return offsets[vs[k]]; }
  std::uint64_t end(std::size_t k) const { return offsets[vs[k] + 1]; }
  std::uint32_t id(std::uint64_t p) const { return ids[p]; }
  const double* coupling(std::uint64_t p) const { return J + p; }

  // Fetches the rows some positions after k.
  void prefetch(std::size_t k) const {
    if constexpr (kPrefetch) {
      if (k + 2 * kAhead < len) __builtin_prefetch(offsets + vs[k + 2 * kAhead]);
      if (k + kAhead < len) {
        const std::uint32_t w = vs[k + kAhead];
        const std::uint64_t o = offsets[w];
        __builtin_prefetch(h + w);
        __builtin_prefetch(ids + o);
        __builtin_prefetch(J + o);
      }
    }
  }

  // h_v, then + s_j * J_vj over the row in stored order (Graph::field).
  double field(const std::int8_t* s, std::size_t k) const {
    prefetch(k);
    const std::uint32_t v = vs[k];
    double f = h[v];
    const std::uint64_t end = offsets[v + 1];
    for (std::uint64_t p = offsets[v]; p < end; ++p) f = f + spin_value(s, ids[p]) * J[p];
    return f;
  }
};

// The rows of a list of vertices copied out in list order, so that repeated
// sweeps over them stream through a few compact arrays instead of skipping
// through the whole graph: neighbour ids, and fields and couplings as
// one-byte codes into a table of their distinct values. The field is summed
// from the same doubles in the same order as Graph::field.
class PackedRows {
 public:
  // Copies the rows of vs[0 .. len); false when their fields and couplings
  // take more than 256 distinct values or the rows are too many to index
  // with 32 bits (the caller then reads the graph directly).
  bool build(const graph::Graph& g, const std::uint32_t* vs, std::size_t len);

  struct Rows {
    const std::uint32_t* vs;
    const std::uint32_t* starts;
    const std::uint32_t* ids;
    const std::uint8_t* codes;
    const std::uint8_t* h_codes;
    const double* values;
    std::uint32_t vertex(std::size_t k) const { return vs[k]; }
    double bias(std::size_t k) const { return values[h_codes[k]]; }
    std::uint64_t begin(std::size_t k) const { return starts[k]; }
    std::uint64_t end(std::size_t k) const { return starts[k + 1]; }
    std::uint32_t id(std::uint64_t p) const { return ids[p]; }
    const double* coupling(std::uint64_t p) const { return values + codes[p]; }
    void prefetch(std::size_t) const {}
    double field(const std::int8_t* s, std::size_t k) const {
      double f = values[h_codes[k]];
      const std::uint32_t end = starts[k + 1];
      for (std::uint32_t p = starts[k]; p < end; ++p)
        f = f + spin_value(s, ids[p]) * values[codes[p]];
      return f;
    }
  };
  Rows rows() const {
    return {vs_, starts_.get(), ids_.get(), codes_.get(), h_codes_.get(), values_.data()};
  }

 private:
  // Codes of distinct values by bit pattern, in an open-addressed table.
  class Codebook {
   public:
    explicit Codebook(std::array<double, 256>& values) : values_(values) { slots_.fill(kEmpty); }
    // The code of x, or -1 when a 257th distinct value would be needed.
    int code(double x) {
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
      if (bits == last_bits_ && last_code_ >= 0) return last_code_;
      std::size_t i = (bits * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits);
      for (;; i = (i + 1) & (kSlots - 1)) {
        const std::int16_t c = slots_[i];
        if (c == kEmpty) {
          if (count_ == 256) return -1;
          values_[count_] = x;
          slots_[i] = static_cast<std::int16_t>(count_++);
          break;
        }
        if (std::bit_cast<std::uint64_t>(values_[static_cast<std::size_t>(c)]) == bits) break;
      }
      last_bits_ = bits;
      last_code_ = slots_[i];
      return last_code_;
    }

   private:
    static constexpr unsigned kSlotBits = 10;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    static constexpr std::int16_t kEmpty = -1;
    std::array<std::int16_t, kSlots> slots_;
    std::array<double, 256>& values_;
    std::size_t count_ = 0;
    std::uint64_t last_bits_ = 0;
    int last_code_ = -1;
  };

  // Written in full before they are read, so left uninitialised.
  template <class T>
  static std::unique_ptr<T[]> buffer(std::size_t n) {
    return std::unique_ptr<T[]>(new T[n]);
  }

  const std::uint32_t* vs_ = nullptr;
  std::unique_ptr<std::uint32_t[]> starts_, ids_;
  std::unique_ptr<std::uint8_t[]> codes_, h_codes_;
  std::array<double, 256> values_{};
};

// The rows of a list of vertices laid out for the wide loop of integer
// problems: positions in groups of kLanes, and entry t of every row of a
// group stored side by side, so that one load gives a whole group's
// neighbour ids, one gather their spins and one load their couplings.
// Built only where every field and coupling of the rows is a small integer:
// their sums are then exact in 32-bit integers, and equal, bit for bit, the
// field Graph::field sums in doubles (see field_is_integer_sum below).
// Fields and couplings take a byte each, and a group's neighbour ids, where
// they lie within 2^15 of their lanes' vertices (on a lattice, all but its
// wrapped edges), take two bytes as offsets from them: on graphs beyond the
// caches the sweep streams these arrays, and their size is its cost.
class LaneRows {
 public:
  static constexpr std::size_t kLanes = 8;
  // A group of positions [kLanes * q, kLanes * q + kLanes) of the list: its
  // entries start at `at` (entry t of lane l at at + kLanes * t + l) and
  // number kLanes * depth, depth being its longest row. Shorter rows, and
  // the lanes past the list's end, are filled with coupling 0 and a
  // neighbour id that is safe to read. `form`: kWideIds when the ids are
  // stored whole at ids + id_at, kNarrowIds when as offsets from the lanes'
  // vertices at offsets + id_at (only for full groups, whose eight vertices
  // are all in the list), kNearIds when some id is below 3, so that its
  // spins are read one at a time instead of gathered (a gather reads the
  // four bytes that end at the spin, see wide.cpp), ids then stored whole.
  static constexpr std::uint32_t kWideIds = 0, kNarrowIds = 1, kNearIds = 2;
  struct Group {
    std::uint32_t at;
    std::uint32_t id_at;
    std::uint32_t depth;
    std::uint32_t form;
  };

  // Copies the rows of vs[0 .. len); false (and nothing usable) when some
  // field or coupling is not an integer in [-kLimit, kLimit], a field is
  // -0.0, a row has more than kMaxDegree entries or the copy would need
  // more than 2^32 entries or more memory than is free.
  bool build(const graph::Graph& g, const std::uint32_t* vs, std::size_t len);

  // The exactness of the integer sums. Say h and every J_vj are integers
  // with |h| + sum |J_vj| < 2^31, and h is not -0.0. Graph::field forms
  // f_0 = h, f_{t+1} = f_t + s_t * J_t in doubles, with s_t * J_t = +-J_t
  // exactly. By induction every f_t is the exact integer partial sum (all
  // below 2^53) and is never -0.0: f_0 is not, and in round-to-nearest an
  // exact sum of zero is -0.0 only when both operands are -0.0. So the
  // double field has exactly the bits of the 32-bit sum converted to double
  // (which gives +0.0 for 0), and a coupling of -0.0 counts as 0. With
  // kLimit = 127 and kMaxDegree = 2^24, |h| + sum |J| <= 127 (2^24 + 1) < 2^31.
  static constexpr int kLimit = 127;
  static constexpr std::uint64_t kMaxDegree = std::uint64_t{1} << 24;

  // The fields of the rows lie in [low, low + values): low is the least of
  // h - sum |J_vj|, low + values - 1 the greatest of h + sum |J_vj|. Where
  // they take at most kFewValues integers, slots[i] is the memo's slot
  // (FieldMemo::slot) of the field low + i, so that a loop can hold the
  // memo's entries for all of them in registers (wide.cpp); otherwise
  // values is 0.
  static constexpr std::uint32_t kFewValues = 32;
  std::int32_t low = 0;
  std::uint32_t values = 0;
  std::array<std::uint8_t, kFewValues> slots{};

  const std::uint32_t* vs = nullptr;  // the list, length len
  std::size_t len = 0;
  std::unique_ptr<Group[]> groups;          // ceil(len / kLanes)
  std::unique_ptr<std::int8_t[]> h;         // kLanes per group
  std::unique_ptr<std::uint32_t[]> ids;     // whole neighbour ids, as laid out above
  std::unique_ptr<std::int16_t[]> offsets;  // neighbour id - lane's vertex, likewise
  std::unique_ptr<std::int8_t[]> J;         // couplings, likewise

  std::size_t group_count() const { return (len + kLanes - 1) / kLanes; }
};

// The rows of a list of vertices laid out as LaneRows are, for problems with
// any fields and couplings (real-valued ones, which LaneRows refuses), read
// by the wide loop's forms. Each lane sums its own row in
// doubles: h first, then + s_j * J_vj over the row in stored order, the same
// operations in the same order as Graph::field, so the same bits. A lane
// whose row has ended is left unchanged by a masked add, never by adding a
// zero (which would turn a field of -0.0 into +0.0).
class RealLaneRows {
 public:
  static constexpr std::size_t kLanes = 8;
  // As LaneRows::Group, with ids stored whole at `at`. `form`: kRagged when
  // some lane's row is shorter than the depth (or the lane is past the
  // list's end), kNear when some id is below 3; the two may be or'ed.
  static constexpr std::uint32_t kRagged = 1, kNear = 2;
  struct Group {
    std::uint32_t at;
    std::uint32_t depth;
    std::uint32_t form;
  };

  // Copies the rows of vs[0 .. len); false (and nothing usable) when a row
  // has more than LaneRows::kMaxDegree entries, or the copy would need more
  // than 2^32 entries or more memory than is free.
  bool build(const graph::Graph& g, const std::uint32_t* vs, std::size_t len);

  const std::uint32_t* vs = nullptr;  // the list, length len
  std::size_t len = 0;
  std::unique_ptr<Group[]> groups;          // ceil(len / kLanes)
  std::unique_ptr<double[]> h;              // kLanes per group
  std::unique_ptr<std::uint32_t[]> degree;  // row lengths, kLanes per group (0 past the end)
  std::unique_ptr<std::uint32_t[]> ids;     // neighbour ids, as in LaneRows
  std::unique_ptr<double[]> J;              // couplings, likewise

  std::size_t group_count() const { return (len + kLanes - 1) / kLanes; }
};

// A range's rows for the wide loop: lane rows where its fields and
// couplings allow them, else real lane rows, else neither (len 0 in both).
struct WideRows {
  LaneRows ints;
  RealLaneRows reals;
};

// ---- the pass -------------------------------------------------------------------

// What one run of updates over a vertex list works on, besides its rows and
// its draws: the spins, the clamp mask (read only when `masked`), beta * -2,
// the memo (read only while it is on; its misses are counted into it), and
// the running energy (tracked only when `energy` is given).
struct Pass {
  std::int8_t* spins;
  const std::uint8_t* mask;
  double mb;
  FieldMemo* memo;
  bool masked;
  double* energy = nullptr;
};

// The memo's threshold for field g: read when the slot holds g's bits,
// otherwise evaluated, stored and counted in *missed. Looked up one field at
// a time in update order, so that the memo's contents and miss count follow
// from the fields alone.
inline std::uint64_t memo_threshold(std::uint64_t* table, double mb, double g,
                                    std::uint64_t& missed) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(g);
  const std::size_t slot = FieldMemo::slot(bits);
  if (table[slot] == bits) [[likely]]
    return table[FieldMemo::kSize + slot];
  const std::uint64_t T = heat_bath_threshold(mb, g);
  table[slot] = bits;
  table[FieldMemo::kSize + slot] = T;
  ++missed;
  return T;
}

// One form of the update loop over a class range: rows, their count, the
// draws (advanced past the draws taken) and the pass; returns the updates made.
template <class Rows, class Draw>
using RangeLoop = std::uint64_t (*)(const Rows&, std::size_t, Draw&, Pass&);
// The eight forms, indexed by bit 2 memo on, bit 1 masked, bit 0 energy tracked.
template <class Rows, class Draw>
using RangeForms = std::array<RangeLoop<Rows, Draw>, 8>;

// The wide loop's forms (wide.cpp) for the estimate's path (memo off),
// indexed by bit 1 masked, bit 0 energy tracked; to be called only where
// cpu_features().avx2 holds. Defined for GraphRows<false>, GraphRows<true>
// and PackedRows::Rows with ChainDraw and WorkerDraw. The vertices of a range
// must be an independent set (a colour class or part of one): the wide loop
// sums the fields of several vertices before it writes their spins.
template <class Rows, class Draw>
using WideForms = std::array<RangeLoop<Rows, Draw>, 4>;
template <class Rows, class Draw>
const WideForms<Rows, Draw>& wide_forms();

// The wide loop's forms (wide.cpp) over lane rows or real lane rows
// (Rows), memo on or off, for ChainDraw and WorkerDraw; indexed by bit 2
// memo on, bit 1 masked, bit 0 energy tracked; to be called only where
// cpu_features().avx2 holds.
template <class Rows, class Draw>
using LaneLoop = std::uint64_t (*)(const Rows&, Draw&, Pass&);
template <class Rows, class Draw>
using LaneForms = std::array<LaneLoop<Rows, Draw>, 8>;
template <class Rows, class Draw>
const LaneForms<Rows, Draw>& lane_forms();
// The same forms with AVX-512 (F, DQ, BW, VL), to be called only where
// cpu_features().avx512 holds.
template <class Rows, class Draw>
const LaneForms<Rows, Draw>& lane_forms512();

// Below this many vertices a range takes the portable loop: the wide loop's
// setup (four streams, a jump of the stream past the range) would not pay.
inline constexpr std::size_t kWideMinimum = 16;

}  // namespace quorvel::gibbs::loop
