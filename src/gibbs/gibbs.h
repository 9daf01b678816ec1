// The Gibbs heat-bath chain over a Graph: serial sweeps by colour class,
// chromatic parallel sweeps on worker threads, and a clamp mask.
//
// One update of spin v at inverse temperature beta:
//   g = h_v + sum_j s_j * J_vj        (Graph::field order)
//   p = 1 / (exp((beta * -2) * g) + 1)
//   s_v = +1 when u < p, else -1       (u uniform in [0, 1))
// A NaN p (NaN beta or field, or beta = inf with g = 0) therefore gives -1.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "graph/graph.h"
#include "prices/prices.h"
#include "rng/rng.h"

namespace quorvel::samples {
struct Samples;
}

namespace quorvel::gibbs {

// The heat-bath probability of +1 for a spin in local field g, where
// mb = beta * -2.
inline double heat_bath(double mb, double g) { return 1.0 / (std::exp(mb * g) + 1.0); }

// The test "u < p" for u = U * 2^-53 (U an integer below 2^53, as the
// streams draw it) done on U alone: scaling by 2^53 is exact, so
// u < p  <=>  U < p * 2^53  <=>  U < ceil(p * 2^53). A NaN p gives 0 (never).
inline std::uint64_t threshold(double p) {
  const double scaled = p * 0x1.0p53;
  return scaled > 0.0 ? static_cast<std::uint64_t>(std::ceil(scaled)) : 0;
}

// threshold(heat_bath(mb, g)), with exp skipped where its outcome is known.
// For x = mb * g:
//  - x < -37: exp(x) < 8.6e-17 < 2^-53, so exp(x) + 1 rounds to 1, p = 1 and
//    the threshold is 2^53 (x = -inf included: exp gives 0).
//  - 37 < x <= 709: exp(x) + 1 > 2^53 is finite, so 0 < p < 2^-53, and
//    p * 2^53 lies in (0, 1), whose ceiling is 1. (p is never subnormal
//    enough to vanish: p >= 1/DBL_MAX.)
//  - x > 710: exp(x) overflows to +inf, p = 0, the threshold is 0.
// Anything else, NaN included, takes the full evaluation.
inline std::uint64_t heat_bath_threshold(double mb, double g) {
  const double x = mb * g;
  if (x < -37.0) return std::uint64_t{1} << 53;
  if (x > 37.0) {
    if (x <= 709.0) return 1;
    if (x > 710.0) return 0;
  }
  return threshold(1.0 / (std::exp(x) + 1.0));
}

// ---- deciding u < p without exp ---------------------------------------------------
//
// Most updates need only the side of p on which u falls, not p. An estimate
// q of p with a proven bound |q - p| < kHeatBathError - 2^-53 decides every u
// farther than kHeatBathError from q exactly; only the rest (about 2.5 in 10^7
// updates) evaluate p. The outcome is the full evaluation's, bit for bit, on
// any C library whose exp is as accurate as assumed in (3).
//
// Write s(x) = 1 / (e^x + 1) for the exact function, so p = fl(1 / fl(exp(x)
// + 1)) for x = mb * g, the double heat_bath forms. d/dx s = s(s - 1), so
// every derivative is a polynomial in s: with w = s(s - 1),
//   s' = w,  s'' / 2 = w(2s - 1) / 2,  s''' / 6 = w(6w + 1) / 6,
//   s'''' = 24 w(2s - 1)(12w + 1) / 24, and |s''''| < 0.128 on all of R
// (with t = -w in [0, 1/4] and (2s - 1)^2 = 1 - 4t, |s''''| =
// t sqrt(1 - 4t) |1 - 12t|, whose maximum is 0.12768...).
//
// heat_bath_estimate(x):
//  (1) c = x clamped to [-24, 24], a NaN x giving 24; y = 8c (exact);
//      n = the integer nearest y, by the 1.5 * 2^52 shifter (exact, |y| <= 192);
//      o = y - n in [-1/2, 1/2] (exact: y and n are multiples of ulp(y) and
//      close). So c = x_n + o / 8 exactly, with x_n = n / 8.
//  (2) Node n holds a_k = s^(k)(x_n) / (k! 8^k), k = 0..3, and
//      q = a_0 + o (a_1 + o (a_2 + o a_3)) is the cubic Taylor polynomial of s
//      at x_n, evaluated at c. Its remainder is at most |c - x_n|^4 / 4! times
//      max |s''''|, below (1/16)^4 / 24 * 0.128 < 8.14e-8.
//  (3) The nodes are computed once from s_n = fl(1 / fl(exp(x_n) + 1)) by
//      the polynomials above. We assume only that exp's relative error is
//      below 2^-40: correctly rounded exp has 2^-53, glibc's is under 1 ulp
//      (2^-52), other C runtimes' (mingw-w64's and Windows' included) a few
//      ulp; 2^-40 is thousands of ulp. For exp(x) = e^x (1 + t), the exact
//      1 / (exp(x) + 1) differs from s(x) by |t| s (1 - s) / (1 - |t|) <=
//      |t| / 4 (1 + 2|t|), and the two roundings add at most 2^-52 (s <= 1);
//      so |s_n - s(x_n)| < 2^-42 + 2^-52 < 2.5e-13, and the same bound holds
//      for p against s(x) at every x. The coefficient polynomials of s have
//      slopes at most 1 on [0, 1], so each a_k (k >= 1) is off by at most
//      2.5e-13 / 8^k plus its own rounding (under 2^-52), and with |o| <= 1/2
//      the nodes' errors move q by under 3e-13 + 2^-50. Horner's six
//      operations on terms below 1 add under 2^-50.
//  (4) So for |x| <= 24, |q - p| < 8.14e-8 + 3e-13 + 2.5e-13 + 2^-49 < 8.15e-8,
//      below kHeatBathError - 2^-53 (above 1.19e-7). For x > 24 (+inf
//      included) q = a_0 of the last node, s_n < 3.8e-11, while
//      0 <= p < e^-24 (1 + 2^-39) < 3.8e-11; for x < -24 (-inf included) q is
//      the first node's a_0 and both q and p lie in [1 - 3.8e-11, 1]. A NaN x
//      has a NaN p, for which every update gives -1, and q = s(24), for which
//      the decision below gives -1 or nothing (u < q - e is impossible).
//
// heat_bath_decide(high, q), for u = U * 2^-53 with U = high * 2^27 + low,
// low < 2^27: u lies in [h, h + 2^-26) with h = high * 2^-26 exactly. With
// e = kHeatBathError, lo = fl(q - (e + 2^-26)) and hi = fl(q + e) are within
// 2^-53 of their exact values. If h <= lo, u < h + 2^-26 <= q - e + 2^-53 < p;
// if h >= hi, u >= q + e - 2^-53 > p. Both by (4). Otherwise (u within about
// e + 2^-26 of q, or q NaN) nothing is decided.
inline constexpr double kHeatBathError = 0x1.0p-23;

// The estimate's nodes: a_0 .. a_3 of (2) for x_n = (n - 192) / 8,
// n = 0 .. 384: 12 KiB, which stays in the first-level cache.
struct HeatBathTable {
  static constexpr int kPerUnit = 8;
  static constexpr int kCentre = 192;  // the node of x = 0
  static constexpr double kClamp = 24.0;
  static constexpr std::size_t kSize = 2 * kCentre + 1;
  struct alignas(32) Node {
    double a[4];
  };
  std::array<Node, kSize> nodes{};
};
// Built on first use, once per process.
const HeatBathTable& heat_bath_table();

// x clamped to [-kClamp, kClamp], NaN giving kClamp. On x86-64 (both the
// Linux and the Windows build) by minsd and maxsd, whose operand order gives
// exactly that; compilers turn the plain form into branches, which mispredict
// where fields are often large (low temperatures).
inline double heat_bath_clamp(double x) {
  constexpr double kClamp = HeatBathTable::kClamp;
#if defined(__SSE2__)
  const __m128d low = _mm_min_sd(_mm_set_sd(x), _mm_set_sd(kClamp));
  return _mm_cvtsd_f64(_mm_max_sd(low, _mm_set_sd(-kClamp)));
#else
  const double low = x < kClamp ? x : kClamp;
  return low > -kClamp ? low : -kClamp;
#endif
}

// q of (1)-(2) above: within kHeatBathError - 2^-53 of heat_bath's p for the
// same x = mb * g. Branch-free: a few operations and one table read.
inline double heat_bath_estimate(double x, const HeatBathTable& table) {
  constexpr double kShift = 0x1.8p52;
  const double y = heat_bath_clamp(x) * HeatBathTable::kPerUnit;
  const double t = y + kShift;
  const double o = y - (t - kShift);
  // t's low bits hold n - kCentre + 2^51.
  const auto n = static_cast<std::size_t>(std::bit_cast<std::uint64_t>(t) -
                                          std::bit_cast<std::uint64_t>(kShift) +
                                          HeatBathTable::kCentre);
  const double* a = table.nodes[n].a;
  return a[0] + o * (a[1] + o * (a[2] + o * a[3]));
}

// The side of p on which u = U * 2^-53 falls, from U's high 26 bits
// (high = U >> 27) and q = heat_bath_estimate(x): 1 when u < p, 0 when
// u >= p, -1 when q cannot tell (then compare with the exact threshold).
inline int heat_bath_decide(std::uint32_t high, double q) {
  const double h = static_cast<double>(high) * 0x1.0p-26;
  const int up = h <= q - (kHeatBathError + 0x1.0p-26);
  const int down = h >= q + kHeatBathError;
  return 2 * up + down - 1;
}

// Exact memo of threshold(heat_bath(beta * -2, g)) for one beta, keyed by the
// bit pattern of g. exp is a pure function, so a hit gives exactly what a
// fresh evaluation would: results never depend on the memo. On problems whose
// fields take few distinct values (integer couplings and fields) most updates
// skip exp and the division. It is derived data only; copying a Sampler
// copies it harmlessly.
//
// It also decides when it is worth reading, since a miss costs an exact
// evaluation where the memo-free loop mostly decides from the estimate:
// within a sweep, once kJudge lookups show that most fields missed, the rest
// of the sweep goes without it; a sweep that ended with most lookups missed
// turns it off for the next kRest sweeps.
struct FieldMemo {
  static constexpr unsigned kBits = 8;
  static constexpr std::size_t kSize = std::size_t{1} << kBits;
  static constexpr std::uint64_t kJudge = 1024;
  static constexpr std::uint32_t kRest = 63;

  // Slot i holds the bits of g at [i] and the threshold of g's probability
  // at [kSize + i], so that one base address reaches both.
  std::array<std::uint64_t, 2 * kSize> table{};
  std::uint64_t beta_bits = 0;
  bool ready = false;
  std::uint32_t resting = 0;  // sweeps left without the memo
  // The current sweep: whether updates read the memo, the updates made while
  // they did, and the thresholds those computed afresh.
  bool on = false;
  std::uint64_t lookups = 0;
  std::uint64_t misses = 0;

  // Folds the exponent and leading mantissa bits, where small integers and
  // halves differ, into the low bits before mixing.
  static std::size_t slot(std::uint64_t bits) {
    return static_cast<std::size_t>(((bits ^ (bits >> 40)) * 0xD6E8FEB86659FD93ULL) >>
                                    (64 - kBits));
  }
  // Makes the memo valid for `beta`, emptying it when beta's bits changed.
  void prepare(double beta);
  // Starts a sweep: on unless resting (which counts the rest down).
  void begin_sweep();
  // Counts `updates` made since the last call while on (their misses were
  // added to `misses`), and turns the memo off for the rest of the sweep
  // when enough of them mostly missed.
  void judge(std::uint64_t updates);
  // Ends a sweep: rests when most of its lookups missed.
  void end_sweep();
};

// Copies of a graph's rows laid out for the update loops, kept by a Sampler
// between sweeps and calls so that repeated calls neither rebuild nor
// re-fault them: each colour class's lane rows for the serial sweep's wide
// loop, and each parallel worker's rows for one worker count. Derived data
// only, built from the Sampler's graph, which must not change while the
// Sampler holds it; a copied Sampler starts without it.
class KeptRows {
 public:
  struct Impl;
  KeptRows();
  ~KeptRows();
  KeptRows(const KeptRows&);
  KeptRows& operator=(const KeptRows&);
  KeptRows(KeptRows&&) noexcept;
  KeptRows& operator=(KeptRows&&) noexcept;
  std::unique_ptr<Impl> impl;
};

// The chain stream rule, shared by every chain the library starts from a
// seed (a Sim's start spins, every Sampler, training's restarts): stream
// (seed, kChainStream) first draws the n start spins by
// rng::random_spins_reversed (2n outputs), then the updates. Returns that
// stream past the start draws; the start spins are appended to *start when
// given, otherwise skipped in O(log n) steps.
inline constexpr std::uint64_t kChainStream = 0x5EED;
Pcg32 chain_stream(std::uint64_t seed, std::uint64_t n, std::vector<std::int8_t>* start = nullptr);

// The seed of sweep t of a chain seeded with `seed`: a Sim's chain continues
// from its sweeps counter by it, so that repeated calls continue rather than
// repeat, and the workers of a parallel sweep derive their streams from it.
inline constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
inline std::uint64_t sweep_seed(std::uint64_t seed, std::uint64_t t) { return seed ^ (t * kGolden); }

struct Sampler {
  std::vector<std::int8_t> spins;  // length n, +1 or -1
  std::vector<std::uint8_t> mask;  // non-zero: never updated
  const graph::Graph* graph = nullptr;
  double beta = 0.0;  // callers may change it between sweeps
  Pcg32 rng;          // the chain's stream, used by the serial sweep
  std::uint32_t threads_used = 1;
  std::uint64_t seed = 0;   // parallel workers derive their streams from it
  std::uint64_t total = 0;  // sweeps done by sweep_par; first sweep index of the next one
  FieldMemo memo;           // exact cache of update thresholds for the serial sweep
  KeptRows kept;            // rows laid out for the loops, kept between calls

  // rng = chain_stream(seed, n, &spins): the random start and the stream past it.
  Sampler(const graph::Graph& g, double beta, std::uint64_t seed);

  // The Sampler that Sampler(g, beta, seed) would be after its start spins
  // were replaced by the n spins at `start`: the stream is moved past the 2n
  // start draws in O(log n) steps instead of drawing them.
  static Sampler with_spins(const graph::Graph& g, double beta, std::uint64_t seed,
                            const std::int8_t* start);
  // Makes this Sampler what with_spins(*graph, beta, seed, start) would give,
  // or with no start what Sampler(*graph, beta, seed) would (the start spins
  // drawn afresh), reusing its buffers and derived data (memo, packed rows):
  // a chain that is restarted on every call allocates nothing after the first.
  void restart(double beta, std::uint64_t seed, const std::int8_t* start = nullptr);

  // One serial sweep; adds the number of updated spins to *counter if given.
  // When `energy` is given, adds each update's energy change to *energy in
  // update order. On a graph for which Graph::integral() holds, every field
  // and running total is an integer below 2^53 in magnitude, so if *energy
  // was the spins' exact energy it stays exactly that: equal to
  // Graph::energy of the new spins, bit for bit.
  void sweep(std::uint64_t* counter = nullptr, double* energy = nullptr);
  // k serial sweeps without a counter; returns the number of updated spins.
  std::uint64_t sweeps(std::uint64_t k);
  // k chromatic sweeps. When every colour class has at least 2048 spins they
  // run on W worker threads: T = min(threads, smallest class / 1024), each
  // class cut into chunks of ceil(len / T) spins, W = the most chunks of any
  // class. Worker d draws sweep i of class j from a state computed from
  // (seed, total + i, j, d), so the spins depend on W but not on timing, and
  // rng is left untouched. Otherwise k serial sweeps. Then total += k,
  // threads_used = W (1 when serial), *counter += k * unclamped().
  // threads = 0 is an internal fault.
  void sweep_par(std::uint64_t k, std::uint64_t threads, std::uint64_t* counter = nullptr);
  // Draws a chain into a Samples set (defined with the samples module).
  samples::Samples collect(std::uint64_t burn_in, std::uint64_t draws, std::uint64_t thin,
                           prices::Ledger* ledger = nullptr);

  // Number of spins whose mask byte is 0.
  std::uint64_t unclamped() const;

 private:
  Sampler() = default;
};

// Heat-bath updates at `beta` of colour class j of g, in stored order, with
// no clamp mask: the serial sweep's updates of that class exactly, wide loop
// included, two outputs of `stream` per vertex whatever the outcome. `memo`
// must be prepared for beta and its sweep begun; it is read while on, and
// judged after the class. Each field is that of the spins before the
// class's updates. Sweeps of other visiting orders are built on it. `kept`
// keeps the wide loop's copy of g's rows between calls: it is built on the
// first and serves only g, which must not change while it is kept.
void update_class(const graph::Graph& g, std::size_t j, double beta, std::int8_t* spins,
                  Pcg32& stream, FieldMemo& memo, KeptRows& kept);

// (chunk, chunks) per colour class for T workers: chunk = ceil(len/T),
// chunks = ceil(len/chunk) (0 when chunk is 0).
std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_plan(const graph::Graph& g,
                                                                std::uint64_t T);

// The update loop has two forms with the same results bit for bit: a
// portable one, and a wide one that updates several vertices of a colour
// class at once with AVX2, chosen once where the processor has it (on
// integer problems from a copy of each class's rows laid out in lanes,
// kept with the Sampler). Over those lane rows the wide form has an
// AVX-512 variant, chosen once where the processor has AVX-512 F, DQ, BW
// and VL, which also sweeps real-valued problems from lanes of their rows.
// Whether this processor can take the wide form; its AVX-512 variant.
bool wide_loop_available();
bool avx512_loop_available();
// For tests only, which compare the forms on one machine: true makes every
// sweep take the portable form until it is called with false.
void force_portable_loop(bool on);
// For tests and benchmarks only: true makes the wide form take its AVX2
// variant, never the AVX-512 one, until it is called with false.
void force_avx2_loop(bool on);

// Advances a stream by `delta` outputs in O(log delta) steps.
void advance(Pcg32& stream, std::uint64_t delta);

}  // namespace quorvel::gibbs
