// Device graphs against their published sizes and the coordinate definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "device/device.h"
#include "embed/support.h"

using namespace embed_test;
namespace device = quorvel::device;

namespace {

// Published closed forms of Z(m, t).
std::uint64_t zephyr_nodes(std::uint64_t m, std::uint64_t t) { return 4 * t * m * (2 * m + 1); }
// For Z(1, 1) this gives 2 * 1 * (16 - 2 - 3) = 22 couplers, and the node form gives 4 * 1 * 1 * 3
// = 12, matching the first case below.
std::uint64_t zephyr_couplers(std::uint64_t m, std::uint64_t t) {
  return 2 * t * ((8 * t + 8) * m * m - 2 * m - 3);
}

}  // namespace

TEST(Zephyr, PublishedSizesDegreesAndIdentityMap) {
  // Every case is checked against the closed forms; the published figures and the degree are
  // compared only where the case gives a nonzero value.
  struct Case {
    uint32_t m, t;
    uint64_t max_degree;         // 0: not checked
    uint64_t nodes, couplers;    // published figures; 0: the closed forms only
  } cases[] = {{1, 1, 5, 12, 22},    {2, 2, 11, 80, 356}, {3, 1, 8, 84, 270},
               {4, 4, 20, 576, 5032}, {1, 4, 0, 48, 0},   {2, 4, 0, 160, 0},
               {3, 2, 12, 0, 0},      {5, 3, 16, 0, 0},   {12, 4, 20, 4800, 45864}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Z(" << c.m << ", " << c.t << ")");
    // The third argument becomes every coupling's value, which the loop over g.couplings checks,
    // while every field stays zero.
    SimPtr s(qv_zephyr_new(c.m, c.t, -0.75, 1.0, 3));
    ASSERT_NE(s, nullptr);
    const auto& g = graph_of(s.get());
    EXPECT_EQ(g.n, zephyr_nodes(c.m, c.t));
    EXPECT_EQ(g.m, zephyr_couplers(c.m, c.t));
    EXPECT_EQ(edge_set(g).size(), g.m);  // no pair stored twice
    if (c.nodes) { EXPECT_EQ(g.n, c.nodes); }
    if (c.couplers) { EXPECT_EQ(g.m, c.couplers); }
    if (c.max_degree) { EXPECT_EQ(max_degree(g), c.max_degree); }
    // From m = 3 the largest degree is 4t + 4, as for Z(4, 4) with 20; smaller grids fall short of
    // it, as Z(2, 2) with 11 instead of 12.
    if (c.m >= 3) { EXPECT_EQ(max_degree(g), 4u * c.t + 4); }
    for (double J : g.couplings) EXPECT_EQ(J, -0.75);
    for (double h : g.h) EXPECT_EQ(h, 0.0);
    // Zephyr nodes map to qubits one to one in order, and the index one past the last node gives
    // the all-ones value.
    for (uint32_t i = 0; i < g.n; ++i) ASSERT_EQ(qv_qubit(s.get(), i), i);
    EXPECT_EQ(qv_qubit(s.get(), static_cast<uint32_t>(g.n)), 0xFFFFFFFFu);
  }
}

TEST(Zephyr, CouplersJoinQubitsAsTheCoordinatesSay) {
  // Z(2, 2): decode both ends of every coupler and classify it; every pair
  // must be an external, odd or internal coupler.
  const uint64_t m = 2, t = 2;
  SimPtr s(qv_zephyr_new(m, t, 1.0, 1.0, 1));
  struct Q {
    uint64_t u, w, k, j, z;
  };
  // Reads q as mixed-radix digits with z fastest (radix m), then j (2), k (t), w (2m + 1), and u
  // as what remains; in Z(2, 2), q = 7 gives z = 1, j = 1, k = 1, w = 0, u = 0.
  auto decode = [&](uint64_t q) {
    Q c;
    c.z = q % m, q /= m;
    c.j = q % 2, q /= 2;
    c.k = q % t, q /= t;
    c.w = q % (2 * m + 1), q /= 2 * m + 1;
    c.u = q;
    return c;
  };
  uint64_t external = 0, odd = 0, internal = 0;
  for (auto [a, b] : edge_set(graph_of(s.get()))) {
    Q p = decode(a), q = decode(b);
    // External couplers join neighbours along z with every other coordinate equal.
    if (p.u == q.u && p.w == q.w && p.k == q.k && p.j == q.j &&
        (p.z + 1 == q.z || q.z + 1 == p.z)) {
      ++external;
    } else if (p.u == q.u && p.w == q.w && p.k == q.k && p.j != q.j) {
      // For an odd coupler, the j = 0 end must sit at the same z as the j = 1 end or one above it.
      Q zero = p.j == 0 ? p : q, one = p.j == 0 ? q : p;
      EXPECT_TRUE(zero.z == one.z || zero.z == one.z + 1);
      ++odd;
    } else {
      // Any other pair must join a vertical qubit (u = 0) to a horizontal one.
      ASSERT_NE(p.u, q.u);
      Q v = p.u == 0 ? p : q, h = p.u == 0 ? q : p;
      // Vertical (w, k, j=b, z=r) meets horizontal (w', k', j=a, z=p) with
      // w = 2p+1+i(2a-1) and w' = 2r+1+i'(2b-1).
      EXPECT_LE(std::llabs(static_cast<long long>(v.w) - static_cast<long long>(2 * h.z + 1)), 1);
      EXPECT_LE(std::llabs(static_cast<long long>(h.w) - static_cast<long long>(2 * v.z + 1)), 1);
      if (v.w != 2 * h.z + 1) { EXPECT_EQ(v.w == 2 * h.z + 2, h.j == 1); }
      if (h.w != 2 * v.z + 1) { EXPECT_EQ(h.w == 2 * v.z + 2, v.j == 1); }
      ++internal;
    }
  }
  // For Z(2, 2) these are 40 external, 60 odd and 256 internal, whose sum 356 is the published
  // coupler count.
  EXPECT_EQ(external, 4 * t * (2 * m + 1) * (m - 1));
  EXPECT_EQ(odd, 2 * t * (2 * m + 1) * (2 * m - 1));
  EXPECT_EQ(internal, 16 * m * m * t * t);
}

TEST(Pegasus, PublishedSizesAndQubitMap) {
  struct Case {
    uint32_t m;
    uint64_t nodes, couplers;  // published figures; 0: the closed forms only
  } cases[] = {{2, 40, 164}, {3, 128, 704}, {4, 0, 0}, {6, 680, 4484}, {9, 0, 0}, {16, 5640, 40484}};
  for (const Case& c : cases) {
    const uint64_t m = c.m;
    SCOPED_TRACE(testing::Message() << "P(" << m << ")");
    SimPtr s(qv_pegasus_new(c.m, 2.0, 1.0, 5));
    ASSERT_NE(s, nullptr);
    const auto& g = graph_of(s.get());
    // P(2) gives 8 * 1 * 5 = 40 qubits and 180 - 16 = 164 couplers, as published.
    EXPECT_EQ(g.n, 8 * (m - 1) * (3 * m - 1));
    EXPECT_EQ(g.m, 180 * (m - 1) * (m - 1) - 16);
    EXPECT_EQ(edge_set(g).size(), g.m);
    if (c.nodes) { EXPECT_EQ(g.n, c.nodes); }
    if (c.couplers) { EXPECT_EQ(g.m, c.couplers); }
    if (m >= 4) { EXPECT_EQ(max_degree(g), 15u); }
    for (double J : g.couplings) EXPECT_EQ(J, 2.0);
    // The map is strictly ascending, begins at (0, 0, 2, 0) and holds no
    // qubit of the absent edge ranges; with the count above it is exactly the
    // present qubits.
    EXPECT_EQ(qv_qubit(s.get(), 0), 2 * (m - 1));
    // The check that each qubit is greater than the one before starts from the second index.
    uint32_t previous = 0;
    for (uint32_t i = 0; i < g.n; ++i) {
      const uint32_t q = qv_qubit(s.get(), i);
      ASSERT_NE(q, 0xFFFFFFFFu);
      if (i > 0) { ASSERT_GT(q, previous); }
      previous = q;
      // Decodes q with radix m - 1 lowest, then 12 for k, then m for w.
      const uint64_t k = (q / (m - 1)) % 12, w = (q / (m - 1) / 12) % m;
      // No qubit may come from the first two k at w = 0 or the last two k at w = m - 1.
      ASSERT_FALSE((w == 0 && k < 2) || (w == m - 1 && k >= 10)) << q;
      // 24 m (m - 1) bounds every coordinate the decoding above can produce.
      ASSERT_LT(q, 24 * m * (m - 1));
    }
    EXPECT_EQ(qv_qubit(s.get(), static_cast<uint32_t>(g.n)), 0xFFFFFFFFu);
  }
  // With m - 1 = 1, the first qubits are k = 2, 3, 4 at w = 0, so the map runs 2, 3, 4.
  SimPtr p2(qv_pegasus_new(2, 1.0, 1.0, 1));
  EXPECT_EQ(qv_qubit(p2.get(), 1), 3u);
  EXPECT_EQ(qv_qubit(p2.get(), 2), 4u);
}

TEST(Q7Grid, CouplersMatchTheOffsetCount) {
  // Each of the 16 offsets pairs with its opposite, so the couplers are the
  // pairs at the 8 offsets (1,0), (0,1), (2,1), (-1,2), (2,3), (-3,2), (4,1),
  // (-1,4): sum of (W - |dx|)(H - |dy|) over those that fit.
  const int half[8][2] = {{1, 0}, {0, 1}, {2, 1}, {-1, 2}, {2, 3}, {-3, 2}, {4, 1}, {-1, 4}};
  struct Case {
    uint32_t w, h;
  } cases[] = {{1, 1}, {3, 2}, {2, 9}, {5, 7}, {10, 10}, {17, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    uint64_t expected = 0;
    for (auto& d : half) {
      // Example 3 x 2: (1, 0) fits 2 * 2 = 4 pairs, (0, 1) fits 3, (2, 1) fits 1 and the rest
      // none, giving the 8 couplers listed in the next test.
      const int64_t a = int64_t{c.w} - std::abs(d[0]), b = int64_t{c.h} - std::abs(d[1]);
      if (a > 0 && b > 0) expected += static_cast<uint64_t>(a * b);
    }
    SimPtr s(qv_q7_new(c.w, c.h, 0.5, 0.0, 1.0, 2));
    ASSERT_NE(s, nullptr);
    const auto& g = graph_of(s.get());
    EXPECT_EQ(g.n, uint64_t{c.w} * c.h);
    EXPECT_EQ(g.m, expected);
    // A Q7 grid has no qubit map, so even index 0 gives the all-ones value.
    EXPECT_EQ(qv_qubit(s.get(), 0), 0xFFFFFFFFu);
  }
  SimPtr ten(qv_q7_new(10, 10, 1.0, 0.0, 1.0, 2));
  // The eight offsets give 90 + 90 + 72 + 72 + 56 + 56 + 54 + 54 = 544, and an interior cell meets
  // all 16 offsets.
  EXPECT_EQ(graph_of(ten.get()).m, 544u);
  EXPECT_EQ(max_degree(graph_of(ten.get())), 16u);
  // Handedness: (2, 1) is an offset, its mirror (1, 2) is not.
  const auto e = edge_set(graph_of(ten.get()));
  // Cells are numbered x + y * width, so 12 is (2, 1) and 21 is (1, 2) from cell 0.
  EXPECT_TRUE(e.count({0, 12}));
  EXPECT_FALSE(e.count({0, 21}));
}

TEST(Q7Grid, ThreeByTwoHasTheListedCouplersAndFields) {
  SimPtr s(qv_q7_new(3, 2, 1.0, 0.0, 1.0, 2));
  const std::set<Edge> expected = {{0, 1}, {0, 3}, {0, 5}, {1, 2}, {1, 4}, {2, 5}, {3, 4}, {4, 5}};
  EXPECT_EQ(edge_set(graph_of(s.get())), expected);
  for (double h : graph_of(s.get()).h) EXPECT_EQ(h, 0.0);
  // The fourth argument is the field given to every spin.
  SimPtr f(qv_q7_new(3, 2, 1.0, 0.5, 1.0, 2));
  for (double h : graph_of(f.get()).h) EXPECT_EQ(h, 0.5);
  // A NaN field is stored as given, not refused.
  SimPtr nan(qv_q7_new(3, 2, 1.0, std::nan(""), 1.0, 2));
  for (double h : graph_of(nan.get()).h) EXPECT_TRUE(std::isnan(h));
}

TEST(DeviceExports, EmptyAndUnaddressableSizesAreRefused) {
  EXPECT_EQ(qv_zephyr_new(0, 4, 1.0, 1.0, 0), nullptr);
  EXPECT_EQ(qv_zephyr_new(4, 0, 1.0, 1.0, 0), nullptr);
  EXPECT_EQ(qv_pegasus_new(0, 1.0, 1.0, 0), nullptr);
  // P(1) is refused like P(0).
  EXPECT_EQ(qv_pegasus_new(1, 1.0, 1.0, 0), nullptr);
  // Sizes whose qubit count wraps in u32 arithmetic to a small value (for
  // Z(1, 2^30), 12 * 2^30 = 0 mod 2^32) or passes u32 outright.
  EXPECT_EQ(qv_zephyr_new(1, 1u << 30, 1.0, 1.0, 0), nullptr);
  EXPECT_EQ(qv_zephyr_new(0xFFFFFFFFu, 0xFFFFFFFFu, 1.0, 1.0, 0), nullptr);
  EXPECT_EQ(qv_zephyr_new(16384, 4, 1.0, 1.0, 0), nullptr);  // 16 * 16384 * 32769 > 2^32
  EXPECT_EQ(qv_pegasus_new((1u << 16) + 1, 1.0, 1.0, 0), nullptr);
  EXPECT_EQ(qv_pegasus_new(13378, 1.0, 1.0, 0), nullptr);  // 24 m (m-1) just past 2^32
  EXPECT_EQ(qv_pegasus_new(0xFFFFFFFFu, 1.0, 1.0, 0), nullptr);
  // 65536 * 65536 is exactly 2^32, one more cell than u32 can count, while 65536 * 65535 fits.
  EXPECT_EQ(qv_q7_new(65536, 65536, 1.0, 0.0, 1.0, 0), nullptr);
  EXPECT_EQ(qv_q7_new(0xFFFFFFFFu, 2, 1.0, 0.0, 1.0, 0), nullptr);
  EXPECT_FALSE(device::zephyr_addressable(1, 1u << 30));
  EXPECT_TRUE(device::zephyr_addressable(4, 4));
  EXPECT_FALSE(device::pegasus_addressable(13378));
  // 13377 is the largest m whose full range 24 m (m - 1) stays within u32.
  EXPECT_TRUE(device::pegasus_addressable(13377));
  EXPECT_FALSE(device::q7_addressable(65536, 65536));
  EXPECT_TRUE(device::q7_addressable(65536, 65535));

  // A grid of zero width is not refused; it yields a Sim with no spins.
  SimPtr empty(qv_q7_new(0, 5, 1.0, 0.0, 1.0, 0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(qv_len(empty.get()), 0u);
  EXPECT_EQ(qv_qubit(nullptr, 0), 0xFFFFFFFFu);
  // A Sim built from a plain edge list has no qubit map either.
  SimPtr built = build(3, {{0, 1}, {1, 2}});
  EXPECT_EQ(qv_qubit(built.get(), 0), 0xFFFFFFFFu);
}

TEST(DeviceExports, StartSpinsFollowTheSeed) {
  SimPtr a(qv_pegasus_new(3, 1.0, 0.5, 77)), b(qv_pegasus_new(3, 1.0, 2.0, 77)),
      c(qv_pegasus_new(3, 1.0, 0.5, 78));
  const uint32_t n = qv_len(a.get());
  // The two Sims differ only in the third argument and share seed 77, yet start from the same
  // spins.
  EXPECT_TRUE(std::equal(qv_spins(a.get()), qv_spins(a.get()) + n, qv_spins(b.get())));
  // Changing only the seed changes the start spins.
  EXPECT_FALSE(std::equal(qv_spins(a.get()), qv_spins(a.get()) + n, qv_spins(c.get())));
}
