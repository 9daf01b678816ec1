// Clique embeddings of Zephyr Z(m, 4) and Pegasus P(m), validated against the
// complete graph by the independent validator.
#include <gtest/gtest.h>

#include "device/device.h"
#include "embed/embed.h"
#include "embed/support.h"

using namespace embed_test;
namespace embed = quorvel::embed;
namespace device = quorvel::device;

namespace {

// Narrows K to 32 bits for complete(). The result is the logical edge set that the validator
// checks chain contacts against.
std::set<Edge> complete_set(std::uint64_t K) {
  const Edges e = complete(static_cast<std::uint32_t>(K));
  return std::set<Edge>(e.begin(), e.end());
}

// Length of the longest chain, or 0 when there are none.
std::uint64_t longest(const std::vector<embed::Chain>& chains) {
  std::uint64_t l = 0;
  for (const auto& c : chains) l = std::max<std::uint64_t>(l, c.size());
  return l;
}

}  // namespace

// Zephyr Z(m, 4) gives K = 8(2m − 1) chains of m + 1 sites; for example, Z(2,4) gives 24 chains of
// 3. Pegasus P(m) gives K = 12(m − 1) with the longest chain m + 1; for example, P(6) gives 60 and
// 7. Only the Zephyr cases have chains of equal length.
TEST(CliqueEmbed, PublishedCliquesOfBothFamilies) {
  struct Case {
    const char* name;
    SimPtr hardware;
    std::int32_t K;
    std::uint64_t longest;
    bool uniform;  // every chain has the longest length
  };
  Case cases[] = {
      {"Z(1,4)", SimPtr(qv_zephyr_new(1, 4, 1.0, 1.0, 1)), 8, 2, true},
      {"Z(2,4)", SimPtr(qv_zephyr_new(2, 4, 1.0, 1.0, 1)), 24, 3, true},
      {"Z(4,4)", SimPtr(qv_zephyr_new(4, 4, 1.0, 1.0, 1)), 56, 5, true},
      {"P(3)", SimPtr(qv_pegasus_new(3, 1.0, 1.0, 1)), 24, 4, false},
      {"P(6)", SimPtr(qv_pegasus_new(6, 1.0, 1.0, 1)), 60, 7, false},
      {"P(16)", SimPtr(qv_pegasus_new(16, 1.0, 1.0, 1)), 180, 17, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 3-variable Sim still receives K chains, so the clique size comes from the hardware alone.
    SimPtr logical = build(3, {{0, 1}});  // its size is not consulted
    // A sentinel that a success must overwrite.
    std::int32_t K = -5;
    ASSERT_EQ(qv_clique_embed(logical.get(), c.hardware.get(), &K), 1u);
    EXPECT_EQ(K, c.K);
    const auto chains = chains_of(logical.get());
    ASSERT_EQ(chains.size(), static_cast<std::size_t>(c.K));
    EXPECT_EQ(longest(chains), c.longest);
    if (c.uniform) {
      for (const auto& chain : chains) EXPECT_EQ(chain.size(), c.longest);
    }
    const auto& H = graph_of(c.hardware.get());
    // The embedding records the hardware node count as its sites.
    EXPECT_EQ(static_cast<quorvel::ffi::Sim&>(*logical).embedding->sites, H.n);
    EXPECT_EQ(validate(chains, static_cast<std::uint64_t>(K), complete_set(K), H.n, edge_set(H)), "");
    EXPECT_EQ(qv_embed_longest(logical.get()), c.longest);
    // A null out_size is allowed.
    SimPtr other = build(2, {{0, 1}});
    // A second, smaller Sim gets identical chains, so the result depends only on the hardware.
    EXPECT_EQ(qv_clique_embed(other.get(), c.hardware.get(), nullptr), 1u);
    EXPECT_EQ(chains_of(other.get()), chains);
  }
}

// The main Pegasus construction is checked for every m from 3 to 30. The full validator runs only
// for m up to 6 and for multiples of 8.
TEST(CliqueEmbed, PegasusMainConstructionFitsEverySize) {
  for (std::uint64_t m = 3; m <= 30; ++m) {
    SCOPED_TRACE(m);
    auto e = embed::pegasus_clique(m);
    ASSERT_TRUE(e.has_value());
    const auto d = device::pegasus(m, 1.0);
    EXPECT_EQ(e->chains.size(), 12 * (m - 1));
    EXPECT_LE(longest(e->chains), m + 1);
    EXPECT_EQ(e->sites, d.graph.n);
    EXPECT_TRUE(embed::clique_embedding(d.graph, *e).has_value());
    // The independent validator on a spread of the sizes.
    if (m <= 6 || m % 8 == 0) {
      EXPECT_EQ(validate(e->chains, e->chains.size(), complete_set(e->chains.size()), d.graph.n,
                         edge_set(d.graph)),
                "");
    }
  }
  // The fallback gives fewer chains than the main construction: 16 instead of 24 at m = 3, and 52
  // instead of 60 at m = 6.
  auto fallback = embed::pegasus_clique_fallback(3);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->chains.size(), 16u);
  const auto p3 = device::pegasus(3, 1.0);
  EXPECT_EQ(validate(fallback->chains, 16, complete_set(16), p3.graph.n, edge_set(p3.graph)), "");
  auto fallback6 = embed::pegasus_clique_fallback(6);
  ASSERT_TRUE(fallback6.has_value());
  EXPECT_EQ(fallback6->chains.size(), 12u * 6 - 20);
  const auto p6 = device::pegasus(6, 1.0);
  EXPECT_EQ(validate(fallback6->chains, 52, complete_set(52), p6.graph.n, edge_set(p6.graph)), "");
  // Sizes below the smallest construction yield nothing: Pegasus m = 2, and Zephyr m = 0 or t = 0.
  EXPECT_FALSE(embed::pegasus_clique(2).has_value());
  EXPECT_FALSE(embed::pegasus_clique_fallback(2).has_value());
  EXPECT_FALSE(embed::zephyr_clique(0, 4).has_value());
  EXPECT_FALSE(embed::zephyr_clique(3, 0).has_value());
}

TEST(CliqueEmbed, ZephyrCliquesForOtherTileCounts) {
  // The construction holds for any t: K = 2t(2m-1) with chains of m + 1.
  for (auto [m, t] : {std::pair<std::uint64_t, std::uint64_t>{2, 2}, {3, 1}, {3, 3}}) {
    auto e = embed::zephyr_clique(m, t);
    ASSERT_TRUE(e.has_value());
    // For (3, 1) this is 2·1·5 = 10 chains; for (2, 2) it is 2·2·3 = 12.
    EXPECT_EQ(e->chains.size(), 2 * t * (2 * m - 1));
    const auto d = device::zephyr(m, t, 1.0);
    EXPECT_EQ(validate(e->chains, e->chains.size(), complete_set(e->chains.size()), d.graph.n,
                       edge_set(d.graph)),
              "");
  }
}

// Z(2,2) is refused here even though zephyr_clique(2, 2) succeeds in the test above. 48-node
// graphs without a matching qubit map are refused too. Each failure leaves K at its sentinel and
// leaves the logical Sim without an embedding.
TEST(CliqueEmbed, UnrecognisedHardwareFailsAndWritesNothing) {
  SimPtr logical = build(3, {{0, 1}});
  SimPtr z22(qv_zephyr_new(2, 2, 1.0, 1.0, 1));  // 80 nodes, t != 4
  SimPtr q7(qv_q7_new(8, 6, 1.0, 0.0, 1.0, 1));  // 48 nodes like Z(1,4), no qubit map
  SimPtr z14(qv_zephyr_new(1, 4, 1.0, 1.0, 1));
  SimPtr builder = build(48, complete(48));      // 48 nodes, no qubit map
  // A genuine qubit map on the wrong graph: the node count matches Z(1,4) but
  // the check fails on it.
  SimPtr fake = build(48, three_regular(48, 2));
  // Copies Z(1,4)'s qubit map onto a 3-regular graph, so only the graph itself is wrong.
  static_cast<quorvel::ffi::Sim&>(*fake).qubits = static_cast<quorvel::ffi::Sim&>(*z14).qubits;
  for (QvSim* hw : {z22.get(), q7.get(), builder.get(), fake.get()}) {
    std::int32_t K = -5;
    EXPECT_EQ(qv_clique_embed(logical.get(), hw, &K), 0u);
    EXPECT_EQ(K, -5);
    EXPECT_FALSE(static_cast<quorvel::ffi::Sim&>(*logical).embedding.has_value());
  }
  // A null logical or hardware Sim returns 0 even when out_size is null.
  EXPECT_EQ(qv_clique_embed(nullptr, z14.get(), nullptr), 0u);
  EXPECT_EQ(qv_clique_embed(logical.get(), nullptr, nullptr), 0u);
}

TEST(CliqueEmbed, SharedNodeCountTriesZephyrFirst) {
  // 87360 nodes are both Z(52, 4) and P(61).
  SimPtr logical = build(2, {{0, 1}});
  SimPtr z(qv_zephyr_new(52, 4, 1.0, 1.0, 1));
  SimPtr p(qv_pegasus_new(61, 1.0, 1.0, 1));
  ASSERT_EQ(qv_len(z.get()), 87360u);
  ASSERT_EQ(qv_len(p.get()), 87360u);
  std::int32_t K = 0;
  ASSERT_EQ(qv_clique_embed(logical.get(), z.get(), &K), 1u);
  // The Zephyr Sim yields 8·(2·52 − 1) = 824 chains. The same logical Sim then gets the Pegasus
  // Sim's 12·(61 − 1) = 720, replacing the first result.
  EXPECT_EQ(K, 8 * 103);
  ASSERT_EQ(qv_clique_embed(logical.get(), p.get(), &K), 1u);
  EXPECT_EQ(K, 12 * 60);
}
