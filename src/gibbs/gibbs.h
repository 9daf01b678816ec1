// The Gibbs heat-bath chain over a Graph: serial sweeps by colour class,
// chromatic parallel sweeps on worker threads, and a clamp mask.
//
// One update of spin v at inverse temperature beta:
//   g = h_v + sum_j s_j * J_vj        (Graph::field order)
//   p = 1 / (exp((beta * -2) * g) + 1)
//   s_v = +1 when u < p, else -1       (u uniform in [0, 1))
// A NaN p (NaN beta or field, or beta = inf with g = 0) therefore gives -1.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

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
// farther than kHeatBathError from q exactly; only the rest (fewer than
// 3 in 10^8 updates) evaluate p. The outcome is the full evaluation's, bit for
// bit, on any C library whose exp is accurate as assumed in (4).
//
// heat_bath_estimate(x), for x = mb * g (the same double heat_bath forms):
//  (1) c = x clamped to [-40, 40] (NaN stays NaN). k = the integer nearest
//      fl(c * log2(e)), by the 1.5 * 2^52 shifter (|c * log2 e| < 58, so the
//      sum is exact to an integer): |c * log2 e - k| <= 1/2 + 2^-46.
//      r = fl(c - fl(k * ln2)) differs from r' = c - k ln2 (exactly
//      e^c = 2^k e^r') by under 2^-45 (|k| <= 58, |k ln2| < 41), and
//      |r| <= ln2 * (1/2 + 2^-46) < 0.3466.
//  (2) P(r) = sum_{i<=7} r^i / i! (Horner) approximates e^r with Taylor
//      remainder |e^r - P(r)| <= |r|^8 / 8! * e^|r|, relative to e^r at most
//      0.3466^8 / 8! * e^0.6932 < 1.033e-8. The rounding of the coefficients and
//      of Horner's 14 operations adds under 2^-48 relative, r's error under
//      2^-44; 2^k is a normal power of two (k in [-58, 58]), so the scaling is
//      exact. Hence E = e^c (1 + t) with |t| < 1.04e-8.
//  (3) For any E' = e^c (1 + t), |t| <= 1/2, the exact 1 / (E' + 1) differs
//      from p* = 1 / (e^c + 1) by |t| e^c / ((e^c + 1)(E' + 1))
//      <= |t| p*(1 - p*) / (1 - |t|) <= |t| / 4 * (1 + 2|t|). Rounding E' + 1
//      and the division adds at most 2^-52 relative, so at most 2^-52 absolute
//      (p* <= 1). So for q = fl(1 / fl(E + 1)): |q - p*| < 2.61e-9 + 2^-52.
//  (4) The double p = fl(1 / fl(exp(x) + 1)) that the update compares with,
//      for |x| <= 40, obeys (3) with exp's own relative error in place of t.
//      We assume only that it is below 2^-40: correctly rounded exp has
//      2^-53, glibc's is under 1 ulp (2^-52), other C runtimes' (mingw-w64's
//      and Windows' included) a few ulp; 2^-40 is thousands of ulp. Then
//      |p - p*| < 2^-42 + 2^-52.
//  (5) So for |x| <= 40, |q - p| < 2.61e-9 + 2^-42 + 2^-51 < 2.62e-9, well
//      below kHeatBathError - 2^-53 (above 3.72e-9). For x > 40 (+inf
//      included) q is the value at 40, below 4.3e-18, and 0 <= p <
//      4.3e-18 too; for x < -40 (-inf included) exp(x) < 2^-54 under (4), so
//      fl(exp(x) + 1) = 1 and p = 1, and the same holds for E, so q = 1. A NaN
//      x gives a NaN q, which decides nothing.
//
// heat_bath_decide(high, q), for u = U * 2^-53 with U = high * 2^27 + low,
// low < 2^27: u lies in [h, h + 2^-26) with h = high * 2^-26 exactly. With
// e = kHeatBathError, lo = fl(q - (e + 2^-26)) and hi = fl(q + e) are within
// 2^-53 of their exact values. If h <= lo, u < h + 2^-26 <= q - e + 2^-53 <= p;
// if h >= hi, u >= q + e - 2^-53 > p. Both by (5). Otherwise (u within about
// e + 2^-26 of q, or q NaN) nothing is decided.
inline constexpr double kHeatBathError = 0x1.0p-28;

// q of (1)-(3) above: within kHeatBathError - 2^-53 of heat_bath's p for the
// same x = mb * g. Branch-free arithmetic on one double, so a loop of it over
// an array vectorises.
inline double heat_bath_estimate(double x) {
  constexpr double kShift = 0x1.8p52;
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kLn2 = 0.6931471805599453;
  const double c = std::min(std::max(x, -40.0), 40.0);
  const double t = c * kLog2e + kShift;
  const double k = t - kShift;
  const double r = c - k * kLn2;
  double P = 1.0 / 5040;
  P = P * r + 1.0 / 720;
  P = P * r + 1.0 / 120;
  P = P * r + 1.0 / 24;
  P = P * r + 1.0 / 6;
  P = P * r + 0.5;
  P = P * r + 1.0;
  P = P * r + 1.0;
  // 2^k: the low bits of t hold k + 2^51; moved into the exponent field.
  const std::uint64_t kbits = std::bit_cast<std::uint64_t>(t) - std::bit_cast<std::uint64_t>(kShift);
  const double scale = std::bit_cast<double>((kbits + 1023) << 52);
  return 1.0 / (P * scale + 1.0);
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
struct FieldMemo {
  static constexpr unsigned kBits = 8;
  static constexpr std::size_t kSize = std::size_t{1} << kBits;
  // A sweep whose lookups mostly missed turns the memo off for this many sweeps.
  static constexpr std::uint32_t kRest = 63;

  // Slot i holds the bits of g at [i] and the threshold of g's probability
  // at [kSize + i], so that one base address reaches both.
  std::array<std::uint64_t, 2 * kSize> table{};
  std::uint64_t beta_bits = 0;
  bool ready = false;
  std::uint32_t resting = 0;

  // Folds the exponent and leading mantissa bits, where small integers and
  // halves differ, into the low bits before mixing.
  static std::size_t slot(std::uint64_t bits) {
    return static_cast<std::size_t>(((bits ^ (bits >> 40)) * 0xD6E8FEB86659FD93ULL) >>
                                    (64 - kBits));
  }
  // Makes the memo valid for `beta`, emptying it when beta's bits changed.
  void prepare(double beta);
  // Whether the next sweep should use the memo (counts down a rest period).
  bool use_next();
  // Records a sweep that used the memo: `misses` of `lookups` were computed.
  void record(std::uint64_t lookups, std::uint64_t misses);
};

// Each parallel worker's packed copy of its rows for one worker count, kept
// by a Sampler between parallel calls so that repeated calls neither rebuild
// nor re-fault them. Derived data only: a copied Sampler starts without it.
class WorkerRows {
 public:
  struct Impl;
  WorkerRows();
  ~WorkerRows();
  WorkerRows(const WorkerRows&);
  WorkerRows& operator=(const WorkerRows&);
  WorkerRows(WorkerRows&&) noexcept;
  WorkerRows& operator=(WorkerRows&&) noexcept;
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
  WorkerRows worker_rows;   // the parallel workers' packed rows, kept between calls

  // rng = chain_stream(seed, n, &spins): the random start and the stream past it.
  Sampler(const graph::Graph& g, double beta, std::uint64_t seed);

  // The Sampler that Sampler(g, beta, seed) would be after its start spins
  // were replaced by the n spins at `start`: the stream is moved past the 2n
  // start draws in O(log n) steps instead of drawing them.
  static Sampler with_spins(const graph::Graph& g, double beta, std::uint64_t seed,
                            const std::int8_t* start);
  // Makes this Sampler what with_spins(*graph, beta, seed, start) would give,
  // reusing its buffers and derived data (memo, packed rows): a chain that
  // is restarted on every call allocates nothing after the first.
  void restart(double beta, std::uint64_t seed, const std::int8_t* start);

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

// Heat-bath updates at `beta` of the vertices vs[0 .. len) in that order, with
// no clamp mask: the serial sweep's update exactly, two outputs of `stream`
// per vertex whatever the outcome. `memo` must be prepared for beta; when
// use_memo is false it is not read. Adds the thresholds computed afresh
// (memo misses) to *misses. Sweeps of other visiting orders are built on it.
void update_vertices(const graph::Graph& g, const std::uint32_t* vs, std::size_t len, double beta,
                     std::int8_t* spins, Pcg32& stream, FieldMemo& memo, bool use_memo,
                     std::uint64_t& misses);

// (chunk, chunks) per colour class for T workers: chunk = ceil(len/T),
// chunks = ceil(len/chunk) (0 when chunk is 0).
std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_plan(const graph::Graph& g,
                                                                std::uint64_t T);

// Advances a stream by `delta` outputs in O(log delta) steps.
void advance(Pcg32& stream, std::uint64_t delta);

}  // namespace quorvel::gibbs
