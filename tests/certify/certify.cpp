// The sample-quality certificate: the autocorrelation time, the effective-beta
// fit, the findings and their texts, the exact comparison, and the exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "certify/certify.h"
#include "ffi/ffi.h"
#include "gibbs/gibbs.h"
#include "graph/graph.h"
#include "quorvel.h"
#include "rng/rng.h"
#include "samples/samples.h"

using namespace quorvel;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using States = certify::States;

struct Term {
  uint32_t i, j;
  double J;
};

graph::Graph make_graph(uint32_t n, const std::vector<double>& h, const std::vector<Term>& terms) {
  graph::GraphBuilder b(n);
  for (uint32_t i = 0; i < h.size(); ++i) b.add_field(i, h[i]);
  for (const Term& t : terms) b.couple(t.i, t.j, t.J);
  return graph::Graph::from_builder(std::move(b));
}

// A ring with random couplings and fields plus a few chords.
graph::Graph random_graph(uint32_t n, uint64_t seed) {
  Pcg32 r(seed, 3);
  std::vector<double> h(n);
  for (auto& v : h) v = r.next_f64() - 0.5;
  std::vector<Term> t;
  for (uint32_t i = 0; i < n; ++i) t.push_back({i, (i + 1) % n, r.next_f64() - 0.3});
  for (uint32_t k = 0; k < n / 2; ++k) {
    uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
    if (i != j) t.push_back({i, j, r.next_f64() - 0.5});
  }
  return make_graph(n, h, t);
}

// A torus with unit couplings: few distinct fields.
graph::Graph torus(uint32_t L) {
  std::vector<Term> t;
  for (uint32_t y = 0; y < L; ++y)
    for (uint32_t x = 0; x < L; ++x) {
      t.push_back({y * L + x, y * L + (x + 1) % L, 1.0});
      t.push_back({y * L + x, ((y + 1) % L) * L + x, 1.0});
    }
  return make_graph(L * L, {}, t);
}

samples::Samples draw(const graph::Graph& g, double beta, uint64_t seed, uint64_t burn,
                      uint64_t draws, uint64_t thin) {
  gibbs::Sampler s(g, beta, seed);
  return s.collect(burn, draws, thin);
}

certify::Certificate judge(const graph::Graph& g, double requested, const samples::Samples& d) {
  return certify::certify(g, requested, d.states, d.energies);
}

std::vector<uint32_t> kinds(const certify::Certificate& c) {
  std::vector<uint32_t> k;
  for (const auto& f : c.findings) k.push_back(f.kind());
  return k;
}

// printf's correctly rounded fixed notation as an independent formatter.
std::string f(double v, int decimals) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The autocorrelation time computed one lag at a time, straight from its definition.
double tau_reference(const std::vector<double>& x) {
  const size_t N = x.size();
  if (N < 16) return kNaN;
  double m = 0;
  for (double v : x) m += v;
  m /= static_cast<double>(N);
  double var = 0;
  for (double v : x) var += (v - m) * (v - m);
  var /= static_cast<double>(N);
  if (var <= 0) return kInf;
  double tau = 0.5, tp = 0.5;
  for (size_t t = 1;; ++t) {
    double s = 0;
    for (size_t j = t; j < N; ++j) s += (x[j] - m) * (x[j - t] - m);
    tau += s / (static_cast<double>(N - t) * var);
    tp = tau > 0.5 ? tau : 0.5;
    if (static_cast<double>(t) >= 5 * tp || t == N / 4) return tp;
  }
}

std::vector<double> ar1(double phi, size_t N, uint64_t seed) {
  Pcg32 r(seed, 11);
  std::vector<double> x(N);
  double v = rng::gaussian(r) / std::sqrt(1 - phi * phi);
  for (auto& e : x) {
    v = phi * v + rng::gaussian(r);
    e = v;
  }
  return x;
}

// g(b) of the pseudo-likelihood computed directly from the draws.
double g_reference(const graph::Graph& g, const States& st, double b) {
  double s = 0;
  for (const auto& d : st)
    for (uint32_t i = 0; i < g.n; ++i) {
      const double field = g.field(d.data(), i);
      if (field == 0.0) continue;
      const double a = 2 * field, x = d[i] > 0 ? 1.0 : 0.0;
      s += (x - 1.0 / (std::exp(-b * a) + 1.0)) * a;
    }
  return s;
}

// The pair count and the curvature sums v and w at b computed directly from
// the draws, each draw's D from its own pairs.
struct CurvatureReference {
  uint64_t pairs = 0;
  double v = 0, w = 0;
};
CurvatureReference curvature_reference(const graph::Graph& g, const States& st, double b) {
  CurvatureReference r;
  for (const auto& d : st) {
    double D = 0;
    for (uint32_t i = 0; i < g.n; ++i) {
      const double field = g.field(d.data(), i);
      if (field == 0.0) continue;
      const double a = 2 * field, x = d[i] > 0 ? 1.0 : 0.0;
      const double p = 1.0 / (std::exp(-b * a) + 1.0);
      ++r.pairs;
      r.v += (1.0 - p) * (a * a * p);
      D += (x - p) * a;
    }
    r.w += D * D;
  }
  return r;
}

// The bisection on the ordered sum itself, every sign from a full evaluation.
double bisect_reference(const graph::Graph& g, const States& st) {
  if (!(g_reference(g, st, -60) > 0) || !(g_reference(g, st, 60) < 0)) return kNaN;
  double lo = -60, hi = 60;
  for (int k = 1;; ++k) {
    const double mid = (hi + lo) * 0.5;
    if (g_reference(g, st, mid) > 0)
      lo = mid;
    else
      hi = mid;
    if (hi - lo < 1e-12 || k >= 200) break;
  }
  return (lo + hi) * 0.5;
}

std::string finding_text(QvSim* s, uint32_t i) {
  std::string t(qv_cert_finding(s, i, nullptr, 0), '\0');
  qv_cert_finding(s, i, reinterpret_cast<uint8_t*>(t.data()), static_cast<uint32_t>(t.size()));
  return t;
}

}  // namespace

// ---- Autocorrelation time ----------------------------------------------------

TEST(TauInt, Ar1SeriesAgreeWithTheirExactValue) {
  for (double phi : {0.0, 0.5, 0.8, 0.9}) {
    for (uint64_t seed : {1, 2}) {
      const double want = (1 + phi) / (2 * (1 - phi));
      const double got = certify::tau_int(ar1(phi, 100000, seed));
      if (phi == 0.0)
        EXPECT_NEAR(got, 0.5, 0.05);
      else
        EXPECT_NEAR(got, want, 0.15 * want) << "phi " << phi;
    }
  }
}

TEST(TauInt, EqualsTheLagByLagDefinitionBitForBit) {
  std::vector<std::vector<double>> series;
  series.push_back(ar1(0.99, 3000, 5));  // slow: runs to many lags
  series.push_back(ar1(0.3, 5000, 6));
  std::vector<double> ramp(400), alt(64);
  for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = static_cast<double>(k);  // stops at N/4
  for (size_t k = 0; k < alt.size(); ++k) alt[k] = k % 2 ? 1.0 : -1.0;        // tau below 0.5
  series.push_back(ramp);
  series.push_back(alt);
  for (size_t N = 16; N <= 40; ++N) series.push_back(ar1(0.7, N, N));
  for (const auto& x : series) EXPECT_EQ(certify::tau_int(x), tau_reference(x)) << x.size();
  EXPECT_EQ(certify::tau_int(alt), 0.5);
}

TEST(TauInt, SpecialSeries) {
  EXPECT_TRUE(std::isnan(certify::tau_int(std::vector<double>(15, 1.0))));
  EXPECT_TRUE(std::isnan(certify::tau_int({})));
  EXPECT_EQ(certify::tau_int(std::vector<double>(16, 2.5)), kInf);
  std::vector<double> x = ar1(0.5, 100, 1);
  x[40] = kNaN;
  EXPECT_EQ(certify::tau_int(x), 0.5);
  x[40] = kInf;
  EXPECT_EQ(certify::tau_int(x), 0.5);
  EXPECT_EQ(certify::larger_tau(kNaN, 2.0), 2.0);
  EXPECT_EQ(certify::larger_tau(3.0, kNaN), 3.0);
  EXPECT_EQ(certify::larger_tau(3.0, 4.0), 4.0);
  EXPECT_TRUE(std::isnan(certify::larger_tau(kNaN, kNaN)));
}

// ---- Exact distribution -------------------------------------------------------

TEST(BoltzmannExact, MatchesEnumerationWithBitIMeaningSpinIUp) {
  const graph::Graph g = random_graph(6, 2);
  const double beta = 0.9;
  const std::vector<double> p = ising::boltzmann_exact(g, beta);
  ASSERT_EQ(p.size(), 64u);
  double total = 0;
  std::vector<double> w(64);
  for (uint32_t k = 0; k < 64; ++k) {
    std::vector<int8_t> s(6);
    for (uint32_t i = 0; i < 6; ++i) s[i] = (k >> i) & 1 ? 1 : -1;
    w[k] = std::exp(-beta * g.energy(s));
    total += w[k];
  }
  for (uint32_t k = 0; k < 64; ++k) EXPECT_NEAR(p[k], w[k] / total, 1e-14);
  double sum = 0;
  for (double v : p) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-14);
  // A single spin in a field h = 1: up (bit 0 set) has weight e^beta.
  const std::vector<double> one = ising::boltzmann_exact(make_graph(1, {1.0}, {}), 2.0);
  EXPECT_NEAR(one[1] / one[0], std::exp(4.0), 1e-9);
}

// ---- Effective beta -----------------------------------------------------------

TEST(FitBeta, BisectsTheRootOfThePseudoLikelihoodSlope) {
  struct Case {
    const char* name;
    graph::Graph g;
    double beta;
    bool compact;
  };
  // A dense problem with random couplings has too many distinct fields for
  // the compact form, which its draws find only after about 260 of the 1500
  // (the pairs are then stored again, plainly); the torus and the small ring
  // have few. Three spins with unit couplings beside the dense problem put
  // zero fields among the plain pairs.
  std::vector<Term> dense;
  Pcg32 r(4, 4);
  for (uint32_t i = 0; i < 16; ++i)
    for (uint32_t j = i + 1; j < 16; ++j) dense.push_back({i, j, (r.next_f64() - 0.5) * 0.6});
  std::vector<Term> dense_and_zeros = dense;
  dense_and_zeros.push_back({16, 17, 1.0});
  dense_and_zeros.push_back({16, 18, 1.0});
  Case cases[] = {
      {"ring", make_graph(8, {0.5}, {{0, 1, 1}, {1, 2, 1}, {2, 3, -1}, {3, 4, 1}, {4, 5, 1},
                                     {5, 6, 1}, {6, 7, 1}, {7, 0, 1}}),
       0.6, true},
      {"torus", torus(6), 0.35, true},
      {"larger torus", torus(16), 0.42, true},
      {"dense", make_graph(16, {}, dense), 0.8, false},
      {"dense with zero fields", make_graph(19, {}, dense_and_zeros), 0.8, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const samples::Samples d = draw(c.g, c.beta, 17, 100, 1500, 2);
    certify::PseudoLikelihood pl(c.g, d.states);
    EXPECT_EQ(pl.compact(), c.compact);
    EXPECT_EQ(pl.pairs(), curvature_reference(c.g, d.states, 0.0).pairs);
    // g in pair order, bit for bit, and its sign as the bisection sees it.
    for (double b : {-60.0, -3.0, 0.0, c.beta * 0.9, c.beta, c.beta * 1.1, 5.0, 60.0})
      EXPECT_EQ(pl.g(b), g_reference(c.g, d.states, b)) << b;
    const certify::BetaFit fit = certify::fit_beta(pl);
    ASSERT_TRUE(std::isfinite(fit.beta_eff));
    // Signs decided from counts and rounding bounds give the very same bisection.
    EXPECT_EQ(fit.beta_eff, bisect_reference(c.g, d.states));
    EXPECT_GT(g_reference(c.g, d.states, fit.beta_eff - 1e-9), 0.0);
    EXPECT_LT(g_reference(c.g, d.states, fit.beta_eff + 1e-9), 0.0);
    EXPECT_NEAR(fit.beta_eff, c.beta, 6 * std::sqrt(fit.var));
    EXPECT_GT(fit.var, 0.0);
    // The sign test agrees with the ordered sum everywhere, also next to the
    // root and within a few units in the last place of it, where the ordered
    // sum is dominated by its own rounding.
    std::vector<double> points;
    for (double off = 1e-2; off > 1e-13; off /= 3) {
      points.push_back(fit.beta_eff - off);
      points.push_back(fit.beta_eff + off);
    }
    double b = fit.beta_eff;
    for (int k = 0; k < 200; ++k) b = std::nextafter(b, -kInf);
    for (int k = 0; k < 400; ++k) points.push_back(b = std::nextafter(b, kInf));
    for (double pt : points) {
      const double gv = pl.g(pt);
      const auto sign = pl.sign_of_g(pt);
      using S = certify::PseudoLikelihood::Sign;
      const S want = gv > 0 ? S::Positive : gv < 0 ? S::Negative : gv == 0 ? S::Zero : S::NaN;
      EXPECT_EQ(sign, want) << pt;
    }
    // The curvature sums over the same pairs, grouped by draw, bit for bit.
    for (double at : {0.0, c.beta, fit.beta_eff}) {
      const certify::PseudoLikelihood::Curvature cv = pl.curvature(at);
      const CurvatureReference ref = curvature_reference(c.g, d.states, at);
      EXPECT_EQ(cv.v, ref.v) << at;
      EXPECT_EQ(cv.w, ref.w) << at;
    }
    const certify::BetaFit again = certify::fit_beta(c.g, d.states);
    EXPECT_EQ(again.beta_eff, fit.beta_eff);
    EXPECT_EQ(again.var, fit.var);
  }
}

// The memory estimate's question, whether pairs of any draws stay compact,
// against the pairs of every state of the problem (enumerated).
TEST(PairsStayCompact, AgreesWithThePairsOfEveryState) {
  // A star's hub of degree d with random couplings has 2^d field values; the
  // leaves add 2 each. Degree 11 stays within the compact form's 4096
  // values, degree 12 passes it.
  auto star = [](uint32_t d) {
    Pcg32 r(9, d);
    std::vector<Term> t;
    for (uint32_t k = 1; k <= d; ++k) t.push_back({0, k, r.next_f64() - 0.5});
    return make_graph(d + 1, {}, t);
  };
  std::vector<Term> dense;
  Pcg32 r(4, 4);
  for (uint32_t i = 0; i < 14; ++i)
    for (uint32_t j = i + 1; j < 14; ++j) dense.push_back({i, j, (r.next_f64() - 0.5) * 0.6});
  struct Case {
    const char* name;
    graph::Graph g;
    bool compact;
  };
  Case cases[] = {
      {"torus", torus(4), true},
      {"random ring", random_graph(12, 5), true},
      {"star of degree 11", star(11), true},
      {"star of degree 12", star(12), false},
      {"dense", make_graph(14, {}, dense), false},
      {"no couplings", make_graph(3, {0.5, 0.0, -2.0}, {}), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t n = c.g.n;
    States every(std::uint64_t{1} << n, std::vector<int8_t>(n));
    for (uint64_t k = 0; k < every.size(); ++k)
      for (uint64_t i = 0; i < n; ++i) every[k][i] = (k >> i) & 1 ? 1 : -1;
    EXPECT_EQ(certify::PseudoLikelihood(c.g, every).compact(), c.compact);
    EXPECT_EQ(certify::pairs_stay_compact(c.g), c.compact);
  }
}

TEST(FitBeta, SignFollowsTheOrderedSumWhereRoundingFlipsIt) {
  // Spin 0 sits in a field of 2^54, spins 1..10 in a field of 1. At b = 0
  // every term is (x - 1/2) a: +-2^54 for spin 0 and +-1 for the others. In
  // draw 0 (spin 0 up, the rest down) the ten -1 terms vanish in rounding
  // against 2^54; draw 1 (spin 0 down, seven up, three down) then sums
  // exactly to +4. The ordered sum is +4 while the exact sum of its terms is
  // -6: the sign must be the ordered sum's.
  std::vector<double> h(11, 1.0);
  h[0] = std::ldexp(1.0, 54);
  const graph::Graph g = make_graph(11, h, {});
  States st(2, std::vector<int8_t>(11, -1));
  st[0][0] = 1;
  for (int i = 1; i <= 7; ++i) st[1][i] = 1;
  certify::PseudoLikelihood pl(g, st);
  ASSERT_TRUE(pl.compact());
  EXPECT_EQ(pl.g(0.0), 4.0);
  EXPECT_EQ(g_reference(g, st, 0.0), 4.0);
  using S = certify::PseudoLikelihood::Sign;
  EXPECT_EQ(pl.sign_of_g(0.0), S::Positive);  // no ordered sum known yet
  EXPECT_EQ(pl.sign_of_g(0.0), S::Positive);  // with the one just computed
  for (double b : {1e-300, -1e-300, 1e-20, -1e-20}) {
    const double gv = pl.g(b);
    EXPECT_EQ(pl.sign_of_g(b), gv > 0 ? S::Positive : gv < 0 ? S::Negative : S::Zero) << b;
  }
}

TEST(FitBeta, NoPairsOrNoSignChange) {
  // No couplings and no fields: every field is 0, nothing to fit.
  const graph::Graph empty = make_graph(3, {}, {});
  const samples::Samples d = draw(empty, 1.0, 1, 0, 30, 1);
  const certify::BetaFit none = certify::fit_beta(empty, d.states);
  EXPECT_TRUE(std::isnan(none.beta_eff));
  EXPECT_EQ(none.var, kInf);
  const certify::Certificate c = judge(empty, 1.0, d);
  EXPECT_TRUE(std::isnan(c.beta_eff));
  EXPECT_TRUE(std::isnan(c.beta_lo));
  EXPECT_TRUE(std::isnan(c.beta_hi));
  for (const auto& fd : c.findings) EXPECT_NE(fd.kind(), 0u);
  // Every draw agrees with its fields: g > 0 everywhere, beta_eff = +60 with
  // an infinite interval and no mismatch.
  const graph::Graph up = make_graph(3, {1.0, 2.0, 0.5}, {});
  const States st(40, {1, 1, 1});
  const certify::Certificate cu = certify::certify(up, 1.0, st, std::vector<double>(40, -3.5));
  EXPECT_EQ(cu.beta_eff, 60.0);
  EXPECT_EQ(cu.beta_lo, -kInf);
  EXPECT_EQ(cu.beta_hi, kInf);
  for (const auto& fd : cu.findings) EXPECT_NE(fd.kind(), 0u);
  // Every draw against its fields: -60.
  const States down(40, {-1, -1, -1});
  EXPECT_EQ(certify::fit_beta(up, down).beta_eff, -60.0);
}

// ---- Certificates of real chains -------------------------------------------------

TEST(Certify, DrawsAtTheRequestedBetaPass) {
  struct Case {
    uint32_t n;
    double beta;
  };
  for (const Case c : {Case{6, 0.5}, Case{8, 1.0}, Case{10, 0.7}, Case{12, 0.4}}) {
    for (uint64_t seed : {3, 4}) {
      SCOPED_TRACE("n=" + std::to_string(c.n) + " seed=" + std::to_string(seed));
      const graph::Graph g = random_graph(c.n, c.n);
      const samples::Samples d = draw(g, c.beta, seed, 200, 4000, 3);
      const certify::Certificate cert = judge(g, c.beta, d);
      EXPECT_TRUE(cert.passed()) << (cert.findings.empty() ? "" : cert.findings[0].fmt());
      EXPECT_LE(cert.beta_lo, c.beta);
      EXPECT_GE(cert.beta_hi, c.beta);
      ASSERT_TRUE(cert.tv.has_value());
      ASSERT_TRUE(cert.floor.has_value());
      EXPECT_LT(*cert.tv, *cert.floor);
      EXPECT_EQ(*cert.floor, 0.5 * std::sqrt(std::ldexp(1.0, c.n) / cert.ess));
      EXPECT_GE(cert.tau, 0.5);
      EXPECT_EQ(cert.ess, 4000 / (2 * cert.tau));
      EXPECT_EQ(cert.draws, 4000u);
      EXPECT_EQ(cert.requested, c.beta);
    }
  }
}

TEST(Certify, DrawsAtAnotherBetaAreCaught) {
  const graph::Graph g = random_graph(8, 8);
  const samples::Samples d = draw(g, 0.3, 5, 200, 4000, 3);
  const certify::Certificate c = judge(g, 1.2, d);
  ASSERT_EQ(kinds(c), (std::vector<uint32_t>{0, 2}));
  EXPECT_LT(c.beta_hi, 1.2);
  EXPECT_NEAR(c.beta_eff, 0.3, 0.1);
  EXPECT_EQ(c.findings[0].fmt(), "sampled at beta " + f(c.beta_eff, 4) + " (95% CI " +
                                     f(c.beta_lo, 4) + ".." + f(c.beta_hi, 4) +
                                     "), not the requested 1.2000");
  EXPECT_EQ(c.findings[1].fmt(), "total variation " + f(*c.tv, 4) + " exceeds the " +
                                     f(*c.floor, 4) +
                                     " sampling-noise floor, so the difference is real rather "
                                     "than finite-sample scatter");
  // Judged at the beta they were drawn at, the same draws pass.
  EXPECT_TRUE(judge(g, 0.3, d).passed());
}

TEST(Certify, AChainThatHasNotMixedIsCaught) {
  // A cold ferromagnetic torus from a random start, without burn-in: the
  // coarsening domains first stay near magnetisation 0, then one phase takes
  // over; the magnetisation drifts and the draws are strongly correlated.
  const graph::Graph g = torus(12);
  const samples::Samples d = draw(g, 1.0, 3, 0, 300, 1);
  const certify::Certificate c = judge(g, 1.0, d);
  const std::vector<uint32_t> k = kinds(c);
  ASSERT_EQ(k, (std::vector<uint32_t>{1, 3}));
  EXPECT_FALSE(c.tv.has_value());  // 144 spins: no exact comparison
  const auto& corr = std::get<certify::Correlated>(c.findings[0].what);
  EXPECT_EQ(corr.draws, 300u);
  EXPECT_EQ(corr.tau, c.tau);
  EXPECT_EQ(corr.ess, c.ess);
  EXPECT_EQ(c.findings[0].fmt(), "draws are correlated: tau_int " + f(c.tau, 1) + ", so 300 draws are worth about " +
                                     f(c.ess, 0) + " independent samples; thin the chain or run longer");
  // The drift figures: means of the magnetisation over the first and last thirds.
  const std::vector<double> m = certify::magnetizations(d.states, 144.0);
  double early = 0, late = 0;
  for (int r = 0; r < 100; ++r) early += m[r], late += m[200 + r];
  early /= 100, late /= 100;
  const auto& mv = std::get<certify::StillMoving>(c.findings[1].what);
  EXPECT_NEAR(mv.early_mean, early, 1e-12);
  EXPECT_NEAR(mv.late_mean, late, 1e-12);
  EXPECT_GT(mv.gap, 4.0);
  EXPECT_EQ(c.findings[1].fmt(), "the chain was still moving: early draws average " + f(mv.early_mean, 4) +
                                     " and late ones " + f(mv.late_mean, 4) + ", a gap of " +
                                     f(mv.gap, 1) + " standard errors; burn in for longer");
}

TEST(Certify, EdgeCases) {
  // 15 draws: only TooFew, nothing computed.
  const graph::Graph g = random_graph(5, 1);
  const samples::Samples d15 = draw(g, 1.0, 1, 0, 15, 1);
  const certify::Certificate c15 = judge(g, 1.0, d15);
  ASSERT_EQ(kinds(c15), (std::vector<uint32_t>{4}));
  EXPECT_EQ(std::get<certify::TooFew>(c15.findings[0].what).draws, 15u);
  for (double v : {c15.beta_eff, c15.beta_lo, c15.beta_hi, c15.tau, c15.ess}) EXPECT_TRUE(std::isnan(v));
  EXPECT_FALSE(c15.tv.has_value());
  EXPECT_FALSE(c15.floor.has_value());
  EXPECT_EQ(c15.draws, 15u);

  // One state repeated: tau +inf, ess 1, and the text shows "inf".
  const graph::Graph up = make_graph(3, {1.0, 2.0, 0.5}, {});
  const certify::Certificate rep =
      certify::certify(up, 1.0, States(20, {1, 1, 1}), std::vector<double>(20, -3.5));
  EXPECT_EQ(rep.tau, kInf);
  EXPECT_EQ(rep.ess, 1.0);
  ASSERT_FALSE(rep.findings.empty());
  EXPECT_EQ(rep.findings[0].fmt(),
            "draws are correlated: tau_int inf, so 20 draws are worth about 1 independent samples; "
            "thin the chain or run longer");
}

TEST(Certify, ExactComparisonLimitsAndTheTooFewFloor) {
  // 20 spins and 100 draws: the floor exceeds 1, so the last finding is
  // TooFew while tv is still stored. 21 spins: no comparison at all.
  for (uint32_t n : {20u, 21u}) {
    const graph::Graph g = random_graph(n, 2);
    const samples::Samples d = draw(g, 0.5, 1, 10, 100, 1);
    const certify::Certificate c = judge(g, 0.5, d);
    if (n == 20) {
      ASSERT_TRUE(c.tv.has_value());
      ASSERT_TRUE(c.floor.has_value());
      EXPECT_GE(*c.floor, 0.5 * std::sqrt(std::ldexp(1.0, 20) / 100));
      ASSERT_FALSE(c.findings.empty());
      EXPECT_EQ(c.findings.back().kind(), 4u);
      EXPECT_EQ(c.findings.back().fmt(),
                "100 draws is too few to certify anything: the sampling-noise floor for a state "
                "space this large reaches or exceeds 1, which is the most a total variation can "
                "be, so a distributional comparison here cannot distinguish a good sampler from "
                "pure noise. Draw more, or certify a smaller model");
      EXPECT_GT(*c.tv, 0.5);  // 100 draws over a million states
    } else {
      EXPECT_FALSE(c.tv.has_value());
      EXPECT_FALSE(c.floor.has_value());
      for (const auto& fd : c.findings) EXPECT_NE(fd.kind(), 4u);
    }
  }
}

TEST(Certify, NaNTotalVariationFailsTheComparison) {
  // Judged against beta = +inf, the exact probabilities are inf - inf: tv is
  // NaN, and that must count as a failed comparison, not as a pass.
  const graph::Graph g = random_graph(4, 3);
  const samples::Samples d = draw(g, 0.5, 1, 100, 2000, 2);
  const certify::Certificate c = judge(g, kInf, d);
  ASSERT_TRUE(c.tv.has_value());
  EXPECT_TRUE(std::isnan(*c.tv));
  EXPECT_FALSE(c.passed());
  ASSERT_EQ(kinds(c), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(c.findings[1].fmt(), "total variation NaN exceeds the " + f(*c.floor, 4) +
                                     " sampling-noise floor, so the difference is real rather "
                                     "than finite-sample scatter");
  EXPECT_TRUE(judge(g, 0.5, d).passed());
}

TEST(Findings, TextsOfEveryKind) {
  using namespace certify;
  struct Case {
    Finding finding;
    const char* text;
  };
  const Case cases[] = {
      {{BetaMismatch{1.0, 0.71234, 0.60004, 0.82345}},
       "sampled at beta 0.7123 (95% CI 0.6000..0.8235), not the requested 1.0000"},
      {{BetaMismatch{kNaN, 60.0, -kInf, kInf}},
       "sampled at beta 60.0000 (95% CI -inf..inf), not the requested NaN"},
      {{Correlated{12.34, 40.6, 1000}},
       "draws are correlated: tau_int 12.3, so 1000 draws are worth about 41 independent "
       "samples; thin the chain or run longer"},
      {{TotalVariation{0.25, 0.125}},
       "total variation 0.2500 exceeds the 0.1250 sampling-noise floor, so the difference is real "
       "rather than finite-sample scatter"},
      {{StillMoving{0.5, -0.25, 7.25}},
       "the chain was still moving: early draws average 0.5000 and late ones -0.2500, a gap of 7.2 "
       "standard errors; burn in for longer"},
      {{TooFew{15}},
       "15 draws is too few to certify anything: the sampling-noise floor for a state space this "
       "large reaches or exceeds 1, which is the most a total variation can be, so a distributional "
       "comparison here cannot distinguish a good sampler from pure noise. Draw more, or certify a "
       "smaller model"},
  };
  uint32_t kind = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.finding.fmt(), c.text);
    EXPECT_GE(c.finding.kind(), kind);
    kind = c.finding.kind();
  }
}

// ---- Exports ------------------------------------------------------------------

TEST(CertExports, ReadTheStoredCertificate) {
  QvBuilder* b = qv_builder_new(6);
  Pcg32 r(2, 2);
  for (uint32_t i = 0; i < 6; ++i) {
    qv_builder_bias(b, i, r.next_f64() - 0.5);
    qv_builder_couple(b, i, (i + 1) % 6, r.next_f64() - 0.3);
  }
  QvSim* s = qv_builder_build(b, 0.2, 8);
  ffi::Sim& sim = *s;
  // Draws at 0.2 judged as 0.2: a pass.
  ASSERT_EQ(qv_collect(s, 100, 3000, 2), 1u);
  const certify::Certificate& c = *sim.certificate;
  EXPECT_EQ(qv_cert_passed(s), 1u);
  EXPECT_EQ(qv_cert_findings(s), 0u);
  EXPECT_EQ(qv_cert_finding(s, 0, nullptr, 0), 0u);
  EXPECT_EQ(qv_cert_beta_eff(s), c.beta_eff);
  EXPECT_EQ(qv_cert_beta_lo(s), c.beta_lo);
  EXPECT_EQ(qv_cert_beta_hi(s), c.beta_hi);
  EXPECT_EQ(qv_cert_tau(s), c.tau);
  EXPECT_EQ(qv_cert_ess(s), c.ess);
  EXPECT_EQ(qv_cert_tv(s), *c.tv);
  EXPECT_EQ(qv_cert_floor(s), *c.floor);
  // The certificate judges exactly the stored draws.
  const certify::Certificate again =
      certify::certify(sim.graph, sim.beta, sim.samples->states, sim.samples->energies);
  EXPECT_EQ(again.beta_eff, c.beta_eff);
  EXPECT_EQ(*again.tv, *c.tv);
  // 16 draws are worth at most 16 independent samples, fewer than 50: the
  // certificate reports them as correlated, and the text reads back in full
  // and truncated.
  ASSERT_EQ(qv_certify(s, 16, 1), 1u);
  EXPECT_EQ(sim.certificate->draws, 16u);
  const uint32_t k = qv_cert_findings(s);
  ASSERT_GT(k, 0u);
  EXPECT_EQ(qv_cert_passed(s), 0u);
  const std::string full = sim.certificate->findings[0].fmt();
  EXPECT_EQ(qv_cert_finding(s, 0, nullptr, 0), full.size());
  EXPECT_EQ(finding_text(s, 0), full);
  uint8_t ten[16] = {};
  EXPECT_EQ(qv_cert_finding(s, 0, ten, 10), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ten), 10), full.substr(0, 10));
  EXPECT_EQ(ten[10], 0);
  EXPECT_EQ(qv_cert_finding(s, k, ten, 10), 0u);
  qv_free(s);
}

TEST(CertExports, TvAbsentAboveTwentySpins) {
  QvBuilder* b = qv_builder_new(21);
  for (uint32_t i = 0; i < 21; ++i) qv_builder_couple(b, i, (i + 1) % 21, 0.5);
  QvSim* s = qv_builder_build(b, 0.3, 1);
  ASSERT_EQ(qv_certify(s, 64, 1), 1u);
  EXPECT_TRUE(std::isnan(qv_cert_tv(s)));
  EXPECT_TRUE(std::isnan(qv_cert_floor(s)));
  EXPECT_FALSE(std::isnan(qv_cert_beta_eff(s)));
  qv_free(s);
}
