// Exact planar max-cut and the toroidal bound against brute force, the
// export's slots and texts, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "planar/support.h"
#include "planarcut/planarcut.h"

namespace {

using namespace planar_test;
namespace planarcut = quorvel::planarcut;

std::string error_of(QvSim* s) {
  std::string t(qv_planar_error(s, nullptr, 0), '\0');
  qv_planar_error(s, reinterpret_cast<uint8_t*>(t.data()), static_cast<uint32_t>(t.size()));
  return t;
}

std::vector<std::int8_t> spins_of(QvSim* s) {
  return std::vector<std::int8_t>(qv_spins(s), qv_spins(s) + qv_len(s));
}

// The cut equals the brute-force maximum, the state carries it, and the
// energy identity E = -sum J - 2 cut gives the brute-force ground energy.
void expect_exact(const Graph& g, double scale) {
  const double best = brute_force_max_cut(g);
  SimPtr s = sim_of(g);
  const double cut = qv_planar_cut(s.get(), scale);
  ASSERT_FALSE(std::isnan(cut)) << error_of(s.get());
  EXPECT_DOUBLE_EQ(cut, best);
  const auto spins = spins_of(s.get());
  EXPECT_DOUBLE_EQ(cut_of(g, spins), cut);
  EXPECT_DOUBLE_EQ(qv_energy(s.get()), direct_energy(g, spins));
  EXPECT_DOUBLE_EQ(-coupling_sum(g) - 2.0 * cut, brute_force_minimum(g));
  const auto& sol = std::get<planarcut::PlanarSolution>(*s->planar);
  EXPECT_EQ(sol.energy, qv_energy(s.get()));
  EXPECT_EQ(qv_planar_faces(s.get()), sol.faces);
  EXPECT_EQ(qv_planar_error(s.get(), nullptr, 0), 0u);
}

TEST(PlanarCut, RandomPlanarProblemsAgainstBruteForce) {
  std::mt19937_64 rng(12);
  for (int rep = 0; rep < 60; ++rep) {
    SCOPED_TRACE(rep);
    std::uint32_t n;
    Edges e;
    if (rep % 2 == 0) {
      const std::uint32_t W = 2 + static_cast<std::uint32_t>(rng() % 3);
      const std::uint32_t H = 2 + static_cast<std::uint32_t>(rng() % 3);
      n = W * H;
      e = grid_with_diagonals(W, H, rng);
    } else {
      n = 4 + static_cast<std::uint32_t>(rng() % 10);
      e = triangulation(n, rng);
    }
    e = relabel(e, n, rng);
    switch (rep % 3) {
      case 0: expect_exact(graph_of(n, pm_j(e, rng)), 1.0); break;
      case 1: expect_exact(graph_of(n, with_weights(e, rng, -9, 9)), 1.0); break;
      default: {
        // Halves made whole by the scale; the cut comes back unscaled.
        auto w = with_weights(e, rng, -6, 6);
        for (auto& x : w) x.J /= 2.0;
        expect_exact(graph_of(n, w), 2.0);
      }
    }
  }
}

// Under a negative scale the cut returned is the minimum cut, in the
// caller's units: the maximum cut of the negated problem, negated, and the
// state reaches the highest energy.
TEST(PlanarCut, NegativeScaleGivesTheMinimumCut) {
  std::mt19937_64 rng(5);
  for (int rep = 0; rep < 20; ++rep) {
    SCOPED_TRACE(rep);
    const std::uint32_t n = 4 + static_cast<std::uint32_t>(rng() % 9);
    const auto w = with_weights(relabel(triangulation(n, rng), n, rng), rng, -7, 7);
    auto negated = w;
    for (auto& x : negated) x.J = -x.J;
    const Graph g = graph_of(n, w);
    const double scale = rep % 2 ? -1.0 : -3.0;
    SimPtr s = sim_of(g);
    const double cut = qv_planar_cut(s.get(), scale);
    ASSERT_FALSE(std::isnan(cut)) << error_of(s.get());
    EXPECT_DOUBLE_EQ(cut, -brute_force_max_cut(graph_of(n, negated)));
    EXPECT_DOUBLE_EQ(cut_of(g, spins_of(s.get())), cut);
    EXPECT_DOUBLE_EQ(qv_energy(s.get()), -brute_force_minimum(graph_of(n, negated)));
  }
}

TEST(PlanarCut, IssueRegressionGraph) {
  Edges e{{0, 2}, {0, 5}, {0, 6}, {1, 2}, {1, 3}, {1, 5}, {1, 7}, {2, 4}, {2, 5},
          {2, 6}, {2, 7}, {3, 5}, {3, 6}, {4, 6}, {4, 7}, {5, 6}, {6, 7}};
  std::mt19937_64 rng(1);
  for (int rep = 0; rep < 5; ++rep) expect_exact(graph_of(8, pm_j(e, rng)), 1.0);
}

TEST(PlanarCut, SpecialCases) {
  struct Case {
    const char* name;
    std::uint32_t n;
    std::vector<Weighted> edges;
    double scale;
    double cut;
    std::vector<std::int8_t> spins;
    std::uint64_t faces, odd;
  };
  const std::vector<Case> cases = {
      {"single spin", 1, {}, 1.0, 0.0, {1}, 0, 0},
      {"triangle", 3, {{0, 1, -1}, {1, 2, -1}, {0, 2, -1}}, 1.0, 2.0, {1, 1, -1}, 2, 2},
      {"square", 4, {{0, 1, -1}, {1, 2, -1}, {2, 3, -1}, {0, 3, -1}}, 1.0, 4.0,
       {1, -1, 1, -1}, 2, 0},
      {"tree", 4, {{0, 1, -1}, {1, 2, 2}, {1, 3, -3}}, 1.0, 4.0, {1, -1, -1, 1}, 1, 0},
      {"half coupling, scale 2", 2, {{0, 1, 0.5}}, 2.0, 0.0, {1, 1}, 1, 0},
      // A negative scale negates every weight, so the cut found is the
      // minimum cut: nothing cut, all spins +1, the highest energy 4.
      {"square, scale -1", 4, {{0, 1, -1}, {1, 2, -1}, {2, 3, -1}, {0, 3, -1}}, -1.0, 0.0,
       {1, 1, 1, 1}, 2, 0},
      // The minimum cut of the triangle cuts nothing: weights +1 under -1.
      {"triangle, scale -1", 3, {{0, 1, -1}, {1, 2, -1}, {0, 2, -1}}, -1.0, 0.0, {1, 1, 1}, 2, 0},
      // Halves made whole by -2: the cut comes back in the caller's units.
      {"tree, scale -2", 3, {{0, 1, 0.5}, {1, 2, -1.5}}, -2.0, -0.5, {1, -1, -1}, 1, 0},
      // No edge to scale: the single spin is solved whatever the scale.
      {"single spin, NaN scale", 1, {}, std::nan(""), 0.0, {1}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph g = graph_of(c.n, c.edges);
    SimPtr s = sim_of(g);
    EXPECT_EQ(qv_planar_cut(s.get(), c.scale), c.cut) << error_of(s.get());
    EXPECT_EQ(spins_of(s.get()), c.spins);
    EXPECT_EQ(qv_planar_faces(s.get()), c.faces);
    EXPECT_EQ(qv_planar_odd_faces(s.get()), c.odd);
    EXPECT_EQ(qv_energy(s.get()), -coupling_sum(g) - 2.0 * c.cut);
  }
}

TEST(PlanarCut, Refusals) {
  const std::string field =
      "node 3 carries a field of 0.5, and max-cut on a graph with fields is a different "
      "problem: the standard reduction adds an apex vertex joined to every node, which is not "
      "planar";
  const std::string half =
      "the coupling between 0 and 1 scales to -0.5, which is not an integer. The matching this "
      "rests on is exact only in exact arithmetic, and rounding here moves the optimum rather "
      "than the last digit -- pass a scale that makes every weight whole";
  const std::string k5 = "no planar embedding: the graph is not planar";
  const std::string apart = "no planar embedding: the graph is disconnected";
  struct Case {
    const char* name;
    Graph g;
    double scale;
    std::string text;  // empty: only the start of the text is checked
    std::string starts;
  };
  std::vector<Weighted> k5w;
  for (auto [i, j] : complete(5)) k5w.push_back({i, j, 1.0});
  std::vector<Weighted> square{{0, 1, -1}, {1, 2, -1}, {2, 3, -1}, {0, 3, -1}};
  const double nan = std::nan("");
  std::vector<Case> cases;
  cases.push_back({"field", graph_of(5, square, {0, 0, 0, 0.5, 2}), 1.0, field, ""});
  cases.push_back({"half", graph_of(2, {{0, 1, 0.5}}), 1.0, half, ""});
  cases.push_back({"K5", graph_of(5, k5w), 1.0, k5, ""});
  cases.push_back({"apart", graph_of(4, {{0, 1, 1}, {2, 3, 1}}), 1.0, apart, ""});
  // NaN and infinite scales make the first edge's weight NaN or infinite.
  cases.push_back({"nan scale", graph_of(4, square), nan, "",
                   "the coupling between 0 and 1 scales to NaN, which is not an integer."});
  cases.push_back({"infinite scale", graph_of(4, square), INFINITY, "",
                   "the coupling between 0 and 1 scales to inf, which is not an integer."});
  cases.push_back({"minus infinite scale", graph_of(4, square), -INFINITY, "",
                   "the coupling between 0 and 1 scales to -inf, which is not an integer."});
  // A zero coupling times an infinite scale is NaN, not a whole 0.
  cases.push_back({"zero coupling, infinite scale",
                   graph_of(4, {{0, 1, 0.0}, {1, 2, -1}, {2, 3, -1}, {0, 3, -1}}), INFINITY, "",
                   "the coupling between 0 and 1 scales to NaN,"});
  // A NaN scale on a graph that is not planar fails on the embedding first.
  cases.push_back({"nan scale, K5", graph_of(5, k5w), nan, k5, ""});
  // At 0 every weight is 0 and the cut would be 0/0.
  cases.push_back({"zero scale", graph_of(4, square), 0.0, "", "the scale 0 turns every "});
  cases.push_back({"negative zero scale", graph_of(4, square), -0.0, "", "the scale -0 turns "});
  // 0.3 * 1 rounds to 0: refused rather than dropped.
  cases.push_back({"vanishing weight", graph_of(4, {{0, 1, -0.3}, {1, 2, -1}, {2, 3, -1}, {0, 3, -1}}),
                   1.0, "", "the coupling between 0 and 1 scales to 0.3,"});
  cases.push_back({"too heavy", graph_of(4, {{0, 1, -1}, {1, 2, -1}, {2, 3, -1}, {0, 3, -1}}),
                   std::ldexp(1.0, 48), "", "the scaled couplings add up to 1125899906842624 "});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimPtr s = sim_of(std::move(c.g));
    const auto before = spins_of(s.get());
    EXPECT_TRUE(std::isnan(qv_planar_cut(s.get(), c.scale)));
    EXPECT_EQ(spins_of(s.get()), before);
    const std::string t = error_of(s.get());
    if (!c.text.empty()) {
      EXPECT_EQ(t, c.text);
    }
    EXPECT_EQ(t.rfind(c.starts, 0), 0u) << t;
    EXPECT_EQ(qv_planar_faces(s.get()), 0u);
    EXPECT_EQ(qv_planar_odd_faces(s.get()), 0u);
    // A short buffer takes a prefix.
    std::string prefix(5, '\0');
    EXPECT_EQ(qv_planar_error(s.get(), reinterpret_cast<uint8_t*>(prefix.data()), 5), 5u);
    EXPECT_EQ(prefix, t.substr(0, 5));
  }
}

TEST(PlanarCut, SlotIsReplacedAndNullIsEmpty) {
  SimPtr s = sim_of(graph_of(3, {{0, 1, -1}, {1, 2, -1}, {0, 2, -1}}));
  EXPECT_EQ(qv_planar_error(s.get(), nullptr, 0), 0u);  // nothing run yet
  EXPECT_TRUE(std::isnan(qv_planar_cut(s.get(), 0.5)));
  EXPECT_GT(qv_planar_error(s.get(), nullptr, 0), 0u);
  EXPECT_EQ(qv_planar_cut(s.get(), 1.0), 2.0);
  EXPECT_EQ(qv_planar_error(s.get(), nullptr, 0), 0u);
  EXPECT_EQ(qv_planar_faces(s.get()), 2u);
  EXPECT_TRUE(std::isnan(qv_planar_cut(nullptr, 1.0)));
  EXPECT_EQ(qv_planar_error(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(qv_planar_faces(nullptr), 0u);
  EXPECT_EQ(qv_planar_odd_faces(nullptr), 0u);
  EXPECT_TRUE(std::isnan(qv_toroidal_bound(nullptr, 1.0)));
  EXPECT_EQ(qv_toroidal_attained(nullptr), 0u);
}

TEST(PlanarCut, MatchesEnumerationOnLargerGrids) {
  // A 4 x 5 grid with diagonals: 2^19 cuts, still enumerable.
  std::mt19937_64 rng(77);
  {
    expect_exact(graph_of(20, with_weights(grid_with_diagonals(4, 5, rng), rng, -5, 5)), 1.0);
  }
}

TEST(Toroidal, BoundAgainstBruteForce) {
  std::mt19937_64 rng(31);
  int attained = 0, attained_low = 0;
  for (int rep = 0; rep < 24; ++rep) {
    const std::uint32_t cols = 3 + static_cast<std::uint32_t>(rng() % 2);
    const std::uint32_t rows = 3 + static_cast<std::uint32_t>(rng() % 2);
    SCOPED_TRACE(testing::Message() << "rep " << rep << " " << cols << "x" << rows);
    const auto w = rep % 2 ? pm_j(torus(cols, rows), rng) : with_weights(torus(cols, rows), rng, -4, 4);
    const Graph g = graph_of(cols * rows, w);
    SimPtr s = sim_of(g);
    // The bound under `scale` lies beyond the brute-force `truth` (above it
    // for a positive scale, below for a negative one) and meets it when
    // attained, with the state carrying it.
    auto check = [&](double scale, double truth, int& met) {
      const double bound = qv_toroidal_bound(s.get(), scale);
      ASSERT_FALSE(std::isnan(bound));
      if (scale > 0) EXPECT_GE(bound, truth);
      else EXPECT_LE(bound, truth);
      if (qv_toroidal_attained(s.get())) {
        ++met;
        EXPECT_EQ(bound, truth);
        EXPECT_EQ(cut_of(g, spins_of(s.get())), bound);
      }
      EXPECT_EQ(s->toroidal->faces, std::uint64_t{cols} * rows);
      EXPECT_EQ(s->toroidal->genus, 1u);
    };
    check(1.0, brute_force_max_cut(g), attained);
    // A negative scale bounds the minimum cut from below: the negated
    // problem's maximum cut, negated.
    auto negated = w;
    for (auto& x : negated) x.J = -x.J;
    check(-1.0, -brute_force_max_cut(graph_of(cols * rows, negated)), attained_low);
  }
  EXPECT_GT(attained, 0);
  EXPECT_GT(attained_low, 0);
}

TEST(Toroidal, SlotAndRefusals) {
  // Ferromagnetic torus: nothing cut, all spins +1.
  SimPtr s = sim_of(graph_of(16, torus(4, 4), 1.0));
  EXPECT_EQ(qv_toroidal_bound(s.get(), 1.0), 0.0);
  EXPECT_EQ(qv_toroidal_attained(s.get()), 1u);
  EXPECT_EQ(spins_of(s.get()), std::vector<std::int8_t>(16, 1));
  // A Sim that is not a torus empties the slot of an earlier success.
  SimPtr ring = sim_of(graph_of(16, grid(4, 4), 1.0));
  ring->toroidal = s->toroidal;
  EXPECT_TRUE(std::isnan(qv_toroidal_bound(ring.get(), 1.0)));
  EXPECT_EQ(qv_toroidal_attained(ring.get()), 0u);
  // A field, or a weight that is not whole, gives NaN and an empty slot.
  std::vector<Weighted> w;
  for (auto [i, j] : torus(3, 3)) w.push_back({i, j, 1.0});
  SimPtr field = sim_of(graph_of(9, w, {0, 0.5}));
  EXPECT_TRUE(std::isnan(qv_toroidal_bound(field.get(), 1.0)));
  EXPECT_EQ(qv_toroidal_attained(field.get()), 0u);
  SimPtr scaled = sim_of(graph_of(9, w));
  EXPECT_TRUE(std::isnan(qv_toroidal_bound(scaled.get(), 0.5)));
  EXPECT_FALSE(scaled->toroidal.has_value());
  EXPECT_EQ(qv_toroidal_bound(scaled.get(), 1.0), 0.0);
  SimPtr small = sim_of(graph_of(8, grid(4, 2), 1.0));
  EXPECT_TRUE(std::isnan(qv_toroidal_bound(small.get(), 1.0)));
}

}  // namespace
