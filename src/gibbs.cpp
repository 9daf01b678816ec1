/*
 * Runs a Gibbs heat-bath chain over a graph's colour classes: each update sums a vertex's field
 * from its bias and coupling row, draws u from two 32-bit PCG outputs, and sets the spin to +1
 * when u is below heat_bath(-2 beta, field). Serial sweeps carry one stream in the Sampler's rng.
 * Parallel sweeps split every class into chunks and give each worker a fresh stream per sweep,
 * built from the seed and the sweep count. The workers meet at a barrier after each class. An
 * optional memo caches p by the field's bits for one beta and rests for kRest sweeps once more
 * than half its lookups miss, and a non-zero mask byte keeps a vertex fixed.
 */
#include "gibbs.h"

#include <algorithm>
#include <barrier>
#include <exception>
#include <thread>

#include "fault.h"

namespace quorvel::gibbs {

namespace {

constexpr std::uint64_t kM = Pcg32::kMultiplier;
constexpr std::uint64_t kM2 = kM * kM;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kWorkerStream = 0x181BD;

// Uniform in [0, 1) from two 32-bit outputs: high 26 bits of a, high 27 of b.
inline double uniform(std::uint32_t a, std::uint32_t b) {
  // a >> 6 keeps 26 bits shifted up by 27, and b >> 5 fills the low 27, so the 53-bit integer
  // times 2^-53 lies in [0, 1), at most 1 - 2^-53.
  return static_cast<double>((static_cast<std::uint64_t>(a >> 6) << 27) | (b >> 5)) * 0x1.0p-53;
}

// The serial chain's draws: exactly Pcg32::next_f64 (outputs taken from the
// states before each step). Both steps are taken as one jump s -> s*M^2 + C2,
// so the dependency chain through the state is one multiply-add per draw.
struct ChainDraw {
  std::uint64_t state;
  std::uint64_t inc;
  std::uint64_t c2;
  // Two steps s -> s*M + i compose to s*M^2 + (i*M + i), hence c2.
  ChainDraw(std::uint64_t s, std::uint64_t i) : state(s), inc(i), c2(i * kM + i) {}
  inline double next() {
    const std::uint64_t s0 = state;
    const std::uint64_t s1 = s0 * kM + inc;
    state = s0 * kM2 + c2;
    return uniform(Pcg32::output(s0), Pcg32::output(s1));
  }
};

// A parallel worker's draws: two steps, outputs taken from the advanced states.
struct WorkerDraw {
  std::uint64_t state;
  std::uint64_t inc;
  std::uint64_t c2;
  WorkerDraw(std::uint64_t s, std::uint64_t i) : state(s), inc(i), c2(i * kM + i) {}
  inline double next() {
    const std::uint64_t s0 = state;
    const std::uint64_t s1 = s0 * kM + inc;
    state = s0 * kM2 + c2;
    // Unlike ChainDraw, the outputs come from the two states after the step, so the seed state
    // itself is never output.
    return uniform(Pcg32::output(s1), Pcg32::output(state));
  }
};

// Raw views of the graph for the inner loop: the spin stores are byte
// stores, which may alias anything, so the vectors' own pointers would be
// reloaded after every update.
struct Rows {
  const double* h;
  const std::uint64_t* offsets;
  const std::uint32_t* ids;
  const double* J;
  explicit Rows(const graph::Graph& g)
      : h(g.h.data()), offsets(g.offsets.data()), ids(g.ids.data()), J(g.couplings.data()) {}
};

// Updates the vertices vs[0 .. len) in order. kMemo: look p up in `table`
// (counting misses); kMask: skip clamped vertices. Returns the updates made.
template <bool kMemo, bool kMask, class Draw>
std::uint64_t update_range(const Rows& r, std::int8_t* s, const std::uint8_t* mask,
                           const std::uint32_t* vs, std::size_t len, Draw& draw, double mb,
                           ProbMemo::Entry* table, std::uint64_t& misses) {
  std::uint64_t count = 0;
  for (std::size_t k = 0; k < len; ++k) {
    const std::uint32_t v = vs[k];
    if constexpr (kMask) {
      if (mask[v] != 0) continue;
    }
    double g = r.h[v];
    const std::uint64_t end = r.offsets[v + 1];
    for (std::uint64_t p = r.offsets[v]; p < end; ++p)
      g = g + static_cast<double>(s[r.ids[p]]) * r.J[p];
    const double u = draw.next();
    double p;
    if constexpr (kMemo) {
      // Keyed by the field's bits, so +0.0 and -0.0 are different keys; a miss overwrites the
      // slot's previous entry.
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(g);
      ProbMemo::Entry& e = table[ProbMemo::slot(bits)];
      if (e.key == bits) [[likely]] {
        p = e.p;
      } else {
        p = heat_bath(mb, g);
        e.key = bits;
        e.p = p;
        ++misses;
      }
    } else {
      p = heat_bath(mb, g);
    }
    // u is uniform in [0, 1), so p is the probability of spin +1.
    s[v] = static_cast<std::int8_t>(u < p ? 1 : -1);
    if constexpr (kMask) ++count;
  }
  // Unmasked, every listed vertex is updated, so the count is len without a per-vertex increment.
  if constexpr (!kMask) count = len;
  return count;
}

template <class Draw>
std::uint64_t update(bool memo, bool masked, const Rows& r, std::int8_t* s,
                     const std::uint8_t* mask, const std::uint32_t* vs, std::size_t len,
                     Draw& draw, double mb, ProbMemo::Entry* table, std::uint64_t& misses) {
  if (memo) {
    return masked ? update_range<true, true>(r, s, mask, vs, len, draw, mb, table, misses)
                  : update_range<true, false>(r, s, mask, vs, len, draw, mb, table, misses);
  }
  return masked ? update_range<false, true>(r, s, mask, vs, len, draw, mb, table, misses)
                : update_range<false, false>(r, s, mask, vs, len, draw, mb, table, misses);
}

std::uint64_t count_unclamped(const std::vector<std::uint8_t>& mask) {
  std::uint64_t k = 0;
  for (auto m : mask) k += m == 0;
  return k;
}

}  // namespace

void ProbMemo::prepare(double beta) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(beta);
  // Compared by bits, so a repeat of the same beta keeps the table, while -0.0 after +0.0 refills
  // it.
  if (ready && bits == beta_bits) return;
  // Every slot holds the key of +0.0 with its true p. Only +0.0 maps to its
  // own slot, and no other slot is ever asked for +0.0, so no entry is wrong.
  const Entry zero{0, heat_bath(beta * -2.0, 0.0)};
  entries.fill(zero);
  beta_bits = bits;
  ready = true;
}

bool ProbMemo::use_next() {
  // After record sets resting to kRest, the next kRest calls return false; after that the memo is
  // used again.
  if (resting == 0) return true;
  --resting;
  return false;
}

void ProbMemo::record(std::uint64_t lookups, std::uint64_t misses) {
  // Rests when more than half the lookups missed: 501 misses out of 1000 lookups do, 500 do not.
  if (misses * 2 > lookups) resting = kRest;
}

void advance(Pcg32& stream, std::uint64_t delta) {
  std::uint64_t mult = 1, plus = 0;
  std::uint64_t cur_mult = kM, cur_plus = stream.inc;
  // Binary powering of the step x -> M*x + inc: each set bit of delta applies the current power,
  // and squaring doubles it, (cur_mult, cur_plus) -> (cur_mult^2, (cur_mult + 1)*cur_plus). delta
  // = 2 gives state*M^2 + (M + 1)*inc, which is ChainDraw's jump.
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

Sampler::Sampler(const graph::Graph& g, double b, std::uint64_t s)
    : mask(g.n, 0), graph(&g), beta(b), rng(s, 0x5EED), seed(s) {
  // The random start takes the stream's first 2n outputs, so the first sweep draws from where they
  // end.
  spins = rng::random_spins_reversed(rng, g.n);
}

Sampler Sampler::with_spins(const graph::Graph& g, double b, std::uint64_t s,
                            const std::int8_t* start) {
  Sampler out;
  out.spins.assign(start, start + g.n);
  out.mask.assign(g.n, 0);
  out.graph = &g;
  out.beta = b;
  out.rng = Pcg32(s, 0x5EED);
  // Skipping the 2n outputs a random start would take leaves the stream where the constructor's
  // chain begins its first sweep.
  advance(out.rng, 2 * g.n);
  out.seed = s;
  return out;
}

std::uint64_t Sampler::unclamped() const { return count_unclamped(mask); }

void Sampler::sweep(std::uint64_t* counter) {
  const graph::Graph& g = *graph;
  const Rows rows(g);
  const double mb = beta * -2.0;
  const bool masked = unclamped() != g.n;
  memo.prepare(beta);
  const bool use_memo = memo.use_next();

  // The draws run on a copy of the state, which is written back at the end; a clamped vertex takes
  // no draw.
  ChainDraw draw(rng.state, rng.inc);
  std::uint64_t count = 0, misses = 0;
  std::int8_t* s = spins.data();
  for (const auto& cls : g.classes)
    count += update(use_memo, masked, rows, s, mask.data(), cls.data(), cls.size(), draw, mb,
                    memo.entries.data(), misses);
  rng.state = draw.state;
  // Each updated vertex made one lookup, so count is the number of lookups in either mode.
  if (use_memo) memo.record(count, misses);
  if (counter) *counter += count;
}

std::uint64_t Sampler::sweeps(std::uint64_t k) {
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < k; ++i) sweep(&count);
  return count;
}

namespace {

// Everything the workers of one parallel call share; read-only except for
// the spins, of which each worker writes its own ranges.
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
  std::barrier<>* sync;

  void work(std::uint64_t d) const {
    const graph::Graph& g = *graph;
    const Rows rows(g);
    const double mb = beta * -2.0;
    // 2d only touches bits above the lowest, so each worker keeps kWorkerStream's lowest bit and
    // gets an increment of its own.
    const std::uint64_t inc = (2 * d) ^ kWorkerStream;
    ProbMemo memo;
    memo.prepare(beta);
    for (std::uint64_t i = 0; i < sweeps; ++i) {
      const bool use_memo = memo.use_next();
      // The streams come from the seed and the sweep's index in total, not from rng, which
      // parallel sweeps leave untouched.
      const std::uint64_t base = ((t0 + i) * kGolden) ^ seed;
      std::uint64_t count = 0, misses = 0;
      for (std::size_t j = 0; j < g.classes.size(); ++j) {
        const auto [chunk, chunks] = (*plan)[j];
        // A worker without a chunk of this class still meets the barrier, which waits for all W.
        if (d < chunks) {
          const auto& cls = g.classes[j];
          const std::uint64_t lo = d * chunk;
          const std::uint64_t hi = std::min<std::uint64_t>(cls.size(), lo + chunk);
          // Each (sweep, class, worker) starts a fresh stream from base, with j in the high word,
          // and the worker's increment.
          WorkerDraw draw((base ^ (static_cast<std::uint64_t>(j) << 32)) + inc, inc);
          count += update(use_memo, masked, rows, spins, mask, cls.data() + lo, hi - lo, draw,
                          mb, memo.entries.data(), misses);
        }
        // No worker starts class j + 1 until every worker has finished class j.
        sync->arrive_and_wait();
      }
      if (use_memo) memo.record(count, misses);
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
    // T is at most `threads`, with one worker per 1024 vertices of the smallest class: a smallest
    // class of 5000 with 8 threads gives T = 4; below 2048 it gives T = 1.
    T = std::min(threads, std::max<std::uint64_t>(1, smallest / 1024));
  }

  if (T == 1) {
    for (std::uint64_t i = 0; i < k; ++i) sweep(nullptr);
    total += k;
    threads_used = 1;
    // Each serial sweep updates every unclamped spin, so k times their number is the count.
    if (counter) *counter += k * unclamped();
    return;
  }

  const auto plan = chunk_plan(g, T);
  std::uint64_t W = 1;
  // W can be below T: a class of 5 split for T = 4 takes chunks of 2, which makes 3 chunks.
  for (const auto& [chunk, chunks] : plan) W = std::max(W, chunks);

  const std::uint64_t free_spins = unclamped();
  std::barrier<> sync(static_cast<std::ptrdiff_t>(W));
  const ParallelSweep job{&g,   spins.data(), mask.data(), free_spins != g.n, beta, seed, k,
                          total, &plan,       &sync};
  {
    std::vector<std::jthread> workers;
    workers.reserve(W);
    try {
      for (std::uint64_t d = 0; d < W; ++d)
        workers.emplace_back([&job, d]() noexcept {
          try {
            job.work(d);
          } catch (...) {
            QV_FATAL("a parallel sweep worker failed");
          }
        });
    } catch (const std::exception&) {
      // The started workers would wait at the barrier for the missing ones.
      QV_FATAL("could not start a parallel sweep worker");
    }
  }  // joins every worker

  // Advancing total by k makes the next call's t0 continue the sweep indices.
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
    // len = 10, T = 4: chunk 3, chunks 4; len = 5: chunk 2, chunks 3; an empty class gets 0 and 0.
    const std::uint64_t chunks = chunk == 0 ? 0 : (len + chunk - 1) / chunk;
    plan.push_back({chunk, chunks});
  }
  return plan;
}

}  // namespace quorvel::gibbs
