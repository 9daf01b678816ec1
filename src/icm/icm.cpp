#include "icm/icm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "base/fault.h"
#include "base/workers.h"

namespace quorvel::icm {

namespace {

constexpr std::uint64_t kSeedA = 40503;
constexpr std::uint64_t kSeedB = 34283;
constexpr std::uint64_t kStreamSeed = 0xC1B5;
constexpr std::uint64_t kStream = 7;

// K * sweeps * n >= kThreadedUpdates, a product that overflows counting as above.
bool above_threshold(std::uint64_t K, std::uint64_t sweeps, std::uint64_t n) {
  std::uint64_t a = 0, b = 0;
  if (__builtin_mul_overflow(K, sweeps, &a) || __builtin_mul_overflow(a, n, &b)) return true;
  return b >= kThreadedUpdates;
}

// One ladder with the energy of every Sampler's current spins; every value
// read equals Graph::energy of the spins at that moment, bit for bit, and
// travels with the spins on an exchange.
// On integer problems (Graph::integral()) every energy, field and running
// total is an integer below 2^53 in magnitude, so exact: the energy is taken
// once from the start spins and then follows each change of them, during the
// sweeps (from the fields the sweep computes anyway) and through a cluster
// move (from the cluster's boundary), never costing a pass over the
// couplings. On other problems it is recomputed after every change.
struct Rungs {
  std::vector<gibbs::Sampler> samplers;
  std::vector<double> energy;
  bool integral = false;

  // `sweeps` sweeps of Sampler d, their updates into `count`. On the first
  // round an integer problem's running energy starts from the spins.
  void sweep(std::size_t d, std::uint64_t sweeps, bool first, std::uint64_t& count) {
    gibbs::Sampler& s = samplers[d];
    count = 0;
    if (integral) {
      if (first) energy[d] = s.graph->energy(s.spins);
      for (std::uint64_t k = 0; k < sweeps; ++k) s.sweep(&count, &energy[d]);
    } else {
      for (std::uint64_t k = 0; k < sweeps; ++k) s.sweep(&count);
      energy[d] = s.graph->energy(s.spins);
    }
  }
};

struct Best {
  std::vector<std::int8_t> spins;
  double energy = 0.0;
  // A strictly lower energy replaces the best (a NaN never does).
  void scan(const Rungs& ladder) {
    for (std::size_t d = 0; d < ladder.samplers.size(); ++d)
      if (ladder.energy[d] < energy) {
        spins = ladder.samplers[d].spins;
        energy = ladder.energy[d];
      }
  }
};

// Metropolis exchanges of the pairs (l, l+1), l = parity, parity + 2, ...
void exchange(Rungs& ladder, const std::vector<double>& betas, std::uint64_t parity,
              Pcg32& stream, std::vector<std::uint64_t>& attempts,
              std::vector<std::uint64_t>& accepts) {
  const std::uint64_t K = ladder.samplers.size();
  for (std::uint64_t l = parity; l + 1 < K; l += 2) {
    attempts[l] += 1;
    const double D = (betas[l] - betas[l + 1]) * (ladder.energy[l] - ladder.energy[l + 1]);
    // D >= 0 accepts without a draw; a NaN D draws and is rejected.
    const bool accept = D >= 0.0 || std::exp(D) > stream.next_f64();
    if (!accept) continue;
    accepts[l] += 1;
    // Only the states move: each Sampler keeps its beta and its stream.
    std::swap(ladder.samplers[l].spins, ladder.samplers[l + 1].spins);
    std::swap(ladder.energy[l], ladder.energy[l + 1]);
  }
}

}  // namespace

std::vector<gibbs::Sampler> make_ladder(const graph::Graph& graph, const std::vector<double>& betas,
                                        std::uint64_t seed, Ladder which) {
  std::vector<gibbs::Sampler> out;
  out.reserve(betas.size());
  for (std::uint64_t d = 0; d < betas.size(); ++d) {
    const std::uint64_t s = which == Ladder::A ? seed ^ (d * kSeedA) : ~seed ^ (d * kSeedB);
    out.emplace_back(graph, betas[d], s);
  }
  return out;
}

namespace {

// 8 spins of a and of b at once, as words.
std::uint64_t word(const std::int8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Per byte of x, 0x01 where the byte is not zero and 0x00 where it is: the
// low seven bits plus 0x7F carry into the top bit exactly when they are not
// all zero.
std::uint64_t nonzero_bytes(std::uint64_t x) {
  constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
  return ((((x & kLow) + kLow) | x) & ~kLow) >> 7;
}

// The sum of the bytes of x, each at most 1.
std::uint64_t byte_sum(std::uint64_t x) { return (x * 0x0101010101010101ULL) >> 56; }

// Marks with 1 the sites where a and b differ (0 elsewhere), eight sites per
// step; returns their number.
std::uint64_t mark_differing(const std::int8_t* a, const std::int8_t* b, std::uint8_t* mark,
                             std::uint64_t n) {
  std::uint64_t c = 0, v = 0;
  for (; v + 8 <= n; v += 8) {
    const std::uint64_t m = nonzero_bytes(word(a + v) ^ word(b + v));
    std::memcpy(mark + v, &m, sizeof m);
    c += byte_sum(m);
  }
  for (; v < n; ++v) {
    mark[v] = a[v] != b[v];
    c += mark[v];
  }
  return c;
}

// The index of the d-th marked site (from 0); d must be below their number.
std::uint32_t nth_marked(const std::uint8_t* mark, std::uint64_t n, std::uint64_t d) {
  std::uint64_t v = 0;
  for (; v + 8 <= n; v += 8) {
    std::uint64_t m;
    std::memcpy(&m, mark + v, sizeof m);
    const std::uint64_t here = byte_sum(m);
    if (d < here) break;
    d -= here;
  }
  for (;; ++v)
    if (mark[v] && d-- == 0) return static_cast<std::uint32_t>(v);
}

// Marks of the cluster search: a site that differs is 1 until it joins, then 3.
constexpr std::uint8_t kDiffers = 1, kJoined = 3;
static_assert(((kDiffers ^ (kDiffers >> 1)) & 1) == 1 && ((kJoined ^ (kJoined >> 1)) & 1) == 0);

// How many places ahead in the cluster's list the rows are fetched.
constexpr std::uint64_t kAhead = 6;

// Grows the component of differing sites from the site in list[0] (marked
// kJoined), flipping each site in a and b as it is taken; returns its size.
// The order of the search does not matter, only the set it reaches. The
// neighbour loop has no data-dependent branch: on a random pair of replicas
// the outcome is about even, so a mispredicted branch would cost more than
// the few instructions that always run. kChange (integer couplings only):
// also puts the sum of J_vw a_v a_w over the boundary edges (w outside,
// unchanged; a_v before its flip) into *boundary. Every neighbour w of a
// cluster site adds J_vw (a_w + b_w), which is 2 J_vw a_w outside the
// cluster and 0 inside it (its sites differ before and after their flips),
// so no test is needed; each row's sum is taken times a_v. The sums are in
// 64-bit integers: a one-cycle add where a floating-point sum would make each
// neighbour wait for the previous one, and exact; the result is below 2^53
// in magnitude, so it converts to double exactly too.
template <bool kChange>
std::uint64_t grow(const graph::Graph& g, std::int8_t* a, std::int8_t* b, std::uint8_t* mark,
                   std::uint32_t* list, std::int64_t* boundary) {
  const std::uint64_t* offsets = g.offsets.data();
  const std::uint32_t* ids = g.ids.data();
  const double* J = g.couplings.data();
  std::int64_t sum = 0;
  std::uint64_t top = 1;
  for (std::uint64_t k = 0; k < top; ++k) {
    // The rows of sites a few places ahead in the list are fetched early:
    // the search jumps around the graph, and its time goes to waiting for
    // rows otherwise.
    if (k + kAhead < top) {
      const std::uint64_t q = offsets[list[k + kAhead]];
      __builtin_prefetch(ids + q);
      if constexpr (kChange) __builtin_prefetch(J + q);
    }
    if (k + 2 * kAhead < top) __builtin_prefetch(offsets + list[k + 2 * kAhead]);
    const std::uint32_t v = list[k];
    const int av = a[v];
    a[v] = static_cast<std::int8_t>(-av);
    b[v] = static_cast<std::int8_t>(-b[v]);
    const std::uint64_t end = offsets[v + 1];
    std::int64_t row = 0;
    for (std::uint64_t p = offsets[v]; p < end; ++p) {
      const std::uint32_t w = ids[p];
      const unsigned m = mark[w];
      const unsigned join = (m ^ (m >> 1)) & 1u;  // 1 exactly for kDiffers
      // The slot past the end is written either way and kept only on a join.
      list[top] = w;
      top += join;
      mark[w] = static_cast<std::uint8_t>(m | (join << 1));
      // a_w + b_w is 2 a_w outside the cluster and 0 inside it.
      if constexpr (kChange) row += static_cast<std::int64_t>(J[p]) * (a[w] + b[w]);
    }
    if constexpr (kChange) sum += av * row;
  }
  if constexpr (kChange) *boundary = sum / 2;
  return top;
}

}  // namespace

std::pair<bool, std::uint64_t> houdayer_move(const graph::Graph& graph, std::int8_t* a,
                                             std::int8_t* b, Pcg32& stream,
                                             HoudayerScratch& scratch, double* change) {
  const std::uint64_t n = graph.n;
  QV_ASSERT(scratch.mark.size() >= n && scratch.list.size() > n, "index out of range");
  std::uint8_t* mark = scratch.mark.data();
  const std::uint64_t c = mark_differing(a, b, mark, n);
  if (c == 0) return {false, 0};
  const std::uint32_t start = nth_marked(mark, n, stream.next_u32() % c);
  std::uint32_t* list = scratch.list.data();
  list[0] = start;
  mark[start] = kJoined;
  std::int64_t boundary = 0;  // sum of J_vw a_v a_w over boundary edges, a before the move
  const std::uint64_t size = change ? grow<true>(graph, a, b, mark, list, &boundary)
                                    : grow<false>(graph, a, b, mark, list, nullptr);
  // Each boundary term -J a_v a_w of a's energy changes sign.
  if (change) *change += 2.0 * static_cast<double>(boundary);
  return {true, size};
}

Outcome run(const graph::Graph& graph, const IcmOptions& options, std::uint64_t seed,
            std::uint64_t* counter, std::uint64_t max_workers) {
  for (std::uint64_t i = 0; i < graph.n; ++i) {
    const double h = graph.h[i];
    if (h != 0.0) return Refusal{FieldPresent{i, h}};  // NaN != 0 holds
  }
  const std::vector<double>& betas = options.betas;
  const std::uint64_t K = betas.size();
  if (K < 2) return Refusal{LadderTooShort{K}};
  const std::uint64_t sweeps = std::max<std::uint64_t>(options.sweeps_per_round, 1);
  max_workers = std::max<std::uint64_t>(max_workers, 1);

  const bool integral = graph.integral();
  Rungs A{make_ladder(graph, betas, seed, Ladder::A), std::vector<double>(K), integral};
  Rungs B{make_ladder(graph, betas, seed, Ladder::B), std::vector<double>(K), integral};
  Pcg32 stream(seed ^ kStreamSeed, kStream);
  std::vector<std::uint64_t> attempts(K - 1, 0), accepts(K - 1, 0);
  HoudayerScratch scratch(graph.n);
  Best best{A.samplers[K - 1].spins, graph.energy(A.samplers[K - 1].spins)};
  IcmResult result;

  // The sweep step of every round: W workers, started once for the call,
  // worker w sweeping the Samplers [w K / W, (w + 1) K / W) of ladder A and
  // then the same block of ladder B (W = 1: ladder A then B in order). The
  // Samplers are independent and each keeps its own stream, so the spins do
  // not depend on W; everything else runs on this thread between steps.
  const std::uint64_t W =
      K >= 2 && max_workers >= 2 && options.rounds > 0 && above_threshold(K, sweeps, graph.n)
          ? std::min(K, max_workers)
          : 1;
  result.workers = W;
  std::vector<std::uint64_t> counts(2 * K, 0);
  bool first = true;
  auto sweep_step = [&](std::size_t w) {
    const std::size_t begin = w * K / W, end = (w + 1) * K / W;
    for (std::size_t d = begin; d < end; ++d) A.sweep(d, sweeps, first, counts[d]);
    for (std::size_t d = begin; d < end; ++d) B.sweep(d, sweeps, first, counts[K + d]);
  };
  WorkerGroup workers(static_cast<std::size_t>(W));

  for (std::uint64_t r = 0; r < options.rounds; ++r) {
    workers.run(sweep_step);
    first = false;
    if (counter)
      for (std::uint64_t c : counts) *counter += c;
    best.scan(A);
    best.scan(B);
    if (options.icm_every != 0 && r % options.icm_every == 0) {
      for (std::uint64_t l = 0; l < K; ++l) {
        double change = 0.0;
        auto [moved, size] =
            houdayer_move(graph, A.samplers[l].spins.data(), B.samplers[l].spins.data(), stream,
                          scratch, integral ? &change : nullptr);
        if (!moved) continue;
        result.moves += 1;
        result.cluster_total += size;
        if (integral) {
          // Without fields the pair's total is unchanged: b changes by -change.
          A.energy[l] += change;
          B.energy[l] -= change;
        } else {
          A.energy[l] = graph.energy(A.samplers[l].spins);
          B.energy[l] = graph.energy(B.samplers[l].spins);
        }
      }
      best.scan(A);
      best.scan(B);
    }
    if (options.swap_every != 0 && r % options.swap_every == 0) {
      exchange(A, betas, r % 2, stream, attempts, accepts);
      exchange(B, betas, r % 2, stream, attempts, accepts);
    }
  }

  result.acceptance.resize(K - 1);
  for (std::uint64_t l = 0; l + 1 < K; ++l)
    result.acceptance[l] =
        attempts[l] == 0 ? 0.0
                         : static_cast<double>(accepts[l]) / static_cast<double>(attempts[l]);
  result.energy = graph.energy(best.spins);
  result.spins = std::move(best.spins);
  return result;
}

}  // namespace quorvel::icm
