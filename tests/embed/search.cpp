// The chain-growing search: published target problems succeed and pass an
// independent validation, runs repeat exactly, and the quick exits hold.
#include <gtest/gtest.h>

#include "embed/embed.h"
#include "embed/support.h"

using namespace embed_test;
namespace embed = quorvel::embed;

namespace {

// A 12-node 3-regular hardware graph: a ring with diametric chords.
SimPtr prism12() {
  Edges e;
  for (std::uint32_t i = 0; i < 12; ++i) e.push_back({i, (i + 1) % 12});
  for (std::uint32_t i = 0; i < 6; ++i) e.push_back({i, i + 6});
  return build(12, e);
}

}  // namespace

TEST(Search, TargetProblemsEmbedAndValidate) {
  struct Case {
    const char* name;
    std::uint32_t n;
    Edges logical;
    SimPtr hardware;
  };
  Case cases[] = {
      {"K8 into Z(1,4)", 8, complete(8), SimPtr(qv_zephyr_new(1, 4, 1.0, 1.0, 1))},
      {"K20 into P6", 20, complete(20), SimPtr(qv_pegasus_new(6, 1.0, 1.0, 1))},
      {"3-regular 100 into P16", 100, three_regular(100, 5), SimPtr(qv_pegasus_new(16, 1.0, 1.0, 1))},
      {"grid 6x6 into Z(2,4)", 36, grid2d(6, 6), SimPtr(qv_zephyr_new(2, 4, 1.0, 1.0, 1))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimPtr logical = build(c.n, c.logical);
    ASSERT_EQ(qv_embed(logical.get(), c.hardware.get(), 11, 0, 0), 1u);
    EXPECT_EQ(validate_sim(logical.get(), c.hardware.get()), "");
    const auto& e = *static_cast<quorvel::ffi::Sim&>(*logical).embedding;
    EXPECT_EQ(e.sites, graph_of(c.hardware.get()).n);
    ASSERT_EQ(e.chains.size(), c.n);
    for (const auto& chain : e.chains) EXPECT_TRUE(std::is_sorted(chain.begin(), chain.end()));
    EXPECT_GE(qv_embed_sites(logical.get()),
              qv_site_lower_bound(logical.get(), c.hardware.get()));
    // The same seed repeats exactly, through a second Sim of the same problem.
    SimPtr again = build(c.n, c.logical);
    ASSERT_EQ(qv_embed(again.get(), c.hardware.get(), 11, 0, 0), 1u);
    EXPECT_EQ(chains_of(again.get()), chains_of(logical.get()));
  }
}

TEST(Search, SeedsChangeTheEmbedding) {
  SimPtr hw(qv_pegasus_new(6, 1.0, 1.0, 1));
  SimPtr logical = build(20, complete(20));
  ASSERT_EQ(qv_embed(logical.get(), hw.get(), 1, 0, 0), 1u);
  const auto first = chains_of(logical.get());
  bool differs = false;
  for (uint64_t seed = 2; seed < 6 && !differs; ++seed) {
    ASSERT_EQ(qv_embed(logical.get(), hw.get(), seed, 0, 0), 1u);
    EXPECT_EQ(validate_sim(logical.get(), hw.get()), "");
    differs = chains_of(logical.get()) != first;
  }
  EXPECT_TRUE(differs);
}

TEST(Search, QuickExits) {
  // No spins: success with no chains.
  SimPtr nothing(qv_q7_new(0, 4, 1.0, 0.0, 1.0, 1));
  SimPtr p3(qv_pegasus_new(3, 1.0, 1.0, 1));
  ASSERT_EQ(qv_embed(nothing.get(), p3.get(), 1, 0, 0), 1u);
  EXPECT_TRUE(chains_of(nothing.get()).empty());

  // A problem embedded into itself: identity chains.
  SimPtr same(qv_pegasus_new(3, -1.0, 1.0, 9));
  ASSERT_EQ(qv_embed(same.get(), p3.get(), 1, 0, 0), 1u);
  EXPECT_EQ(chains_of(same.get()), embed::identity_chains(graph_of(p3.get()).n));

  // A subgraph on the same indices: identity chains too.
  SimPtr sub = build(4, {{0, 1}});
  SimPtr ring = build(6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}});
  ASSERT_EQ(qv_embed(sub.get(), ring.get(), 1, 0, 0), 1u);
  EXPECT_EQ(chains_of(sub.get()), embed::identity_chains(4));

  // More variables than nodes, and a star that needs 18 sites of 12.
  SimPtr k5 = build(5, complete(5));
  SimPtr path4 = build(4, {{0, 1}, {1, 2}, {2, 3}});
  EXPECT_EQ(qv_embed(k5.get(), path4.get(), 1, 0, 0), 0u);
  Edges star;
  for (std::uint32_t i = 1; i <= 10; ++i) star.push_back({0, i});
  SimPtr s10 = build(11, star);
  SimPtr hw = prism12();
  EXPECT_EQ(qv_site_lower_bound(s10.get(), hw.get()), 18u);
  EXPECT_EQ(qv_embed(s10.get(), hw.get(), 1, 0, 0), 0u);
  EXPECT_FALSE(static_cast<quorvel::ffi::Sim&>(*s10).embedding.has_value());

  EXPECT_EQ(qv_embed(nullptr, hw.get(), 1, 0, 0), 0u);
  EXPECT_EQ(qv_embed(s10.get(), nullptr, 1, 0, 0), 0u);
}

TEST(Search, FailureKeepsTheEarlierEmbedding) {
  SimPtr logical = build(5, complete(5));
  SimPtr hw(qv_pegasus_new(3, 1.0, 1.0, 1));
  ASSERT_EQ(qv_embed(logical.get(), hw.get(), 3, 0, 0), 1u);
  const auto before = chains_of(logical.get());
  SimPtr path4 = build(4, {{0, 1}, {1, 2}, {2, 3}});
  EXPECT_EQ(qv_embed(logical.get(), path4.get(), 3, 0, 0), 0u);
  EXPECT_EQ(chains_of(logical.get()), before);
}

TEST(Search, IsolatedVariablesKeepOneSite) {
  Edges e = complete(6);
  SimPtr logical = build(9, e);  // 6, 7, 8 have no couplings
  SimPtr hw(qv_pegasus_new(3, 1.0, 1.0, 1));
  ASSERT_EQ(qv_embed(logical.get(), hw.get(), 4, 0, 0), 1u);
  EXPECT_EQ(validate_sim(logical.get(), hw.get()), "");
  const auto chains = chains_of(logical.get());
  EXPECT_NE(chains, embed::identity_chains(9));
  for (std::size_t v = 6; v < 9; ++v) EXPECT_EQ(chains[v].size(), 1u);
}

TEST(Search, BudgetIsTestedOnlyWhenAPassStarts) {
  // With max_steps = 1 the first pass runs in full and the second one cannot
  // start, so the outcome equals a single unbounded pass.
  SimPtr hw(qv_pegasus_new(4, 1.0, 1.0, 1));
  const auto& H = graph_of(hw.get());
  bool saw_failure = false, saw_success = false;
  for (std::uint32_t n : {22u, 26u, 30u})
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      SimPtr logical = build(n, complete(n));
      const auto& L = graph_of(logical.get());
      auto budget = embed::find_embedding(L, H, seed, 10, 1);
      auto single = embed::find_embedding(L, H, seed, 0, ~std::uint64_t{0});
      ASSERT_EQ(budget.has_value(), single.has_value());
      if (budget) {
        EXPECT_EQ(budget->chains, single->chains);
        saw_success = true;
      } else {
        saw_failure = true;
      }
    }
  // The table has cases on both sides, so the comparison means something.
  EXPECT_TRUE(saw_failure);
  EXPECT_TRUE(saw_success);
}

TEST(Search, PruneKeepsConnectionAndContacts) {
  // Path 0-1-2-3-4; neighbour chain [4]. Chain [1, 2, 3] touches it through 3
  // and can drop 1 and then 2, but not 3.
  SimPtr hw = build(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
  std::vector<embed::Chain> chains = {{1, 2, 3}, {4}};
  EXPECT_EQ(embed::prune_chain(chains[0], {1}, chains, graph_of(hw.get())), embed::Chain({3}));
  // Without neighbours sites go while the rest stays connected: one remains.
  EXPECT_EQ(embed::prune_chain({1, 2, 3}, {}, chains, graph_of(hw.get())).size(), 1u);
  // A middle site that keeps the chain connected cannot go.
  chains = {{1, 2, 3}, {0}, {4}};
  EXPECT_EQ(embed::prune_chain(chains[0], {1, 2}, chains, graph_of(hw.get())),
            embed::Chain({1, 2, 3}));
}
