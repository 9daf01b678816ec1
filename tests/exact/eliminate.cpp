// Bucket elimination against enumeration and closed forms: ground energy and
// state, ln Z, marginals, clamping, the width limit and the edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "exact/exact.h"
#include "rng/rng.h"

using namespace quorvel;

namespace {

struct Edge {
  std::uint64_t i, j;
  double J;
};

graph::Graph build(std::uint64_t n, const std::vector<Edge>& edges, const std::vector<double>& h = {}) {
  graph::GraphBuilder b(n);
  for (const auto& e : edges) b.couple(e.i, e.j, e.J);
  for (std::size_t i = 0; i < h.size(); ++i) b.add_field(i, h[i]);
  return graph::Graph::from_builder(std::move(b));
}

// A random problem: each pair coupled with probability `density`, couplings
// +-1 or Gaussian, fields likewise when `fields`.
graph::Graph random_problem(std::uint64_t n, double density, bool gaussian, bool fields,
                            std::uint64_t seed) {
  Pcg32 r(seed, 17);
  auto draw = [&] {
    if (!gaussian) return r.next_f64() < 0.5 ? -1.0 : 1.0;
    const double u = 1.0 - r.next_f64(), v = r.next_f64();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  };
  std::vector<Edge> e;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i + 1; j < n; ++j)
      if (r.next_f64() < density) e.push_back({i, j, draw()});
  std::vector<double> h(n, 0.0);
  if (fields)
    for (auto& x : h) x = 0.5 * draw();
  return build(n, e, h);
}

struct Enumerated {
  double ground = std::numeric_limits<double>::infinity();
  std::vector<std::vector<std::int8_t>> minimisers;
  double log_z = 0.0;
  std::vector<double> p_plus;
};

std::vector<std::int8_t> state_of(std::uint64_t bits, std::uint64_t n) {
  std::vector<std::int8_t> s(n);
  for (std::uint64_t i = 0; i < n; ++i) s[i] = (bits >> i) & 1 ? 1 : -1;
  return s;
}

// Every state: the minimum energy and its states, and ln Z and P(s_i = +1) by
// a shifted sum.
Enumerated enumerate(const graph::Graph& g, double beta) {
  const std::uint64_t n = g.n, states = std::uint64_t{1} << n;
  Enumerated out;
  std::vector<double> E(states);
  for (std::uint64_t b = 0; b < states; ++b) {
    E[b] = g.energy(state_of(b, n));
    out.ground = std::min(out.ground, E[b]);
  }
  double total = 0.0;
  std::vector<double> plus(n, 0.0);
  for (std::uint64_t b = 0; b < states; ++b) {
    if (E[b] - out.ground <= 1e-9 * (1.0 + std::abs(out.ground))) out.minimisers.push_back(state_of(b, n));
    const double w = std::exp(-beta * (E[b] - out.ground));
    total += w;
    for (std::uint64_t i = 0; i < n; ++i)
      if ((b >> i) & 1) plus[i] += w;
  }
  out.log_z = -beta * out.ground + std::log(total);
  for (auto& p : plus) p /= total;
  out.p_plus = plus;
  return out;
}

double rel(double a, double b) { return std::abs(a - b) / std::max(1.0, std::abs(b)); }

// ---- Against enumeration ----

TEST(Eliminate, AgreesWithEnumeration) {
  struct Case {
    std::uint64_t n;
    double density;
    bool gaussian, fields;
    double beta;
  };
  std::vector<Case> cases;
  for (std::uint64_t n : {1, 2, 5, 9, 13, 16})
    for (bool gaussian : {false, true})
      for (bool fields : {false, true})
        cases.push_back({n, n > 9 ? 0.3 : 0.6, gaussian, fields, gaussian ? 0.7 : 1.3});
  cases.push_back({20, 0.15, true, true, 2.0});
  cases.push_back({20, 0.15, false, false, 0.4});
  cases.push_back({12, 1.0, true, true, 50.0});  // a complete graph far below T = 1
  std::uint64_t seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << " gaussian " << c.gaussian << " fields "
                                      << c.fields << " seed " << seed);
    const auto g = random_problem(c.n, c.density, c.gaussian, c.fields, seed++);
    const Enumerated truth = enumerate(g, c.beta);

    const auto ground = std::get<exact::Ground>(exact::eliminate(g, 64, 1.0, true));
    EXPECT_LE(rel(ground.energy, truth.ground), 1e-12);
    ASSERT_EQ(ground.spins.size(), c.n);
    EXPECT_LE(rel(g.energy(ground.spins), ground.energy), 1e-12);
    EXPECT_NE(std::find(truth.minimisers.begin(), truth.minimisers.end(), ground.spins),
              truth.minimisers.end());
    EXPECT_EQ(ground.width, exact::elimination_order(g).width);

    const auto z = std::get<exact::LogZ>(exact::eliminate(g, 64, c.beta, false));
    EXPECT_LE(std::abs(z.value - truth.log_z) / std::abs(truth.log_z), 1e-12);

    if (c.n <= 13) {
      const auto p = exact::marginals(g, 64, c.beta);
      ASSERT_TRUE(p.has_value());
      for (std::uint64_t i = 0; i < c.n; ++i) EXPECT_NEAR((*p)[i], truth.p_plus[i], 1e-12);
    }
  }
}

// Gaussian couplings with fields have one ground state with probability one.
TEST(Eliminate, GaussianGroundStateIsTheEnumeratedOne) {
  for (std::uint64_t seed = 100; seed < 106; ++seed) {
    const auto g = random_problem(14, 0.35, true, true, seed);
    const Enumerated truth = enumerate(g, 1.0);
    ASSERT_EQ(truth.minimisers.size(), 1u);
    EXPECT_EQ(std::get<exact::Ground>(exact::eliminate(g, 64, 1.0, true)).spins,
              truth.minimisers[0]);
  }
}

// ---- Closed forms ----

TEST(Eliminate, ClosedFormsOfChainsRingsAndIsolatedSpins) {
  Pcg32 r(5, 5);
  for (double beta : {0.1, 0.9, 3.0}) {
    SCOPED_TRACE(beta);
    // Open chain of 300 with varying couplings: ln 2 + sum ln 2cosh(beta J).
    std::vector<Edge> chain;
    double expect_chain = std::log(2.0);
    for (std::uint64_t i = 0; i + 1 < 300; ++i) {
      const double J = 2.0 * r.next_f64() - 1.0;
      chain.push_back({i, i + 1, J});
      expect_chain += std::log(2.0 * std::cosh(beta * J));
    }
    const auto zc = std::get<exact::LogZ>(exact::eliminate(build(300, chain), 2, beta, false));
    EXPECT_LE(rel(zc.value, expect_chain), 1e-12);
    EXPECT_EQ(zc.width, 1u);

    // Ring of 200 with uniform J: ln[(2cosh bJ)^n + (2sinh bJ)^n].
    const double J = 0.8;
    const std::uint64_t n = 200;
    std::vector<Edge> ring;
    for (std::uint64_t i = 0; i < n; ++i) ring.push_back({i, (i + 1) % n, J});
    const double c = 2.0 * std::cosh(beta * J), s = 2.0 * std::sinh(beta * J);
    const double expect_ring = n * std::log(c) + std::log1p(std::pow(s / c, static_cast<double>(n)));
    const auto zr = std::get<exact::LogZ>(exact::eliminate(build(n, ring), 2, beta, false));
    EXPECT_LE(rel(zr.value, expect_ring), 1e-12);
    EXPECT_EQ(zr.width, 2u);

    // Isolated spins: sum ln 2cosh(beta h); ground energy -sum |h|.
    std::vector<double> h(50);
    double expect_free = 0.0, expect_ground = 0.0;
    for (auto& x : h) {
      x = 4.0 * r.next_f64() - 2.0;
      expect_free += std::log(2.0 * std::cosh(beta * x));
      expect_ground -= std::abs(x);
    }
    const auto free_spins = build(50, {}, h);
    EXPECT_LE(rel(std::get<exact::LogZ>(exact::eliminate(free_spins, 0, beta, false)).value, expect_free),
              1e-12);
    const auto gr = std::get<exact::Ground>(exact::eliminate(free_spins, 0, 1.0, true));
    EXPECT_LE(rel(gr.energy, expect_ground), 1e-12);
    for (std::size_t i = 0; i < h.size(); ++i) EXPECT_EQ(gr.spins[i], h[i] > 0 ? 1 : -1);
  }
}

TEST(Eliminate, BetaZeroGivesNLn2) {
  for (std::uint64_t n : {0, 1, 7, 15}) {
    const auto g = random_problem(n, 0.5, true, true, n);
    const auto z = std::get<exact::LogZ>(exact::eliminate(g, 64, 0.0, false));
    EXPECT_LE(rel(z.value, static_cast<double>(n) * std::log(2.0)), 1e-12);
  }
}

// ---- Edge cases ----

TEST(Eliminate, NoSpins) {
  const graph::Graph g = build(0, {});
  const auto z = std::get<exact::LogZ>(exact::eliminate(g, 0, 1.0, false));
  EXPECT_EQ(z.value, 0.0);
  EXPECT_TRUE(std::signbit(z.value));
  const auto gr = std::get<exact::Ground>(exact::eliminate(g, 0, 1.0, true));
  EXPECT_EQ(gr.energy, 0.0);
  EXPECT_TRUE(gr.spins.empty());
}

TEST(Eliminate, TiesAndFreeSpinsGoToMinusOne) {
  // All couplings and fields zero: every state ties.
  std::vector<Edge> e;
  for (std::uint64_t i = 0; i + 1 < 8; ++i) e.push_back({i, i + 1, 0.0});
  const auto gr = std::get<exact::Ground>(exact::eliminate(build(8, e), 64, 1.0, true));
  EXPECT_EQ(gr.energy, 0.0);
  EXPECT_EQ(gr.spins, std::vector<std::int8_t>(8, -1));
  EXPECT_EQ(gr.width, 1u);  // zero couplings still join their spins
  // A spin without coupling or field next to a coupled pair: -1, and ln 2 more.
  const auto g = build(3, {{0, 1, 1.0}});
  EXPECT_EQ(std::get<exact::Ground>(exact::eliminate(g, 64, 1.0, true)).spins[2], -1);
  const double beta = 0.6;
  EXPECT_LE(rel(std::get<exact::LogZ>(exact::eliminate(g, 64, beta, false)).value,
                2.0 * std::log(2.0) + std::log(2.0 * std::cosh(beta))),
            1e-12);
}

TEST(Eliminate, WidthLimitIsInclusive) {
  struct Case {
    std::uint64_t n;
    double density;
  };
  for (const Case c : {Case{6, 1.0}, Case{12, 0.4}, Case{3, 0.0}}) {
    const auto g = random_problem(c.n, c.density, true, true, c.n);
    const std::uint64_t w = exact::elimination_order(g).width;
    for (bool min_sum : {true, false}) {
      EXPECT_FALSE(std::holds_alternative<exact::TooWide>(exact::eliminate(g, w, 1.0, min_sum)));
      if (w == 0) continue;
      const auto refused = exact::eliminate(g, w - 1, 1.0, min_sum);
      ASSERT_TRUE(std::holds_alternative<exact::TooWide>(refused));
      EXPECT_EQ(std::get<exact::TooWide>(refused).width, w);
      EXPECT_EQ(std::get<exact::TooWide>(refused).limit, w - 1);
    }
    if (w > 0) {
      EXPECT_FALSE(exact::marginals(g, w - 1, 1.0).has_value());
    }
  }
}

// Below the order's width every limit is refused and from it on none: where
// the degeneracy already passes the limit, before any order is built, with
// the degeneracy as the width; otherwise after, with the order's width.
TEST(Eliminate, EveryLimitBelowTheWidthIsRefused) {
  bool early = false, late = false;
  for (std::uint64_t seed = 0; seed < 12; ++seed) {
    const std::uint64_t n = 8 + 2 * seed;
    const double density = 0.15 + 0.05 * static_cast<double>(seed % 6);
    const auto g = random_problem(n, density, true, true, 300 + seed);
    const std::uint64_t w = exact::elimination_order(g).width, core = exact::degeneracy(g);
    SCOPED_TRACE(::testing::Message() << "n " << n << " width " << w << " degeneracy " << core);
    for (std::uint64_t limit = 0; limit <= w; ++limit) {
      const auto r = exact::eliminate(g, limit, 0.7, seed % 2 == 0);
      const auto* refused = std::get_if<exact::TooWide>(&r);
      ASSERT_EQ(refused != nullptr, limit < w) << limit;
      if (refused == nullptr) continue;
      EXPECT_EQ(refused->width, limit < core ? core : w);
      EXPECT_EQ(refused->limit, limit);
      EXPECT_EQ(exact::marginals(g, limit, 0.7).has_value(), false);
      (limit < core ? early : late) = true;
    }
  }
  EXPECT_TRUE(early && late);
}

// A complete graph of 1500 spins is refused by its degeneracy, 1499, without
// an order (which would take far longer to build than this whole test).
TEST(Eliminate, DenseProblemsAreRefusedAtOnce) {
  const auto k = random_problem(1500, 1.0, false, true, 9);
  ASSERT_EQ(exact::degeneracy(k), 1499u);
  for (std::uint64_t limit : {0u, 24u, 64u, 1498u})
    for (bool min_sum : {true, false}) {
      const auto r = exact::eliminate(k, limit, 1.0, min_sum);
      ASSERT_TRUE(std::holds_alternative<exact::TooWide>(r));
      EXPECT_EQ(std::get<exact::TooWide>(r).width, 1499u);
      EXPECT_EQ(std::get<exact::TooWide>(r).limit, limit);
      EXPECT_FALSE(exact::marginals(k, limit, 1.0).has_value());
    }
}

// A complete graph of 62 spins passes a limit of 64 but its tables cannot be
// indexed or held: refused, not attempted.
TEST(Eliminate, TablesThatCannotBeHeldAreRefused) {
  std::vector<Edge> e;
  for (std::uint64_t i = 0; i < 62; ++i)
    for (std::uint64_t j = i + 1; j < 62; ++j) e.push_back({i, j, 1.0});
  const auto k62 = build(62, e);
  for (bool min_sum : {true, false}) {
    const auto r = exact::eliminate(k62, 1000, 1.0, min_sum);
    ASSERT_TRUE(std::holds_alternative<exact::TooWide>(r));
    EXPECT_EQ(std::get<exact::TooWide>(r).width, 61u);
    EXPECT_EQ(std::get<exact::TooWide>(r).limit, 1000u);
  }
  // Width 45 is representable, but 2^45 doubles pass the allocation limit.
  e.clear();
  for (std::uint64_t i = 0; i < 46; ++i)
    for (std::uint64_t j = i + 1; j < 46; ++j) e.push_back({i, j, 1.0});
  EXPECT_TRUE(std::holds_alternative<exact::TooWide>(exact::eliminate(build(46, e), 60, 1.0, false)));
}

// ---- Clamping and marginals ----

TEST(Clamp, EnergyShiftsByTheDroppedFieldAndTheSpinIsFree) {
  const auto g = random_problem(9, 0.5, true, true, 77);
  for (std::uint64_t j : {0, 4, 8})
    for (double value : {1.0, -1.0}) {
      const auto c = exact::clamp(g, j, value);
      ASSERT_EQ(c.n, g.n);
      EXPECT_EQ(c.degree(j), 0u);
      EXPECT_EQ(c.h[j], 0.0);
      for (std::uint64_t b = 0; b < (std::uint64_t{1} << g.n); ++b) {
        auto s = state_of(b, g.n);
        s[j] = static_cast<std::int8_t>(value);
        // E(s) = -h_j s_j - sum_f J_fj s_f s_j + rest; the clamped problem
        // keeps the rest and moves the couplings into the fields.
        EXPECT_NEAR(c.energy(s), g.energy(s) + g.h[j] * value, 1e-12);
      }
    }
}

TEST(Marginals, FreeSpinWithAField) {
  for (double h : {0.3, 1.7})
    for (double beta : {0.2, 2.5}) {
      const auto p = exact::marginals(build(2, {}, {h, 0.0}), 0, beta);
      ASSERT_TRUE(p.has_value());
      EXPECT_NEAR((*p)[0], 1.0 / (1.0 + std::exp(-2.0 * beta * h)), 1e-15);
      EXPECT_NEAR((*p)[1], 0.5, 1e-15);
    }
}

// ---- A long strip ----

// A 12 x 400 strip with couplings |J_ij| t_i t_j around a planted state t and
// fields eps t_i: t is the only ground state, at energy -sum |J| - eps n. With
// the fields off, ln Z is that of the ferromagnet |J| (the gauge s_i -> t_i s_i).
TEST(Eliminate, PlantedStrip) {
  const std::uint64_t W = 12, L = 400, n = W * L;
  Pcg32 r(2024, 9);
  std::vector<std::int8_t> t(n);
  for (auto& x : t) x = r.next_f64() < 0.5 ? -1 : 1;
  std::vector<Edge> planted, ferro;
  double sum_abs = 0.0;
  for (std::uint64_t c = 0; c < L; ++c)
    for (std::uint64_t row = 0; row < W; ++row) {
      const std::uint64_t v = c * W + row;
      for (std::uint64_t u : {row + 1 < W ? v + 1 : v, c + 1 < L ? v + W : v}) {
        if (u == v) continue;
        const double J = 0.5 + r.next_f64();
        planted.push_back({v, u, J * t[v] * t[u]});
        ferro.push_back({v, u, J});
        sum_abs += J;
      }
    }
  const double eps = 0.01;
  std::vector<double> h(n);
  for (std::uint64_t i = 0; i < n; ++i) h[i] = eps * t[i];
  const auto g = build(n, planted, h);
  const auto gr = std::get<exact::Ground>(exact::eliminate(g, 16, 1.0, true));
  EXPECT_EQ(gr.spins, t);
  EXPECT_LE(rel(gr.energy, -sum_abs - eps * static_cast<double>(n)), 1e-12);
  EXPECT_GE(gr.width, W);

  const double beta = 0.45;
  const auto z_planted = std::get<exact::LogZ>(exact::eliminate(build(n, planted), 16, beta, false));
  const auto z_ferro = std::get<exact::LogZ>(exact::eliminate(build(n, ferro), 16, beta, false));
  EXPECT_LE(rel(z_planted.value, z_ferro.value), 1e-12);
}

}  // namespace
