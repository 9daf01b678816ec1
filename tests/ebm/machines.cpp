// Machine layouts against their definition by layer, bars-and-stripes data
// against an enumeration of every picture, and the size checks.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/alloc.h"
#include "ebm/ebm.h"

namespace {

using quorvel::ebm::bars_and_stripes;
using Row = std::vector<std::int8_t>;

// A picture whose cells are constant along every picture row (a row
// pattern), or along every column (a column pattern).
bool is_bars_or_stripes(const Row& cells, std::uint64_t s) {
  bool rows_constant = true, columns_constant = true;
  for (std::uint64_t r = 0; r < s; ++r)
    for (std::uint64_t c = 0; c < s; ++c) {
      rows_constant &= cells[r * s + c] == cells[r * s];
      columns_constant &= cells[r * s + c] == cells[c];
    }
  return rows_constant || columns_constant;
}

TEST(BarsAndStripes, EverySideHoldsEachPatternOnce) {
  for (std::uint64_t s = 1; s <= 8; ++s) {
    SCOPED_TRACE(s);
    const auto set = bars_and_stripes(s);
    const std::uint64_t expected = (std::uint64_t{1} << (s + 1)) - 2;
    EXPECT_EQ(set.size(), expected);
    EXPECT_EQ(quorvel::ebm::bars_and_stripes_rows(s), expected);
    EXPECT_EQ(std::set<Row>(set.begin(), set.end()).size(), set.size());
    for (const auto& row : set) {
      ASSERT_EQ(row.size(), s * s);
      EXPECT_TRUE(is_bars_or_stripes(row, s));
    }
    EXPECT_EQ(set.front(), Row(s * s, -1));
    EXPECT_EQ(set.back(), Row(s * s, 1));
  }
}

TEST(BarsAndStripes, SmallSidesMatchAnEnumerationOfAllPictures) {
  for (std::uint64_t s = 1; s <= 4; ++s) {
    SCOPED_TRACE(s);
    std::set<Row> all;
    const std::uint64_t cells = s * s;
    for (std::uint64_t x = 0; x < (std::uint64_t{1} << cells); ++x) {
      Row row(cells);
      for (std::uint64_t k = 0; k < cells; ++k) row[k] = ((x >> k) & 1) ? 1 : -1;
      if (is_bars_or_stripes(row, s)) all.insert(row);
    }
    const auto set = bars_and_stripes(s);
    EXPECT_EQ(std::set<Row>(set.begin(), set.end()), all);
  }
}

TEST(BarsAndStripes, SideTwoInSetOrder) {
  // Masks in order, the column pattern of each before its row pattern.
  const std::vector<Row> expected = {
      {-1, -1, -1, -1}, {1, -1, 1, -1}, {1, 1, -1, -1},
      {-1, 1, -1, 1},   {-1, -1, 1, 1}, {1, 1, 1, 1},
  };
  EXPECT_EQ(bars_and_stripes(2), expected);
  EXPECT_EQ(bars_and_stripes(1), (std::vector<Row>{{-1}, {1}}));
}

// Layer of every unit: 0 for visible, l for the l-th hidden layer.
std::vector<std::uint64_t> layer_of(std::uint64_t visible,
                                    const std::vector<std::uint64_t>& layers) {
  std::vector<std::uint64_t> out(visible, 0);
  for (std::uint64_t l = 0; l < layers.size(); ++l) out.insert(out.end(), layers[l], l + 1);
  return out;
}

// Two units are coupled exactly when their layers are adjacent; an empty
// layer between two others leaves their indices two apart.
void expect_layered(const quorvel::graph::Graph& g, std::uint64_t visible,
                    const std::vector<std::uint64_t>& layers) {
  const auto layer = layer_of(visible, layers);
  ASSERT_EQ(g.n, layer.size());
  std::uint64_t pairs = 0;
  for (std::uint64_t a = 0; a < g.n; ++a) {
    EXPECT_EQ(g.h[a], 0.0);
    std::set<std::uint64_t> row;
    for (std::uint64_t p = g.offsets[a]; p < g.offsets[a + 1]; ++p) {
      row.insert(g.ids[p]);
      EXPECT_EQ(g.couplings[p], 0.0);
    }
    for (std::uint64_t b = 0; b < g.n; ++b) {
      const bool adjacent = layer[a] + 1 == layer[b] || layer[b] + 1 == layer[a];
      EXPECT_EQ(row.count(b) == 1, adjacent) << a << " " << b;
      pairs += adjacent && a < b;
    }
  }
  EXPECT_EQ(g.m, pairs);
}

TEST(Machines, RestrictedCouplesEveryVisibleWithEveryHidden) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {1, 0}, {3, 0}, {2, 3}, {1, 5}, {6, 4}};
  for (auto [v, h] : cases) {
    SCOPED_TRACE(testing::Message() << v << "x" << h);
    const auto g = quorvel::ebm::rbm(v, h);
    expect_layered(g, v, {h});
    EXPECT_EQ(g.m, v * h);
  }
}

TEST(Machines, DeepCouplesAdjacentLayersOnly) {
  const std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> cases = {
      {2, {3}}, {2, {3, 0, 2}}, {3, {2, 4, 1}}, {1, {0, 3}}, {4, {1, 1, 1, 1}}};
  for (const auto& [v, layers] : cases) {
    SCOPED_TRACE(testing::Message() << v << " visible, " << layers.size() << " layers");
    expect_layered(quorvel::ebm::dbm(v, layers), v, layers);
  }
}

TEST(Machines, SizesThatCannotBeHeldAreRefusedBeforeBuilding) {
  using quorvel::ebm::buildable;
  using quorvel::ebm::dbm_size;
  using quorvel::ebm::rbm_size;
  const std::uint64_t u32max = 0xFFFFFFFFull;
  EXPECT_TRUE(buildable(rbm_size(4, 5)));
  EXPECT_EQ(rbm_size(4, 5)->couplings, 20u);
  // 2^32 - 1 spins still fit u32 indices; whether they are refused depends
  // only on the machine's memory (about 64 bytes a spin).
  EXPECT_EQ(buildable(rbm_size(u32max, 0)),
            quorvel::bytes_within_limit(u32max, 64).has_value());
  EXPECT_FALSE(buildable(rbm_size(u32max, 1)));           // one spin too many
  EXPECT_FALSE(buildable(rbm_size(1u << 20, 1u << 20)));  // 2^40 couplings
  EXPECT_FALSE(rbm_size(~0ull, 2).has_value());           // overflow
  EXPECT_EQ(dbm_size(2, {3, 0, 2})->couplings, 6u);
  EXPECT_EQ(dbm_size(2, {3, 0, 2})->spins, 7u);
  EXPECT_FALSE(buildable(dbm_size(1, {u32max, u32max})));
  EXPECT_FALSE(dbm_size(1, {~0ull, 2}).has_value());
}

TEST(Datasets, FlatBufferIsCutIntoRowsWithoutChecks) {
  const std::int8_t data[] = {1, -1, 0, 5, -1, 1};
  const auto d = quorvel::ebm::dataset_from(data, 3, 2);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->visible, 2u);
  EXPECT_EQ(d->rows, (std::vector<Row>{{1, -1}, {0, 5}, {-1, 1}}));
  // Far beyond the allocation limit: refused before the buffer is read.
  EXPECT_FALSE(quorvel::ebm::dataset_from(nullptr, 1ull << 40, 1ull << 30).has_value());
}

}  // namespace
