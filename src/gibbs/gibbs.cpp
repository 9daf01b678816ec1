#include "gibbs/gibbs.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/alloc.h"
#include "base/cpu.h"
#include "base/fault.h"
#include "base/workers.h"
#include "gibbs/update.h"

namespace quorvel::gibbs {

namespace loop {

bool PackedRows::build(const graph::Graph& g, const std::uint32_t* vs, std::size_t len) {
  std::uint64_t entries = 0;
  for (std::size_t k = 0; k < len; ++k) entries += g.degree(vs[k]);
  if (entries > 0xFFFFFFFFu) return false;
  vs_ = vs;
  // The copy only saves time: without memory for it, the sweep reads the graph.
  try {
    SoftAllocScope scope;
    starts_ = buffer<std::uint32_t>(len + 1);
    ids_ = buffer<std::uint32_t>(entries);
    codes_ = buffer<std::uint8_t>(entries);
    h_codes_ = buffer<std::uint8_t>(len);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const double* h = g.h.data();
  const std::uint64_t* offsets = g.offsets.data();
  const std::uint32_t* ids = g.ids.data();
  const double* J = g.couplings.data();
  Codebook book(values_);
  std::uint32_t at = 0;
  for (std::size_t k = 0; k < len; ++k) {
    const std::uint32_t v = vs[k];
    starts_[k] = at;
    const int hc = book.code(h[v]);
    if (hc < 0) return false;
    h_codes_[k] = static_cast<std::uint8_t>(hc);
    for (std::uint64_t p = offsets[v]; p < offsets[v + 1]; ++p, ++at) {
      const int c = book.code(J[p]);
      if (c < 0) return false;
      codes_[at] = static_cast<std::uint8_t>(c);
      ids_[at] = ids[p];
    }
  }
  starts_[len] = at;
  return true;
}

namespace {

// The integer a field or coupling stands for, when it is one in
// [-kLimit, kLimit] whose double is exactly that integer's (so not -0.0,
// unless `minus_zero` lets -0.0 count as 0).
bool small_integer(double x, bool minus_zero, std::int32_t& out) {
  if (!(x >= -LaneRows::kLimit && x <= LaneRows::kLimit)) return false;
  const auto i = static_cast<std::int32_t>(x);
  if (std::bit_cast<std::uint64_t>(static_cast<double>(i)) != std::bit_cast<std::uint64_t>(x) &&
      !(minus_zero && x == 0.0))
    return false;
  out = i;
  return true;
}

}  // namespace

bool LaneRows::build(const graph::Graph& g, const std::uint32_t* list, std::size_t n) {
  const std::size_t count = (n + kLanes - 1) / kLanes;
  if (g.n == 0) return false;
  // Padding reads the last spin, a real one and above 2 whenever n > 3;
  // in a group of offsets, its lane's own spin.
  const auto pad = static_cast<std::uint32_t>(g.n - 1);
  constexpr std::int64_t kReach = 32767;
  // Each group's depth and form, then the arrays' sizes; every field and
  // coupling is checked here, so that a refusal allocates nothing more.
  std::unique_ptr<Group[]> plan;
  if (!try_alloc([&] { plan = std::make_unique_for_overwrite<Group[]>(count); })) return false;
  std::uint64_t entries = 0, whole = 0, narrow = 0;
  for (std::size_t q = 0; q < count; ++q) {
    const std::size_t k0 = q * kLanes, k1 = std::min(n, k0 + kLanes);
    std::uint64_t depth = 0;
    for (std::size_t k = k0; k < k1; ++k) depth = std::max<std::uint64_t>(depth, g.degree(list[k]));
    if (depth > kMaxDegree) return false;
    // Padding ids are pad or a lane's vertex: counted with the real ones.
    bool near = pad < 3, fits = k1 - k0 == kLanes;
    for (std::size_t k = k0; k < k1; ++k) {
      const std::uint32_t v = list[k];
      std::int32_t value = 0;
      if (!small_integer(g.h[v], false, value)) return false;
      near = near || v < 3;
      for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
        if (!small_integer(g.couplings[p], true, value)) return false;
        const std::uint32_t id = g.ids[p];
        near = near || id < 3;
        fits = fits && std::abs(static_cast<std::int64_t>(id) - v) <= kReach;
      }
    }
    const std::uint32_t form = near ? kNearIds : fits ? kNarrowIds : kWideIds;
    std::uint64_t& used = form == kNarrowIds ? narrow : whole;
    plan[q] = {static_cast<std::uint32_t>(entries), static_cast<std::uint32_t>(used),
               static_cast<std::uint32_t>(depth), form};
    entries += depth * kLanes;
    used += depth * kLanes;
    if (entries > 0xFFFFFFFFu) return false;
  }
  const bool ok = try_alloc([&] {
    h = std::make_unique_for_overwrite<std::int8_t[]>(count * kLanes);
    ids = std::make_unique_for_overwrite<std::uint32_t[]>(whole);
    offsets = std::make_unique_for_overwrite<std::int16_t[]>(narrow);
    J = std::make_unique_for_overwrite<std::int8_t[]>(entries);
  });
  if (!ok) return false;
  groups = std::move(plan);
  // The values were checked above: whole numbers in [-kLimit, kLimit], a
  // coupling of -0.0 converting to 0.
  for (std::size_t q = 0; q < count; ++q) {
    const Group grp = groups[q];
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t k = q * kLanes + l;
      std::int32_t hv = 0;
      std::uint64_t begin = 0, end = 0;
      std::uint32_t v = pad;
      if (k < n) {
        v = list[k];
        hv = static_cast<std::int32_t>(g.h[v]);
        begin = g.offsets[v];
        end = g.offsets[v + 1];
      }
      h[q * kLanes + l] = static_cast<std::int8_t>(hv);
      for (std::uint32_t t = 0; t < grp.depth; ++t) {
        const std::size_t e = std::size_t{t} * kLanes + l;
        std::int32_t Jv = 0;
        std::uint32_t id = grp.form == kNarrowIds ? v : pad;
        if (begin + t < end) {
          Jv = static_cast<std::int32_t>(g.couplings[begin + t]);
          id = g.ids[begin + t];
        }
        J[grp.at + e] = static_cast<std::int8_t>(Jv);
        if (grp.form == kNarrowIds)
          offsets[grp.id_at + e] = static_cast<std::int16_t>(static_cast<std::int64_t>(id) - v);
        else
          ids[grp.id_at + e] = id;
      }
    }
  }
  // The range of the fields, from each listed row's bias and couplings.
  std::int64_t least = 0, most = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t hv = static_cast<std::int64_t>(g.h[list[k]]), spread = 0;
    for (std::uint64_t p = g.offsets[list[k]]; p < g.offsets[list[k] + 1]; ++p)
      spread += static_cast<std::int64_t>(std::abs(g.couplings[p]));
    least = k == 0 ? hv - spread : std::min(least, hv - spread);
    most = k == 0 ? hv + spread : std::max(most, hv + spread);
  }
  low = static_cast<std::int32_t>(least);
  values = most - least < std::int64_t{kFewValues} ? static_cast<std::uint32_t>(most - least + 1) : 0;
  for (std::uint32_t i = 0; i < values; ++i)
    slots[i] = static_cast<std::uint8_t>(
        FieldMemo::slot(std::bit_cast<std::uint64_t>(static_cast<double>(low + static_cast<std::int32_t>(i)))));
  vs = list;
  len = n;
  return true;
}

bool RealLaneRows::build(const graph::Graph& g, const std::uint32_t* list, std::size_t n) {
  const std::size_t count = (n + kLanes - 1) / kLanes;
  if (g.n == 0) return false;
  const auto pad = static_cast<std::uint32_t>(g.n - 1);
  std::unique_ptr<Group[]> plan;
  if (!try_alloc([&] { plan = std::make_unique_for_overwrite<Group[]>(count); })) return false;
  std::uint64_t entries = 0;
  for (std::size_t q = 0; q < count; ++q) {
    const std::size_t k0 = q * kLanes, k1 = std::min(n, k0 + kLanes);
    std::uint64_t depth = 0, shallowest = k1 - k0 < kLanes ? 0 : LaneRows::kMaxDegree + 1;
    bool near = pad < 3;
    for (std::size_t k = k0; k < k1; ++k) {
      const std::uint32_t v = list[k];
      depth = std::max<std::uint64_t>(depth, g.degree(v));
      shallowest = std::min<std::uint64_t>(shallowest, g.degree(v));
      for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) near = near || g.ids[p] < 3;
    }
    if (depth > LaneRows::kMaxDegree) return false;
    const std::uint32_t form = (shallowest < depth ? kRagged : 0u) | (near ? kNear : 0u);
    plan[q] = {static_cast<std::uint32_t>(entries), static_cast<std::uint32_t>(depth), form};
    entries += depth * kLanes;
    if (entries > 0xFFFFFFFFu) return false;
  }
  const bool ok = try_alloc([&] {
    h = std::make_unique_for_overwrite<double[]>(count * kLanes);
    degree = std::make_unique_for_overwrite<std::uint32_t[]>(count * kLanes);
    ids = std::make_unique_for_overwrite<std::uint32_t[]>(entries);
    J = std::make_unique_for_overwrite<double[]>(entries);
  });
  if (!ok) return false;
  groups = std::move(plan);
  for (std::size_t q = 0; q < count; ++q) {
    const Group grp = groups[q];
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t k = q * kLanes + l;
      std::uint64_t begin = 0, end = 0;
      h[q * kLanes + l] = 0.0;
      if (k < n) {
        const std::uint32_t v = list[k];
        h[q * kLanes + l] = g.h[v];
        begin = g.offsets[v];
        end = g.offsets[v + 1];
      }
      degree[q * kLanes + l] = static_cast<std::uint32_t>(end - begin);
      for (std::uint32_t t = 0; t < grp.depth; ++t) {
        const std::size_t e = grp.at + std::size_t{t} * kLanes + l;
        const bool real = begin + t < end;
        ids[e] = real ? g.ids[begin + t] : pad;
        J[e] = real ? g.couplings[begin + t] : 0.0;
      }
    }
  }
  vs = list;
  len = n;
  return true;
}

}  // namespace loop

namespace {

using namespace loop;

constexpr std::uint64_t kWorkerStream = 0x181BD;

// Updates the vertices of one colour class in list order, their rows read
// from `rows`. kMemo: take thresholds from the memo (counting misses); kMask:
// skip clamped vertices; kTrack: add each update's energy change
// (s_old - s_new) * field to *energy, in update order. Returns the updates made.
template <bool kMemo, bool kMask, bool kTrack, class Rows, class Draw>
[[gnu::noinline]] std::uint64_t update_range(const Rows& rows, std::size_t len, Draw& chain,
                                             Pass& pass) {
  // Locals only: the byte stores into s may alias any memory, so anything
  // read through a pointer would be reloaded after every update.
  const Rows r = rows;
  Draw draw = chain;
  std::int8_t* const s = pass.spins;
  const std::uint8_t* const mask = pass.mask;
  const double mb = pass.mb;
  std::uint64_t* const table = pass.memo->table.data();
  const HeatBathTable& estimates = heat_bath_table();
  std::uint64_t missed = 0;
  std::uint64_t count = 0;
  double e = 0.0;
  if constexpr (kTrack) e = *pass.energy;
  for (std::size_t k = 0; k < len; ++k) {
    const std::uint32_t v = r.vertex(k);
    if constexpr (kMask) {
      if (mask[v] != 0) continue;
    }
    const double g = r.field(s, k);
    const Uniform u = draw.next();
    int up;
    if constexpr (kMemo) {
      up = below(u, memo_threshold(table, mb, g, missed));
    } else {
      // Decided from an estimate of p, except when u is too close to it.
      up = heat_bath_decide(u.high, heat_bath_estimate(mb * g, estimates));
      if (up < 0) [[unlikely]]
        up = below(u, heat_bath_threshold(mb, g));
    }
    const int next = 2 * up - 1;
    if constexpr (kTrack) e += static_cast<double>(s[v] - next) * g;
    s[v] = static_cast<std::int8_t>(next);
    if constexpr (kMask) ++count;
  }
  if constexpr (!kMask) count = len;
  if constexpr (kTrack) *pass.energy = e;
  chain = draw;
  pass.memo->misses += missed;
  return count;
}

// The eight forms of the portable loop, in the order of RangeForms.
template <class Rows, class Draw, std::size_t... I>
constexpr RangeForms<Rows, Draw> range_forms(std::index_sequence<I...>) {
  return {&update_range<(I & 4) != 0, (I & 2) != 0, (I & 1) != 0, Rows, Draw>...};
}

// Set by tests to compare the loops on one machine.
std::atomic<bool> portable_forced{false};
std::atomic<bool> avx2_forced{false};

// Whether ranges take the wide loop: the processor is asked once.
bool wide_chosen() {
  static const bool available = cpu_features().avx2;
  return available && !portable_forced.load(std::memory_order_relaxed);
}

// Whether lane rows take the AVX-512 form of the wide loop.
bool avx512_chosen() {
  static const bool available = cpu_features().avx512;
  return available && !avx2_forced.load(std::memory_order_relaxed);
}

// The loop for pass's flags over graph or packed rows (ranges without lane
// rows): the wide form where it is chosen, the memo is off and the range
// long enough, else the portable one. Both give the same results. While the
// memo is on, this wide form would look thresholds up one at a time and
// measured slower than the portable loop (bench_sweep), so it takes only the
// estimate's path; the lane rows' form (update_lanes) looks them up a group
// at a time.
template <class Rows, class Draw>
std::uint64_t update(const Rows& rows, std::size_t len, Draw& draw, Pass& pass) {
  static constexpr auto forms = range_forms<Rows, Draw>(std::make_index_sequence<8>{});
  const std::size_t flags = (pass.masked ? 2u : 0u) | (pass.energy != nullptr ? 1u : 0u);
  if (pass.memo->on) return forms[4 | flags](rows, len, draw, pass);
  if (len >= kWideMinimum && wide_chosen()) return wide_forms<Rows, Draw>()[flags](rows, len, draw, pass);
  return forms[flags](rows, len, draw, pass);
}

// One class range over its wide rows, with the wide loop's form for pass's
// flags: true, with the updates made in *done, where the range has lane
// rows or real lane rows, else false.
template <class Draw>
bool update_wide(const WideRows& rows, Draw& draw, Pass& pass, std::uint64_t& done) {
  const std::size_t flags = (pass.memo->on ? 4u : 0u) | (pass.masked ? 2u : 0u) |
                            (pass.energy != nullptr ? 1u : 0u);
  auto run = [&](const auto& lanes) {
    using Rows = std::decay_t<decltype(lanes)>;
    done = avx512_chosen() ? lane_forms512<Rows, Draw>()[flags](lanes, draw, pass)
                           : lane_forms<Rows, Draw>()[flags](lanes, draw, pass);
    return true;
  };
  if (rows.ints.len != 0) return run(rows.ints);
  if (rows.reals.len != 0) return run(rows.reals);
  return false;
}

// The wide loop's rows of vs[0 .. len): lane rows where they can be built,
// else real lane rows; false (both empty) when neither is built or the
// range is too short for the wide loop.
bool build_wide(WideRows& rows, const graph::Graph& g, const std::uint32_t* vs, std::size_t len) {
  if (len < kWideMinimum) return false;
  if (rows.ints.build(g, vs, len)) return true;
  rows.ints = LaneRows{};
  if (rows.reals.build(g, vs, len)) return true;
  rows.reals = RealLaneRows{};
  return false;
}

// The wide rows of each class of g.
std::vector<WideRows> class_lanes(const graph::Graph& g) {
  std::vector<WideRows> lanes(g.classes.size());
  for (std::size_t j = 0; j < g.classes.size(); ++j)
    build_wide(lanes[j], g, g.classes[j].data(), g.classes[j].size());
  return lanes;
}

// Whether a graph's rows are too large to stay in the caches between sweeps.
bool large(const graph::Graph& g) {
  return g.n * 16 + g.ids.size() * 12 > (std::size_t{16} << 20);
}

// One class range read from the graph.
template <class Draw>
std::uint64_t update_from_graph(const graph::Graph& g, const std::uint32_t* vs, std::size_t len,
                                Draw& draw, Pass& pass) {
  if (large(g)) return update(GraphRows<true>(g, vs, len), len, draw, pass);
  return update(GraphRows<false>(g, vs, len), len, draw, pass);
}

// Every sweep counts them, so eight mask bytes are counted at a time: with
// x a word of them, and c = 0x7F in every byte, (x & c) + c sets a byte's
// top bit exactly where its low seven bits are not all 0 (no byte carries
// into the next), so ~(((x & c) + c) | x | c) >> 7 holds 1 in each byte
// that is 0, else 0. Those are summed bytewise over 31 words (at most 31
// per byte, 248 in all, so no byte carries) and the eight sums added by one
// multiply, whose top byte is their total.
std::uint64_t count_unclamped(const std::vector<std::uint8_t>& mask) {
  constexpr std::uint64_t c = 0x7F7F7F7F7F7F7F7FULL, ones = 0x0101010101010101ULL;
  constexpr std::size_t kRun = 31;
  const std::uint8_t* m = mask.data();
  const std::size_t n = mask.size(), words = n / 8;
  std::uint64_t k = 0;
  for (std::size_t w0 = 0; w0 < words; w0 += kRun) {
    const std::size_t w1 = std::min(words, w0 + kRun);
    std::uint64_t zeros = 0;
    for (std::size_t w = w0; w < w1; ++w) {
      std::uint64_t x;
      std::memcpy(&x, m + 8 * w, 8);
      zeros += ~(((x & c) + c) | x | c) >> 7;
    }
    k += (zeros * ones) >> 56;
  }
  for (std::size_t i = 8 * words; i < n; ++i) k += m[i] == 0;
  return k;
}

}  // namespace

bool wide_loop_available() { return cpu_features().avx2; }

bool avx512_loop_available() { return cpu_features().avx512; }

void force_portable_loop(bool on) { portable_forced.store(on, std::memory_order_relaxed); }

void force_avx2_loop(bool on) { avx2_forced.store(on, std::memory_order_relaxed); }

// ---- the estimate's table ------------------------------------------------------------

namespace {

HeatBathTable build_heat_bath_table() {
  HeatBathTable t;
  constexpr int kLast = 2 * HeatBathTable::kCentre;
  constexpr double kStep = 1.0 / HeatBathTable::kPerUnit;
  for (int n = 0; n <= kLast; ++n) {
    const double x = static_cast<double>(n - HeatBathTable::kCentre) * kStep;
    const double s = heat_bath(1.0, x);
    const double w = s * (s - 1.0);
    double* a = t.nodes[static_cast<std::size_t>(n)].a;
    a[0] = s;
    a[1] = w * kStep;
    a[2] = w * (2.0 * s - 1.0) / 2.0 * (kStep * kStep);
    a[3] = w * (6.0 * w + 1.0) / 6.0 * (kStep * kStep * kStep);
  }
  return t;
}

}  // namespace

const HeatBathTable& heat_bath_table() {
  static const HeatBathTable table = build_heat_bath_table();
  return table;
}

// ---- memo -----------------------------------------------------------------------

void FieldMemo::prepare(double beta) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(beta);
  if (ready && bits == beta_bits) return;
  // Every slot holds the key of +0.0 with its true threshold. Only +0.0 maps
  // to its own slot, and no other slot is ever asked for +0.0, so no entry is
  // wrong.
  const std::uint64_t zero = threshold(heat_bath(beta * -2.0, 0.0));
  std::fill(table.begin(), table.begin() + kSize, 0);
  std::fill(table.begin() + kSize, table.end(), zero);
  beta_bits = bits;
  ready = true;
}

void FieldMemo::begin_sweep() {
  on = resting == 0;
  if (!on) --resting;
  lookups = 0;
  misses = 0;
}

void FieldMemo::judge(std::uint64_t updates) {
  if (!on) return;
  lookups += updates;
  if (lookups >= kJudge && misses * 2 > lookups) on = false;
}

void FieldMemo::end_sweep() {
  if (misses * 2 > lookups) resting = kRest;
}

// ---- streams and construction ------------------------------------------------------

void advance(Pcg32& stream, std::uint64_t delta) {
  std::uint64_t mult = 1, plus = 0;
  std::uint64_t cur_mult = kM, cur_plus = stream.inc;
  while (delta > 0) {
    if (delta & 1) {
      mult *= cur_mult;
      plus = plus * cur_mult + cur_plus;
    }
    cur_plus = (cur_mult + 1) * cur_plus;
    cur_mult *= cur_mult;
    delta >>= 1;
  }
  stream.state = mult * stream.state + plus;
}

Pcg32 chain_stream(std::uint64_t seed, std::uint64_t n, std::vector<std::int8_t>* start) {
  Pcg32 stream(seed, kChainStream);
  if (start)
    rng::append_random_spins_reversed(stream, n, *start);
  else
    advance(stream, 2 * n);
  return stream;
}

// spins, the first member, is constructed (empty) before rng takes the start.
Sampler::Sampler(const graph::Graph& g, double b, std::uint64_t s)
    : mask(g.n, 0), graph(&g), beta(b), rng(chain_stream(s, g.n, &spins)), seed(s) {}

Sampler Sampler::with_spins(const graph::Graph& g, double b, std::uint64_t s,
                            const std::int8_t* start) {
  Sampler out;
  out.graph = &g;
  out.restart(b, s, start);
  return out;
}

void Sampler::restart(double b, std::uint64_t s, const std::int8_t* start) {
  const std::uint64_t n = graph->n;
  if (start) {
    spins.assign(start, start + n);
    rng = chain_stream(s, n);
  } else {
    spins.clear();
    rng = chain_stream(s, n, &spins);
  }
  mask.assign(n, 0);
  beta = b;
  seed = s;
  total = 0;
  threads_used = 1;
}

std::uint64_t Sampler::unclamped() const { return count_unclamped(mask); }

// ---- kept rows ------------------------------------------------------------------------

namespace {

// The rows of every worker for one worker plan; worker d builds and reads
// only its own entry, on its own thread, so that its pages are first
// touched (and stay) where it runs.
struct WorkerRowsEntry {
  bool built = false;
  std::vector<WideRows> lanes;     // per colour class: the wide loop's rows
  std::vector<PackedRows> packed;  // per colour class
  std::vector<char> have;          // per colour class: packed[j] is usable
};

}  // namespace

struct KeptRows::Impl {
  // The serial sweep's wide rows, one per colour class.
  bool lanes_built = false;
  std::vector<WideRows> lanes;
  // The workers' rows for T workers (0: none yet).
  std::uint64_t T = 0;
  std::vector<WorkerRowsEntry> workers;
};

KeptRows::KeptRows() = default;
KeptRows::~KeptRows() = default;
KeptRows::KeptRows(const KeptRows&) {}
KeptRows& KeptRows::operator=(const KeptRows&) {
  impl.reset();
  return *this;
}
KeptRows::KeptRows(KeptRows&&) noexcept = default;
KeptRows& KeptRows::operator=(KeptRows&&) noexcept = default;

// ---- serial sweep --------------------------------------------------------------------

namespace {

// The lane rows of g's classes for the wide loop, built on the first call
// that takes it and kept; nullptr where the wide loop is not chosen.
const std::vector<WideRows>* serial_lanes(const graph::Graph& g, KeptRows& kept) {
  if (!wide_chosen()) return nullptr;
  if (!kept.impl) kept.impl = std::make_unique<KeptRows::Impl>();
  if (!kept.impl->lanes_built) {
    kept.impl->lanes = class_lanes(g);
    kept.impl->lanes_built = true;
  }
  return &kept.impl->lanes;
}

// Class j's updates: from its lane rows where it has them, else from the graph.
std::uint64_t update_class_rows(const graph::Graph& g, std::size_t j,
                                const std::vector<WideRows>* lanes, ChainDraw& draw, Pass& pass) {
  std::uint64_t done = 0;
  if (lanes && update_wide((*lanes)[j], draw, pass, done)) return done;
  const auto& cls = g.classes[j];
  return update_from_graph(g, cls.data(), cls.size(), draw, pass);
}

}  // namespace

void Sampler::sweep(std::uint64_t* counter, double* energy) {
  const graph::Graph& g = *graph;
  memo.prepare(beta);
  memo.begin_sweep();
  Pass pass{spins.data(), mask.data(), beta * -2.0, &memo, unclamped() != g.n, energy};
  ChainDraw draw(rng.state, rng.inc);
  const std::vector<WideRows>* lanes = serial_lanes(g, kept);
  std::uint64_t count = 0;
  for (std::size_t j = 0; j < g.classes.size(); ++j) {
    const std::uint64_t done = update_class_rows(g, j, lanes, draw, pass);
    count += done;
    memo.judge(done);
  }
  rng.state = draw.state;
  memo.end_sweep();
  if (counter) *counter += count;
}

void update_class(const graph::Graph& g, std::size_t j, double beta, std::int8_t* spins,
                  Pcg32& stream, FieldMemo& memo, KeptRows& kept) {
  Pass pass{spins, nullptr, beta * -2.0, &memo, false};
  ChainDraw draw(stream.state, stream.inc);
  memo.judge(update_class_rows(g, j, serial_lanes(g, kept), draw, pass));
  stream.state = draw.state;
}

std::uint64_t Sampler::sweeps(std::uint64_t k) {
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < k; ++i) sweep(&count);
  return count;
}

// ---- parallel sweep ------------------------------------------------------------------

namespace {

// Everything the workers of one parallel call share; read-only except for
// the spins, of which each worker writes its own ranges, and each worker's
// own entry of the packed rows.
struct ParallelSweep {
  const graph::Graph* graph;
  std::int8_t* spins;
  const std::uint8_t* mask;
  bool masked;
  double beta;
  std::uint64_t seed;
  std::uint64_t sweeps;
  std::uint64_t t0;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>* plan;
  WorkerGroup* crew;
  std::vector<WorkerRowsEntry>* rows;

  // Worker d's range of class j, empty when the class has fewer chunks.
  std::pair<std::uint64_t, std::uint64_t> range(std::uint64_t d, std::size_t j) const {
    const auto [chunk, chunks] = (*plan)[j];
    if (d >= chunks) return {0, 0};
    const std::uint64_t lo = d * chunk;
    return {lo, std::min<std::uint64_t>(graph->classes[j].size(), lo + chunk)};
  }

  // On graphs beyond the caches, the sweeps read a packed copy of this
  // worker's rows: read in order and smaller. It is built on the first call
  // and kept with the Sampler; it only saves time, results are the same.
  WorkerRowsEntry& own_rows(std::uint64_t d) const {
    const graph::Graph& g = *graph;
    WorkerRowsEntry& mine = (*rows)[d];
    if (!mine.built) {
      mine.built = true;
      mine.have.assign(g.classes.size(), 0);
      mine.lanes.resize(g.classes.size());
      mine.packed.resize(g.classes.size());
      for (std::size_t j = 0; j < g.classes.size(); ++j) {
        const auto [lo, hi] = range(d, j);
        const std::uint32_t* vs = g.classes[j].data() + lo;
        if (wide_loop_available() && build_wide(mine.lanes[j], g, vs, hi - lo)) continue;
        if (large(g) && hi > lo) mine.have[j] = mine.packed[j].build(g, vs, hi - lo);
      }
    }
    return mine;
  }

  void work(std::uint64_t d) const {
    const graph::Graph& g = *graph;
    const double mb = beta * -2.0;
    const std::uint64_t inc = (2 * d) ^ kWorkerStream;
    FieldMemo memo;
    memo.prepare(beta);
    const WorkerRowsEntry& mine = own_rows(d);

    for (std::uint64_t i = 0; i < sweeps; ++i) {
      memo.begin_sweep();
      Pass pass{spins, mask, mb, &memo, masked};
      const std::uint64_t base = sweep_seed(seed, t0 + i);
      for (std::size_t j = 0; j < g.classes.size(); ++j) {
        const auto [lo, hi] = range(d, j);
        if (hi > lo) {
          WorkerDraw draw((base ^ (static_cast<std::uint64_t>(j) << 32)) + inc, inc);
          const std::size_t len = hi - lo;
          std::uint64_t done = 0;
          if (!(wide_chosen() && update_wide(mine.lanes[j], draw, pass, done)))
            done = mine.have[j] ? update(mine.packed[j].rows(), len, draw, pass)
                                : update_from_graph(g, g.classes[j].data() + lo, len, draw, pass);
          memo.judge(done);
        }
        crew->meet(static_cast<std::size_t>(d));
      }
      memo.end_sweep();
    }
  }
};

}  // namespace

void Sampler::sweep_par(std::uint64_t k, std::uint64_t threads, std::uint64_t* counter) {
  QV_ASSERT(threads >= 1, "assertion failed: threads >= 1");
  if (k == 0) return;
  const graph::Graph& g = *graph;

  std::uint64_t T = 1;
  if (threads != 1 && !g.classes.empty()) {
    std::uint64_t smallest = g.classes.front().size();
    for (const auto& cls : g.classes) smallest = std::min<std::uint64_t>(smallest, cls.size());
    T = std::min(threads, std::max<std::uint64_t>(1, smallest / 1024));
  }

  if (T == 1) {
    for (std::uint64_t i = 0; i < k; ++i) sweep(nullptr);
    total += k;
    threads_used = 1;
    if (counter) *counter += k * unclamped();
    return;
  }

  const auto plan = chunk_plan(g, T);
  std::uint64_t W = 1;
  for (const auto& [chunk, chunks] : plan) W = std::max(W, chunks);

  // The rows kept from earlier calls serve while the plan is the same.
  if (!kept.impl) kept.impl = std::make_unique<KeptRows::Impl>();
  if (kept.impl->T != T) {
    kept.impl->T = T;
    kept.impl->workers.clear();
    kept.impl->workers.resize(W);
  }

  const std::uint64_t free_spins = unclamped();
  WorkerGroup crew(static_cast<std::size_t>(W));
  const ParallelSweep job{&g,    spins.data(), mask.data(), free_spins != g.n,
                          beta,  seed,         k,           total,
                          &plan, &crew,        &kept.impl->workers};
  auto step = [&job](std::size_t d) { job.work(d); };
  crew.run(step);

  total += k;
  threads_used = static_cast<std::uint32_t>(W);
  if (counter) *counter += k * free_spins;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_plan(const graph::Graph& g,
                                                                std::uint64_t T) {
  QV_ASSERT(T >= 1, "assertion failed: T >= 1");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> plan;
  plan.reserve(g.classes.size());
  for (const auto& cls : g.classes) {
    const std::uint64_t len = cls.size();
    const std::uint64_t chunk = (len + T - 1) / T;
    const std::uint64_t chunks = chunk == 0 ? 0 : (len + chunk - 1) / chunk;
    plan.push_back({chunk, chunks});
  }
  return plan;
}

}  // namespace quorvel::gibbs
