// Each form of the wide update loop (AVX2, and its AVX-512 variant over lane
// rows) against the portable loop, which is its truth: on a table of graphs,
// betas, clamp masks, energy tracking and memo paths, both give the same
// spins, update counts, stream states, memo state and tracked energies after
// every sweep, bit for bit; and the same for the parallel workers, the
// visits of one class at a time (the ladder sweep's) and draws placed next
// to their thresholds, where only the exact fallback can decide. A form the
// processor lacks is skipped with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "gibbs/gibbs.h"
#include "gibbs/update.h"
#include "graph/graph.h"
#include "rng/rng.h"

using namespace quorvel;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- graphs -----------------------------------------------------------------

// W x H torus with couplings from `coupling` (right, then down neighbour of
// each spin) and fields from `field` (none when it gives 0).
using Value = std::function<double()>;

graph::Graph torus(std::uint32_t W, std::uint32_t H, const Value& coupling, const Value& field) {
  graph::GraphBuilder b(std::uint64_t{W} * H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::uint32_t v = y * W + x;
      b.couple(v, y * W + (x + 1) % W, coupling());
      b.couple(v, ((y + 1) % H) * W + x, coupling());
      const double h = field();
      if (h != 0.0) b.add_field(v, h);
    }
  return graph::Graph::from_builder(std::move(b));
}

// A 3-regular graph on n spins (n even): a ring, whose spins have degree 2,
// and a random perfect matching that joins no ring neighbours and no pair twice.
graph::Graph ring_and_matching(std::uint32_t n, Pcg32& r, const Value& coupling, const Value& field) {
  std::vector<std::uint32_t> order(n);
  for (;;) {
    for (std::uint32_t v = 0; v < n; ++v) order[v] = v;
    for (std::uint32_t k = n; k > 1; --k) std::swap(order[k - 1], order[r.next_u32() % k]);
    bool ok = true;
    for (std::uint32_t k = 0; k < n && ok; k += 2) {
      const std::uint32_t d = (order[k] + n - order[k + 1]) % n;
      ok = d != 1 && d != n - 1;
    }
    if (ok) break;
  }
  graph::GraphBuilder b(n);
  for (std::uint32_t v = 0; v < n; ++v) b.couple(v, (v + 1) % n, coupling());
  for (std::uint32_t k = 0; k < n; k += 2) b.couple(order[k], order[k + 1], coupling());
  for (std::uint32_t v = 0; v < n; ++v) {
    const double h = field();
    if (h != 0.0) b.add_field(v, h);
  }
  return graph::Graph::from_builder(std::move(b));
}

graph::Graph dense(std::uint32_t n, Pcg32& r) {
  graph::GraphBuilder b(n);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = i + 1; j < n; ++j) b.couple(i, j, rng::gaussian(r) * 0.3);
  return graph::Graph::from_builder(std::move(b));
}

// A random sparse graph over the first `linked` of n spins; the others are
// isolated, some with a field.
graph::Graph with_isolated(std::uint32_t n, std::uint32_t linked, Pcg32& r) {
  graph::GraphBuilder b(n);
  for (std::uint32_t e = 0; e < 2 * linked; ++e) {
    const std::uint32_t i = r.next_u32() % linked, j = r.next_u32() % linked;
    if (i != j) b.couple(i, j, rng::gaussian(r));
  }
  for (std::uint32_t v = linked; v < n; v += 3) b.add_field(v, rng::gaussian(r));
  return graph::Graph::from_builder(std::move(b));
}

// A star: vertex 0 joined to the 1000 others, which also form a sparse ring
// of their own, with integer couplings and fields.
graph::Graph hub(Pcg32& r) {
  constexpr std::uint32_t n = 1001;
  graph::GraphBuilder b(n);
  auto sign = [&] { return r.next_u32() & 1 ? 1.0 : -1.0; };
  for (std::uint32_t v = 1; v < n; ++v) b.couple(0, v, sign());
  for (std::uint32_t v = 1; v + 2 < n; v += 2) b.couple(v, v + 2, 2.0 * sign());
  for (std::uint32_t v = 0; v < n; v += 5) b.add_field(v, sign());
  return graph::Graph::from_builder(std::move(b));
}

// n isolated spins whose fields run through the integers lo .. hi in turn.
graph::Graph spread_fields(std::uint32_t n, int lo, int hi) {
  graph::GraphBuilder b(n);
  for (std::uint32_t v = 0; v < n; ++v) {
    const int h = lo + static_cast<int>(v % static_cast<std::uint32_t>(hi - lo + 1));
    if (h != 0) b.add_field(v, h);
  }
  return graph::Graph::from_builder(std::move(b));
}

struct GraphCase {
  std::string name;
  graph::Graph graph;
};

std::vector<GraphCase> graph_cases() {
  Pcg32 r(57, 1);
  auto pm = [&] { return r.next_u32() & 1 ? 1.0 : -1.0; };
  auto gauss = [&] { return rng::gaussian(r); };
  auto none = [] { return 0.0; };
  auto half_pm = [&] { return 0.5 * (r.next_u32() & 1 ? 1.0 : -1.0); };
  std::vector<GraphCase> cases;
  cases.push_back({"torus 16x16 +-J", torus(16, 16, pm, none)});
  cases.push_back({"torus 17x15 +-J, +-1/2 fields", torus(17, 15, pm, half_pm)});
  cases.push_back({"torus 13x13 gaussian, gaussian fields", torus(13, 13, gauss, gauss)});
  cases.push_back({"3-regular 400 +-1", ring_and_matching(400, r, pm, none)});
  cases.push_back({"3-regular 402 gaussian, fields", ring_and_matching(402, r, gauss, gauss)});
  cases.push_back({"dense 90 gaussian", dense(90, r)});
  cases.push_back({"isolated spins", with_isolated(300, 120, r)});
  cases.push_back({"vertex of degree 1000", hub(r)});
  // Integer problems for the lane rows: classes whose lengths are no
  // multiple of the lane count, the largest couplings they take, couplings
  // of -0.0 (which count as 0 there), and fields of -0.0 (which they refuse).
  cases.push_back({"torus 13x11 +-J, +-1 fields", torus(13, 11, pm, pm)});
  auto wide_int = [&] { return static_cast<double>(static_cast<int>(r.next_u32() % 255) - 127); };
  graph::Graph signed_zeros = torus(12, 12, wide_int, none);
  for (std::size_t p = 0; p < signed_zeros.couplings.size(); p += 5) signed_zeros.couplings[p] = -0.0;
  cases.push_back({"torus 12x12 couplings in [-127, 127], some -0.0", std::move(signed_zeros)});
  graph::Graph zero_fields = torus(14, 14, pm, none);
  for (std::size_t v = 0; v < zero_fields.n; v += 3) zero_fields.h[v] = -0.0;
  cases.push_back({"torus 14x14 +-J, fields of -0.0", std::move(zero_fields)});
  // Isolated spins whose field is -0.0 have that field's bits (a memo key
  // of its own); the lane rows must refuse them.
  graph::GraphBuilder sparse(96);
  for (std::uint32_t v = 0; v + 1 < 40; ++v) sparse.couple(v, v + 1, pm());
  graph::Graph isolated_zeros = graph::Graph::from_builder(std::move(sparse));
  for (std::size_t v = 40; v < isolated_zeros.n; ++v) isolated_zeros.h[v] = v % 2 ? -0.0 : pm();
  cases.push_back({"isolated spins, fields -0.0 and +-1", std::move(isolated_zeros)});
  auto pm3 = [&] { return r.next_u32() & 1 ? 3.0 : -3.0; };
  cases.push_back({"3-regular 402 +-1, +-3 fields", ring_and_matching(402, r, pm, pm3)});
  // Fields alone spanning 21 integers (three of the AVX2 form's tables),
  // 32 (the most the wide forms hold in registers) and 33 (one more: they
  // hash and gather instead).
  cases.push_back({"isolated spins, fields -10 .. 10", spread_fields(200, -10, 10)});
  cases.push_back({"isolated spins, fields -15 .. 16", spread_fields(200, -15, 16)});
  cases.push_back({"isolated spins, fields -16 .. 16", spread_fields(200, -16, 16)});
  // Real-valued problems for the AVX-512 form's real lane rows: signed zeros
  // in rows of unequal lengths (a -0.0 field stays -0.0 only if no lane adds
  // past its row's end), and couplings so large that fields overflow to
  // +-inf and, where both signs meet, to NaN.
  graph::Graph real_zeros = with_isolated(300, 120, r);
  for (std::size_t p = 0; p < real_zeros.couplings.size(); p += 4) real_zeros.couplings[p] = -0.0;
  for (std::size_t v = 0; v < real_zeros.n; v += 2) real_zeros.h[v] = -0.0;
  cases.push_back({"isolated spins, gaussian, couplings and fields of -0.0", std::move(real_zeros)});
  // Spins alone with a -0.0 field between spins of a ring, so that groups of
  // one class mix rows of length 0 with longer ones; with +-1 couplings the
  // memo stays on, and a -0.0 field turned +0.0 would show in its entries.
  for (bool gaussian : {false, true}) {
    graph::GraphBuilder ring(400);
    for (std::uint32_t v = 0; v < 400; v += 2) ring.couple(v, (v + 2) % 400, gaussian ? rng::gaussian(r) : pm());
    graph::Graph interleaved = graph::Graph::from_builder(std::move(ring));
    for (std::size_t v = 1; v < interleaved.n; v += 2) interleaved.h[v] = -0.0;
    cases.push_back({std::string(gaussian ? "gaussian" : "+-1") +
                         " ring on even spins, odd spins alone with field -0.0",
                     std::move(interleaved)});
  }
  auto huge = [&] { return (r.next_u32() & 1 ? 1.0 : -1.0) * 0x1.8p1023 * (1.0 + (r.next_u32() % 8) / 64.0); };
  cases.push_back({"torus 12x12, couplings near the largest double", torus(12, 12, huge, none)});
  cases.push_back({"torus 11x12, huge couplings and fields", torus(11, 12, huge, huge)});
  return cases;
}

std::string show(double beta) { return std::to_string(beta); }

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Runs `body` with the portable loop forced, then restores the wide loop.
template <class Body>
void portably(Body body) {
  gibbs::force_portable_loop(true);
  body();
  gibbs::force_portable_loop(false);
}

// ---- the wide forms ------------------------------------------------------------------

struct Form {
  const char* name;
  bool (*available)();
  bool avx2;  // force the AVX2 variant
};

constexpr Form kForms[] = {
    {"AVX2", gibbs::wide_loop_available, true},
    {"AVX-512", gibbs::avx512_loop_available, false},
};

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

// Every test below runs once per wide form: the wide sampler takes that
// form, the portable one is forced portable.
class WideLoop : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << "this processor has no " << GetParam().name;
    gibbs::force_avx2_loop(GetParam().avx2);
  }
  void TearDown() override { gibbs::force_avx2_loop(false); }
};

std::string form_name(const ::testing::TestParamInfo<Form>& form) {
  return form.param.avx2 ? "avx2" : "avx512";
}

INSTANTIATE_TEST_SUITE_P(Forms, WideLoop, ::testing::ValuesIn(kForms), form_name);

// ---- the serial sweep --------------------------------------------------------------

enum class Clamp { none, seventh, runs };

// Clamps every seventh spin, or runs of 12 in every 32 (whole lane groups
// among them).
void clamp(std::vector<std::uint8_t>& mask, Clamp how) {
  for (std::size_t i = 0; i < mask.size(); ++i)
    if ((how == Clamp::seventh && i % 7 == 0) || (how == Clamp::runs && i % 32 < 12)) mask[i] = 1;
}

struct Variant {
  const char* name;
  Clamp clamp;
  bool track;  // pass a running energy
  bool rest;   // keep the memo resting: the estimate's path throughout
};

constexpr Variant kVariants[] = {
    {"plain", Clamp::none, false, false},
    {"tracked", Clamp::none, true, false},
    {"clamped", Clamp::seventh, false, false},
    {"clamped, tracked", Clamp::seventh, true, false},
    {"clamped in runs", Clamp::runs, false, false},
    {"estimate", Clamp::none, false, true},
    {"estimate, tracked", Clamp::none, true, true},
    {"estimate, clamped", Clamp::seventh, false, true},
    {"estimate, clamped, tracked", Clamp::seventh, true, true},
    {"estimate, clamped in runs", Clamp::runs, false, true},
};

constexpr double kBetas[] = {0.0, 0.3, 1.0, 3.0, 40.0, kNaN, kInf};

// Every graph, variant and beta: one chain per (graph, variant) walks
// through the betas, a few sweeps each, one sampler on each loop.
TEST_P(WideLoop, SerialSweepsMatchThePortableLoop) {
  for (const GraphCase& c : graph_cases()) {
    SCOPED_TRACE(c.name);
    for (const Variant& var : kVariants) {
      SCOPED_TRACE(var.name);
      gibbs::Sampler wide(c.graph, kBetas[0], 91);
      clamp(wide.mask, var.clamp);
      if (var.rest) wide.memo.resting = 1u << 30;
      gibbs::Sampler portable = wide;
      double wide_energy = c.graph.energy(wide.spins), portable_energy = wide_energy;
      std::uint64_t wide_count = 0, portable_count = 0;
      for (double beta : kBetas) {
        SCOPED_TRACE(show(beta));
        wide.beta = portable.beta = beta;
        for (int k = 0; k < 4; ++k) {
          wide.sweep(&wide_count, var.track ? &wide_energy : nullptr);
          portably([&] { portable.sweep(&portable_count, var.track ? &portable_energy : nullptr); });
          ASSERT_EQ(wide.spins, portable.spins) << "sweep " << k;
          ASSERT_EQ(wide.rng.state, portable.rng.state);
          ASSERT_EQ(wide_count, portable_count);
          ASSERT_EQ(bits(wide_energy), bits(portable_energy)) << wide_energy << " " << portable_energy;
          ASSERT_EQ(wide.memo.on, portable.memo.on);
          ASSERT_EQ(wide.memo.resting, portable.memo.resting);
          ASSERT_EQ(wide.memo.misses, portable.memo.misses);
          ASSERT_EQ(wide.memo.table, portable.memo.table);
        }
      }
    }
  }
}

// Rows of unequal lengths in one group: spins alone with field -0.0 beside
// the spins of a +-1 ring, all of them in the first class, in lanes 0-3 of
// every group or in lanes 4-7. Every spin starts at +1, so the padding
// entries past a finished row read a +1 spin, and adding their term
// (+1 * 0.0) would turn -0.0 into +0.0; the memo, on, records the key of
// -0.0 only if the field stayed -0.0.
TEST_P(WideLoop, FinishedRowsKeepAFieldOfMinusZero) {
  constexpr std::uint32_t ring = 256, alone = 128;
  for (bool high : {false, true}) {
    SCOPED_TRACE(high ? "lanes 4-7" : "lanes 0-3");
    graph::GraphBuilder b(ring + alone);
    for (std::uint32_t v = 0; v < ring; ++v) b.couple(v, (v + 1) % ring, v % 3 ? 1.0 : -1.0);
    graph::Graph g = graph::Graph::from_builder(std::move(b));
    std::vector<std::uint32_t> first, second;
    for (std::uint32_t q = 0; q < alone / 4; ++q)
      for (std::uint32_t l = 0; l < 8; ++l) {
        const bool lone = (l >= 4) == high;
        first.push_back(lone ? ring + 4 * q + l % 4 : 8 * q + 2 * (l % 4));
      }
    for (std::uint32_t v = 1; v < ring; v += 2) second.push_back(v);
    g.classes = {first, second};
    for (std::uint32_t v : first) g.colour[v] = 0;
    for (std::uint32_t v : second) g.colour[v] = 1;
    for (std::uint32_t v = ring; v < ring + alone; ++v) g.h[v] = -0.0;
    gibbs::Sampler wide(g, 0.3, 5);
    std::fill(wide.spins.begin(), wide.spins.end(), std::int8_t{1});
    gibbs::Sampler portable = wide;
    wide.sweep();
    portably([&] { portable.sweep(); });
    const auto keys = portable.memo.table.begin();
    ASSERT_NE(std::find(keys, keys + gibbs::FieldMemo::kSize, bits(-0.0)), keys + gibbs::FieldMemo::kSize);
    EXPECT_EQ(wide.memo.table, portable.memo.table);
    EXPECT_EQ(wide.memo.misses, portable.memo.misses);
    EXPECT_EQ(wide.spins, portable.spins);
  }
}

// A long chain on one integer problem: the memo runs through its rests and
// judgements, and the tracked energy stays the graph's energy on both loops.
TEST_P(WideLoop, LongChainsKeepTheMemoAndTheEnergyInStep) {
  Pcg32 r(58, 1);
  auto pm = [&] { return r.next_u32() & 1 ? 1.0 : -1.0; };
  const graph::Graph g = torus(24, 24, pm, pm);
  ASSERT_TRUE(g.integral());
  gibbs::Sampler wide(g, 0.44, 5);
  gibbs::Sampler portable = wide;
  double e_wide = g.energy(wide.spins), e_portable = e_wide;
  for (int k = 0; k < 300; ++k) {
    // A beta change every 50 sweeps empties the memo.
    wide.beta = portable.beta = 0.44 + 0.5 * (k / 50);
    wide.sweep(nullptr, &e_wide);
    portably([&] { portable.sweep(nullptr, &e_portable); });
    ASSERT_EQ(wide.spins, portable.spins) << "sweep " << k;
    ASSERT_EQ(wide.rng.state, portable.rng.state);
    ASSERT_EQ(bits(e_wide), bits(e_portable));
    ASSERT_EQ(bits(e_wide), bits(g.energy(wide.spins)));
    ASSERT_EQ(wide.memo.resting, portable.memo.resting);
  }
}

// ---- the exact fallback ---------------------------------------------------------------

// Free spins whose fields put p as close to each spin's first draw as
// doubles allow (the draw itself, and a step to either side): the estimate
// can decide almost none of them, and high parts may tie with the
// threshold's, so the exact comparison, on the low part too, decides the
// first sweep.
TEST_P(WideLoop, DrawsNextToTheirThresholdsTakeTheExactPath) {
  constexpr std::uint32_t n = 600;
  for (std::uint64_t seed : {3u, 4u}) {
    for (double beta : {0.44, 1.0, 3.0}) {
      SCOPED_TRACE(show(beta));
      Pcg32 stream = gibbs::chain_stream(seed, n);
      graph::GraphBuilder b(n);
      for (std::uint32_t v = 0; v < n; ++v) {
        const double u = stream.next_f64();
        if (u <= 0.0) continue;
        const double h0 = std::log(u / (1.0 - u)) / (2.0 * beta);
        const double h = v % 3 == 0 ? h0 : std::nextafter(h0, v % 3 == 1 ? -kInf : kInf);
        if (h != 0.0) b.add_field(v, h);
      }
      const graph::Graph g = graph::Graph::from_builder(std::move(b));
      ASSERT_EQ(g.classes.size(), 1u);
      for (bool rest : {false, true}) {
        gibbs::Sampler wide(g, beta, seed);
        if (rest) wide.memo.resting = 1u << 30;
        gibbs::Sampler portable = wide;
        Pcg32 plain = wide.rng;
        std::vector<std::int8_t> want(n);
        for (std::uint32_t v = 0; v < n; ++v) {
          const double u = plain.next_f64();
          want[v] = u < 1.0 / (std::exp((beta * -2.0) * g.h[v]) + 1.0) ? 1 : -1;
        }
        wide.sweep();
        portably([&] { portable.sweep(); });
        EXPECT_EQ(wide.spins, want);
        EXPECT_EQ(portable.spins, want);
        EXPECT_EQ(wide.rng.state, plain.state);
      }
    }
  }
}

// Integer fields 1 .. 5 on isolated spins, with beta placing p as close to
// one spin's first draw as doubles allow, a few ulps of beta to either side:
// the draw's high part ties with the threshold's, and only the low part
// decides it, either way, in the lane rows' loop on the memo's path (for
// each of the five fields, whose entries the wide forms hold in
// registers) and on the estimate's. Each case is checked against the
// update's definition.
TEST_P(WideLoop, TiesOnLaneRowsTakeTheLowPart) {
  constexpr std::uint32_t n = 40;
  auto field = [](std::uint32_t v) { return 1.0 + static_cast<double>(v % 5); };
  graph::GraphBuilder b(n);
  for (std::uint32_t v = 0; v < n; ++v) b.add_field(v, field(v));
  const graph::Graph g = graph::Graph::from_builder(std::move(b));
  ASSERT_EQ(g.classes.size(), 1u);
  int ties_up = 0, ties_down = 0;
  for (std::uint64_t seed : {7u, 8u}) {
    Pcg32 stream = gibbs::chain_stream(seed, n);
    std::vector<std::uint64_t> U(n);
    for (std::uint32_t v = 0; v < n; ++v) {
      const std::uint64_t a = stream.next_u32(), c = stream.next_u32();
      U[v] = ((a >> 6) << 27) | (c >> 5);
    }
    for (std::uint32_t target : {0u, 2u, 5u, 6u, 9u, 11u, 17u, 23u, 33u, 39u}) {
      const double u = static_cast<double>(U[target]) * 0x1.0p-53;
      double beta = std::log(u / (1.0 - u)) / (2.0 * field(target));
      for (int k = 0; k < 4; ++k) beta = std::nextafter(beta, -kInf);
      for (int step = 0; step < 8; ++step, beta = std::nextafter(beta, kInf)) {
        SCOPED_TRACE(std::to_string(target) + " " + std::to_string(step));
        std::vector<std::int8_t> want(n);
        std::uint64_t target_T = 0;
        for (std::uint32_t v = 0; v < n; ++v) {
          const double p = 1.0 / (std::exp((beta * -2.0) * field(v)) + 1.0);
          want[v] = static_cast<double>(U[v]) * 0x1.0p-53 < p ? 1 : -1;
          if (v == target) target_T = gibbs::threshold(p);
        }
        if ((target_T >> 27) == (U[target] >> 27)) (want[target] > 0 ? ties_up : ties_down)++;
        for (bool rest : {false, true}) {
          gibbs::Sampler wide(g, beta, seed);
          if (rest) wide.memo.resting = 1u << 30;
          gibbs::Sampler portable = wide;
          wide.sweep();
          portably([&] { portable.sweep(); });
          EXPECT_EQ(wide.spins, want);
          EXPECT_EQ(portable.spins, want);
          EXPECT_EQ(wide.rng.state, portable.rng.state);
          EXPECT_EQ(wide.memo.table, portable.memo.table);
          EXPECT_EQ(wide.memo.misses, portable.memo.misses);
        }
      }
    }
  }
  EXPECT_GE(ties_up, 10);
  EXPECT_GE(ties_down, 10);
}

// ---- the lane rows' layout -----------------------------------------------------------

// Which rows the lane rows take: small integers only, where the integer
// sums have the bits of the double ones.
TEST(LaneRows, BuildOnlyWhereIntegerSumsAreExact) {
  auto one = [] { return 1.0; };
  auto none = [] { return 0.0; };
  struct Case {
    const char* name;
    double coupling;  // of one edge; the others are 1
    double field;     // of one spin; the others are 0
    bool built;
  };
  constexpr Case kCases[] = {
      {"+-1", -1.0, 0.0, true},         {"coupling 127", 127.0, 0.0, true},
      {"coupling -127", -127.0, 0.0, true}, {"coupling 128", 128.0, 0.0, false},
      {"coupling -128", -128.0, 0.0, false}, {"coupling 0.5", 0.5, 0.0, false},
      {"coupling -0.0", -0.0, 0.0, true}, {"coupling inf", kInf, 0.0, false},
      {"coupling NaN", kNaN, 0.0, false}, {"field 127", 1.0, 127.0, true},
      {"field 1e-300", 1.0, 1e-300, false}, {"field -0.0", 1.0, -0.0, false},
      {"field 128", 1.0, 128.0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    graph::Graph g = torus(8, 8, one, none);
    const std::uint32_t v = 9;  // its first entry and the matching one in its neighbour's row
    const std::uint32_t u = g.ids[g.offsets[v]];
    g.couplings[g.offsets[v]] = c.coupling;
    for (std::uint64_t p = g.offsets[u]; p < g.offsets[u + 1]; ++p)
      if (g.ids[p] == v) g.couplings[p] = c.coupling;
    g.h[v] = c.field;
    std::vector<std::uint32_t> all(g.n);
    for (std::uint32_t i = 0; i < g.n; ++i) all[i] = i;
    gibbs::loop::LaneRows rows;
    EXPECT_EQ(rows.build(g, all.data(), all.size()), c.built);
  }
}

// The range of fields the lane rows record, and whether it is few enough
// for the wide forms to hold the memo's entries for it in registers
// (values 0 when not): h - sum |J| to h + sum |J| over the rows.
TEST(LaneRows, RecordTheRangeOfTheirFields) {
  Pcg32 r(62, 1);
  auto pm = [&] { return r.next_u32() & 1 ? 1.0 : -1.0; };
  auto one = [] { return 1.0; };
  auto none = [] { return 0.0; };
  auto pm3 = [&] { return r.next_u32() & 1 ? 3.0 : -3.0; };
  auto wide_int = [&] { return static_cast<double>(static_cast<int>(r.next_u32() % 255) - 127); };
  struct Case {
    const char* name;
    graph::Graph graph;
    std::int32_t low;
    std::uint32_t values;
  };
  std::vector<Case> cases;
  cases.push_back({"torus +-J", torus(16, 16, pm, none), -4, 9});
  cases.push_back({"torus +-J, +-1 fields", torus(16, 16, pm, pm), -5, 11});
  cases.push_back({"torus of 1, field 1", torus(16, 16, one, one), -3, 9});
  cases.push_back({"3-regular +-1", ring_and_matching(400, r, pm, none), -3, 7});
  cases.push_back({"3-regular +-1, +-3 fields", ring_and_matching(400, r, pm, pm3), -6, 13});
  cases.push_back({"fields -15 .. 16", spread_fields(64, -15, 16), -15, 32});
  cases.push_back({"fields -16 .. 16", spread_fields(64, -16, 16), -16, 0});
  cases.push_back({"couplings in [-127, 127]", torus(16, 16, wide_int, none), 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> all(c.graph.n);
    for (std::uint32_t i = 0; i < c.graph.n; ++i) all[i] = i;
    gibbs::loop::LaneRows rows;
    ASSERT_TRUE(rows.build(c.graph, all.data(), all.size()));
    EXPECT_EQ(rows.values, c.values);
    if (c.values != 0) {
      EXPECT_EQ(rows.low, c.low);
      for (std::uint32_t i = 0; i < c.values; ++i)
        EXPECT_EQ(rows.slots[i], gibbs::FieldMemo::slot(bits(static_cast<double>(c.low + static_cast<int>(i)))));
    }
  }
}

// ---- the parallel workers and the class visits -------------------------------------------

// Classes of 2048 and more run on workers; the larger torus is beyond the
// caches, so its workers read packed rows, and its serial sweeps prefetch.
TEST_P(WideLoop, ParallelSweepsMatchThePortableLoop) {
  Pcg32 r(59, 1);
  auto pm = [&] { return r.next_u32() & 1 ? 1.0 : -1.0; };
  auto gauss = [&] { return rng::gaussian(r); };
  auto none = [] { return 0.0; };
  struct Case {
    const char* name;
    graph::Graph graph;
    std::uint64_t threads;
    int sweeps;
  };
  std::vector<Case> cases;
  cases.push_back({"torus 64x64 +-J", torus(64, 64, pm, none), 2, 3});
  cases.push_back({"torus 96x64 gaussian", torus(96, 64, gauss, gauss), 3, 3});
  cases.push_back({"torus 512x520 +-J, beyond the caches", torus(512, 520, pm, pm), 2, 1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Clamp how : {Clamp::none, Clamp::seventh, Clamp::runs}) {
      gibbs::Sampler wide(c.graph, 0.44, 17);
      clamp(wide.mask, how);
      gibbs::Sampler portable = wide;
      for (double beta : {0.44, 3.0, kNaN}) {
        SCOPED_TRACE(show(beta));
        wide.beta = portable.beta = beta;
        std::uint64_t a = 0, b = 0;
        wide.sweep_par(static_cast<std::uint64_t>(c.sweeps), c.threads, &a);
        portably([&] { portable.sweep_par(static_cast<std::uint64_t>(c.sweeps), c.threads, &b); });
        ASSERT_GT(wide.threads_used, 1u);
        ASSERT_EQ(wide.threads_used, portable.threads_used);
        ASSERT_EQ(wide.spins, portable.spins);
        ASSERT_EQ(a, b);
        // And a serial sweep of each, which on the large torus prefetches.
        wide.sweep(&a);
        portably([&] { portable.sweep(&b); });
        ASSERT_EQ(wide.spins, portable.spins);
        ASSERT_EQ(wide.rng.state, portable.rng.state);
        ASSERT_EQ(a, b);
      }
    }
  }
}

TEST_P(WideLoop, ClassVisitsMatchThePortableLoop) {
  for (const GraphCase& c : graph_cases()) {
    SCOPED_TRACE(c.name);
    for (double beta : kBetas) {
      SCOPED_TRACE(show(beta));
      Pcg32 r(60, 1);
      std::vector<std::int8_t> wide = rng::random_spins(r, c.graph.n), portable = wide;
      Pcg32 wide_stream(61, 3), portable_stream = wide_stream;
      gibbs::FieldMemo wide_memo, portable_memo;
      gibbs::KeptRows wide_rows, portable_rows;
      for (gibbs::FieldMemo* memo : {&wide_memo, &portable_memo}) {
        memo->prepare(beta);
        memo->begin_sweep();
      }
      // The classes forth and back, as the palindromic sweep visits them.
      std::vector<std::size_t> order;
      for (std::size_t j = 0; j < c.graph.classes.size(); ++j) order.push_back(j);
      for (std::size_t j = c.graph.classes.size(); j-- > 0;) order.push_back(j);
      for (std::size_t j : order) {
        gibbs::update_class(c.graph, j, beta, wide.data(), wide_stream, wide_memo, wide_rows);
        portably([&] {
          gibbs::update_class(c.graph, j, beta, portable.data(), portable_stream, portable_memo,
                              portable_rows);
        });
        ASSERT_EQ(wide, portable) << "class " << j;
        ASSERT_EQ(wide_stream.state, portable_stream.state);
        ASSERT_EQ(wide_memo.misses, portable_memo.misses);
      }
    }
  }
}

}  // namespace
