// Gibbs sampler: the optimised serial and parallel sweeps against plain
// transcriptions of the update rule, exact distributions, the thread rule and
// the chain exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ffi/ffi.h"
#include "gibbs/gibbs.h"
#include "graph/graph.h"
#include "quorvel.h"
#include "rng/rng.h"

using namespace quorvel;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

// ---- graphs ---------------------------------------------------------------

graph::Graph torus(std::uint32_t W, std::uint32_t H, double J, double h = 0.0) {
  graph::GraphBuilder b(std::uint64_t{W} * H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::uint32_t v = y * W + x;
      b.couple(v, y * W + (x + 1) % W, J);
      b.couple(v, ((y + 1) % H) * W + x, J);
      if (h != 0.0) b.add_field(v, h);
    }
  return graph::Graph::from_builder(std::move(b));
}

// Random couplings on about `degree * n / 2` edges: Gaussian reals when
// `real`, else +-1, with fields of the same kind.
graph::Graph random_graph(std::uint32_t n, std::uint32_t degree, bool real, std::uint64_t seed) {
  Pcg32 r(seed, 3);
  graph::GraphBuilder b(n);
  auto value = [&] { return real ? rng::gaussian(r) : (r.next_u32() & 1 ? 1.0 : -1.0); };
  for (std::uint64_t e = 0; e < std::uint64_t{n} * degree / 2; ++e) {
    const std::uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
    if (i != j) b.couple(i, j, value());
  }
  for (std::uint32_t i = 0; i < n; ++i) b.add_field(i, value() * 0.5);
  return graph::Graph::from_builder(std::move(b));
}

graph::Graph dense(std::uint32_t n, std::uint64_t seed) {
  Pcg32 r(seed, 5);
  graph::GraphBuilder b(n);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j) b.couple(i, j, rng::gaussian(r));
  return graph::Graph::from_builder(std::move(b));
}

graph::Graph free_spins(std::uint32_t n, const std::vector<double>& fields = {}) {
  graph::GraphBuilder b(n);
  for (std::uint32_t i = 0; i < fields.size(); ++i) b.add_field(i, fields[i]);
  return graph::Graph::from_builder(std::move(b));
}

// Two classes of exactly a and b spins (a >= b): vertex k < a is joined to
// spin a + k mod b, so every spin of the second side has a neighbour.
graph::Graph two_sides(std::uint32_t a, std::uint32_t b) {
  graph::GraphBuilder g(std::uint64_t{a} + b);
  for (std::uint32_t k = 0; k < a; ++k) g.couple(k, a + k % b, 0.5);
  return graph::Graph::from_builder(std::move(g));
}

// `copies` disjoint copies of a 4-spin ring with mixed couplings and fields.
const double kRingJ[4] = {0.9, -0.6, 1.2, 0.4};  // (0,1), (1,2), (2,3), (3,0)
const double kRingH[4] = {0.3, -0.2, 0.0, 0.5};
graph::Graph rings(std::uint32_t copies) {
  graph::GraphBuilder b(std::uint64_t{copies} * 4);
  for (std::uint32_t c = 0; c < copies; ++c) {
    const std::uint32_t o = 4 * c;
    for (std::uint32_t k = 0; k < 4; ++k) {
      b.couple(o + k, o + (k + 1) % 4, kRingJ[k]);
      b.add_field(o + k, kRingH[k]);
    }
  }
  return graph::Graph::from_builder(std::move(b));
}

// ---- plain transcriptions of the update rule ---------------------------------

double plain_field(const graph::Graph& g, const std::vector<std::int8_t>& s, std::uint32_t v) {
  double f = g.h[v];
  for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p)
    f = f + static_cast<double>(s[g.ids[p]]) * g.couplings[p];
  return f;
}

std::uint64_t plain_sweep(const graph::Graph& g, std::vector<std::int8_t>& s,
                          const std::vector<std::uint8_t>& mask, double beta, Pcg32& rng) {
  std::uint64_t count = 0;
  for (const auto& cls : g.classes)
    for (std::uint32_t v : cls) {
      if (mask[v] != 0) continue;
      const double f = plain_field(g, s, v);
      const double u = rng.next_f64();
      const double p = 1.0 / (std::exp((beta * (-2.0)) * f) + 1.0);
      s[v] = u < p ? 1 : -1;
      ++count;
    }
  return count;
}

// Worker count of a parallel sweep, from the thread rule and the chunk plan.
std::uint64_t plain_workers(const graph::Graph& g, std::uint64_t threads) {
  std::uint64_t smallest = ~std::uint64_t{0};
  for (const auto& cls : g.classes) smallest = std::min<std::uint64_t>(smallest, cls.size());
  const std::uint64_t T =
      threads == 1 ? 1 : std::min<std::uint64_t>(threads, std::max<std::uint64_t>(1, smallest / 1024));
  if (T == 1) return 1;
  std::uint64_t W = 1;
  for (const auto& cls : g.classes) {
    const std::uint64_t chunk = (cls.size() + T - 1) / T;
    W = std::max(W, chunk == 0 ? 0 : (cls.size() + chunk - 1) / chunk);
  }
  return W;
}

// The parallel sweep run worker after worker on one thread; T > 1 assumed.
void plain_parallel(const graph::Graph& g, std::vector<std::int8_t>& s,
                    const std::vector<std::uint8_t>& mask, double beta, std::uint64_t seed,
                    std::uint64_t t0, std::uint64_t k, std::uint64_t threads) {
  std::uint64_t smallest = ~std::uint64_t{0};
  for (const auto& cls : g.classes) smallest = std::min<std::uint64_t>(smallest, cls.size());
  const std::uint64_t T = std::min<std::uint64_t>(threads, smallest / 1024);
  ASSERT_GE(T, 2u);
  for (std::uint64_t i = 0; i < k; ++i)
    for (std::uint64_t j = 0; j < g.classes.size(); ++j) {
      const auto& cls = g.classes[j];
      const std::uint64_t chunk = (cls.size() + T - 1) / T;
      for (std::uint64_t d = 0; d * chunk < cls.size(); ++d) {
        const std::uint64_t inc = (2 * d) ^ 0x181BD;
        std::uint64_t x = ((((t0 + i) * kGolden) ^ seed) ^ (j << 32)) + inc;
        for (std::uint64_t q = d * chunk; q < std::min<std::uint64_t>(cls.size(), (d + 1) * chunk);
             ++q) {
          const std::uint32_t v = cls[q];
          if (mask[v] != 0) continue;
          const double f = plain_field(g, s, v);
          x = x * Pcg32::kMultiplier + inc;
          const std::uint32_t a = Pcg32::output(x);
          x = x * Pcg32::kMultiplier + inc;
          const std::uint32_t b = Pcg32::output(x);
          const double u =
              static_cast<double>((static_cast<std::uint64_t>(a >> 6) << 27) | (b >> 5)) *
              0x1.0p-53;
          const double p = 1.0 / (std::exp((beta * (-2.0)) * f) + 1.0);
          s[v] = p > u ? 1 : -1;
        }
      }
    }
}

std::string show(double b) { return std::to_string(b); }

// ---- optimised serial sweep against the transcription ------------------------

struct SerialCase {
  const char* name;
  graph::Graph graph;
  bool clamp;  // clamp every fifth spin
};

std::vector<SerialCase> serial_cases() {
  std::vector<SerialCase> cases;
  cases.push_back({"torus 8x8 +-1", torus(8, 8, 1.0), false});
  cases.push_back({"torus 5x5 odd, field", torus(5, 5, -1.0, 0.25), false});
  cases.push_back({"spin glass +-1 integer fields", random_graph(150, 3, false, 11), false});
  cases.push_back({"gaussian couplings and fields", random_graph(150, 4, true, 12), false});
  cases.push_back({"dense gaussian n=14", dense(14, 13), false});
  cases.push_back({"free spins with fields", free_spins(40, {1.0, -2.0, 0.0, 0.5}), false});
  cases.push_back({"gaussian, clamped", random_graph(120, 4, true, 14), true});
  cases.push_back({"torus 6x6, clamped", torus(6, 6, 1.0), true});
  return cases;
}

// One chain per graph that walks through many betas, including the ones with
// special arithmetic; the beta changes between sweeps exercise the memo's reset.
TEST(SerialSweep, MatchesPlainTranscription) {
  const std::vector<double> betas = {0.37, 0.37, 1.0, kNaN, 1.0, 3.0, -0.5, kInf,  0.0,
                                     -0.0, 1e300, -kInf, 0.37, 2.0, 1e-300, 0.8, 0.8};
  for (auto& c : serial_cases()) {
    SCOPED_TRACE(c.name);
    gibbs::Sampler s(c.graph, betas[0], 2024);
    if (c.clamp)
      for (std::size_t i = 0; i < s.mask.size(); i += 5) s.mask[i] = 1;
    std::vector<std::int8_t> ref = s.spins;
    Pcg32 ref_rng = s.rng;
    for (double beta : betas) {
      SCOPED_TRACE(show(beta));
      s.beta = beta;
      // 70 sweeps per beta run past the memo's rest period after a sweep of misses.
      for (int k = 0; k < 70; ++k) {
        std::uint64_t counter = 5, ref_count = 0;
        s.sweep(&counter);
        ref_count = plain_sweep(c.graph, ref, s.mask, beta, ref_rng);
        ASSERT_EQ(s.spins, ref) << "sweep " << k;
        ASSERT_EQ(s.rng.state, ref_rng.state);
        ASSERT_EQ(counter, 5 + ref_count);
      }
    }
  }
}

// Integer couplings and fields drawn from [-span, span], about degree * n / 2 edges.
graph::Graph integer_graph(std::uint32_t n, std::uint32_t degree, double unit, std::uint64_t seed) {
  Pcg32 r(seed, 7);
  graph::GraphBuilder b(n);
  auto value = [&] { return unit * static_cast<double>(static_cast<int>(r.next_u32() % 7) - 3); };
  for (std::uint64_t e = 0; e < std::uint64_t{n} * degree / 2; ++e) {
    const std::uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
    if (i != j) b.couple(i, j, value());
  }
  for (std::uint32_t i = 0; i < n; ++i) b.add_field(i, value());
  return graph::Graph::from_builder(std::move(b));
}

TEST(SerialSweep, TrackedEnergyIsTheGraphEnergyOnIntegerProblems) {
  struct Case {
    const char* name;
    graph::Graph graph;
    bool clamp;
    int sweeps;  // per beta
  };
  std::vector<Case> cases;
  cases.push_back({"torus 6x6, field 2", torus(6, 6, -1.0, 2.0), false, 40});
  cases.push_back({"integers -3..3", integer_graph(150, 4, 1.0, 21), false, 40});
  cases.push_back({"integers -3..3, clamped", integer_graph(150, 4, 1.0, 22), true, 40});
  // Magnitudes near 2^45: the running total needs every bit of the mantissa.
  cases.push_back({"multiples of 2^44", integer_graph(40, 4, 0x1.0p44, 23), false, 40});
  // Rows beyond the caches take the other row reader.
  cases.push_back({"torus 512x520, field 1", torus(512, 520, 1.0, 1.0), false, 2});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.graph.integral());
    gibbs::Sampler tracked(c.graph, 0.3, 808);
    if (c.clamp)
      for (std::size_t i = 0; i < tracked.mask.size(); i += 5) tracked.mask[i] = 1;
    gibbs::Sampler plain = tracked;
    double energy = c.graph.energy(tracked.spins);
    for (double beta : {0.3, 1.0, 3.0, kInf, 0.0, kNaN, 0.7}) {
      SCOPED_TRACE(show(beta));
      tracked.beta = plain.beta = beta;
      for (int k = 0; k < c.sweeps; ++k) {
        std::uint64_t a = 0, b = 0;
        tracked.sweep(&a, &energy);
        plain.sweep(&b);
        ASSERT_EQ(tracked.spins, plain.spins);
        ASSERT_EQ(tracked.rng.state, plain.rng.state);
        ASSERT_EQ(a, b);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(energy),
                  std::bit_cast<std::uint64_t>(c.graph.energy(tracked.spins)))
            << "sweep " << k << ": " << energy;
      }
    }
  }
}

TEST(SerialSweep, SpecialBetasGiveTheStatedSpins) {
  // Fields +1, -1, 0: beta = NaN gives -1 everywhere; beta = +inf follows the
  // sign of the field and gives -1 for a zero field.
  graph::Graph g = free_spins(6, {1.0, -1.0, 0.0, 2.5, -0.5, 0.0});
  gibbs::Sampler s(g, kNaN, 1);
  s.sweep();
  EXPECT_EQ(s.spins, std::vector<std::int8_t>(6, -1));
  s.beta = kInf;
  s.sweep();
  EXPECT_EQ(s.spins, (std::vector<std::int8_t>{1, -1, -1, 1, -1, -1}));
}

TEST(SerialSweep, SweepsCountsUpdatesAndSkipsClampedSpins) {
  graph::Graph g = torus(6, 6, 1.0);
  gibbs::Sampler s(g, 0.5, 3);
  EXPECT_EQ(s.sweeps(0), 0u);
  for (std::size_t i = 0; i < 36; i += 4) {
    s.mask[i] = 1;
    s.spins[i] = static_cast<std::int8_t>(i % 8 == 0 ? 1 : -1);
  }
  const std::vector<std::int8_t> before = s.spins;
  const Pcg32 rng_before = s.rng;
  EXPECT_EQ(s.unclamped(), 27u);
  EXPECT_EQ(s.sweeps(7), 7u * 27u);
  for (std::size_t i = 0; i < 36; i += 4) EXPECT_EQ(s.spins[i], before[i]);
  // A clamped spin makes no draw: 27 updates per sweep use 54 outputs.
  Pcg32 expected = rng_before;
  for (int k = 0; k < 7 * 27 * 2; ++k) expected.next_u32();
  EXPECT_EQ(s.rng.state, expected.state);
}


// The unclamped count reads eight mask bytes at a time and sums them in runs
// of 31 words: lengths around those edges, and bytes that differ from 0 only
// in their top bit, their low bit or all bits, against a plain count.
TEST(SerialSweep, UnclampedCountsEveryZeroMaskByte) {
  const std::uint8_t kinds[] = {1, 0x7F, 0x80, 0xFF, 0x40};
  Pcg32 r(17, 4);
  for (std::uint32_t n : {1u, 7u, 8u, 9u, 247u, 248u, 249u, 256u, 497u, 4099u}) {
    graph::Graph g = free_spins(n);
    gibbs::Sampler s(g, 0.5, 1);
    for (std::uint32_t clamped_in : {0u, 1u, 2u, 8u}) {
      for (auto& m : s.mask)
        m = clamped_in != 0 && r.next_u32() % clamped_in == 0 ? kinds[r.next_u32() % 5] : 0;
      const auto plain = static_cast<std::uint64_t>(std::count(s.mask.begin(), s.mask.end(), 0));
      EXPECT_EQ(s.unclamped(), plain) << "n " << n << ", one in " << clamped_in;
    }
    std::fill(s.mask.begin(), s.mask.end(), 0x80);
    EXPECT_EQ(s.unclamped(), 0u) << "n " << n;
  }
}
TEST(SerialSweep, ConstructorAndWithSpins) {
  graph::Graph g = random_graph(77, 3, true, 5);
  gibbs::Sampler fresh(g, 0.7, 99);
  // The start is the reversed mapping of the (seed, 0x5EED) stream.
  Pcg32 stream(99, 0x5EED);
  EXPECT_EQ(fresh.rng.inc, 48603u);
  EXPECT_EQ(fresh.spins, rng::random_spins_reversed(stream, 77));
  EXPECT_EQ(fresh.rng.state, stream.state);
  EXPECT_EQ(fresh.mask, std::vector<std::uint8_t>(77, 0));
  EXPECT_EQ(fresh.threads_used, 1u);
  EXPECT_EQ(fresh.total, 0u);
  EXPECT_EQ(fresh.seed, 99u);
  EXPECT_EQ(fresh.beta, 0.7);

  std::vector<std::int8_t> start(77, 1);
  start[3] = -1;
  gibbs::Sampler resumed = gibbs::Sampler::with_spins(g, 0.7, 99, start.data());
  EXPECT_EQ(resumed.spins, start);
  EXPECT_EQ(resumed.rng.state, fresh.rng.state);
  EXPECT_EQ(resumed.rng.inc, fresh.rng.inc);
  EXPECT_EQ(resumed.mask, fresh.mask);
  EXPECT_EQ(resumed.seed, 99u);
  EXPECT_EQ(resumed.total, 0u);
  EXPECT_EQ(resumed.threads_used, 1u);
  EXPECT_EQ(resumed.graph, &g);
}

TEST(SerialSweep, AdvanceEqualsSteppingTheStream) {
  for (std::uint64_t delta : {0u, 1u, 2u, 3u, 64u, 1000u, 12345u}) {
    Pcg32 a(17, 0x5EED), b = a;
    gibbs::advance(a, delta);
    for (std::uint64_t k = 0; k < delta; ++k) b.next_u32();
    EXPECT_EQ(a.state, b.state) << delta;
  }
}

TEST(SerialSweep, ThresholdComparisonEqualsTheRealComparison) {
  // u = U * 2^-53 < p exactly when U < threshold(p), for every U below 2^53.
  std::vector<double> ps = {0.0, 1.0, 0.5, 0.25, 1e-300, 4.9e-324, 2.2250738585072014e-308,
                            std::nextafter(1.0, 0.0), std::nextafter(0.5, 1.0), 1.0 / 3.0,
                            kNaN, 0x1.0p-53, 0x1.8p-53, 0x1.0p-54, 1.0 - 0x1.0p-53};
  Pcg32 r(3, 3);
  for (int k = 0; k < 200; ++k) ps.push_back(r.next_f64());
  for (double p : ps) {
    const std::uint64_t T = gibbs::threshold(p);
    std::vector<std::uint64_t> us = {0, 1, (std::uint64_t{1} << 53) - 1};
    if (p > 0 && p <= 1) {
      const auto c = static_cast<std::uint64_t>(std::floor(p * 0x1.0p53));
      for (std::uint64_t d = 0; d < 3; ++d) {
        us.push_back(c + d);
        if (c >= d) us.push_back(c - d);
      }
    }
    for (int k = 0; k < 50; ++k)
      us.push_back((static_cast<std::uint64_t>(r.next_u32() >> 6) << 27) | (r.next_u32() >> 5));
    for (std::uint64_t U : us) {
      if (U >= (std::uint64_t{1} << 53)) continue;
      EXPECT_EQ(static_cast<double>(U) * 0x1.0p-53 < p, U < T) << p << " " << U;
    }
  }
}

TEST(SerialSweep, ShortcutThresholdEqualsTheFullEvaluation) {
  // heat_bath_threshold skips exp on ranges of x = mb * g whose result is
  // known; everywhere it must give threshold(heat_bath(mb, g)) exactly.
  std::vector<double> xs = {0.0, -0.0, 36.0, 36.7, 36.74, 36.75, 37.0, -37.0, 708.9, 709.0,
                            709.5, 709.78, 709.79, 710.0, 745.0, 800.0, -745.0, -800.0, 1e300,
                            -1e300, kInf, -kInf, kNaN};
  for (double x : {37.0, 709.0, 710.0})
    for (double y : {x, -x}) {
      xs.push_back(std::nextafter(y, 0.0));
      xs.push_back(std::nextafter(y, y * 2));
    }
  Pcg32 r(8, 8);
  for (int k = 0; k < 2000; ++k) xs.push_back((r.next_f64() - 0.5) * 1600.0);
  for (double x : xs)
    for (double mb : {1.0, -1.0, -2.0}) {
      const double g = x / mb;  // exact: mb is a power of two
      EXPECT_EQ(gibbs::heat_bath_threshold(mb, g), gibbs::threshold(gibbs::heat_bath(mb, g)))
          << "x = " << x << " mb = " << mb;
    }
}

// ---- exact distributions -----------------------------------------------------

TEST(Distribution, OneSpinInAFieldHasMeanTanh) {
  for (auto [beta, h] : {std::pair{0.7, 0.5}, std::pair{1.0, -1.3}, std::pair{0.0, 2.0}}) {
    graph::Graph g = free_spins(1, {h});
    gibbs::Sampler s(g, beta, 7);
    const int N = 100000;
    double sum = 0;
    for (int k = 0; k < N; ++k) {
      s.sweep();
      sum += s.spins[0];
    }
    EXPECT_NEAR(sum / N, std::tanh(beta * h), 0.02) << beta << " " << h;
  }
}

TEST(Distribution, TwoCoupledSpinsHaveCorrelationTanh) {
  for (auto [beta, J] : {std::pair{1.0, 0.8}, std::pair{0.5, -1.5}}) {
    graph::GraphBuilder b(2);
    b.couple(0, 1, J);
    graph::Graph g = graph::Graph::from_builder(std::move(b));
    gibbs::Sampler s(g, beta, 8);
    const int N = 100000;
    double sum = 0;
    for (int k = 0; k < N; ++k) {
      s.sweep();
      sum += s.spins[0] * s.spins[1];
    }
    EXPECT_NEAR(sum / N, std::tanh(beta * J), 0.03) << beta << " " << J;
  }
}

// Exact Boltzmann probabilities of the 16 states of a 4-spin graph, keyed by
// the state's bits (bit i set when spin i is +1).
std::vector<double> boltzmann4(const graph::Graph& g, double beta) {
  std::vector<double> w(16);
  double z = 0;
  for (int m = 0; m < 16; ++m) {
    std::vector<std::int8_t> s(4);
    for (int i = 0; i < 4; ++i) s[i] = (m >> i) & 1 ? 1 : -1;
    w[m] = std::exp(-beta * g.energy(s));
    z += w[m];
  }
  for (auto& x : w) x /= z;
  return w;
}

int state_code(const std::int8_t* s) {
  int m = 0;
  for (int i = 0; i < 4; ++i) m |= (s[i] > 0 ? 1 : 0) << i;
  return m;
}

double total_variation(const std::vector<double>& counts, const std::vector<double>& exact) {
  double total = 0, tv = 0;
  for (double c : counts) total += c;
  for (std::size_t m = 0; m < exact.size(); ++m) tv += std::fabs(counts[m] / total - exact[m]);
  return tv / 2;
}

TEST(Distribution, FourSpinHistogramMatchesBoltzmannSerially) {
  graph::GraphBuilder b(4);
  b.couple(0, 1, 0.7);
  b.couple(1, 2, -0.4);
  b.couple(2, 3, 1.1);
  b.couple(3, 0, 0.3);
  b.couple(0, 2, 0.5);
  b.add_field(0, 0.2);
  b.add_field(1, -0.3);
  b.add_field(3, 0.1);
  graph::Graph g = graph::Graph::from_builder(std::move(b));
  const double beta = 0.8;
  gibbs::Sampler s(g, beta, 21);
  s.sweeps(100);
  std::vector<double> counts(16, 0.0);
  for (int k = 0; k < 200000; ++k) {
    s.sweep();
    counts[state_code(s.spins.data())] += 1;
  }
  EXPECT_LT(total_variation(counts, boltzmann4(g, beta)), 0.02);
}

TEST(Distribution, RingCopiesMatchBoltzmannInParallel) {
  // 1024 independent rings: both classes have 2048 spins, so four requested
  // threads give two workers; every copy is one draw per sweep.
  graph::Graph g = rings(1024);
  ASSERT_EQ(g.classes.size(), 2u);
  graph::GraphBuilder one(4);
  for (std::uint32_t k = 0; k < 4; ++k) {
    one.couple(k, (k + 1) % 4, kRingJ[k]);
    one.add_field(k, kRingH[k]);
  }
  const graph::Graph ring = graph::Graph::from_builder(std::move(one));
  const double beta = 0.9;
  gibbs::Sampler s(g, beta, 22);
  s.sweep_par(20, 4);
  ASSERT_EQ(s.threads_used, 2u);
  std::vector<double> counts(16, 0.0);
  for (int k = 0; k < 250; ++k) {
    s.sweep_par(1, 4);
    for (std::uint32_t c = 0; c < 1024; ++c) counts[state_code(s.spins.data() + 4 * c)] += 1;
  }
  EXPECT_LT(total_variation(counts, boltzmann4(ring, beta)), 0.02);
}

TEST(Distribution, BetaZeroGivesFairCoinsOnEveryPath) {
  // p = 1/2 whatever the field, so each update is +1 with probability 1/2.
  graph::Graph g = torus(64, 64, 1.0, 0.7);
  for (std::uint64_t threads : {1u, 4u}) {
    gibbs::Sampler s(g, 0.0, 31);
    double up = 0, all = 0;
    for (int k = 0; k < 40; ++k) {
      s.sweep_par(1, threads);
      for (auto v : s.spins) up += v > 0;
      all += static_cast<double>(s.spins.size());
    }
    EXPECT_EQ(s.threads_used, threads == 1 ? 1u : 2u);
    EXPECT_NEAR(up / all, 0.5, 0.01) << threads;
  }
}

// ---- parallel sweep ------------------------------------------------------------

struct ParallelCase {
  const char* name;
  graph::Graph graph;
  double beta;
  bool clamp;
};

TEST(ParallelSweep, MatchesPlainTranscriptionForAnyThreadCount) {
  std::vector<ParallelCase> cases;
  cases.push_back({"free 4096", free_spins(4096), 0.3, false});
  cases.push_back({"torus 64x64", torus(64, 64, 1.0), 0.44, false});
  cases.push_back({"torus 96x96 field, clamped", torus(96, 96, -1.0, 0.3), 0.6, true});
  cases.push_back({"two sides 5000/3100", two_sides(5000, 3100), 1.2, false});
  cases.push_back({"torus 64x64 nan beta", torus(64, 64, 1.0), kNaN, false});
  cases.push_back({"torus 64x64 inf beta", torus(64, 64, 1.0), kInf, false});
  {
    // Gaussian couplings on a 96x96 torus: the memo misses.
    Pcg32 r(9, 9);
    graph::GraphBuilder b(96 * 96);
    for (std::uint32_t y = 0; y < 96; ++y)
      for (std::uint32_t x = 0; x < 96; ++x) {
        b.couple(y * 96 + x, y * 96 + (x + 1) % 96, rng::gaussian(r));
        b.couple(y * 96 + x, ((y + 1) % 96) * 96 + x, rng::gaussian(r));
        b.add_field(y * 96 + x, rng::gaussian(r));
      }
    cases.push_back({"gaussian torus 96x96", graph::Graph::from_builder(std::move(b)), 0.9, false});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint64_t threads : {2u, 3u, 4u, 8u}) {
      SCOPED_TRACE(threads);
      gibbs::Sampler s(c.graph, c.beta, 4242);
      if (c.clamp)
        for (std::size_t i = 0; i < s.mask.size(); i += 7) s.mask[i] = 1;
      s.total = 5;
      std::vector<std::int8_t> ref = s.spins;
      const Pcg32 rng_before = s.rng;
      std::uint64_t counter = 1;
      s.sweep_par(3, threads, &counter);
      plain_parallel(c.graph, ref, s.mask, c.beta, 4242, 5, 3, threads);
      EXPECT_EQ(s.spins, ref);
      EXPECT_EQ(s.threads_used, plain_workers(c.graph, threads));
      EXPECT_EQ(s.total, 8u);
      EXPECT_EQ(counter, 1 + 3 * s.unclamped());
      EXPECT_EQ(s.rng.state, rng_before.state);  // the chain's own stream is untouched
    }
  }
}

// A torus of 512 x 520 spins: rows too large for the caches, so parallel
// calls of several sweeps copy each worker's rows out. Couplings are +-1 with
// integer fields, except the last 120 rows, whose Gaussian couplings are too
// many distinct values to code (those ranges are read from the graph).
graph::Graph large_mixed_torus() {
  const std::uint32_t W = 512, H = 520;
  Pcg32 r(12, 12);
  graph::GraphBuilder b(std::uint64_t{W} * H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::uint32_t v = y * W + x;
      auto J = [&] { return y >= 400 ? rng::gaussian(r) : (r.next_u32() & 1 ? 1.0 : -1.0); };
      b.couple(v, y * W + (x + 1) % W, J());
      b.couple(v, ((y + 1) % H) * W + x, J());
      b.add_field(v, static_cast<double>(static_cast<int>(r.next_u32() % 3) - 1));
    }
  return graph::Graph::from_builder(std::move(b));
}

TEST(ParallelSweep, LargeGraphsMatchThePlainTranscription) {
  const graph::Graph g = large_mixed_torus();
  ASSERT_GT(g.n * 16 + g.ids.size() * 12, std::size_t{16} << 20);
  for (auto [threads, k] : {std::pair{2u, 3u}, std::pair{3u, 2u}, std::pair{8u, 2u},
                            std::pair{4u, 1u}}) {
    SCOPED_TRACE(threads);
    gibbs::Sampler s(g, 0.7, 555);
    for (std::size_t i = 0; i < s.mask.size(); i += 11) s.mask[i] = 1;
    s.total = 2;
    std::vector<std::int8_t> ref = s.spins;
    s.sweep_par(k, threads);
    plain_parallel(g, ref, s.mask, 0.7, 555, 2, k, threads);
    EXPECT_EQ(s.spins, ref);
  }
  // The serial sweep on the same rows.
  gibbs::Sampler s(g, 0.7, 556);
  std::vector<std::int8_t> ref = s.spins;
  Pcg32 rng = s.rng;
  s.sweeps(2);
  for (int k = 0; k < 2; ++k) plain_sweep(g, ref, s.mask, 0.7, rng);
  EXPECT_EQ(s.spins, ref);
  EXPECT_EQ(s.rng.state, rng.state);
}

TEST(ParallelSweep, KeptRowsFollowAMixedSequenceOfCalls) {
  // One Sampler keeps its workers' packed rows between calls and replaces
  // them when the worker count changes, here between 2, 4 and 24 workers, on
  // a torus large enough for packed rows. A move in the middle carries the
  // kept rows along. After every call the spins must be the transcription's.
  const graph::Graph g = large_mixed_torus();
  ASSERT_EQ(plain_workers(g, 24), 24u);
  gibbs::Sampler s(g, 0.5, 99);
  for (std::size_t i = 0; i < s.mask.size(); i += 13) s.mask[i] = 1;
  std::vector<std::int8_t> ref = s.spins;
  std::uint64_t call = 0;
  for (auto [threads, k] : {std::pair{2u, 2u}, std::pair{2u, 1u}, std::pair{24u, 1u},
                            std::pair{4u, 2u}, std::pair{4u, 1u}, std::pair{24u, 2u},
                            std::pair{2u, 1u}}) {
    SCOPED_TRACE(testing::Message() << "call " << call << ": " << threads << " threads");
    const std::uint64_t t0 = s.total;
    s.sweep_par(k, threads);
    plain_parallel(g, ref, s.mask, 0.5, 99, t0, k, threads);
    ASSERT_EQ(s.spins, ref);
    EXPECT_EQ(s.threads_used, plain_workers(g, threads));
    if (++call == 4) {
      gibbs::Sampler moved = std::move(s);
      s = std::move(moved);
    }
  }
}

TEST(ParallelSweep, SameWorkersGiveSameSpinsUnderAnyScheduling) {
  // Smallest class 2048: any request of 2 or more threads gives 2 workers.
  graph::Graph g = torus(64, 64, 1.0, 0.1);
  std::vector<std::int8_t> first;
  for (int run = 0; run < 4; ++run)
    for (std::uint64_t threads : {2u, 3u, 8u}) {
      gibbs::Sampler s(g, 0.5, 77);
      s.sweep_par(4, threads);
      ASSERT_EQ(s.threads_used, 2u);
      if (first.empty()) first = s.spins;
      EXPECT_EQ(s.spins, first) << "run " << run << " threads " << threads;
    }
}

TEST(ParallelSweep, SpecialBetasGiveTheStatedSpins) {
  std::vector<double> fields(4096);
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = i % 3 == 0 ? 1.0 : i % 3 == 1 ? -1.0 : 0.0;
  graph::Graph g = free_spins(4096, fields);
  gibbs::Sampler s(g, kNaN, 5);
  s.mask[1] = 1;
  s.spins[1] = 1;
  s.sweep_par(1, 4);
  ASSERT_EQ(s.threads_used, 4u);
  for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(s.spins[i], i == 1 ? 1 : -1) << i;
  s.beta = kInf;
  s.sweep_par(1, 4);
  for (std::size_t i = 0; i < fields.size(); ++i)
    EXPECT_EQ(s.spins[i], i == 1 || i % 3 == 0 ? 1 : -1) << i;
}

TEST(ParallelSweep, SerialWhenThreadsAreOneOrClassesSmall) {
  for (auto [g, threads] : {std::pair{free_spins(4096), std::uint64_t{1}},
                            std::pair{two_sides(4000, 2047), std::uint64_t{8}},
                            std::pair{free_spins(0), std::uint64_t{8}}}) {
    gibbs::Sampler s(g, 0.8, 6), ref(g, 0.8, 6);
    s.threads_used = 9;
    std::uint64_t counter = 0;
    s.sweep_par(3, threads, &counter);
    ref.sweeps(3);
    EXPECT_EQ(s.spins, ref.spins);
    EXPECT_EQ(s.rng.state, ref.rng.state);
    EXPECT_EQ(s.threads_used, 1u);
    EXPECT_EQ(s.total, 3u);
    EXPECT_EQ(counter, 3 * g.n);
  }
}

TEST(ParallelSweep, ZeroSweepsChangeNothing) {
  graph::Graph g = free_spins(4096);
  gibbs::Sampler s(g, 0.8, 6);
  s.threads_used = 3;
  const auto before = s.spins;
  std::uint64_t counter = 10;
  s.sweep_par(0, 8, &counter);
  EXPECT_EQ(s.spins, before);
  EXPECT_EQ(s.threads_used, 3u);
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(counter, 10u);
}

TEST(ParallelSweepDeath, ZeroThreadsIsAnInternalFault) {
  graph::Graph g = free_spins(8);
  gibbs::Sampler s(g, 0.8, 6);
  EXPECT_DEATH(s.sweep_par(1, 0), "assertion failed: threads >= 1");
}

TEST(ChunkPlan, FollowsTheCeilingRule) {
  const graph::Graph g = two_sides(7, 3);
  using Plan = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(gibbs::chunk_plan(g, 1), (Plan{{7, 1}, {3, 1}}));
  EXPECT_EQ(gibbs::chunk_plan(g, 2), (Plan{{4, 2}, {2, 2}}));
  EXPECT_EQ(gibbs::chunk_plan(g, 4), (Plan{{2, 4}, {1, 3}}));
  EXPECT_EQ(gibbs::chunk_plan(g, 5), (Plan{{2, 4}, {1, 3}}));
  EXPECT_EQ(gibbs::chunk_plan(g, 9), (Plan{{1, 7}, {1, 3}}));
  EXPECT_EQ(gibbs::chunk_plan(free_spins(0), 3), (Plan{{0, 0}}));
}

// ---- exports --------------------------------------------------------------------

QvSim* sim_of(graph::Graph g, double beta, std::uint64_t seed) {
  return ffi::new_sim(std::move(g), beta, seed);
}

struct SimState {
  std::vector<std::int8_t> spins;
  std::uint64_t sweeps, updates;
  explicit SimState(QvSim* s)
      : spins(s->spins), sweeps(s->sweeps), updates(s->ledger.updates) {}
  bool operator==(const SimState&) const = default;
};

TEST(SweepExports, NullHandles) {
  EXPECT_EQ(qv_sweep(nullptr, 3), 0u);
  EXPECT_EQ(qv_sweep_par(nullptr, 3, 2), 0u);
}

TEST(SweepExports, SerialContinuesTheChain) {
  graph::Graph g = random_graph(300, 4, true, 40);
  QvSim* s = sim_of(g, 0.9, 123);
  std::vector<std::int8_t> ref = s->spins;
  const std::vector<std::uint8_t> mask(g.n, 0);
  for (std::uint32_t call : {3u, 1u, 4u}) {
    // Each call: a Sampler seeded with the chain seed, its start drawn and discarded.
    Pcg32 rng(s->seed ^ (s->sweeps * kGolden), 0x5EED);
    rng::random_spins_reversed(rng, g.n);
    for (std::uint32_t k = 0; k < call; ++k) plain_sweep(g, ref, mask, 0.9, rng);
    const std::uint64_t sweeps = s->sweeps;
    EXPECT_EQ(qv_sweep(s, call), sweeps + call);
    EXPECT_EQ(s->spins, ref);
  }
  EXPECT_EQ(s->sweeps, 8u);
  EXPECT_EQ(qv_ledger_updates(s), 8u * 300u);
  EXPECT_EQ(qv_threads_used(s), 0u);
  qv_free(s);
}

TEST(SweepExports, ZeroSweepsChangeNothing) {
  QvSim* s = sim_of(free_spins(4096), 0.4, 1);
  qv_sweep_par(s, 2, 4);
  ASSERT_EQ(qv_threads_used(s), 4u);
  const SimState before(s);
  EXPECT_EQ(qv_sweep(s, 0), 2u);
  EXPECT_EQ(SimState(s), before);
  EXPECT_EQ(qv_threads_used(s), 4u);
  EXPECT_EQ(qv_sweep_par(s, 0, 4), 2u);
  EXPECT_EQ(SimState(s), before);
  EXPECT_EQ(qv_threads_used(s), 1u);
  qv_free(s);
}

TEST(SweepExports, ParallelWithOneThreadEqualsSerial) {
  // threads = 1, and classes too small for threads: both run the serial sweep.
  for (auto [g, threads] : {std::pair{torus(64, 64, 1.0), 1u}, std::pair{torus(30, 30, 1.0), 8u}}) {
    QvSim* a = sim_of(g, 0.6, 5);
    QvSim* b = sim_of(g, 0.6, 5);
    qv_sweep(a, 2);
    qv_sweep(b, 2);
    EXPECT_EQ(qv_sweep(a, 3), qv_sweep_par(b, 3, threads));
    EXPECT_EQ(SimState(a), SimState(b));
    EXPECT_EQ(qv_threads_used(b), 1u);
    qv_free(a);
    qv_free(b);
  }
}

TEST(SweepExports, ParallelWorkersFollowTheAbsoluteSweepIndex) {
  graph::Graph g = torus(96, 96, 1.0, -0.2);
  QvSim* s = sim_of(g, 0.5, 321);
  qv_sweep(s, 2);  // a serial stretch first: the workers must continue from index 2
  std::vector<std::int8_t> ref = s->spins;
  const std::vector<std::uint8_t> mask(g.n, 0);
  for (std::uint32_t call : {1u, 3u, 2u}) {
    plain_parallel(g, ref, mask, 0.5, 321, s->sweeps, call, 3);
    const std::uint64_t sweeps = s->sweeps;
    EXPECT_EQ(qv_sweep_par(s, call, 3), sweeps + call);
    EXPECT_EQ(s->spins, ref);
    EXPECT_EQ(qv_threads_used(s), 3u);
  }
  EXPECT_EQ(qv_ledger_updates(s), 8u * g.n);
  qv_free(s);
}

TEST(SweepExports, ParallelSweepsNeverReplayEarlierDraws) {
  // On free spins a sweep's result is a function of its draws alone. Seeding
  // the workers from the chain seed with sweep indices counted from 0 would
  // make qv_sweep_par(s, 2, 2) after qv_sweep_par(s, 1, 2) replay the first
  // call's draws in its second sweep; check that this form does replay, and
  // that the export does not.
  graph::Graph g = free_spins(4096);
  const std::vector<std::uint8_t> mask(g.n, 0);
  QvSim* s = sim_of(g, 1.0, 99);
  std::vector<std::int8_t> replayed = s->spins;
  plain_parallel(g, replayed, mask, 1.0, 99, 0, 1, 2);
  const std::vector<std::int8_t> first_only = replayed;
  plain_parallel(g, replayed, mask, 1.0, 99 ^ kGolden, 0, 2, 2);
  ASSERT_EQ(replayed, first_only);

  qv_sweep_par(s, 1, 2);
  const std::vector<std::int8_t> after_first = s->spins;
  qv_sweep_par(s, 2, 2);
  EXPECT_NE(s->spins, after_first);

  // Every sweep of a longer chain draws afresh: no two states repeat.
  std::vector<std::vector<std::int8_t>> seen = {after_first, s->spins};
  for (int k = 0; k < 12; ++k) {
    qv_sweep_par(s, 1, 2);
    for (const auto& earlier : seen) EXPECT_NE(s->spins, earlier) << k;
    seen.push_back(s->spins);
  }
  qv_free(s);
}

TEST(SweepExports, SuccessiveCallsDifferFromOneLongerCall) {
  graph::Graph g = torus(16, 16, 1.0);
  QvSim* a = sim_of(g, 0.3, 8);
  QvSim* b = sim_of(g, 0.3, 8);
  qv_sweep(a, 1);
  qv_sweep(a, 1);
  qv_sweep(b, 2);
  EXPECT_EQ(a->sweeps, b->sweeps);
  EXPECT_NE(a->spins, b->spins);
  qv_free(a);
  qv_free(b);
}

TEST(SweepExports, ThreadRule) {
  struct Case {
    const char* name;
    graph::Graph graph;
    std::uint32_t threads;
    std::uint32_t workers;
  };
  std::vector<Case> cases;
  cases.push_back({"smallest class 2047", two_sides(6000, 2047), 8, 1});
  cases.push_back({"2048 in every class", two_sides(2048, 2048), 8, 2});
  cases.push_back({"2048 free spins", free_spins(2048), 8, 2});
  cases.push_back({"classes 4096/3072, 8 threads", two_sides(4096, 3072), 8, 3});
  cases.push_back({"classes 8192/8192, 3 threads", two_sides(8192, 8192), 3, 3});
  for (auto& c : cases) {
    QvSim* s = sim_of(c.graph, 0.5, 1);
    EXPECT_EQ(qv_sweep_par(s, 1, c.threads), 1u) << c.name;
    EXPECT_EQ(qv_threads_used(s), c.workers) << c.name;
    EXPECT_EQ(qv_ledger_updates(s), c.graph.n) << c.name;
    qv_free(s);
  }
  // threads = 0 asks for one worker per logical processor.
  QvSim* s = sim_of(free_spins(8192), 0.5, 1);
  qv_sweep_par(s, 1, 0);
  EXPECT_EQ(qv_threads_used(s), std::min(qv_hardware_threads(), 8u));
  qv_free(s);
}


TEST(SweepExports, KeptBuffersGiveWhatAFreshSimGives) {
  // A Sim keeps its chain's buffers and the workers' packed rows between
  // calls. After every call of a mixed sequence of thread and sweep counts,
  // its state must equal that of a fresh copy (nothing kept) given the same
  // call. The torus is large enough for packed rows.
  const graph::Graph g = large_mixed_torus();
  QvSim* kept = sim_of(g, 0.8, 31);
  struct Call {
    std::uint32_t sweeps, threads;  // threads 0: qv_sweep
  };
  for (const Call c : {Call{2, 4}, Call{1, 4}, Call{1, 0}, Call{3, 2}, Call{2, 4}, Call{1, 3},
                       Call{2, 0}, Call{1, 2}}) {
    SCOPED_TRACE(testing::Message() << c.sweeps << " sweeps, " << c.threads << " threads");
    QvSim* fresh = sim_of(g, 0.8, 31);
    fresh->spins = kept->spins;
    fresh->sweeps = kept->sweeps;
    fresh->ledger = kept->ledger;
    fresh->threads_used = kept->threads_used;
    for (QvSim* s : {kept, fresh}) {
      if (c.threads == 0)
        qv_sweep(s, c.sweeps);
      else
        qv_sweep_par(s, c.sweeps, c.threads);
    }
    EXPECT_EQ(SimState(kept), SimState(fresh));
    EXPECT_EQ(qv_threads_used(kept), qv_threads_used(fresh));
    EXPECT_EQ(qv_energy(kept), qv_energy(fresh));
    qv_free(fresh);
  }
  qv_free(kept);
}

}  // namespace
