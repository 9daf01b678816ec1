// The embedding check's messages, the chain predicates, the site lower bound
// and the embedding readers.
#include <gtest/gtest.h>

#include "embed/embed.h"
#include "embed/support.h"

using namespace embed_test;
namespace embed = quorvel::embed;
using Chains = std::vector<embed::Chain>;

namespace {

// Edges i–(i+1) for each i below n − 1. The loop test i + 1 < n keeps the unsigned bound from
// wrapping, so 0 or 1 nodes give no edges.
Edges path(std::uint32_t n) {
  Edges e;
  for (std::uint32_t i = 0; i + 1 < n; ++i) e.push_back({i, i + 1});
  return e;
}

// Node 0 is joined to each of 1..leaves, so the centre has degree leaves and every leaf has degree
// 1.
Edges star(std::uint32_t leaves) {
  Edges e;
  for (std::uint32_t i = 1; i <= leaves; ++i) e.push_back({0, i});
  return e;
}

// Overwrites the Sim's embedding directly, so the readers can be fed chains no search would
// produce, such as a site above 2^32.
void set_embedding(QvSim* s, Chains chains, std::uint64_t sites) {
  static_cast<quorvel::ffi::Sim&>(*s).embedding = embed::Embedding{std::move(chains), sites};
}

}  // namespace

// Each case's chains break one rule on the 10-node path. For example, [4, 5, 9] fails because 9 is
// not next to 5, and [7, 7] shows that a repeated site inside one chain is reported as shared by
// that same variable.
TEST(Check, ReportsTheFirstFailure) {
  SimPtr hw = build(10, path(10));  // 0 - 1 - ... - 9
  SimPtr pair = build(2, {{0, 1}});
  SimPtr single = build(1, {});
  // Logical 6 variables, couplings (0,1) and (2,5); the hardware path joins
  // 0..1 but not the chains of 2 and 5.
  SimPtr six = build(6, {{0, 1}, {2, 5}});
  struct Case {
    const char* name;
    QvSim* logical;
    Chains chains;
    std::string message;  // "" = valid
  } cases[] = {
      {"valid pair", pair.get(), {{0, 1}, {2, 3}}, ""},
      {"empty chain", pair.get(), {{0}, {}}, "variable 1 has no sites"},
      {"past the machine", pair.get(), {{0}, {12}},
       "variable 1 uses site 12, past the 10 the machine has"},
      {"site twice in one chain", single.get(), {{7, 7}}, "site 7 is used by both 0 and 0"},
      {"shared site", pair.get(), {{0, 1}, {1, 2}}, "site 1 is used by both 0 and 1"},
      {"disconnected", pair.get(), {{4, 5, 9}, {3}},
       "variable 0's chain [4, 5, 9] is not connected in the hardware"},
      {"unrealised coupling", six.get(), {{0}, {1}, {3}, {5}, {7}, {9}},
       "variables 2 and 5 interact, and no site of one is adjacent to a site of the other"},
      {"unrealised first", pair.get(), {{0}, {2}},
       "variables 0 and 1 interact, and no site of one is adjacent to a site of the other"},
      {"valid six", six.get(), {{0}, {1}, {3}, {8}, {2}, {7, 5, 6, 4}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // check returns no value for a valid embedding and a message otherwise, so value_or("") lets
    // valid and invalid cases compare against one string.
    auto r = embed::check(c.chains, graph_of(c.logical), graph_of(hw.get()));
    EXPECT_EQ(r.value_or(""), c.message);
    EXPECT_EQ(r.has_value(), !c.message.empty());
    // The independent validator agrees on validity.
    EXPECT_EQ(validate(c.chains, graph_of(c.logical).n, edge_set(graph_of(c.logical)), 10,
                       edge_set(graph_of(hw.get())))
                  .empty(),
              c.message.empty());
  }
}

TEST(Predicates, AdjacencySharingAndConnectivity) {
  SimPtr hw = build(10, path(10));
  const auto& g = graph_of(hw.get());
  struct Adj {
    embed::Chain a, b;
    bool adjacent, touching;
  } adj[] = {
      {{5}, {5, 9}, false, true},  // shared site only
      {{0, 1}, {2}, true, true},
      {{2}, {0, 1}, true, true},
      {{0}, {2}, false, false},
      {{}, {1}, false, false},
      {{1}, {}, false, false},
  };
  // chains_adjacent needs a hardware edge between the two chains, so a shared site alone ({5} and
  // {5, 9}) is not adjacency, while touching_flags counts it. touching_flags returns one flag per
  // index listed in its second argument; here that is the single index 1 of all.
  for (const Adj& c : adj) {
    EXPECT_EQ(embed::chains_adjacent(c.a, c.b, g), c.adjacent);
    const Chains all = {c.a, c.b};
    EXPECT_EQ(embed::touching_flags(c.a, {1}, all, g), std::vector<bool>{c.touching});
  }
  struct Conn {
    embed::Chain c;
    bool connected;
  } conn[] = {{{}, true}, {{3}, true}, {{3, 4, 5}, true}, {{5, 3, 4}, true},
              {{3, 5}, false}, {{4, 4}, false}, {{0, 1, 3}, false}};
  // An empty chain counts as connected, and site order does not matter ([5, 3, 4]). A repeated
  // site ([4, 4]) makes a chain not connected.
  for (const Conn& c : conn) EXPECT_EQ(embed::chain_connected(c.c, g), c.connected);
}

TEST(Predicates, FreeNeighbourCount) {
  SimPtr hw = build(6, star(5));  // centre 0, leaves 1..5
  std::vector<std::uint64_t> usage(6, 0);
  usage[1] = 1;
  // Leaves 4 and 5 remain: 1 is used, 2 is in the chain, 3 in the frontier.
  EXPECT_EQ(embed::free_neighbour_count(0, usage, {0, 2}, {3}, graph_of(hw.get())), 2u);
  // Counts neighbours with zero usage that are in neither the chain nor the frontier. For leaf 4
  // only the centre 0 qualifies, and once 0 is in the chain nothing does.
  EXPECT_EQ(embed::free_neighbour_count(4, usage, {4}, {}, graph_of(hw.get())), 1u);
  EXPECT_EQ(embed::free_neighbour_count(4, usage, {0, 4}, {}, graph_of(hw.get())), 0u);
}

// The triangle needs one site per variable because its degree 2 does not exceed D. In the star
// cases the centre's extra count matches ceil((deg − 2)/(D − 2)): (10 − 2)/4 = 2, and (11 − 2)/4
// rounds up to 3.
TEST(SiteLowerBound, PerVariableSitesBeyondTheLargestDegree) {
  SimPtr triangle = build(3, {{0, 1}, {1, 2}, {0, 2}});
  SimPtr hw_path = build(5, path(5));     // D = 2
  SimPtr hw_six = build(7, star(6));      // D = 6
  SimPtr star10 = build(11, star(10));
  SimPtr star11 = build(12, star(11));
  SimPtr empty(qv_q7_new(0, 3, 1.0, 0.0, 1.0, 1));
  struct Case {
    QvSim *logical, *hardware;
    uint64_t bound;
  } cases[] = {
      {triangle.get(), hw_path.get(), 3},
      {star10.get(), hw_six.get(), 2 + 10},  // ceil(8/4) for the centre
      {star11.get(), hw_six.get(), 3 + 11},  // ceil(9/4)
      {triangle.get(), hw_six.get(), 3},
      {triangle.get(), empty.get(), 3},
      {empty.get(), hw_six.get(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(qv_site_lower_bound(c.logical, c.hardware), c.bound);
  // A null logical or hardware Sim yields 0, while an empty hardware graph still gives the
  // triangle its 3.
  EXPECT_EQ(qv_site_lower_bound(nullptr, hw_six.get()), 0u);
  EXPECT_EQ(qv_site_lower_bound(triangle.get(), nullptr), 0u);
}

TEST(Readers, ChainsLongestAndSites) {
  SimPtr s = build(2, {{0, 1}});
  // Before any embedding is set, all three readers give 0.
  EXPECT_EQ(qv_embed_chain(s.get(), 0, nullptr, 0), 0u);
  EXPECT_EQ(qv_embed_longest(s.get()), 0u);
  EXPECT_EQ(qv_embed_sites(s.get()), 0u);
  const std::uint64_t big = (std::uint64_t{1} << 32) + 7;
  // The sites field is set to 1 << 20, yet qv_embed_sites later reports 6, the sum of chain
  // lengths 5 + 1.
  set_embedding(s.get(), {{10, 11, 12, 13, big}, {3}}, 1u << 20);
  EXPECT_EQ(qv_embed_chain(s.get(), 0, nullptr, 0), 5u);
  // Filled with 99 so that any write past the requested count shows up.
  uint32_t dst[6] = {99, 99, 99, 99, 99, 99};
  // With room for 2 of 5 sites it copies 2 and returns 2. With a null buffer and no room it
  // returns the full length instead.
  EXPECT_EQ(qv_embed_chain(s.get(), 0, dst, 2), 2u);
  EXPECT_EQ(dst[0], 10u);
  EXPECT_EQ(dst[1], 11u);
  EXPECT_EQ(dst[2], 99u);
  EXPECT_EQ(qv_embed_chain(s.get(), 0, dst, 6), 5u);
  // Sites are narrowed to 32 bits, so 2^32 + 7 comes out as 7.
  EXPECT_EQ(dst[4], 7u);  // low 32 bits
  EXPECT_EQ(dst[5], 99u);
  EXPECT_EQ(qv_embed_chain(s.get(), 1, dst, 6), 1u);
  EXPECT_EQ(dst[0], 3u);
  // A variable index past the last chain gives 0.
  EXPECT_EQ(qv_embed_chain(s.get(), 2, nullptr, 0), 0u);
  EXPECT_EQ(qv_embed_longest(s.get()), 5u);
  EXPECT_EQ(qv_embed_sites(s.get()), 6u);
  // With no chains, both readers give 0 whatever the sites field holds.
  set_embedding(s.get(), {}, 4);
  EXPECT_EQ(qv_embed_longest(s.get()), 0u);
  EXPECT_EQ(qv_embed_sites(s.get()), 0u);
  EXPECT_EQ(qv_embed_chain(nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(qv_embed_longest(nullptr), 0u);
  EXPECT_EQ(qv_embed_sites(nullptr), 0u);
}
