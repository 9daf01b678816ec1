// The wide forms of the heat-bath update loop: the portable loop of
// gibbs.cpp computed several vertices at a time with AVX2, giving the same
// spins, counts, stream states, memo state and tracked energies, bit for
// bit. Three forms:
//  - over lane rows (integer problems: the +-J and +-1 problems the memo
//    serves), eight vertices at a time, memo on or off; see "lane rows"
//    below. This is the form that pays: it measured 1.5-2.2 times faster
//    than the portable loop on +-J tori and +-1 3-regular graphs. Where the
//    processor has AVX-512 it takes an AVX-512 variant ("lane rows with
//    AVX-512" below), which measured a further 1.5-1.8 times faster.
//  - over real lane rows (every other problem whose rows can be copied),
//    eight vertices at a time, memo on or off, their fields summed in
//    doubles: the lane rows' loop with real_field_halves, or with AVX-512
//    real_fields ("real lane rows" below).
//  - over graph rows or packed rows, four vertices at a time, on the
//    estimate's path (memo off) only, for the rest. What follows up to
//    "lane rows" is about this form.
//
// Why it may: the vertices of a range form an independent set (a colour
// class or part of one), so no update of the range changes a field of the
// range; every field can be summed before any spin of the range is written.
// And the range's draws are a fixed run of its stream (two outputs per
// unclamped vertex, whatever the outcomes), so they can be computed ahead,
// four streams' worth at a time, by the stream's jump
// a_{j+4} = a_j * M^8 + C8 (mod 2^64).
//
// How it keeps each result:
//  - Fields: each lane sums one row, h first, then + s_j * J_vj over the
//    row in stored order: the same doubles, the same operations in the same
//    order, so the same bits as Graph::field. Lanes whose row has ended are
//    left unchanged by a blend, never by adding a zero. No operation is
//    fused: this file, like all of the library, is compiled with
//    -ffp-contract=off, and its target (AVX2 without FMA) has no fused
//    multiply-add to contract into.
//  - Draws: exact integer arithmetic mod 2^64; each draw's high part and
//    a-state are those the scalar stream gives, and the stream is left past
//    the range's draws by the same jump.
//  - The memo: the wide form runs only while the memo is off for the sweep
//    (gibbs.cpp chooses the form), when the portable loop neither reads nor
//    fills it; so the memo's entries, its miss count and its on/off and rest
//    decisions are the same after either loop. While it is on, both forms
//    are the portable loop, which looks thresholds up one at a time.
//  - The estimate with its proven bound: heat_bath_estimate and
//    heat_bath_decide computed lane by lane with the same operations
//    (minpd/maxpd take the NaN operand's side exactly as minsd/maxsd; the
//    node index is read from the same shifter bits; Horner's rule in the
//    same order), so each lane's q and decision are the scalar ones, and the
//    bound |q - p| < kHeatBathError - 2^-53 proven in gibbs.h holds as it is.
//  - The exact fallback: a lane the estimate cannot decide, and every tie of
//    the high parts, is settled by the scalar code of the portable loop
//    (below and heat_bath_threshold) on that lane's field and draw.
//  - Spins are written, and energy changes added to the running total, in
//    update order after each group of four's decisions.
#include "gibbs/update.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <bit>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register (`__Y = __Y`), which its own -Wmaybe-uninitialized then
// reports where they are inlined; the warning is about the header, not this
// code, and is silenced for the header's lines only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace quorvel::gibbs::loop {

#if defined(__x86_64__)

// Helpers are inlined into the wide loops; only these functions, never the
// rest of the library, carry AVX2 instructions.
#define QV_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline
#define QV_AVX2 [[gnu::target("avx2")]]

namespace {

// Draws made at a time, a multiple of four.
constexpr std::size_t kBlock = 64;

// (x * k) mod 2^64 in each 64-bit lane, k split into 32-bit halves.
QV_AVX2_INLINE __m256i times(__m256i x, __m256i k_lo, __m256i k_hi) {
  const __m256i low = _mm256_mul_epu32(x, k_lo);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), k_lo),
                                         _mm256_mul_epu32(x, k_hi));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

// Pcg32::output(a) >> 6 in each lane: the XSH-RR output, rotated within the
// low 32 bits by shifts of 64-bit lanes (a count of 32 shifts everything
// out of them, as the rotation by 0 needs).
QV_AVX2_INLINE __m256i high_parts(__m256i a) {
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i x =
      _mm256_and_si256(_mm256_srli_epi64(_mm256_xor_si256(_mm256_srli_epi64(a, 18), a), 27), low32);
  const __m256i r = _mm256_srli_epi64(a, 59);
  const __m256i rotated = _mm256_or_si256(
      _mm256_srlv_epi64(x, r), _mm256_sllv_epi64(x, _mm256_sub_epi64(_mm256_set1_epi64x(32), r)));
  return _mm256_srli_epi64(_mm256_and_si256(rotated, low32), 6);
}

// The draws of a range, made kBlock at a time, four streams at once: lane l
// holds the a-state of draw 4q + l, and a -> a * M^8 + C8 moves it four
// draws on. Draws past the range's end may be made; they are never used, and
// the stream is moved past the used ones alone.
struct WideStream {
  __m256i a;
  __m256i k_lo, k_hi, add;

  QV_AVX2_INLINE WideStream(std::uint64_t a0, std::uint64_t inc) {
    const std::uint64_t c2 = inc * kM + inc;
    alignas(32) std::uint64_t lanes[4] = {a0, 0, 0, 0};
    for (int l = 1; l < 4; ++l) lanes[l] = lanes[l - 1] * kM2 + c2;
    // Four draws: (M^2)^4 and C2 * (1 + M^2 + M^4 + M^6).
    const std::uint64_t m4 = kM2 * kM2, m8 = m4 * m4;
    const std::uint64_t c8 = c2 * (1 + kM2 + m4 + m4 * kM2);
    a = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    k_lo = _mm256_set1_epi64x(static_cast<long long>(m8 & 0xFFFFFFFF));
    k_hi = _mm256_set1_epi64x(static_cast<long long>(m8 >> 32));
    add = _mm256_set1_epi64x(static_cast<long long>(c8));
  }

  // The next kBlock draws: high parts and a-states.
  QV_AVX2_INLINE void fill(std::uint64_t* high, std::uint64_t* states) {
    for (std::size_t i = 0; i < kBlock; i += 4) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(states + i), a);
      _mm256_store_si256(reinterpret_cast<__m256i*>(high + i), high_parts(a));
      a = _mm256_add_epi64(times(a, k_lo, k_hi), add);
    }
  }
};

// s_j * J_vj of the row entries p[0..4), one per lane.
template <class Rows>
QV_AVX2_INLINE __m256d terms(const Rows& r, const std::int8_t* s, const std::uint64_t* p) {
  const __m128i spin = _mm_set_epi32(s[r.id(p[3])], s[r.id(p[2])], s[r.id(p[1])], s[r.id(p[0])]);
  const __m256d J =
      _mm256_set_pd(*r.coupling(p[3]), *r.coupling(p[2]), *r.coupling(p[1]), *r.coupling(p[0]));
  return _mm256_mul_pd(_mm256_cvtepi32_pd(spin), J);
}

// The fields of the rows at positions k[0..4), one per lane. Terms up to the
// shortest row's length go to every lane; beyond it, each lane takes its
// own row's terms while they last, and a blend keeps the finished lanes'
// sums. Entries of a finished lane are read from a row that has one there.
template <class Rows>
QV_AVX2_INLINE __m256d fields(const Rows& r, const std::int8_t* s, const std::uint32_t* k) {
  std::uint64_t b[4], d[4];
  for (int l = 0; l < 4; ++l) {
    b[l] = r.begin(k[l]);
    d[l] = r.end(k[l]) - b[l];
  }
  __m256d f = _mm256_set_pd(r.bias(k[3]), r.bias(k[2]), r.bias(k[1]), r.bias(k[0]));
  const std::uint64_t shortest = std::min(std::min(d[0], d[1]), std::min(d[2], d[3]));
  const std::uint64_t longest = std::max(std::max(d[0], d[1]), std::max(d[2], d[3]));
  for (std::uint64_t t = 0; t < shortest; ++t) {
    const std::uint64_t p[4] = {b[0] + t, b[1] + t, b[2] + t, b[3] + t};
    f = _mm256_add_pd(f, terms(r, s, p));
  }
  if (longest > shortest) {
    int widest = 0;
    for (int l = 1; l < 4; ++l)
      if (d[l] > d[widest]) widest = l;
    for (std::uint64_t t = shortest; t < longest; ++t) {
      std::uint64_t p[4];
      std::int64_t live[4];
      for (int l = 0; l < 4; ++l) {
        live[l] = t < d[l] ? -1 : 0;
        p[l] = t < d[l] ? b[l] + t : b[widest] + t;
      }
      const __m256d keep = _mm256_castsi256_pd(
          _mm256_set_epi64x(live[3], live[2], live[1], live[0]));
      f = _mm256_blendv_pd(f, _mm256_add_pd(f, terms(r, s, p)), keep);
    }
  }
  return f;
}

// Bits 0..3: lanes whose draw falls below the estimate's window (up), and
// bits 4..7: lanes above it (down), for q = heat_bath_estimate(mb * g) and
// h = high * 2^-26, as heat_bath_decide does lane by lane.
QV_AVX2_INLINE int estimate_sides(__m256d x, __m256i high, const HeatBathTable& table) {
  constexpr double kShift = 0x1.8p52;
  const __m256d clamp = _mm256_max_pd(_mm256_min_pd(x, _mm256_set1_pd(HeatBathTable::kClamp)),
                                      _mm256_set1_pd(-HeatBathTable::kClamp));
  const __m256d y = _mm256_mul_pd(clamp, _mm256_set1_pd(HeatBathTable::kPerUnit));
  const __m256d t = _mm256_add_pd(y, _mm256_set1_pd(kShift));
  const __m256d o = _mm256_sub_pd(y, _mm256_sub_pd(t, _mm256_set1_pd(kShift)));
  const __m256i n = _mm256_add_epi64(
      _mm256_sub_epi64(_mm256_castpd_si256(t), _mm256_set1_epi64x(std::bit_cast<long long>(kShift))),
      _mm256_set1_epi64x(HeatBathTable::kCentre));
  alignas(32) std::uint64_t node[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(node), n);
  const __m256d r0 = _mm256_load_pd(table.nodes[node[0]].a);
  const __m256d r1 = _mm256_load_pd(table.nodes[node[1]].a);
  const __m256d r2 = _mm256_load_pd(table.nodes[node[2]].a);
  const __m256d r3 = _mm256_load_pd(table.nodes[node[3]].a);
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  const __m256d a0 = _mm256_permute2f128_pd(t0, t2, 0x20);
  const __m256d a1 = _mm256_permute2f128_pd(t1, t3, 0x20);
  const __m256d a2 = _mm256_permute2f128_pd(t0, t2, 0x31);
  const __m256d a3 = _mm256_permute2f128_pd(t1, t3, 0x31);
  const __m256d q = _mm256_add_pd(
      a0, _mm256_mul_pd(o, _mm256_add_pd(a1, _mm256_mul_pd(o, _mm256_add_pd(a2, _mm256_mul_pd(o, a3))))));
  // high < 2^26: its bits or'ed into 2^52's give the double 2^52 + high exactly.
  const __m256d two52 = _mm256_set1_pd(0x1.0p52);
  const __m256d h = _mm256_mul_pd(
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(high, _mm256_castpd_si256(two52))), two52),
      _mm256_set1_pd(0x1.0p-26));
  const __m256d up =
      _mm256_cmp_pd(h, _mm256_sub_pd(q, _mm256_set1_pd(kHeatBathError + 0x1.0p-26)), _CMP_LE_OQ);
  const __m256d down = _mm256_cmp_pd(h, _mm256_add_pd(q, _mm256_set1_pd(kHeatBathError)), _CMP_GE_OQ);
  return _mm256_movemask_pd(up) | (_mm256_movemask_pd(down) << 4);
}

template <bool kMask, bool kTrack, class Rows, class Draw>
QV_AVX2 std::uint64_t wide_range(const Rows& rows, std::size_t len, Draw& chain, Pass& pass) {
  const Rows r = rows;
  std::int8_t* const s = pass.spins;
  const std::uint8_t* const mask = pass.mask;
  const double mb = pass.mb;
  const HeatBathTable& estimates = heat_bath_table();
  const std::uint64_t inc = chain.inc;
  WideStream stream(chain.a_state(), inc);
  alignas(32) std::uint64_t high[kBlock];
  alignas(32) std::uint64_t states[kBlock];
  alignas(32) double g[4];
  std::size_t used = kBlock;  // draws of the buffer already given out
  std::uint64_t count = 0;
  double e = 0.0;
  if constexpr (kTrack) e = *pass.energy;
  const __m256d mbv = _mm256_set1_pd(mb);

  for (std::size_t k = 0; k < len;) {
    // The next four updates (fewer at the end); unused lanes repeat the first.
    std::uint32_t at[4] = {0, 0, 0, 0};
    std::size_t live = 0;
    if constexpr (kMask) {
      for (; k < len && live < 4; ++k) {
        at[live] = static_cast<std::uint32_t>(k);
        live += mask[r.vertex(k)] == 0;
      }
      if (live == 0) break;
    } else {
      live = std::min<std::size_t>(4, len - k);
      for (std::size_t l = 0; l < live; ++l) at[l] = static_cast<std::uint32_t>(k + l);
      k += live;
    }
    for (std::size_t l = live; l < 4; ++l) at[l] = at[0];
    if (used == kBlock) {
      stream.fill(high, states);
      used = 0;
    }
    for (std::size_t l = 0; l < 4; ++l) r.prefetch(at[l]);
    const __m256d f = fields(r, s, at);
    _mm256_store_pd(g, f);

    const int sides = estimate_sides(_mm256_mul_pd(mbv, f),
                             _mm256_load_si256(reinterpret_cast<const __m256i*>(high + used)),
                             estimates);
    for (std::size_t l = 0; l < live; ++l) {
      const Uniform u{static_cast<std::uint32_t>(high[used + l]), states[used + l] * kM + inc};
      int up = (sides >> l) & 1;
      if (((sides >> l) & 0x11) == 0) [[unlikely]]
        up = below(u, heat_bath_threshold(mb, g[l]));
      const std::uint32_t v = r.vertex(at[l]);
      const int next = 2 * up - 1;
      if constexpr (kTrack) e += static_cast<double>(s[v] - next) * g[l];
      s[v] = static_cast<std::int8_t>(next);
    }
    used += 4;
    count += live;
  }
  if constexpr (kTrack) *pass.energy = e;
  chain.skip(count);
  return count;
}

// ---- lane rows: integer problems, memo on or off ---------------------------------
//
// The same update loop over LaneRows, kLanes = 8 positions at a time. Each
// position keeps its own draw, field, threshold and decision; only the
// arithmetic is shared across lanes.
//  - Fields: 32-bit integer sums of h and s_j * J_vj (J negated where s_j is
//    -1, exact), converted to double at the end: by LaneRows'
//    field_is_integer_sum argument (update.h) these have the bits of
//    Graph::field's double sums. Padding entries add 0.
//  - Spins are gathered as the four bytes that end at each spin, so that
//    the spin is the top byte and gives the 32-bit word its sign (the
//    other three bytes are never used). Groups with a neighbour id below 3,
//    whose four bytes would start before the spins, read them one at a time.
//  - The memo (memo on): a group whose live lanes all find their fields'
//    bits in their slots takes the stored thresholds, all at once. A hit
//    changes nothing in the memo, so this is exactly what the portable
//    loop's lookups one at a time would read, leave and count. A group with
//    any miss is looked up one lane at a time in update order by the
//    portable loop's memo_threshold, so entries and misses follow as there.
//    Where the rows' fields take at most kFewValues integers, the loop
//    holds the memo's entries for all of them in registers (FewFields),
//    read from the table at the start of the range and again after every
//    group with a miss, so they never disagree with it; a tie of the high
//    parts reads the full threshold from the table. Otherwise the slots are
//    hashed in the lanes and the keys and thresholds gathered.
//  - The estimate (memo off): estimate_sides per half, the same operations
//    as heat_bath_estimate and heat_bath_decide lane by lane, with the
//    exact fallback (heat_bath_threshold, below) for the undecided lanes.
//  - Draws: lane l of a group holds the a-state of the group's l-th update;
//    a full group of unclamped positions moves every lane by eight draws,
//    a -> a * M^16 + C16. With a clamp mask the a-states are stepped one
//    draw at a time over the group's unclamped positions, in order. High
//    parts are computed in the lanes; the low part only on a tie (below).
//  - Spins are written, and energy changes added, lane by lane in update
//    order after the group's decisions: no field of the group depends on them.
//  - Real lane rows take the same loop with their fields summed in doubles
//    by real_field_halves: lane by lane the operations of Graph::field in
//    its order, a finished lane's sum kept by a blend. Their fields are
//    never looked up among few integers: the memo, while on, is read by the
//    hashed path.

// Lanes 0-3 and 4-7 of eight 64-bit values as one 8-bit mask from their top bits.
QV_AVX2_INLINE unsigned mask8(__m256i lo, __m256i hi) {
  return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(lo))) |
         static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(hi))) << 4;
}

// The memo's slots (FieldMemo::slot) of four fields' bits.
QV_AVX2_INLINE __m256i memo_slots(__m256i bits, __m256i k_lo, __m256i k_hi) {
  const __m256i folded = _mm256_xor_si256(bits, _mm256_srli_epi64(bits, 40));
  return _mm256_srli_epi64(times(folded, k_lo, k_hi), 64 - FieldMemo::kBits);
}

// The memo's entries for the fields low + i of a lane rows' range, which
// take at most kFewValues integers: bit i of the result when the slot of
// field low + i holds its bits, and then that slot's threshold >> 27 in
// th[i] (0 elsewhere). Thresholds are below 2^53, so th[i] < 2^26 and is
// compared with a draw's high part (also < 2^26) in 32-bit lanes.
inline std::uint32_t few_fields(const std::uint64_t* table, const LaneRows& rows,
                                std::uint32_t (&th)[LaneRows::kFewValues]) {
  std::uint32_t present = 0;
  for (std::uint32_t i = 0; i < LaneRows::kFewValues; ++i) {
    th[i] = 0;
    if (i >= rows.values) continue;
    const double f = static_cast<double>(rows.low + static_cast<std::int32_t>(i));
    const std::size_t slot = rows.slots[i];
    if (table[slot] == std::bit_cast<std::uint64_t>(f)) {
      present |= 1u << i;
      th[i] = static_cast<std::uint32_t>(table[FieldMemo::kSize + slot] >> 27);
    }
  }
  return present;
}

// few_fields' entries in four 8-entry tables, and their lookup by field
// index (field - low, in [0, values)): one permute per table in use, the
// tables chosen by bits 3 and 4 of the index.
struct FewFields {
  std::uint32_t present = 0;
  std::uint32_t tables = 0;  // ceil(values / 8)
  __m256i th[4];

  QV_AVX2_INLINE void read(const std::uint64_t* table, const LaneRows& rows) {
    alignas(32) std::uint32_t t[LaneRows::kFewValues];
    present = few_fields(table, rows, t);
    tables = (rows.values + 7) / 8;
    for (std::size_t i = 0; i < 4; ++i) th[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 8 * i));
  }
  // One bit per lane whose field has an entry.
  QV_AVX2_INLINE unsigned found(__m256i at) const {
    const __m256i bit = _mm256_slli_epi32(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(present)), at), 31);
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(bit)));
  }
  // The entries' thresholds >> 27, one per lane.
  QV_AVX2_INLINE __m256i thresholds(__m256i at) const {
    __m256i t = _mm256_permutevar8x32_epi32(th[0], at);
    if (tables > 1) {
      const __m256 bit3 = _mm256_castsi256_ps(_mm256_slli_epi32(at, 28));
      __m256i u = _mm256_permutevar8x32_epi32(th[1], at);
      if (tables > 2) {
        const __m256i w = _mm256_castps_si256(_mm256_blendv_ps(
            _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(th[2], at)),
            _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(th[3], at)), bit3));
        u = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(t), _mm256_castsi256_ps(u), bit3));
        return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(u), _mm256_castsi256_ps(w),
                                                    _mm256_castsi256_ps(_mm256_slli_epi32(at, 27))));
      }
      t = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(t), _mm256_castsi256_ps(u), bit3));
    }
    return t;
  }
};

// The low 32 bits of lanes 0-3 (lo) and 4-7 (hi) of eight 64-bit values,
// as eight 32-bit lanes in order.
QV_AVX2_INLINE __m256i low_halves(__m256i lo, __m256i hi) {
  const __m256i mixed = _mm256_blend_epi32(lo, _mm256_slli_epi64(hi, 32), 0xAA);
  return _mm256_permutevar8x32_epi32(mixed, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

// The jump of a stream's a-state by `draws` draws: a -> a * mult + plus.
struct Jump {
  std::uint64_t mult = 1, plus = 0;
  Jump(std::uint64_t inc, std::uint64_t draws) {
    const std::uint64_t c2 = inc * kM + inc;
    for (std::uint64_t i = 0; i < draws; ++i) {
      mult *= kM2;
      plus = plus * kM2 + c2;
    }
  }
};

// Groups decided before their spins are written. A gather reads four bytes
// of which only one is a neighbour's spin; the other three may be spins of
// the class just written, and a load that overlaps stores still in flight
// waits for them. Writing a block's spins after all of its gathers keeps
// that wait to the block's edges.
constexpr std::size_t kBlockGroups = 32;

// Each group's work is one long chain of dependent steps: the gathers and
// sums of its fields, then, on the estimate's path, the estimate of p with
// its table reads and polynomial. Done group after group, the processor
// holds too few groups' chains at once to overlap them. So on the
// estimate's path the loops run two passes over a block, kEstimateLag
// groups apart: the first sums the fields and steps the draws of a group
// into the Block, the second decides the group kEstimateLag before it, in
// update order. That measured 1.7 times faster on Gaussian 3-regular
// graphs (and a lag of 4 faster than 2 or a whole block). The memo's path,
// whose chains are short, measured faster with no lag. The passes change
// no operation, only the order of independent ones: no field or draw of a
// block depends on a decision of the block.
constexpr std::size_t kEstimateLag = 4;
struct Block {
  alignas(64) double g[kBlockGroups * LaneRows::kLanes];          // fields
  alignas(64) std::int32_t sum[kBlockGroups * LaneRows::kLanes];  // as integers (lane rows)
  alignas(64) std::uint64_t a[kBlockGroups * LaneRows::kLanes];   // a-states of the draws
  unsigned live[kBlockGroups];                                    // lanes that update
};

// Byte l of kSigns[m]: +1 where bit l of m is set, else -1; of kLive[m]:
// 0xFF where bit l is set, else 0.
constexpr auto kSigns = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned m = 0; m < 256; ++m)
    for (unsigned l = 0; l < 8; ++l) t[m] |= std::uint64_t{(m >> l) & 1 ? 0x01u : 0xFFu} << (8 * l);
  return t;
}();
constexpr auto kLive = [] {
  std::array<std::uint64_t, 256> t{};
  for (unsigned m = 0; m < 256; ++m)
    for (unsigned l = 0; l < 8; ++l) t[m] |= std::uint64_t{(m >> l) & 1 ? 0xFFu : 0u} << (8 * l);
  return t;
}();

// The arrays of a lane rows' range and the spins, read once into locals by
// each loop: the byte stores into the spins may alias any memory, so
// anything read through a pointer would be reloaded after every store.
struct LaneView {
  const std::uint32_t* vs;
  std::size_t len;
  const LaneRows::Group* groups;
  const std::int8_t* h;
  const std::uint32_t* ids;
  const std::int16_t* offsets;
  const std::int8_t* J;
  std::int8_t* s;
  // A 32-bit read here at offset id ends at spin id (ids below 3 never use it).
  const int* ending;
  LaneView(const LaneRows& rows, std::int8_t* spins)
      : vs(rows.vs),
        len(rows.len),
        groups(rows.groups.get()),
        h(rows.h.get()),
        ids(rows.ids.get()),
        offsets(rows.offsets.get()),
        J(rows.J.get()),
        s(spins),
        ending(reinterpret_cast<const int*>(reinterpret_cast<std::uintptr_t>(spins) - 3)) {}
};

// The spins at ids[0 .. 8) as 32-bit +-1, read one at a time: for groups
// with an id below 3, whose gathered words would start before the spins.
QV_AVX2_INLINE __m256i spins_one_by_one(const std::int8_t* s, const std::uint32_t* ids) {
  alignas(32) std::int32_t one[LaneRows::kLanes];
  for (std::size_t l = 0; l < LaneRows::kLanes; ++l) one[l] = s[ids[l]];
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(one));
}

// The arrays of a real lane rows' range and the spins, as LaneView.
struct RealLaneView {
  const std::uint32_t* vs;
  std::size_t len;
  const RealLaneRows::Group* groups;
  const double* h;
  const std::uint32_t* degree;
  const std::uint32_t* ids;
  const double* J;
  std::int8_t* s;
  const int* ending;
  RealLaneView(const RealLaneRows& rows, std::int8_t* spins)
      : vs(rows.vs),
        len(rows.len),
        groups(rows.groups.get()),
        h(rows.h.get()),
        degree(rows.degree.get()),
        ids(rows.ids.get()),
        J(rows.J.get()),
        s(spins),
        ending(reinterpret_cast<const int*>(reinterpret_cast<std::uintptr_t>(spins) - 3)) {}
};

// One entry's spins of every lane (ids at `at`) as 32-bit +-1.
QV_AVX2_INLINE __m256i real_spin_words(const RealLaneView& r, const std::uint32_t* at, bool near) {
  if (near) [[unlikely]]
    return spins_one_by_one(r.s, at);
  // The gathered word's top byte is the spin: shifted down with its sign.
  return _mm256_srai_epi32(
      _mm256_i32gather_epi32(r.ending, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), 1), 24);
}

// The double fields of group q as real_fields gives them, in two halves of
// four lanes, stored at out[0 .. 8). In a ragged group a finished lane's
// sum is kept by a blend, never by adding a zero.
QV_AVX2_INLINE void real_field_halves(const RealLaneView& r, std::size_t q, double* out) {
  constexpr std::size_t W = RealLaneRows::kLanes;
  const RealLaneRows::Group grp = r.groups[q];
  __m256d lo = _mm256_loadu_pd(r.h + q * W), hi = _mm256_loadu_pd(r.h + q * W + 4);
  const std::uint32_t* id = r.ids + grp.at;
  const double* J = r.J + grp.at;
  const bool near = (grp.form & RealLaneRows::kNear) != 0;
  if ((grp.form & RealLaneRows::kRagged) == 0) [[likely]] {
    for (std::uint32_t t = 0; t < grp.depth; ++t, id += W, J += W) {
      const __m256i spin = real_spin_words(r, id, near);
      lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(spin)), _mm256_loadu_pd(J)));
      hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(spin, 1)),
                                           _mm256_loadu_pd(J + 4)));
    }
  } else {
    // Row lengths are at most LaneRows::kMaxDegree, so a signed compare serves.
    const __m256i degree = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.degree + q * W));
    for (std::uint32_t t = 0; t < grp.depth; ++t, id += W, J += W) {
      const __m256i going = _mm256_cmpgt_epi32(degree, _mm256_set1_epi32(static_cast<int>(t)));
      const __m256i spin = real_spin_words(r, id, near);
      const __m256d add_lo =
          _mm256_add_pd(lo, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(spin)), _mm256_loadu_pd(J)));
      const __m256d add_hi = _mm256_add_pd(
          hi, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(spin, 1)), _mm256_loadu_pd(J + 4)));
      lo = _mm256_blendv_pd(lo, add_lo, _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(going))));
      hi = _mm256_blendv_pd(hi, add_hi,
                            _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(going, 1))));
    }
  }
  _mm256_store_pd(out, lo);
  _mm256_store_pd(out + 4, hi);
}

// s_j * J_vj of one entry of every lane as 32-bit integers: J negated where
// the spin (the top byte of each gathered word, which gives it its sign)
// is -1.
QV_AVX2_INLINE __m256i lane_terms(__m256i spin, const std::int8_t* J) {
  const __m256i Jv = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(J)));
  return _mm256_sign_epi32(Jv, spin);
}

// The 32-bit fields of group q, one per lane: h, then + s_j * J_vj for each
// entry in row order. Spins are gathered as the four bytes that end at each
// spin, at ids read whole or as offsets from the lanes' vertices.
QV_AVX2_INLINE __m256i lane_fields(const LaneView& r, std::size_t q) {
  constexpr std::size_t W = LaneRows::kLanes;
  const LaneRows::Group grp = r.groups[q];
  __m256i sum = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.h + q * W)));
  const std::int8_t* J = r.J + grp.at;
  if (grp.form == LaneRows::kNarrowIds) [[likely]] {
    const __m256i base = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.vs + q * W));
    const std::int16_t* off = r.offsets + grp.id_at;
    for (std::uint32_t t = 0; t < grp.depth; ++t, off += W, J += W) {
      const __m256i id = _mm256_add_epi32(
          base, _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(off))));
      sum = _mm256_add_epi32(sum, lane_terms(_mm256_i32gather_epi32(r.ending, id, 1), J));
    }
    return sum;
  }
  const std::uint32_t* id = r.ids + grp.id_at;
  for (std::uint32_t t = 0; t < grp.depth; ++t, id += W, J += W) {
    __m256i spin;
    if (grp.form == LaneRows::kWideIds) [[likely]] {
      spin = _mm256_i32gather_epi32(r.ending, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(id)), 1);
    } else {
      spin = spins_one_by_one(r.s, id);
    }
    sum = _mm256_add_epi32(sum, lane_terms(spin, J));
  }
  return sum;
}

// Writes the new spins of groups [q0, q_end), kept in `next` (0 for clamped
// positions, which keep their spins), in list order.
template <bool kMask, class View>
QV_AVX2_INLINE void write_block(const View& r, std::size_t q0, std::size_t q_end,
                                const std::int8_t* next) {
  constexpr std::size_t W = LaneRows::kLanes;
  const std::size_t end = std::min(r.len, q_end * W);
  for (std::size_t k = q0 * W; k < end; ++k) {
    const std::int8_t spin = next[k - q0 * W];
    if constexpr (kMask) {
      if (spin == 0) continue;
    }
    r.s[r.vs[k]] = spin;
  }
}

// The lanes of the group at positions [k, k + span) that update, one bit
// each: all of them, less the clamped ones under a clamp mask.
template <bool kMask>
QV_AVX2_INLINE unsigned live_lanes(const std::uint8_t* mask, const std::uint32_t* vs,
                                   std::size_t k, std::size_t span) {
  unsigned live = (1u << span) - 1;
  if constexpr (kMask) {
    for (std::size_t l = 0; l < span; ++l)
      if (mask[vs[k + l]] != 0) live &= ~(1u << l);
  }
  return live;
}

// Settles a group's decisions `up`: its new spins go to `out` (0 for
// clamped lanes), and, when tracked, the energy changes of its live lanes,
// from their fields g, are added to e in update order. Returns the number
// of positions updated.
template <bool kMask, bool kTrack>
QV_AVX2_INLINE unsigned settle_group(unsigned up, unsigned live, std::size_t span,
                                     const std::int8_t* s, const std::uint32_t* vs,
                                     const double* g, std::int8_t* out, double& e) {
  constexpr std::size_t W = LaneRows::kLanes;
  std::uint64_t signs = kSigns[up & 0xFF];
  if constexpr (kMask) signs &= kLive[live];
  std::memcpy(out, &signs, W);
  if constexpr (kTrack) {
    for (std::size_t l = 0; l < span; ++l)
      if ((live >> l) & 1) e += static_cast<double>(s[vs[l]] - out[l]) * g[l];
  }
  return static_cast<unsigned>(std::popcount(live));
}

template <bool kMemo, bool kMask, bool kTrack, class Draw, class Rows>
QV_AVX2 std::uint64_t lane_range(const Rows& rows, Draw& chain, Pass& pass) {
  // Integer lane rows, or real ones (which hold no few-fields memo).
  constexpr bool kReal = std::is_same_v<Rows, RealLaneRows>;
  using View = std::conditional_t<kReal, RealLaneView, LaneView>;
  constexpr std::size_t W = LaneRows::kLanes;
  const std::size_t len = rows.len;
  const std::uint32_t* const vs = rows.vs;
  std::int8_t* const s = pass.spins;
  const View view(rows, s);
  const std::uint8_t* const mask = pass.mask;
  const double mb = pass.mb;
  std::uint64_t* const table = pass.memo->table.data();
  const HeatBathTable& estimates = heat_bath_table();
  const std::uint64_t inc = chain.inc;
  const std::uint64_t c2 = inc * kM + inc;

  // The a-states of the next eight draws, lanes 0-3 and 4-7.
  alignas(32) std::uint64_t a[W];
  a[0] = chain.a_state();
  for (std::size_t l = 1; l < W; ++l) a[l] = a[l - 1] * kM2 + c2;
  __m256i a_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(a));
  __m256i a_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(a + 4));
  const Jump eight(inc, W);
  const __m256i j_lo = _mm256_set1_epi64x(static_cast<long long>(eight.mult & 0xFFFFFFFF));
  const __m256i j_hi = _mm256_set1_epi64x(static_cast<long long>(eight.mult >> 32));
  const __m256i j_add = _mm256_set1_epi64x(static_cast<long long>(eight.plus));
  const __m256i slot_lo = _mm256_set1_epi64x(static_cast<long long>(0xD6E8FEB86659FD93ULL & 0xFFFFFFFF));
  const __m256i slot_hi = _mm256_set1_epi64x(static_cast<long long>(0xD6E8FEB86659FD93ULL >> 32));
  const __m256d mbv = _mm256_set1_pd(mb);
  std::uint64_t next_a = a[0];  // the clamped form's scalar stream
  // The memo's entries for the rows' few fields, if they take few.
  bool few = false;
  __m256i low = _mm256_setzero_si256();
  FewFields memo;
  if constexpr (!kReal) {
    few = rows.values != 0;
    low = _mm256_set1_epi32(rows.low);
    if constexpr (kMemo) {
      if (few) memo.read(table, rows);
    }
  }

  std::uint64_t missed = 0, count = 0;
  double e = 0.0;
  if constexpr (kTrack) e = *pass.energy;
  alignas(32) double g[W];
  alignas(32) std::uint64_t T[W];

  // The new spins of a block of groups, 0 for clamped positions.
  alignas(32) std::int8_t next[kBlockGroups * W];
  Block block;
  constexpr std::size_t kLag = kMemo ? 0 : kEstimateLag;
  const std::size_t group_count = rows.group_count();
  for (std::size_t q0 = 0; q0 < group_count; q0 += kBlockGroups) {
  const std::size_t q_end = std::min(group_count, q0 + kBlockGroups);
  for (std::size_t i = q0; i < q_end + kLag; ++i) {
  // The first pass: the fields (32-bit integer sums for integer rows,
  // doubles for real ones) and the draws' a-states of group i.
  if (i < q_end) {
    const std::size_t q = i;
    const std::size_t b = (q - q0) * W;
    const unsigned live = live_lanes<kMask>(mask, vs, q * W, std::min(W, len - q * W));
    block.live[q - q0] = live;
    if (!kMask || live != 0) {
    if constexpr (kReal)
      real_field_halves(view, q, block.g + b);
    else
      _mm256_store_si256(reinterpret_cast<__m256i*>(block.sum + b), lane_fields(view, q));
    if constexpr (kMask) {
      for (std::size_t l = 0; l < W; ++l) {
        block.a[b + l] = next_a;
        if ((live >> l) & 1) next_a = next_a * kM2 + c2;
      }
    } else {
      _mm256_store_si256(reinterpret_cast<__m256i*>(block.a + b), a_lo);
      _mm256_store_si256(reinterpret_cast<__m256i*>(block.a + b + 4), a_hi);
      a_lo = _mm256_add_epi64(times(a_lo, j_lo, j_hi), j_add);
      a_hi = _mm256_add_epi64(times(a_hi, j_lo, j_hi), j_add);
    }
    }
  }

  // The second pass: the decisions of group i - kLag, in update order.
  if (i >= q0 + kLag) {
    const std::size_t q = i - kLag;
    const std::size_t b = (q - q0) * W;
    const std::size_t k = q * W;
    const std::size_t span = std::min(W, len - k);
    const unsigned live = block.live[q - q0];
    std::int8_t* const out = next + b;
    if constexpr (kMask) {
      if (live == 0) {
        std::memset(out, 0, W);
        continue;
      }
    }
    __m256i sum = _mm256_setzero_si256();
    __m256d g_lo, g_hi;
    if constexpr (kReal) {
      g_lo = _mm256_load_pd(block.g + b);
      g_hi = _mm256_load_pd(block.g + b + 4);
    } else {
      sum = _mm256_load_si256(reinterpret_cast<const __m256i*>(block.sum + b));
      g_lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(sum));
      g_hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(sum, 1));
    }
    const __m256i o_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(block.a + b));
    const __m256i o_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(block.a + b + 4));
    const __m256i high_lo = high_parts(o_lo), high_hi = high_parts(o_hi);

    // The decisions: bit l of up for +1.
    unsigned up;
    if (kMemo && !kReal && few) {
      const __m256i at = _mm256_sub_epi32(sum, low);
      __m256i th;
      bool stored = false;  // T holds the group's thresholds
      if ((memo.found(at) & live) == live) [[likely]] {
        th = memo.thresholds(at);
      } else {
        _mm256_store_pd(g, g_lo);
        _mm256_store_pd(g + 4, g_hi);
        for (std::size_t l = 0; l < W; ++l)
          T[l] = (live >> l) & 1 ? memo_threshold(table, mb, g[l], missed) : 0;
        stored = true;
        th = low_halves(_mm256_srli_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(T)), 27),
                        _mm256_srli_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(T + 4)), 27));
        if constexpr (!kReal) memo.read(table, rows);
      }
      const __m256i high = low_halves(high_lo, high_hi);
      up = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(th, high))));
      const unsigned tie =
          static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(th, high)))) & live;
      if (tie != 0) [[unlikely]] {
        alignas(32) std::uint32_t h32[W];
        alignas(32) std::int32_t field[W];
        _mm256_store_si256(reinterpret_cast<__m256i*>(h32), high);
        _mm256_store_si256(reinterpret_cast<__m256i*>(field), sum);
        for (std::size_t l = 0; l < W; ++l)
          if ((tie >> l) & 1) {
            // Without a miss, the threshold is read from the slot the lookup found.
            std::uint64_t Tl = T[l];
            if constexpr (!kReal) {
              if (!stored) Tl = table[FieldMemo::kSize + rows.slots[static_cast<std::size_t>(field[l] - rows.low)]];
            }
            const Uniform u{h32[l], block.a[b + l] * kM + inc};
            up = (up & ~(1u << l)) | static_cast<unsigned>(below(u, Tl)) << l;
          }
      }
    } else if constexpr (kMemo) {
      const __m256i bits_lo = _mm256_castpd_si256(g_lo), bits_hi = _mm256_castpd_si256(g_hi);
      const __m256i sl_lo = memo_slots(bits_lo, slot_lo, slot_hi);
      const __m256i sl_hi = memo_slots(bits_hi, slot_lo, slot_hi);
      const auto* keys = reinterpret_cast<const long long*>(table);
      const unsigned hit = mask8(_mm256_cmpeq_epi64(_mm256_i64gather_epi64(keys, sl_lo, 8), bits_lo),
                                 _mm256_cmpeq_epi64(_mm256_i64gather_epi64(keys, sl_hi, 8), bits_hi));
      __m256i T_lo, T_hi;
      if ((hit & live) == live) [[likely]] {
        const auto* values = keys + FieldMemo::kSize;
        T_lo = _mm256_i64gather_epi64(values, sl_lo, 8);
        T_hi = _mm256_i64gather_epi64(values, sl_hi, 8);
      } else {
        _mm256_store_pd(g, g_lo);
        _mm256_store_pd(g + 4, g_hi);
        for (std::size_t l = 0; l < W; ++l)
          T[l] = (live >> l) & 1 ? memo_threshold(table, mb, g[l], missed) : 0;
        T_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(T));
        T_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(T + 4));
      }
      const __m256i th_lo = _mm256_srli_epi64(T_lo, 27), th_hi = _mm256_srli_epi64(T_hi, 27);
      up = mask8(_mm256_cmpgt_epi64(th_lo, high_lo), _mm256_cmpgt_epi64(th_hi, high_hi));
      const unsigned tie =
          mask8(_mm256_cmpeq_epi64(th_lo, high_lo), _mm256_cmpeq_epi64(th_hi, high_hi)) & live;
      if (tie != 0) [[unlikely]] {
        alignas(32) std::uint64_t high[W];
        _mm256_store_si256(reinterpret_cast<__m256i*>(high), high_lo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(high + 4), high_hi);
        _mm256_store_si256(reinterpret_cast<__m256i*>(T), T_lo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(T + 4), T_hi);
        for (std::size_t l = 0; l < W; ++l)
          if ((tie >> l) & 1) {
            const Uniform u{static_cast<std::uint32_t>(high[l]), block.a[b + l] * kM + inc};
            up = (up & ~(1u << l)) | static_cast<unsigned>(below(u, T[l])) << l;
          }
      }
    } else {
      const int lo = estimate_sides(_mm256_mul_pd(mbv, g_lo), high_lo, estimates);
      const int hi = estimate_sides(_mm256_mul_pd(mbv, g_hi), high_hi, estimates);
      up = static_cast<unsigned>((lo & 15) | (hi & 15) << 4);
      const unsigned down = static_cast<unsigned>((lo >> 4) | (hi >> 4) << 4);
      const unsigned open = ~(up | down) & live;
      if (open != 0) [[unlikely]] {
        _mm256_store_pd(g, g_lo);
        _mm256_store_pd(g + 4, g_hi);
        alignas(32) std::uint64_t high[W];
        _mm256_store_si256(reinterpret_cast<__m256i*>(high), high_lo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(high + 4), high_hi);
        for (std::size_t l = 0; l < W; ++l)
          if ((open >> l) & 1) {
            const Uniform u{static_cast<std::uint32_t>(high[l]), block.a[b + l] * kM + inc};
            up |= static_cast<unsigned>(below(u, heat_bath_threshold(mb, g[l]))) << l;
          }
      }
    }

    // The new spins, and the energy changes in update order (the spins of
    // the block are written only after all its decisions).
    if constexpr (kTrack) {
      _mm256_store_pd(g, g_lo);
      _mm256_store_pd(g + 4, g_hi);
    }
    count += settle_group<kMask, kTrack>(up, live, span, s, vs + k, g, out, e);
  }
  }
  write_block<kMask>(view, q0, q_end, next);
  }
  if constexpr (kTrack) *pass.energy = e;
  chain.skip(count);
  pass.memo->misses += missed;
  return count;
}

// ---- lane rows with AVX-512 ----------------------------------------------------------
//
// The lane rows' loop above, eight positions at a time, where the processor
// has AVX-512 F, DQ, BW and VL: the same fields, draws, memo lookups and
// estimate, so the same spins, counts, stream states, memo state and
// tracked energies, bit for bit. What differs is only how each is computed:
//  - Draws: the eight a-states sit in one register and step by a native
//    64-bit multiply (a -> a * M^16 + C16 for a full group). With a clamp
//    mask the next eight draws' a-states are expanded into the group's
//    unclamped lanes, in order, and the register then moves on by as many
//    draws as the group took (one of nine jumps). High parts are the
//    XSH-RR output rotated in 32-bit lanes, >> 6.
//  - The memo, where the rows' fields take at most kFewValues integers
//    (LaneRows::values; a +-J torus takes 9, a +-1 3-regular graph 7):
//    held in registers as in the AVX2 form, in two 16-entry tables
//    (FewFields512) read by one two-table permute. On wider fields the
//    slots are hashed in the lanes (native 64-bit multiply) and the keys
//    and thresholds gathered.
//  - The estimate (memo off): estimate_sides8, the AVX2 form's
//    estimate_sides for all eight lanes in one pass, with the same exact
//    fallback.
//  - Real lane rows take the same loop with their fields summed in doubles
//    by real_fields: lane by lane the operations of Graph::field in its
//    order, a finished lane's adds masked off. Their fields are never
//    looked up among few integers: the memo, while on, is read by the
//    hashed path.

#define QV_AVX512 [[gnu::target("avx2,avx512f,avx512dq,avx512bw,avx512vl")]]
#define QV_AVX512_INLINE [[gnu::target("avx2,avx512f,avx512dq,avx512bw,avx512vl"), gnu::always_inline]] inline

// Pcg32::output(a) >> 6 of the eight a-states, as 32-bit lanes.
QV_AVX512_INLINE __m256i high_parts8(__m512i a) {
  const __m256i x = _mm512_cvtepi64_epi32(_mm512_srli_epi64(_mm512_xor_si512(_mm512_srli_epi64(a, 18), a), 27));
  const __m256i r = _mm512_cvtepi64_epi32(_mm512_srli_epi64(a, 59));
  return _mm256_srli_epi32(_mm256_rorv_epi32(x, r), 6);
}

// The estimate's nodes l and l + 4 (node indices at `node`), side by side.
QV_AVX512_INLINE __m512d node_pair(const HeatBathTable& table, const std::uint64_t* node, int l) {
  return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_load_pd(table.nodes[node[l]].a)),
                            _mm256_load_pd(table.nodes[node[l + 4]].a), 1);
}

// estimate_sides for eight lanes at once, in 512-bit registers (mixing
// 256-bit arithmetic into the AVX-512 loop measured slower): bits 0..7 of
// the result for lanes whose draw falls below the estimate's window (up),
// bits 8..15 for lanes above it (down). The same operations lane by lane as
// heat_bath_estimate and heat_bath_decide: vminpd and vmaxpd return their
// second operand where either is NaN, as minsd and maxsd; the node index
// is read from the shifter's bits; the nodes' rows are loaded whole and
// transposed, not recomputed; Horner's rule runs in the same order; and h =
// high * 2^-26 is exact (high < 2^26 converts exactly).
QV_AVX512_INLINE unsigned estimate_sides8(__m512d x, __m256i high, const HeatBathTable& table) {
  constexpr double kShift = 0x1.8p52;
  const __m512d clamp = _mm512_max_pd(_mm512_min_pd(x, _mm512_set1_pd(HeatBathTable::kClamp)),
                                      _mm512_set1_pd(-HeatBathTable::kClamp));
  const __m512d y = _mm512_mul_pd(clamp, _mm512_set1_pd(HeatBathTable::kPerUnit));
  const __m512d t = _mm512_add_pd(y, _mm512_set1_pd(kShift));
  const __m512d o = _mm512_sub_pd(y, _mm512_sub_pd(t, _mm512_set1_pd(kShift)));
  const __m512i n = _mm512_add_epi64(
      _mm512_sub_epi64(_mm512_castpd_si512(t), _mm512_set1_epi64(std::bit_cast<long long>(kShift))),
      _mm512_set1_epi64(HeatBathTable::kCentre));
  alignas(64) std::uint64_t node[8];
  _mm512_store_si512(node, n);
  // Rows l and l + 4 side by side, then a 4 x 4 transpose in each half.
  const __m512d p0 = node_pair(table, node, 0), p1 = node_pair(table, node, 1);
  const __m512d p2 = node_pair(table, node, 2), p3 = node_pair(table, node, 3);
  const __m512d t0 = _mm512_unpacklo_pd(p0, p1), t1 = _mm512_unpackhi_pd(p0, p1);
  const __m512d t2 = _mm512_unpacklo_pd(p2, p3), t3 = _mm512_unpackhi_pd(p2, p3);
  const __m512i even = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i odd = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  const __m512d a0 = _mm512_permutex2var_pd(t0, even, t2), a2 = _mm512_permutex2var_pd(t0, odd, t2);
  const __m512d a1 = _mm512_permutex2var_pd(t1, even, t3), a3 = _mm512_permutex2var_pd(t1, odd, t3);
  const __m512d q = _mm512_add_pd(
      a0, _mm512_mul_pd(o, _mm512_add_pd(a1, _mm512_mul_pd(o, _mm512_add_pd(a2, _mm512_mul_pd(o, a3))))));
  const __m512d h = _mm512_mul_pd(_mm512_cvtepu32_pd(high), _mm512_set1_pd(0x1.0p-26));
  const unsigned up =
      _mm512_cmp_pd_mask(h, _mm512_sub_pd(q, _mm512_set1_pd(kHeatBathError + 0x1.0p-26)), _CMP_LE_OQ);
  const unsigned down = _mm512_cmp_pd_mask(h, _mm512_add_pd(q, _mm512_set1_pd(kHeatBathError)), _CMP_GE_OQ);
  return up | down << 8;
}

// few_fields' entries in two 16-entry tables.
struct FewFields512 {
  std::uint32_t present = 0;
  __m512i th_lo, th_hi;

  QV_AVX512_INLINE void read(const std::uint64_t* table, const LaneRows& rows) {
    alignas(64) std::uint32_t th[LaneRows::kFewValues];
    present = few_fields(table, rows, th);
    th_lo = _mm512_load_si512(th);
    th_hi = _mm512_load_si512(th + 16);
  }
};

// One entry's spins of every lane (ids at `at`) as doubles, +-1.0.
QV_AVX512_INLINE __m512d real_spins(const RealLaneView& r, const std::uint32_t* at, bool near) {
  return _mm512_cvtepi32_pd(real_spin_words(r, at, near));
}

// The double fields of group q, one per lane: h, then + s_j * J_vj for each
// entry of the lane's row in stored order, one rounding per multiply and per
// add, as Graph::field. In a ragged group the adds of a finished lane are
// masked off.
QV_AVX512_INLINE __m512d real_fields(const RealLaneView& r, std::size_t q) {
  constexpr std::size_t W = RealLaneRows::kLanes;
  const RealLaneRows::Group grp = r.groups[q];
  __m512d f = _mm512_loadu_pd(r.h + q * W);
  const std::uint32_t* id = r.ids + grp.at;
  const double* J = r.J + grp.at;
  const bool near = (grp.form & RealLaneRows::kNear) != 0;
  if ((grp.form & RealLaneRows::kRagged) == 0) [[likely]] {
    for (std::uint32_t t = 0; t < grp.depth; ++t, id += W, J += W)
      f = _mm512_add_pd(f, _mm512_mul_pd(real_spins(r, id, near), _mm512_loadu_pd(J)));
    return f;
  }
  const __m256i degree = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.degree + q * W));
  for (std::uint32_t t = 0; t < grp.depth; ++t, id += W, J += W) {
    const __mmask8 going = _mm256_cmpgt_epu32_mask(degree, _mm256_set1_epi32(static_cast<int>(t)));
    f = _mm512_mask_add_pd(f, going, f, _mm512_mul_pd(real_spins(r, id, near), _mm512_loadu_pd(J)));
  }
  return f;
}

template <bool kMemo, bool kMask, bool kTrack, class Draw, class Rows>
QV_AVX512 std::uint64_t lane_range512(const Rows& rows, Draw& chain, Pass& pass) {
  // Integer lane rows, or real ones (which hold no few-fields memo).
  constexpr bool kReal = std::is_same_v<Rows, RealLaneRows>;
  using View = std::conditional_t<kReal, RealLaneView, LaneView>;
  constexpr std::size_t W = LaneRows::kLanes;
  const std::size_t len = rows.len;
  const std::uint32_t* const vs = rows.vs;
  std::int8_t* const s = pass.spins;
  const View view(rows, s);
  const std::uint8_t* const mask = pass.mask;
  const double mb = pass.mb;
  std::uint64_t* const table = pass.memo->table.data();
  const HeatBathTable& estimates = heat_bath_table();
  const std::uint64_t inc = chain.inc;

  // The a-states of the next eight draws, and the jumps by 0 .. 8 draws.
  alignas(64) std::uint64_t a[W];
  a[0] = chain.a_state();
  const std::uint64_t c2 = inc * kM + inc;
  for (std::size_t l = 1; l < W; ++l) a[l] = a[l - 1] * kM2 + c2;
  __m512i A = _mm512_load_si512(a);
  std::uint64_t mult[W + 1], plus[W + 1];
  for (std::size_t d = 0; d <= W; ++d) {
    const Jump jump(inc, d);
    mult[d] = jump.mult;
    plus[d] = jump.plus;
  }
  const __m512i j_mult = _mm512_set1_epi64(static_cast<long long>(mult[W]));
  const __m512i j_plus = _mm512_set1_epi64(static_cast<long long>(plus[W]));
  const __m512i slot_mult = _mm512_set1_epi64(static_cast<long long>(0xD6E8FEB86659FD93ULL));
  bool few = false;
  __m256i low = _mm256_setzero_si256();
  FewFields512 memo;
  if constexpr (!kReal) {
    low = _mm256_set1_epi32(rows.low);
    few = rows.values != 0;
    if constexpr (kMemo) {
      if (few) memo.read(table, rows);
    }
  }

  std::uint64_t missed = 0, count = 0;
  double e = 0.0;
  if constexpr (kTrack) e = *pass.energy;
  alignas(64) std::uint64_t T[W];
  alignas(32) std::uint32_t high[W];

  alignas(64) std::int8_t next[kBlockGroups * W];
  Block block;
  constexpr std::size_t kLag = kMemo ? 0 : kEstimateLag;
  const std::size_t group_count = rows.group_count();
  for (std::size_t q0 = 0; q0 < group_count; q0 += kBlockGroups) {
  const std::size_t q_end = std::min(group_count, q0 + kBlockGroups);
  for (std::size_t i = q0; i < q_end + kLag; ++i) {
  // The first pass: the fields (sums in 32-bit integers for integer rows,
  // and as doubles) and the draws' a-states of group i.
  if (i < q_end) {
    const std::size_t q = i;
    const std::size_t b = (q - q0) * W;
    const unsigned live = live_lanes<kMask>(mask, vs, q * W, std::min(W, len - q * W));
    block.live[q - q0] = live;
    if (!kMask || live != 0) {
    __m512d g8;
    if constexpr (kReal) {
      g8 = real_fields(view, q);
    } else {
      const __m256i sum = lane_fields(view, q);
      _mm256_store_si256(reinterpret_cast<__m256i*>(block.sum + b), sum);
      g8 = _mm512_cvtepi32_pd(sum);
    }
    _mm512_store_pd(block.g + b, g8);
    __m512i O;
    if constexpr (kMask) {
      O = _mm512_maskz_expand_epi64(static_cast<__mmask8>(live), A);
      const int taken = std::popcount(live);
      A = _mm512_add_epi64(_mm512_mullo_epi64(A, _mm512_set1_epi64(static_cast<long long>(mult[taken]))),
                           _mm512_set1_epi64(static_cast<long long>(plus[taken])));
    } else {
      O = A;
      A = _mm512_add_epi64(_mm512_mullo_epi64(A, j_mult), j_plus);
    }
    _mm512_store_si512(block.a + b, O);
    }
  }

  // The second pass: the decisions of group i - kLag, in update order.
  if (i >= q0 + kLag) {
    const std::size_t q = i - kLag;
    const std::size_t b = (q - q0) * W;
    const std::size_t k = q * W;
    const std::size_t span = std::min(W, len - k);
    const unsigned live = block.live[q - q0];
    std::int8_t* const out = next + b;
    if constexpr (kMask) {
      if (live == 0) {
        std::memset(out, 0, W);
        continue;
      }
    }
    __m256i sum = _mm256_setzero_si256();
    if constexpr (!kReal) sum = _mm256_load_si256(reinterpret_cast<const __m256i*>(block.sum + b));
    const __m512d g8 = _mm512_load_pd(block.g + b);
    const __m512i O = _mm512_load_si512(block.a + b);
    const __m256i hv = high_parts8(O);

    // The decisions: bit l of up for +1.
    unsigned up;
    if constexpr (kMemo) {
      __m256i th;
      bool stored = false;  // T holds the group's thresholds
      const __m256i at = _mm256_sub_epi32(sum, low);
      unsigned hit = 0;
      if (!kReal && few) {
        hit = _mm256_test_epi32_mask(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(memo.present)), at),
                                     _mm256_set1_epi32(1));
        th = _mm512_castsi512_si256(
            _mm512_permutex2var_epi32(memo.th_lo, _mm512_zextsi256_si512(at), memo.th_hi));
      } else {
        const __m512i bits = _mm512_castpd_si512(g8);
        const __m512i slots = _mm512_srli_epi64(
            _mm512_mullo_epi64(_mm512_xor_si512(bits, _mm512_srli_epi64(bits, 40)), slot_mult),
            64 - FieldMemo::kBits);
        const auto* keys = reinterpret_cast<const long long*>(table);
        hit = _mm512_cmpeq_epi64_mask(_mm512_i64gather_epi64(slots, keys, 8), bits);
        if ((hit & live) == live) {
          const __m512i values = _mm512_i64gather_epi64(slots, keys + FieldMemo::kSize, 8);
          _mm512_store_si512(T, values);
          stored = true;
          th = _mm512_cvtepi64_epi32(_mm512_srli_epi64(values, 27));
        }
      }
      if ((hit & live) != live) [[unlikely]] {
        for (std::size_t l = 0; l < W; ++l)
          T[l] = (live >> l) & 1 ? memo_threshold(table, mb, block.g[b + l], missed) : 0;
        const __m512i values = _mm512_load_si512(T);
        stored = true;
        th = _mm512_cvtepi64_epi32(_mm512_srli_epi64(values, 27));
        if constexpr (!kReal) {
          if (few) memo.read(table, rows);
        }
      }
      up = _mm256_cmpgt_epi32_mask(th, hv);
      const unsigned tie = _mm256_cmpeq_epi32_mask(th, hv) & live;
      if (tie != 0) [[unlikely]] {
        _mm256_store_si256(reinterpret_cast<__m256i*>(high), hv);
        alignas(32) std::int32_t field[W];
        _mm256_store_si256(reinterpret_cast<__m256i*>(field), sum);
        for (std::size_t l = 0; l < W; ++l)
          if ((tie >> l) & 1) {
            // T is left unstored only on the few-fields path, of integer rows.
            std::uint64_t Tl;
            if constexpr (kReal)
              Tl = T[l];
            else
              Tl = stored ? T[l] : table[FieldMemo::kSize + rows.slots[static_cast<std::size_t>(field[l] - rows.low)]];
            const Uniform u{high[l], block.a[b + l] * kM + inc};
            up = (up & ~(1u << l)) | static_cast<unsigned>(below(u, Tl)) << l;
          }
      }
    } else {
      const unsigned sides = estimate_sides8(_mm512_mul_pd(_mm512_set1_pd(mb), g8), hv, estimates);
      up = sides & 0xFF;
      const unsigned down = sides >> 8;
      const unsigned open = ~(up | down) & live;
      if (open != 0) [[unlikely]] {
        _mm256_store_si256(reinterpret_cast<__m256i*>(high), hv);
        for (std::size_t l = 0; l < W; ++l)
          if ((open >> l) & 1) {
            const Uniform u{high[l], block.a[b + l] * kM + inc};
            up |= static_cast<unsigned>(below(u, heat_bath_threshold(mb, block.g[b + l]))) << l;
          }
      }
    }

    count += settle_group<kMask, kTrack>(up, live, span, s, vs + k, block.g + b, out, e);
  }
  }
  write_block<kMask>(view, q0, q_end, next);
  }
  if constexpr (kTrack) *pass.energy = e;
  chain.skip(count);
  pass.memo->misses += missed;
  return count;
}

template <class Rows, class Draw, std::size_t... I>
constexpr LaneForms<Rows, Draw> lane_form_table512(std::index_sequence<I...>) {
  return {&lane_range512<(I & 4) != 0, (I & 2) != 0, (I & 1) != 0, Draw, Rows>...};
}

template <class Rows, class Draw, std::size_t... I>
constexpr LaneForms<Rows, Draw> lane_form_table(std::index_sequence<I...>) {
  return {&lane_range<(I & 4) != 0, (I & 2) != 0, (I & 1) != 0, Draw, Rows>...};
}

template <class Rows, class Draw, std::size_t... I>
constexpr WideForms<Rows, Draw> forms(std::index_sequence<I...>) {
  return {&wide_range<(I & 2) != 0, (I & 1) != 0, Rows, Draw>...};
}

}  // namespace

template <class Rows, class Draw>
const WideForms<Rows, Draw>& wide_forms() {
  static constexpr WideForms<Rows, Draw> table = forms<Rows, Draw>(std::make_index_sequence<4>{});
  return table;
}

template <class Rows, class Draw>
const LaneForms<Rows, Draw>& lane_forms() {
  static constexpr LaneForms<Rows, Draw> table = lane_form_table<Rows, Draw>(std::make_index_sequence<8>{});
  return table;
}

template <class Rows, class Draw>
const LaneForms<Rows, Draw>& lane_forms512() {
  static constexpr LaneForms<Rows, Draw> table = lane_form_table512<Rows, Draw>(std::make_index_sequence<8>{});
  return table;
}

#else

// Without x86-64 there is no wide form: wide_loop_available() is false, and
// these empty tables are never read.
template <class Rows, class Draw>
const WideForms<Rows, Draw>& wide_forms() {
  static constexpr WideForms<Rows, Draw> table{};
  return table;
}

template <class Rows, class Draw>
const LaneForms<Rows, Draw>& lane_forms() {
  static constexpr LaneForms<Rows, Draw> table{};
  return table;
}

template <class Rows, class Draw>
const LaneForms<Rows, Draw>& lane_forms512() {
  static constexpr LaneForms<Rows, Draw> table{};
  return table;
}

#endif

template const WideForms<GraphRows<false>, ChainDraw>& wide_forms();
template const WideForms<GraphRows<true>, ChainDraw>& wide_forms();
template const WideForms<PackedRows::Rows, ChainDraw>& wide_forms();
template const WideForms<GraphRows<false>, WorkerDraw>& wide_forms();
template const WideForms<GraphRows<true>, WorkerDraw>& wide_forms();
template const WideForms<PackedRows::Rows, WorkerDraw>& wide_forms();
template const LaneForms<LaneRows, ChainDraw>& lane_forms();
template const LaneForms<LaneRows, WorkerDraw>& lane_forms();
template const LaneForms<LaneRows, ChainDraw>& lane_forms512();
template const LaneForms<LaneRows, WorkerDraw>& lane_forms512();
template const LaneForms<RealLaneRows, ChainDraw>& lane_forms();
template const LaneForms<RealLaneRows, WorkerDraw>& lane_forms();
template const LaneForms<RealLaneRows, ChainDraw>& lane_forms512();
template const LaneForms<RealLaneRows, WorkerDraw>& lane_forms512();

}  // namespace quorvel::gibbs::loop
