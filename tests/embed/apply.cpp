// Applying an embedding: chain strength, the split of couplings and fields
// (checked through the energy of uniform chains), refusals, majority decoding,
// and anneal-then-decode against brute force on the logical problem.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "embed/embed.h"
#include "embed/support.h"

using namespace embed_test;
namespace embed = quorvel::embed;
using Chains = std::vector<embed::Chain>;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Casts the opaque handle to its simulator type and overwrites the embedding directly, without
// qv_embed, so tests can install hand-made chains, including chains that do not fit the hardware;
// sites is the hardware size stored alongside them.
void set_embedding(QvSim* s, Chains chains, std::uint64_t sites) {
  static_cast<quorvel::ffi::Sim&>(*s).embedding = embed::Embedding{std::move(chains), sites};
}

SimPtr weighted(std::uint32_t n, const std::vector<std::tuple<std::uint32_t, std::uint32_t, double>>& J,
                const std::vector<double>& h, uint64_t seed = 1) {
  QvBuilder* b = qv_builder_new(n);
  for (auto [i, j, w] : J) qv_builder_couple(b, i, j, w);
  // h is read by index, so callers pass one field per spin, and spin i gets h[i].
  for (std::uint32_t i = 0; i < h.size(); ++i) qv_builder_bias(b, i, h[i]);
  return SimPtr(qv_builder_build(b, 1.0, seed));
}

// Hardware spins with every chain set to its logical spin (other sites +1).
std::vector<int8_t> spread(const Chains& chains, const std::vector<int8_t>& logical, std::uint64_t N) {
  std::vector<int8_t> s(N, 1);
  // logical must have no more entries than chains; sites outside every chain keep the +1 they were
  // given above.
  for (std::size_t v = 0; v < logical.size(); ++v)
    for (auto site : chains[v]) s[site] = logical[v];
  return s;
}

// Bit i of k gives spin i, +1 when set; for example k = 5, n = 3 gives {1, -1, 1}.
std::vector<int8_t> state(std::uint64_t k, std::uint64_t n) {
  std::vector<int8_t> s(n);
  for (std::uint64_t i = 0; i < n; ++i) s[i] = (k >> i) & 1 ? 1 : -1;
  return s;
}

// This changes the simulator's current spins as a side effect; qv_set_spins returns 1 when the
// vector is accepted, and the energy is then read from those spins.
double energy_of(QvSim* s, const std::vector<int8_t>& spins) {
  EXPECT_EQ(qv_set_spins(s, spins.data(), static_cast<uint32_t>(spins.size())), 1u);
  return qv_energy(s);
}

// Enumerates all 2^n states, so it is used only on the 10- and 12-spin problems here (at most 4096
// states).
double brute_ground(QvSim* s) {
  const std::uint64_t n = qv_len(s);
  double best = kInf;
  for (std::uint64_t k = 0; k < (std::uint64_t{1} << n); ++k) best = std::min(best, energy_of(s, state(k, n)));
  return best;
}

// Hardware couplers inside chains, counted from the hardware edge list.
std::uint64_t chain_couplers(const Chains& chains, const std::set<Edge>& hw) {
  // owner maps each site to its chain index, or -1 for sites in no chain; it grows only to the
  // largest site seen, so hardware endpoints past it are skipped by the bounds checks below.
  std::vector<std::int64_t> owner;
  for (std::size_t v = 0; v < chains.size(); ++v)
    for (auto s : chains[v]) {
      if (owner.size() <= s) owner.resize(s + 1, -1);
      owner[s] = static_cast<std::int64_t>(v);
    }
  std::uint64_t c = 0;
  // A coupler counts only when both endpoints belong to the same chain; couplers between two
  // chains or touching a free site do not count.
  for (auto [a, b] : hw)
    if (a < owner.size() && b < owner.size() && owner[a] != -1 && owner[a] == owner[b]) ++c;
  return c;
}

}  // namespace

// Given strengths that are zero, negative, infinite or NaN all fall back to a value computed from
// the logical graph (12.0 for mixed), while a positive finite 0.5 is used as given; an all-zero
// graph and one whose only coupling is NaN both give 2.0.
TEST(ChainStrength, DefaultsAndGivenValues) {
  SimPtr mixed = weighted(3, {{0, 1, -3.0}, {1, 2, 2.0}}, {1.5, -0.5, 0.0});
  SimPtr zero = weighted(3, {{0, 1, 0.0}}, {0.0, 0.0, 0.0});
  SimPtr field = weighted(2, {{0, 1, 0.25}}, {-2.0, 0.0});
  SimPtr nan = weighted(2, {{0, 1, 1.0}}, {0.0, 0.0});
  // The single edge is stored once in each endpoint's row, so both entries are overwritten to make
  // the coupling NaN from either side.
  static_cast<quorvel::ffi::Sim&>(*nan).graph.couplings[0] = std::nan("");
  static_cast<quorvel::ffi::Sim&>(*nan).graph.couplings[1] = std::nan("");
  struct Case {
    QvSim* logical;
    double given, expected;
  } cases[] = {
      {mixed.get(), 0.0, 12.0},  {mixed.get(), -0.0, 12.0}, {mixed.get(), -1.0, 12.0},
      {mixed.get(), kInf, 12.0}, {mixed.get(), std::nan(""), 12.0}, {mixed.get(), 0.5, 0.5},
      {zero.get(), 0.0, 2.0},    {field.get(), 0.0, 8.0},   {nan.get(), 0.0, 2.0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(embed::chain_strength(graph_of(c.logical), c.given), c.expected) << c.given;
}

TEST(Apply, UniformChainsKeepTheLogicalEnergy) {
  // E_hw(uniform chains) = E_logical - strength * (couplers inside chains):
  // every coupling's shares and every field's shares add back up.
  SimPtr hw(qv_pegasus_new(6, 1.0, 1.0, 1));
  quorvel::Pcg32 r(5, 9);
  std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> J;
  std::vector<double> h;
  const std::uint32_t n = 10;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Fields are multiples of 0.25 in [-0.75, 0.75] and couplings multiples of 0.5 in [-2, 2], so
    // the energy sums stay small multiples of a power of two.
    h.push_back((static_cast<int>(r.next_u32() % 7) - 3) * 0.25);
    for (std::uint32_t j = i + 1; j < n; ++j)
      if (r.next_u32() % 3 != 0) J.push_back({i, j, (static_cast<int>(r.next_u32() % 9) - 4) * 0.5});
  }
  SimPtr logical = weighted(n, J, h);
  ASSERT_EQ(qv_embed(logical.get(), hw.get(), 2, 0, 0), 1u);
  const Chains chains = chains_of(logical.get());
  // Without a chain of two or more sites there would be no in-chain couplers or split fields, and
  // the identity below would be trivial.
  ASSERT_GT(qv_embed_longest(logical.get()), 1u);  // chains of several sites take part
  for (double strength : {0.0, 0.5, 7.0}) {
    SimPtr e(qv_embed_apply(logical.get(), hw.get(), strength));
    ASSERT_NE(e, nullptr);
    // S is the strength the apply step actually used, so the 0.0 case compares against the
    // defaulted value, not zero.
    const double S = embed::chain_strength(graph_of(logical.get()), strength);
    const std::uint64_t inside = chain_couplers(chains, edge_set(graph_of(hw.get())));
    const std::uint64_t N = qv_len(hw.get());
    ASSERT_EQ(qv_len(e.get()), N);
    // A stride of 37 samples 28 of the 1024 logical states (0, 37, ..., 999).
    for (std::uint64_t k = 0; k < (std::uint64_t{1} << n); k += 37) {
      const auto s = state(k, n);
      const double expected = energy_of(logical.get(), s) - S * static_cast<double>(inside);
      EXPECT_NEAR(energy_of(e.get(), spread(chains, s, N)), expected, 1e-9) << k;
    }
    EXPECT_EQ(chains_of(e.get()), chains);
  }
}

// Worked numbers: the logical coupling 1.5 over three joining couplers gives 0.5 each, the field
// 0.9 on spin 0 over three sites gives 0.3 each, and strength 0.0 takes the default, which puts
// 6.0 on every in-chain coupler.
TEST(Apply, CouplingSplitsOverEveryJoiningCoupler) {
  // Chains [0, 1, 2] and [3, 4, 5] joined by three couplers 0-3, 1-4, 2-5.
  SimPtr hw = build(6, {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {0, 3}, {1, 4}, {2, 5}});
  SimPtr logical = weighted(2, {{0, 1, 1.5}}, {0.9, 0.0});
  set_embedding(logical.get(), {{0, 1, 2}, {3, 4, 5}}, 6);
  SimPtr e(qv_embed_apply(logical.get(), hw.get(), 0.0));
  ASSERT_NE(e, nullptr);
  const auto& g = graph_of(e.get());
  auto J = [&](std::uint32_t a, std::uint32_t b) {
    for (auto p = g.offsets[a]; p < g.offsets[a + 1]; ++p)
      if (g.ids[p] == b) return g.couplings[p];
    return std::nan("");
  };
  for (auto [a, b] : {Edge{0, 3}, Edge{1, 4}, Edge{2, 5}}) EXPECT_EQ(J(a, b), 0.5);
  for (auto [a, b] : {Edge{0, 1}, Edge{1, 2}, Edge{3, 4}, Edge{4, 5}}) EXPECT_EQ(J(a, b), 6.0);
  // All seven hardware couplers are present: four inside chains and three between them.
  EXPECT_EQ(g.m, 7u);
  for (std::uint32_t s = 0; s < 3; ++s) EXPECT_DOUBLE_EQ(g.h[s], 0.3);
  for (std::uint32_t s = 3; s < 6; ++s) EXPECT_EQ(g.h[s], 0.0);
  EXPECT_EQ(static_cast<quorvel::ffi::Sim&>(*e).beta, static_cast<quorvel::ffi::Sim&>(*logical).beta);
  EXPECT_EQ(static_cast<quorvel::ffi::Sim&>(*e).seed, static_cast<quorvel::ffi::Sim&>(*logical).seed);
}

TEST(Apply, RefusesEmbeddingsThatDoNotFitAndChangesNothing) {
  SimPtr hw = build(6, {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {0, 3}});
  SimPtr logical = weighted(2, {{0, 1, 1.0}}, {0.0, 0.0});
  struct Case {
    const char* name;
    Chains chains;
  } cases[] = {
      {"chain not connected in this hardware", {{0, 2}, {3}}},
      {"coupling without a coupler between the chains", {{1, 2}, {4, 5}}},
      {"site past the hardware", {{0}, {6}}},
      {"fewer chains than spins", {{0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal must leave the installed chains exactly as they were set.
    set_embedding(logical.get(), c.chains, 6);
    EXPECT_EQ(qv_embed_apply(logical.get(), hw.get(), 1.0), nullptr);
    EXPECT_EQ(chains_of(logical.get()), c.chains);
  }
  SimPtr plain = weighted(2, {{0, 1, 1.0}}, {0.0, 0.0});
  EXPECT_EQ(qv_embed_apply(plain.get(), hw.get(), 1.0), nullptr);  // no embedding
  // Chains {0} and {3} are joined by coupler 0-3, so this pair is valid; the null-handle calls are
  // then refused only because of the null, and the last call succeeds.
  set_embedding(logical.get(), {{0}, {3}}, 6);
  EXPECT_EQ(qv_embed_apply(nullptr, hw.get(), 1.0), nullptr);
  EXPECT_EQ(qv_embed_apply(logical.get(), nullptr, 1.0), nullptr);
  SimPtr ok(qv_embed_apply(logical.get(), hw.get(), 1.0));
  EXPECT_NE(ok, nullptr);
}

// Each chain decodes by majority, ties going to +1; a chain whose sites disagree counts as broken,
// and the return value is the number of broken chains, while output slots past the chain count
// stay untouched.
TEST(Unembed, MajorityTiesAndBrokenChains) {
  SimPtr s = build(8, {});
  set_embedding(s.get(), {{0, 1, 2, 3}, {4, 5, 6, 7}, {}}, 8);
  struct Case {
    std::vector<int8_t> spins;
    int8_t first, second;
    int32_t broken;
  } cases[] = {
      {{1, 1, -1, -1, -1, -1, -1, -1}, 1, -1, 1},  // two up, two down: +1, broken
      {{1, 1, 1, -1, 1, 1, 1, 1}, 1, 1, 1},        // three up: +1, broken
      {{-1, -1, -1, -1, 1, -1, -1, -1}, -1, -1, 1},
      {{-1, -1, -1, -1, 1, 1, 1, 1}, -1, 1, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(qv_set_spins(s.get(), c.spins.data(), 8), 1u);
    int8_t out[4] = {0, 0, 0, 7};
    EXPECT_EQ(qv_unembed(s.get(), out, 3), c.broken);
    EXPECT_EQ(out[0], c.first);
    EXPECT_EQ(out[1], c.second);
    EXPECT_EQ(out[2], 1);  // an empty chain decodes to +1
    EXPECT_EQ(out[3], 7);
  }
  int8_t out[3] = {5, 5, 5};
  // The call fails as a whole when the cap is below the chain count, writing nothing.
  EXPECT_EQ(qv_unembed(s.get(), out, 2), -1);  // cap one below the chain count
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(qv_unembed(s.get(), nullptr, 3), -1);
  EXPECT_EQ(qv_unembed(nullptr, out, 3), -1);
  SimPtr none = build(2, {{0, 1}});
  EXPECT_EQ(qv_unembed(none.get(), out, 3), -1);
  // Sites past the spin vector count as down.
  EXPECT_EQ(embed::unembed({{{0, 9}}, 10}, {1}).broken, std::vector<std::uint64_t>{0});
}

TEST(Apply, CliqueWithMoreChainsThanSpins) {
  SimPtr hw(qv_zephyr_new(1, 4, 1.0, 1.0, 1));
  SimPtr logical = build(5, complete(5), -1.0);
  // The clique embedding produces eight chains for five spins, so eight outputs are written,
  // out[8] keeps its 0, and a cap of 7 is refused.
  ASSERT_EQ(qv_clique_embed(logical.get(), hw.get(), nullptr), 1u);
  SimPtr e(qv_embed_apply(logical.get(), hw.get(), 0.0));
  ASSERT_NE(e, nullptr);
  int8_t out[9];
  std::fill(out, out + 9, 0);
  EXPECT_GE(qv_unembed(e.get(), out, 9), 0);
  for (int k = 0; k < 8; ++k) EXPECT_TRUE(out[k] == 1 || out[k] == -1);
  EXPECT_EQ(out[8], 0);
  EXPECT_EQ(qv_unembed(e.get(), out, 7), -1);
}

TEST(Apply, AnnealedHardwareDecodesToALogicalGroundState) {
  SimPtr hw(qv_pegasus_new(6, 1.0, 1.0, 1));
  // A ferromagnetic ring with a field, and a frustrated 10-spin problem.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> ring, frustrated;
  for (std::uint32_t i = 0; i < 12; ++i) ring.push_back({i, (i + 1) % 12, 1.0});
  quorvel::Pcg32 r(21, 4);
  for (std::uint32_t i = 0; i < 10; ++i)
    for (std::uint32_t j = i + 1; j < 10; ++j)
      if (r.next_u32() % 2) frustrated.push_back({i, j, r.next_u32() % 2 ? 1.0 : -1.0});
  std::vector<double> ring_h(12, 0.0), frustrated_h(10, 0.0);
  ring_h[3] = 0.5;
  frustrated_h[0] = 0.5;
  SimPtr problems[] = {weighted(12, ring, ring_h, 3), weighted(10, frustrated, frustrated_h, 4)};
  for (SimPtr& logical : problems) {
    ASSERT_EQ(qv_embed(logical.get(), hw.get(), 8, 0, 0), 1u);
    const double ground = brute_ground(logical.get());
    SimPtr e(qv_embed_apply(logical.get(), hw.get(), 0.0));
    ASSERT_NE(e, nullptr);
    // A NaN result from the anneal is treated as failure.
    ASSERT_FALSE(std::isnan(qv_anneal(e.get(), 0.1, 6.0, 60, 20)));
    std::vector<int8_t> decoded(qv_len(logical.get()));
    ASSERT_GE(qv_unembed(e.get(), decoded.data(), static_cast<uint32_t>(decoded.size())), 0);
    // Both energies are sums of ±1 and ±0.5 terms, so the decoded state must match the brute-force
    // ground energy exactly.
    EXPECT_EQ(energy_of(logical.get(), decoded), ground);
  }
}
