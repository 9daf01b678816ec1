// GPU layout and shader text: the padded buffers against the coupling graph,
// f32 narrowing, pointer stability, the u32 indexing limit, and a CPU
// transcription of the shader's f32 arithmetic that, dispatched once per
// colour class, must sample the exact Boltzmann distribution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ffi/ffi.h"
#include "gpu/gpu.h"
#include "quorvel.h"
#include "gpu/wgsl/shader_cpu.h"

namespace {

using quorvel::ffi::Sim;

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

struct Edge {
  std::uint32_t i, j;
  double J;
};

SimPtr build(std::uint32_t n, const std::vector<Edge>& edges, const std::vector<double>& h = {}) {
  QvBuilder* b = qv_builder_new(n);
  for (const Edge& e : edges) EXPECT_EQ(qv_builder_couple(b, e.i, e.j, e.J), 1u);
  for (std::uint32_t i = 0; i < h.size(); ++i) EXPECT_EQ(qv_builder_bias(b, i, h[i]), 1u);
  return SimPtr(qv_builder_build(b, 0.5, 3));
}

SimPtr star(std::uint32_t leaves, const std::vector<double>& J) {
  std::vector<Edge> edges;
  for (std::uint32_t l = 1; l <= leaves; ++l) edges.push_back({0, l, J.empty() ? 1.0 : J[l - 1]});
  return build(leaves + 1, edges);
}

// ---- The shader text ---------------------------------------------------------

// Defined first so that, in a run of this program, these calls are the ones
// that build the text.
TEST(ShaderText, ConcurrentFirstCallsAgree) {
  std::vector<const std::uint8_t*> seen(8, nullptr);
  std::vector<std::uint32_t> lens(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] {
      seen[t] = qv_shader();
      lens[t] = qv_shader_len();
    });
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < seen.size(); ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(lens[t], lens[0]);
  }
  EXPECT_NE(seen[0], nullptr);
}

std::string_view shader() {
  return {reinterpret_cast<const char*>(qv_shader()), qv_shader_len()};
}

TEST(ShaderText, StablePointerAndLength) {
  const std::uint8_t* p = qv_shader();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(qv_shader(), p);
  EXPECT_EQ(qv_shader_len(), quorvel::gpu::shader_text().size());
  EXPECT_EQ(reinterpret_cast<const char*>(p), quorvel::gpu::shader_text().data());
  EXPECT_GT(qv_shader_len(), 500u);
}

TEST(ShaderText, HeaderAndFilledPlaceholder) {
  const std::string_view text = shader();
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 2),
            "// quorvel: chromatic block-Gibbs sweep.\n"
            "// Generated. One invocation per node of the active colour class.\n"
            "// Nodes sharing a colour share no edges, so this is race-free by construction, "
            "not by locking.\n\n");
  EXPECT_NE(text.find("@workgroup_size(64)"), std::string_view::npos);
  EXPECT_EQ(text.find("{}"), std::string_view::npos);
  // Plain ASCII, so the UTF-8 length is the character count.
  for (char c : text) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80 && (c >= ' ' || c == '\n'));
}

// The transcription below describes the shader only while the text keeps these
// constants and operations, in this order.
TEST(ShaderText, CarriesTheTranscribedArithmetic) {
  const std::string_view text = shader();
  std::size_t at = 0;
  for (std::string_view fragment :
       {"fn hash(a0: u32, b0: u32, c0: u32) -> u32", "a0 * 0x9E3779B9u", "b0 * 0x85EBCA6Bu",
        "c0 * 0xC2B2AE35u", "x ^ (x >> 16u)", "x * 0x7FEB352Du", "x ^ (x >> 15u)",
        "x * 0x846CA68Bu", "x ^ (x >> 16u)", "fn unit(a0: u32, b0: u32, c0: u32) -> f32",
        "f32(hash(a0, b0, c0) >> 8u) * (1.0 / 16777216.0)", "fn sweep(",
        "f = f + w[i * k + s] * f32(spin[nbr[i * k + s]])", "dbg[i] = f",
        "1.0 / (1.0 + exp(-2.0 * P.ctl.x * f))", "unit(P.dims.w, i, 0x5BF03635u) < p"}) {
    const std::size_t found = text.find(fragment, at);
    ASSERT_NE(found, std::string_view::npos) << fragment;
    at = found + fragment.size();
  }
}

// ---- The layout ----------------------------------------------------------------

using shader_cpu::Layout;

// Reads the layout through the exports and checks every class pointer.
Layout read_layout(QvSim* s) {
  for (std::uint32_t c = 0; c < qv_gpu_classes(s); ++c) EXPECT_NE(qv_gpu_class_ptr(s, c), nullptr);
  return shader_cpu::read_layout(s);
}

TEST(GpuLayout, NoCouplings) {
  SimPtr s = build(5, {}, {0.5, -1.0, 0.0, 2.0, 0.25});
  ASSERT_NE(s, nullptr);
  const Layout L = read_layout(s.get());
  ASSERT_EQ(L.k, 1u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(L.nbr[i], i);
    EXPECT_EQ(L.w[i], 0.0f);
  }
  EXPECT_EQ(L.h[0], 0.5f);
  EXPECT_EQ(L.h[1], -1.0f);
  EXPECT_EQ(L.h[3], 2.0f);
  ASSERT_EQ(L.classes.size(), 1u);
  EXPECT_EQ(L.classes[0], (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST(GpuLayout, StarRowsArePadded) {
  const std::vector<double> J = {0.5, -1.25, 2.0, 3.5, -0.75};
  SimPtr s = star(5, J);
  ASSERT_NE(s, nullptr);
  const Layout L = read_layout(s.get());
  ASSERT_EQ(L.k, 5u);
  for (std::uint32_t slot = 0; slot < 5; ++slot) {
    EXPECT_EQ(L.nbr[slot], slot + 1);
    EXPECT_EQ(L.w[slot], static_cast<float>(J[slot]));
  }
  // Row 3: the centre, then padding pointing at 3 itself with weight 0.
  const std::uint32_t row3[5] = {0, 3, 3, 3, 3};
  const float w3[5] = {static_cast<float>(J[2]), 0.0f, 0.0f, 0.0f, 0.0f};
  for (std::uint32_t slot = 0; slot < 5; ++slot) {
    EXPECT_EQ(L.nbr[3 * 5 + slot], row3[slot]);
    EXPECT_EQ(L.w[3 * 5 + slot], w3[slot]);
  }
  ASSERT_EQ(L.classes.size(), 2u);
}

TEST(GpuLayout, NarrowsToTheNearestF32) {
  SimPtr s = build(2, {{0, 1, 0.1}}, {1.0 / 3.0, -0.7});
  ASSERT_NE(s, nullptr);
  const Layout L = read_layout(s.get());
  EXPECT_EQ(L.w[0], 0.100000001490116119384765625f);
  EXPECT_EQ(static_cast<double>(L.w[0]), 0.100000001490116119384765625);
  EXPECT_NE(static_cast<double>(L.w[0]), 0.1);
  EXPECT_EQ(L.h[0], 0.3333333432674407958984375f);
  EXPECT_EQ(L.h[1], -0.699999988079071044921875f);
}

// For several shapes: every row lists the CSR row in stored order followed by
// self-pointing zero-weight padding, k is the largest degree, and the classes
// are the graph's, ascending and free of internal edges.
TEST(GpuLayout, RowsMatchTheCouplingGraph) {
  std::vector<SimPtr> sims;
  sims.push_back(SimPtr(qv_ising2d_new(3, -1.5, 0.5, 1)));
  sims.push_back(SimPtr(qv_planted_frustrated(4, 9, 2, 0.5)));
  sims.push_back(SimPtr(qv_planted_wishart(7, 1.0, 3, 0.5)));
  sims.push_back(build(6, {{0, 1, 1.0}, {1, 2, -2.0}, {2, 0, 0.5}, {3, 4, 0.0}, {4, 5, 0.25}},
                       {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}));
  for (const SimPtr& s : sims) {
    ASSERT_NE(s, nullptr);
    const quorvel::graph::Graph& g = static_cast<const Sim&>(*s).graph;
    const Layout L = read_layout(s.get());
    std::uint64_t maxdeg = 1;
    for (std::uint64_t i = 0; i < g.n; ++i) maxdeg = std::max(maxdeg, g.degree(i));
    ASSERT_EQ(L.k, maxdeg);
    ASSERT_EQ(L.n, g.n);
    for (std::uint64_t i = 0; i < g.n; ++i) {
      EXPECT_EQ(L.h[i], static_cast<float>(g.h[i]));
      for (std::uint64_t slot = 0; slot < L.k; ++slot) {
        const std::uint64_t p = g.offsets[i] + slot;
        if (slot < g.degree(i)) {
          EXPECT_EQ(L.nbr[i * L.k + slot], g.ids[p]);
          EXPECT_EQ(L.w[i * L.k + slot], static_cast<float>(g.couplings[p]));
        } else {
          EXPECT_EQ(L.nbr[i * L.k + slot], i);
          EXPECT_EQ(L.w[i * L.k + slot], 0.0f);
        }
      }
    }
    ASSERT_EQ(L.classes, g.classes);
    for (const auto& cls : L.classes) {
      EXPECT_TRUE(std::is_sorted(cls.begin(), cls.end()));
      std::vector<char> in(g.n, 0);
      for (auto v : cls) in[v] = 1;
      for (auto v : cls)
        for (std::uint64_t slot = 0; slot < L.k; ++slot) {
          const std::uint32_t u = L.nbr[v * L.k + slot];
          if (u != v) {
            EXPECT_FALSE(in[u]) << v << " and " << u << " share a class";
          }
        }
    }
  }
}

TEST(GpuLayout, PointersStayStableAndClassIndexIsChecked) {
  SimPtr s(qv_ising2d_new(4, 1.0, 0.5, 8));
  ASSERT_NE(s, nullptr);
  const std::uint32_t* nbr = qv_gpu_nbr(s.get());
  const float* w = qv_gpu_w(s.get());
  const float* h = qv_gpu_h(s.get());
  const std::uint32_t* c0 = qv_gpu_class_ptr(s.get(), 0);
  ASSERT_NE(nbr, nullptr);
  std::vector<std::int8_t> up(16, 1);
  ASSERT_EQ(qv_set_spins(s.get(), up.data(), 16), 1u);
  (void)qv_energy(s.get());
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(qv_gpu_nbr(s.get()), nbr);
    EXPECT_EQ(qv_gpu_w(s.get()), w);
    EXPECT_EQ(qv_gpu_h(s.get()), h);
    EXPECT_EQ(qv_gpu_class_ptr(s.get(), 0), c0);
  }
  const std::uint32_t classes = qv_gpu_classes(s.get());
  ASSERT_EQ(classes, 2u);
  EXPECT_EQ(qv_gpu_class_len(s.get(), 0) + qv_gpu_class_len(s.get(), 1), 16u);
  EXPECT_EQ(qv_gpu_class_len(s.get(), classes), 0u);
  EXPECT_EQ(qv_gpu_class_ptr(s.get(), classes), nullptr);
  EXPECT_EQ(qv_gpu_class_ptr(s.get(), 0xFFFFFFFFu), nullptr);
}

TEST(GpuLayout, EmptyProblemGivesNonNullPointers) {
  SimPtr s(qv_ising2d_new(0, 1.0, 0.5, 8));
  ASSERT_NE(s, nullptr);
  EXPECT_NE(qv_gpu_nbr(s.get()), nullptr);
  EXPECT_NE(qv_gpu_w(s.get()), nullptr);
  EXPECT_NE(qv_gpu_h(s.get()), nullptr);
  EXPECT_EQ(qv_gpu_k(s.get()), 1u);
  ASSERT_EQ(qv_gpu_classes(s.get()), 1u);
  EXPECT_EQ(qv_gpu_class_len(s.get(), 0), 0u);
  EXPECT_NE(qv_gpu_class_ptr(s.get(), 0), nullptr);
}

// Every layout export gives its empty value.
void expect_no_layout(QvSim* s) {
  EXPECT_EQ(qv_gpu_nbr(s), nullptr);
  EXPECT_EQ(qv_gpu_w(s), nullptr);
  EXPECT_EQ(qv_gpu_h(s), nullptr);
  EXPECT_EQ(qv_gpu_k(s), 0u);
  EXPECT_EQ(qv_gpu_classes(s), 0u);
  EXPECT_EQ(qv_gpu_class_len(s, 0), 0u);
  EXPECT_EQ(qv_gpu_class_ptr(s, 0), nullptr);
}

TEST(GpuLayout, NullHandle) { expect_no_layout(nullptr); }

TEST(GpuLayout, AddressableLimit) {
  struct Case {
    std::uint64_t n, k;
    bool ok;
  };
  const std::uint64_t two16 = std::uint64_t{1} << 16, two32 = std::uint64_t{1} << 32;
  for (const Case c : {Case{0, 1, true}, Case{two16, two16, true}, Case{two16 + 1, two16, false},
                       Case{two16 - 1, two16 + 1, true}, Case{2, two32 / 2, true},
                       Case{3, two32 / 2, false}, Case{two32 - 1, 1, true}, Case{two32, 1, false},
                       Case{1, two32, false}, Case{~std::uint64_t{0}, ~std::uint64_t{0}, false}}) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.k);
    EXPECT_EQ(quorvel::gpu::addressable(c.n, c.k), c.ok);
  }
}

// A star with 65536 leaves has n*k = 65537 * 65536 > 2^32 slots: the shader's
// u32 index i*k + s would wrap, so every layout export refuses and nothing is
// cached.
TEST(GpuLayout, RefusesLayoutsBeyondU32Indexing) {
  SimPtr s = star(65536, {});
  ASSERT_NE(s, nullptr);
  expect_no_layout(s.get());
  EXPECT_FALSE(static_cast<const Sim&>(*s).gpu.has_value());
  EXPECT_EQ(qv_len(s.get()), 65537u);
}

// ---- CPU transcription of the shader ------------------------------------------

using shader_cpu::dispatch;
using shader_cpu::wgsl_hash;
using shader_cpu::wgsl_unit;

TEST(ShaderTranscription, UnitIsA24BitUniform) {
  EXPECT_EQ(wgsl_hash(0, 0, 0), 0u);  // every step maps 0 to 0
  double sum = 0.0;
  std::vector<int> bins(16, 0);
  const int draws = 1 << 16;
  for (int step = 0; step < draws; ++step) {
    const float u = wgsl_unit(static_cast<std::uint32_t>(step), 5, 0x5BF03635u);
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
    EXPECT_EQ(u * 16777216.0f, std::floor(u * 16777216.0f));
    sum += u;
    ++bins[static_cast<int>(u * 16.0f)];
  }
  EXPECT_NEAR(sum / draws, 0.5, 0.01);
  for (int b : bins) EXPECT_NEAR(b, draws / 16, 400);
}

// The local field that one dispatch writes to dbg agrees with the library's
// f64 field to f32 accuracy, and the lane order does not matter.
TEST(ShaderTranscription, FieldsMatchTheGraphAndLanesCommute) {
  SimPtr s(qv_planted_wishart(9, 1.5, 21, 0.8));
  ASSERT_NE(s, nullptr);
  const Sim& sim = *s;
  const Layout L = read_layout(s.get());
  std::vector<std::int32_t> spin(sim.spins.begin(), sim.spins.end());
  std::vector<float> dbg(L.n, 0.0f);
  for (std::uint32_t step = 0; step < 20; ++step)
    for (std::uint32_t c = 0; c < L.classes.size(); ++c) {
      std::vector<std::int8_t> before(spin.begin(), spin.end());
      std::vector<std::int32_t> other(spin);
      std::vector<float> other_dbg(dbg);
      dispatch(L, c, step, 0.8f, spin, dbg);
      dispatch(L, c, step, 0.8f, other, other_dbg, true);
      EXPECT_EQ(spin, other);
      EXPECT_EQ(dbg, other_dbg);
      for (std::uint32_t i : L.classes[c]) {
        const double exact = sim.graph.field(before, i);
        EXPECT_NEAR(dbg[i], exact, 1e-5 * (1.0 + std::fabs(exact)));
      }
    }
}

// Exact Boltzmann probabilities of every state, from the energy definition.
std::vector<double> boltzmann(std::uint32_t n, const std::vector<Edge>& edges,
                              const std::vector<double>& h, double beta) {
  std::vector<double> p(std::size_t{1} << n);
  double z = 0.0;
  for (std::size_t k = 0; k < p.size(); ++k) {
    auto s = [&](std::uint32_t i) { return (k >> i) & 1 ? 1.0 : -1.0; };
    double e = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) e -= h[i] * s(i);
    for (const Edge& ed : edges) e -= ed.J * s(ed.i) * s(ed.j);
    p[k] = std::exp(-beta * e);
    z += p[k];
  }
  for (auto& v : p) v /= z;
  return p;
}

// One dispatch per colour class, in class order, with step = the sweep index:
// over many sweeps the 4-spin states follow the exact Boltzmann distribution
// at beta = 0.7. The problem has a triangle, so it needs three classes. With
// 400000 sweeps each frequency's standard error is below 0.002; the bounds
// are about five of those, while a chain at the wrong temperature or with a
// sign slip misses some state by several times more.
TEST(ShaderTranscription, SweepsSampleTheBoltzmannDistribution) {
  const std::vector<Edge> edges = {{0, 1, 0.8}, {1, 2, -0.6}, {2, 3, 1.1}, {3, 0, -0.4}, {0, 2, 0.5}};
  const std::vector<double> h = {0.3, -0.2, 0.0, 0.5};
  const double beta = 0.7;
  SimPtr s = build(4, edges, h);
  ASSERT_NE(s, nullptr);
  const Layout L = read_layout(s.get());
  ASSERT_EQ(L.classes.size(), 3u);

  const std::vector<double> exact = boltzmann(4, edges, h, beta);
  const Sim& sim = *s;
  std::vector<std::int32_t> spin(sim.spins.begin(), sim.spins.end());
  std::vector<float> dbg(4, 0.0f);
  std::vector<double> count(16, 0.0);
  const std::uint32_t burn_in = 100, sweeps = 400000;
  for (std::uint32_t step = 0; step < burn_in + sweeps; ++step) {
    for (std::uint32_t c = 0; c < L.classes.size(); ++c)
      dispatch(L, c, step, static_cast<float>(beta), spin, dbg);
    if (step < burn_in) continue;
    std::size_t k = 0;
    for (std::uint32_t i = 0; i < 4; ++i) k |= spin[i] > 0 ? std::size_t{1} << i : 0;
    count[k] += 1.0;
  }
  double tv = 0.0;
  for (std::size_t k = 0; k < 16; ++k) {
    const double freq = count[k] / sweeps;
    EXPECT_NEAR(freq, exact[k], 0.008) << "state " << k;
    tv += 0.5 * std::fabs(freq - exact[k]);
  }
  EXPECT_LT(tv, 0.02);

  // The same histogram is far from the distribution at another temperature,
  // so the bounds above can tell temperatures apart.
  const std::vector<double> hotter = boltzmann(4, edges, h, beta * 0.8);
  double tv_hot = 0.0;
  for (std::size_t k = 0; k < 16; ++k) tv_hot += 0.5 * std::fabs(count[k] / sweeps - hotter[k]);
  EXPECT_GT(tv_hot, 0.04);
}

}  // namespace
