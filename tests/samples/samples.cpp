// Sample sets and their statistics: estimates against exact enumeration,
// the collection's chain, counters and slots, distinct states, and the
// exports of the family.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ffi/ffi.h"
#include "gibbs/gibbs.h"
#include "quorvel.h"
#include "rng/rng.h"
#include "samples/samples.h"

using namespace quorvel;

namespace {

// Infinite and NaN values serve as beta, tolerances, weights and Population parameters, so the
// tests can check how each path treats non-finite input.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One coupling of strength J between spins i and j, passed to qv_builder_couple and summed in
// Problem::energy with a minus sign.
struct Edge {
  uint32_t i, j;
  double J;
};

// A small problem kept as plain data so the test can enumerate it itself.
struct Problem {
  uint32_t n;
  std::vector<double> h;
  std::vector<Edge> edges;

  // Builds a QvSim through the builder exports and skips zero fields, so only nonzero biases reach
  // qv_builder_bias; each caller releases the handle with qv_free.
  QvSim* sim(double beta, uint64_t seed) const {
    QvBuilder* b = qv_builder_new(n);
    for (uint32_t i = 0; i < n; ++i)
      if (h[i] != 0.0) qv_builder_bias(b, i, h[i]);
    for (const Edge& e : edges) qv_builder_couple(b, e.i, e.j, e.J);
    return qv_builder_build(b, beta, seed);
  }
  // E(s) = -sum h_i s_i - sum J s_i s_j over spins of +1 or -1; for example n=2, h={0.5, 0}, one
  // edge J=1 and s={1, -1} give -0.5 + 1 = 0.5.
  double energy(const std::vector<int>& s) const {
    double e = 0.0;
    for (uint32_t i = 0; i < n; ++i) e -= h[i] * s[i];
    for (const Edge& ed : edges) e -= ed.J * s[ed.i] * s[ed.j];
    return e;
  }
};

// Random couplings and fields on a sparse random graph plus a ring, so that
// the problem is connected and frustrated.
Problem random_problem(uint32_t n, uint64_t seed) {
  // The stream is fixed at 99, so only the seed chooses the problem and every run of a case sees
  // the same couplings.
  Pcg32 r(seed, 99);
  Problem p{n, std::vector<double>(n), {}};
  // Fields are uniform in [-0.5, 0.5).
  for (uint32_t i = 0; i < n; ++i) p.h[i] = r.next_f64() - 0.5;
  // Ring couplings are 1.2 * (u - 0.4), in [-0.48, 0.72): mostly positive but sometimes negative,
  // which frustrates the ring; the edge from n-1 wraps back to spin 0.
  for (uint32_t i = 0; i < n; ++i) p.edges.push_back({i, (i + 1) % n, 1.2 * (r.next_f64() - 0.4)});
  // n extra pairs are drawn, and pairs that are a self-loop or ring neighbours are dropped, so at
  // most n edges are added; a repeat of an earlier random pair is not excluded.
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t i = r.next_u32() % n, j = r.next_u32() % n;
    if (i != j && (i + 1) % n != j && (j + 1) % n != i) p.edges.push_back({i, j, r.next_f64() - 0.5});
  }
  return p;
}

// Exact Boltzmann expectations of energy, magnetisation, every spin and every pair.
struct Exact {
  double energy = 0, magnetization = 0;
  std::vector<double> spin;
  std::vector<std::vector<double>> pair;
};

// Two passes over all 2^n states: the first finds the lowest energy, the second weights each state
// by exp(-beta (E - emin)), so the largest weight is 1 and nothing overflows; the shift cancels
// when dividing by z. Cost grows as 2^n n^2 because of the pair table, so n is kept at 12 or less.
Exact enumerate(const Problem& p, double beta) {
  const uint32_t n = p.n;
  Exact x;
  x.spin.assign(n, 0.0);
  x.pair.assign(n, std::vector<double>(n, 0.0));
  std::vector<int> s(n);
  double emin = kInf;
  for (uint64_t k = 0; k < (1ull << n); ++k) {
    // Bit i of k sets spin i, 1 to +1 and 0 to -1; k=5 with n=3 gives s = {+1, -1, +1}.
    for (uint32_t i = 0; i < n; ++i) s[i] = (k >> i) & 1 ? 1 : -1;
    emin = std::min(emin, p.energy(s));
  }
  double z = 0;
  for (uint64_t k = 0; k < (1ull << n); ++k) {
    for (uint32_t i = 0; i < n; ++i) s[i] = (k >> i) & 1 ? 1 : -1;
    const double e = p.energy(s);
    const double w = std::exp(-beta * (e - emin));
    z += w;
    x.energy += w * e;
    double m = 0;
    for (uint32_t i = 0; i < n; ++i) {
      m += s[i];
      x.spin[i] += w * s[i];
      // The full n x n table is filled, including the diagonal, which is always 1.
      for (uint32_t j = 0; j < n; ++j) x.pair[i][j] += w * s[i] * s[j];
    }
    // Magnetisation is the per-spin mean m / n, so it lies in [-1, 1].
    x.magnetization += w * m / n;
  }
  x.energy /= z;
  x.magnetization /= z;
  for (uint32_t i = 0; i < n; ++i) {
    x.spin[i] /= z;
    for (uint32_t j = 0; j < n; ++j) x.pair[i][j] /= z;
  }
  return x;
}

// Exposes the ffi::Sim behind a handle so tests can read and set spins, sweeps, the ledger and the
// samples and certificate slots.
ffi::Sim& inside(QvSim* s) { return *s; }

// Two-call copy-out: a null buffer with capacity 0 returns the width, then the sized buffer is
// filled.
std::vector<int8_t> state_of(QvSim* s, uint32_t i) {
  std::vector<int8_t> out(qv_samples_state(s, i, nullptr, 0));
  qv_samples_state(s, i, out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// Unwraps a result, recording a failure and returning all-NaN fields when it holds an error
// instead of an Estimate.
samples::Estimate estimate_of(const samples::EstimateResult& r) {
  const auto* e = std::get_if<samples::Estimate>(&r);
  EXPECT_NE(e, nullptr);
  return e ? *e : samples::Estimate{kNaN, kNaN, kNaN, kNaN};
}

// Wraps states and energies as an unweighted chain with beta 1, burn-in 0 and thin 1, the
// provenance that gets a chain tau and error bars.
samples::Samples chain_set(std::vector<std::vector<int8_t>> states, std::vector<double> energies) {
  return samples::Samples(std::move(states), std::move(energies), std::nullopt,
                          samples::Chain{1.0, 0, 1});
}

}  // namespace

// ---- Estimates against enumeration -----------------------------------------

TEST(Estimates, AgreeWithEnumerationWithinTheirErrorBars) {
  struct Case {
    uint32_t n;
    uint64_t problem_seed;
    double beta;
    uint32_t thin;
  };
  // n at most 12 keeps exact enumeration to 4096 states per pass.
  const Case cases[] = {{8, 1, 0.7, 1}, {10, 2, 1.0, 2}, {12, 3, 0.4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n));
    const Problem p = random_problem(c.n, c.problem_seed);
    const Exact x = enumerate(p, c.beta);
    double z2 = 0;
    int count = 0;
    // out holds mean, std_err, n_eff and tau in that order; each estimate must have a positive
    // error bar, more than one effective draw and tau at least 0.5, and must land within 5
    // standard errors of the exact value.
    auto check = [&](const double* out, double exact, const char* what) {
      SCOPED_TRACE(what);
      ASSERT_GT(out[1], 0.0);
      ASSERT_GT(out[2], 1.0);
      ASSERT_GE(out[3], 0.5);
      const double z = (out[0] - exact) / out[1];
      EXPECT_LT(std::fabs(z), 5.0) << "mean " << out[0] << " exact " << exact << " se " << out[1];
      z2 += z * z;
      ++count;
    };
    // Six independent chains per case; z2 and count gather every check across all of them for the
    // mean-square test below.
    for (uint64_t seed = 10; seed < 16; ++seed) {
      QvSim* s = p.sim(c.beta, seed);
      // Burn-in 100, then 3000 draws at the case's thinning; the export returns 1 on success.
      ASSERT_EQ(qv_collect(s, 100, 3000, c.thin), 1u);
      double out[4];
      ASSERT_EQ(qv_samples_mean_energy(s, out), 1u);
      check(out, x.energy, "energy");
      ASSERT_EQ(qv_samples_magnetization(s, out), 1u);
      check(out, x.magnetization, "magnetization");
      for (uint32_t i = 0; i < c.n; ++i) {
        ASSERT_EQ(qv_samples_mean_spin(s, i, out), 1u);
        check(out, x.spin[i], "spin");
      }
      // Only a subset of pairs (i in steps of 3, j > i in steps of 2) is checked, to limit the
      // number of estimates.
      for (uint32_t i = 0; i < c.n; i += 3)
        for (uint32_t j = i + 1; j < c.n; j += 2) {
          ASSERT_EQ(qv_samples_correlation(s, i, j, out), 1u);
          check(out, x.pair[i][j], "pair");
        }
      qv_free(s);
    }
    // Honest error bars: the z-scores have a mean square near 1; bars that
    // ignore the chain's correlation would inflate it, absurdly wide bars
    // would shrink it towards 0.
    const double ms = z2 / count;
    EXPECT_LT(ms, 3.0);
    EXPECT_GT(ms, 0.2);
  }
}

// The expected n_eff per provenance is listed in the table; every finite one lies in [1, 4], and
// Enumerated's infinite n_eff means a zero error bar.
TEST(Estimates, ProvenanceDecidesTheErrorBar) {
  using samples::Samples;
  const std::vector<std::vector<int8_t>> four = {{1}, {-1}, {1}, {1}};
  const std::vector<double> v = {1, 2, 3, 4};  // mean 2.5, unbiased variance 5/3
  struct Case {
    samples::Provenance prov;
    double n_eff;
  };
  const Case cases[] = {
      {samples::Population{2.0}, 2.0},  {samples::Population{0.5}, 4.0},
      {samples::Population{kNaN}, 4.0}, {samples::Population{kInf}, 4.0},
      {samples::Population{1e9}, 1.0},  {samples::Enumerated{}, kInf},
      {samples::Chain{1.0, 0, 1}, 1.0},  // fewer than 16 draws: tau NaN, n_eff 1
  };
  for (const Case& c : cases) {
    Samples s(four, {0, 0, 0, 0}, std::nullopt, c.prov);
    const samples::Estimate e = estimate_of(s.estimate(v));
    EXPECT_DOUBLE_EQ(e.mean, 2.5);
    EXPECT_EQ(e.n_eff, c.n_eff);
    // std_err = sqrt(unbiased variance / n_eff); for n_eff 2 that is sqrt(5/6), about 0.913.
    const double se = std::isfinite(c.n_eff) ? std::sqrt((5.0 / 3.0) / c.n_eff) : 0.0;
    EXPECT_DOUBLE_EQ(e.std_err, se);
    EXPECT_TRUE(std::isnan(e.tau));
    if (std::holds_alternative<samples::Chain>(c.prov)) {
      EXPECT_TRUE(std::isnan(s.tau));
    }
  }
  // Weighted sets: the weighted sum over the weights given, no sampling error.
  Samples w(four, {0, 0, 0, 0}, std::vector<double>{0.5, 0.25, 0.25}, samples::Population{3.0});
  const samples::Estimate e = estimate_of(w.estimate(v));
  EXPECT_DOUBLE_EQ(e.mean, 0.5 + 0.5 + 0.75);
  EXPECT_EQ(e.std_err, 0.0);
  EXPECT_EQ(e.n_eff, kInf);
  EXPECT_TRUE(std::isnan(e.tau));
  // Refusals.
  Samples m(four, {0, 0, 0, 0}, std::nullopt, samples::Method{"tabu"});
  const auto refused = m.estimate(v);
  const auto* err = std::get_if<samples::SampleError>(&refused);
  ASSERT_NE(err, nullptr);
  ASSERT_TRUE(std::holds_alternative<samples::NotDistributional>(*err));
  EXPECT_EQ(std::get<samples::NotDistributional>(*err).method, "tabu");
  // The empty set refuses estimates with Empty, has width 0, a NaN best energy and no degenerate
  // states.
  Samples empty({}, {}, std::nullopt, samples::Chain{});
  const auto none = empty.mean_energy();
  ASSERT_TRUE(std::holds_alternative<samples::SampleError>(none));
  EXPECT_TRUE(std::holds_alternative<samples::Empty>(std::get<samples::SampleError>(none)));
  EXPECT_EQ(empty.width, 0u);
  EXPECT_TRUE(std::isnan(empty.best_energy()));
  EXPECT_TRUE(empty.degeneracy(1.0).empty());
}

TEST(Estimates, RepeatedStateHasNoSpreadAndOneEffectiveDraw) {
  // Twenty copies of one state: the constant series gives an infinite tau, so n_eff drops to 1 and
  // the zero spread gives a zero error bar.
  const samples::Samples s = chain_set(std::vector<std::vector<int8_t>>(20, {1, -1, 1}),
                                       std::vector<double>(20, -2.0));
  EXPECT_EQ(s.tau, kInf);
  const samples::Estimate e = estimate_of(s.mean_spin(1));
  EXPECT_EQ(e.mean, -1.0);
  EXPECT_EQ(e.std_err, 0.0);
  EXPECT_EQ(e.n_eff, 1.0);
  EXPECT_EQ(e.tau, kInf);
  EXPECT_EQ(s.distinct().size(), 1u);
  for (double tol : {0.0, 3.0, kInf}) EXPECT_EQ(s.degeneracy(tol).size(), 1u);
  // Taken literally, a negative or NaN tolerance admits nothing here; the
  // export turns both into 0 first.
  for (double tol : {-1.0, kNaN}) EXPECT_EQ(s.degeneracy(tol).size(), 0u);
}

TEST(Estimates, ChainTauIsTheLargerOfEnergyAndMagnetisation) {
  // Energies alternate (anticorrelated, tau_int 0.5) while the magnetisation
  // drifts slowly (large tau_int): the set's tau follows the slower series.
  std::vector<std::vector<int8_t>> st;
  std::vector<double> en;
  for (int k = 0; k < 64; ++k) {
    // Spin 0 is +1 for the first 32 draws and -1 after, while spin 1 stays +1, so the
    // magnetisation steps once from 1 to 0 halfway through the chain.
    st.push_back({static_cast<int8_t>(k < 32 ? 1 : -1), 1});
    en.push_back(k % 2 ? 1.0 : -1.0);
  }
  const samples::Samples s = chain_set(st, en);
  const double tm = certify::tau_int(certify::magnetizations(st, 2.0));
  // A strictly alternating +1, -1 series gives tau_int of exactly 0.5.
  EXPECT_EQ(certify::tau_int(en), 0.5);
  EXPECT_GT(tm, 3.0);
  EXPECT_EQ(s.tau, tm);
  // An estimate of the alternating energies still uses the chain's tau.
  EXPECT_EQ(estimate_of(s.mean_energy()).tau, tm);
}

TEST(Samples, MixedWidthsAreAnInternalFault) {
  // The threadsafe style re-runs the test binary for each death statement; the messages are
  // matched as regular expressions.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first set mixes widths 2 and 1; the second has one state but two energies.
  EXPECT_DEATH(chain_set({{1, 1}, {1}}, {0.0, 0.0}), "every state must have the same width");
  EXPECT_DEATH(chain_set({{1, 1}}, {0.0, 0.0}), "one energy per state");
}

// ---- Distinct states ---------------------------------------------------------

TEST(Distinct, OrderedByEnergyThenStateWithFirstEnergyKept) {
  // A fixed seed makes all twenty rounds repeatable.
  Pcg32 r(5, 5);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<int8_t>> st;
    std::vector<double> en;
    const int draws = 40 + round;
    for (int k = 0; k < draws; ++k) {
      std::vector<int8_t> s(4);
      for (auto& v : s) v = r.next_f64() < 0.5 ? 1 : -1;
      st.push_back(s);
      // Few energy levels, so many ties between different states.
      en.push_back(static_cast<double>(r.next_u32() % 3));
    }
    const samples::Samples set = chain_set(st, en);
    // Reference: first-occurrence energy and count per state, then a strict
    // order on (energy, state).
    std::map<std::vector<int8_t>, std::pair<double, uint64_t>> ref;
    for (int k = 0; k < draws; ++k) {
      auto it = ref.find(st[k]);
      // Only the first occurrence stores an energy; later draws of the same state just add to its
      // count, matching the "first energy kept" rule.
      if (it == ref.end()) it = ref.emplace(st[k], std::make_pair(en[k], uint64_t{0})).first;
      ++it->second.second;
    }
    std::vector<std::tuple<double, std::vector<int8_t>, uint64_t>> want;
    for (auto& [s, ec] : ref) want.emplace_back(ec.first, s, ec.second);
    // Tuples sort by energy, then by state as a signed byte vector; counts never decide, because
    // the states in the map are distinct.
    std::sort(want.begin(), want.end());
    const auto got = set.distinct();
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].energy, std::get<0>(want[k]));
      EXPECT_EQ(got[k].state, std::get<1>(want[k]));
      EXPECT_EQ(got[k].count, std::get<2>(want[k]));
    }
    // Degeneracy: the prefix within tol of the first minimum.
    const double emin = *std::min_element(en.begin(), en.end());
    for (double tol : {0.0, 0.5, 1.0, 2.0}) {
      const auto deg = set.degeneracy(tol);
      size_t expect = 0;
      for (auto& w : want) expect += std::get<0>(w) <= emin + tol;
      ASSERT_EQ(deg.size(), expect);
      // Degeneracy must be a prefix of distinct(), in the same order.
      for (size_t k = 0; k < deg.size(); ++k) EXPECT_EQ(deg[k].state, got[k].state);
    }
  }
}

TEST(Distinct, SignedByteOrderOnTies) {
  // -1 sorts before +1 when the energies tie.
  const samples::Samples set = chain_set({{1, 1}, {-1, 1}, {1, -1}, {-1, -1}}, {0, 0, 0, 0});
  const auto d = set.distinct();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].state, (std::vector<int8_t>{-1, -1}));
  EXPECT_EQ(d[1].state, (std::vector<int8_t>{-1, 1}));
  EXPECT_EQ(d[2].state, (std::vector<int8_t>{1, -1}));
  EXPECT_EQ(d[3].state, (std::vector<int8_t>{1, 1}));
}

TEST(Distinct, NaNEnergiesGiveEveryStateOnceWithItsCount) {
  // "NaN equals anything" is no strict weak order; the sort must still be
  // well defined, keep every record and be repeatable.
  Pcg32 r(8, 1);
  std::vector<std::vector<int8_t>> st;
  std::vector<double> en;
  std::map<std::vector<int8_t>, uint64_t> counts;
  for (int k = 0; k < 300; ++k) {
    std::vector<int8_t> s(5);
    for (auto& v : s) v = r.next_f64() < 0.5 ? 1 : -1;
    // pick 0, about a quarter of the draws, gives a NaN energy; the others get 1, 2 or 3.
    const uint32_t pick = r.next_u32() % 4;
    st.push_back(s);
    en.push_back(pick == 0 ? kNaN : static_cast<double>(pick));
    ++counts[s];
  }
  const samples::Samples set = chain_set(st, en);
  const auto a = set.distinct();
  // A second call is compared element by element to show the NaN ordering is repeatable.
  const auto b = set.distinct();
  ASSERT_EQ(a.size(), counts.size());
  std::map<std::vector<int8_t>, uint64_t> seen;
  for (size_t k = 0; k < a.size(); ++k) {
    seen[a[k].state] += a[k].count;
    EXPECT_EQ(a[k].state, b[k].state);
  }
  EXPECT_EQ(seen, counts);
  // With a NaN in front, the rest still merges by energy.
  const samples::Samples small = chain_set({{-1}, {1}}, {kNaN, 0.0});
  const auto d = small.distinct();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_TRUE(std::isnan(d[0].energy));
  EXPECT_EQ(d[1].energy, 0.0);
}

// ---- Collection through the exports -------------------------------------------

TEST(Collect, ContinuesTheSimsChain) {
  const Problem p = random_problem(9, 4);
  QvSim* s = p.sim(0.8, 21);
  ffi::Sim& sim = inside(s);
  // Setting the counter before collecting checks that the collection reads the sweep count when it
  // continues the chain.
  sim.sweeps = 5;  // as if the chain had already run five sweeps
  // What the collection must do: a fresh Sampler on the chain seed, started
  // from the Sim's spins.
  gibbs::Sampler ref(sim.graph, sim.beta, ffi::chain_seed(sim));
  ref.spins = sim.spins;
  // Burn-in 7, 40 draws and thin 2 make 7 + 40*2 = 87 sweeps.
  const samples::Samples want = ref.collect(7, 40, 2);
  ASSERT_EQ(qv_collect(s, 7, 40, 2), 1u);
  ASSERT_EQ(qv_samples_len(s), 40u);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(state_of(s, i), want.states[i]) << i;
  EXPECT_EQ(sim.samples->energies, want.energies);
  // The Sim's spins end where the reference chain ended, so a later call continues from there.
  EXPECT_EQ(sim.spins, ref.spins);
  // 5 earlier sweeps + 7 burn-in + 40 draws x thin 2 = 92.
  EXPECT_EQ(sim.sweeps, 5u + 7u + 80u);
  // Every stored energy is the energy of its state.
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(sim.graph.energy(state_of(s, i)), want.energies[i]);
  const auto& chain = std::get<samples::Chain>(sim.samples->provenance);
  EXPECT_EQ(chain.beta, 0.8);
  EXPECT_EQ(chain.burn_in, 7u);
  EXPECT_EQ(chain.thin, 2u);
  // qv_certify is a collection without burn-in that continues from there.
  gibbs::Sampler next(sim.graph, sim.beta, ffi::chain_seed(sim));
  next.spins = sim.spins;
  const samples::Samples want2 = next.collect(0, 16, 1);
  ASSERT_EQ(qv_certify(s, 16, 1), 1u);
  EXPECT_EQ(sim.samples->states, want2.states);
  EXPECT_EQ(sim.sweeps, 5u + 7u + 80u + 16u);
  // The continuation does not replay the first collection's opening draws.
  EXPECT_NE(want2.states, std::vector<std::vector<int8_t>>(want.states.begin(), want.states.begin() + 16));
  qv_free(s);
}

TEST(Collect, CountersAndRefusals) {
  const Problem p = random_problem(7, 5);
  QvSim* s = p.sim(0.5, 3);
  ffi::Sim& sim = inside(s);
  // n is held as uint64_t so it multiplies cleanly into the ledger comparisons.
  const uint64_t n = 7;

  // Fewer than 16 draws: nothing at all happens.
  const std::vector<int8_t> before = sim.spins;
  // Both exports refuse 15 draws and leave spins, counters and both slots untouched.
  EXPECT_EQ(qv_collect(s, 0, 15, 1), 0u);
  EXPECT_EQ(qv_certify(s, 15, 1), 0u);
  EXPECT_EQ(sim.spins, before);
  EXPECT_EQ(sim.sweeps, 0u);
  EXPECT_EQ(sim.ledger.updates, 0u);
  EXPECT_EQ(sim.ledger.reads, 0u);
  EXPECT_FALSE(sim.samples.has_value());
  EXPECT_FALSE(sim.certificate.has_value());

  // thin 0 counts as 1.
  ASSERT_EQ(qv_collect(s, 0, 16, 0), 1u);
  // 0 burn-in plus 16 draws at thin 1 give 16 sweeps.
  EXPECT_EQ(sim.sweeps, 16u);
  EXPECT_EQ(std::get<samples::Chain>(sim.samples->provenance).thin, 1u);

  const uint64_t u0 = sim.ledger.updates, r0 = sim.ledger.reads, w0 = sim.ledger.writes;
  ASSERT_EQ(qv_collect(s, 10, 100, 3), 1u);
  EXPECT_EQ(qv_samples_len(s), 100u);
  // Burn-in 10 + 100 draws x thin 3 = 310 sweeps.
  EXPECT_EQ(sim.sweeps, 16u + 310u);
  // Each sweep updates every spin once (310 x 7), each draw reads the whole state once (100 x 7),
  // and collection writes nothing to the ledger.
  EXPECT_EQ(sim.ledger.updates - u0, 310 * n);
  EXPECT_EQ(sim.ledger.reads - r0, 100 * n);
  EXPECT_EQ(sim.ledger.writes, w0);
  // qv_collect also fills the certificate slot, recording the 100 draws.
  EXPECT_EQ(sim.certificate->draws, 100u);

  // A refused call leaves both slots; a second collection replaces both.
  EXPECT_EQ(qv_collect(s, 0, 3, 1), 0u);
  EXPECT_EQ(qv_samples_len(s), 100u);
  EXPECT_EQ(sim.certificate->draws, 100u);
  // qv_certify replaces the samples slot too, so its length follows the 20 new draws.
  ASSERT_EQ(qv_certify(s, 20, 1), 1u);
  EXPECT_EQ(qv_samples_len(s), 20u);
  EXPECT_EQ(sim.certificate->draws, 20u);
  EXPECT_EQ(sim.samples->width, n);
  qv_free(s);
}

TEST(Collect, RefusesACollectionTooLargeToHold) {
  // 300000 spins x 2^32 - 1 draws is about 1.3e15 state bytes alone.
  QvBuilder* b = qv_builder_new(300000);
  QvSim* s = qv_builder_build(b, 1.0, 1);
  ffi::Sim& sim = inside(s);
  const std::vector<int8_t> before = sim.spins;
  // Both the draw count alone and the thinning of 2^32 - 1 make the request too large, and neither
  // export runs a sweep.
  EXPECT_EQ(qv_collect(s, 5, 0xFFFFFFFFu, 1), 0u);
  EXPECT_EQ(qv_certify(s, 0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(sim.sweeps, 0u);
  EXPECT_EQ(sim.ledger.updates, 0u);
  EXPECT_EQ(sim.spins, before);
  EXPECT_FALSE(sim.samples.has_value());
  EXPECT_FALSE(sim.certificate.has_value());
  qv_free(s);
}

TEST(Collect, AllUpDrawsHaveMagnetisationOneWithoutSpread) {
  // At beta = +inf with positive fields every update gives +1.
  Problem p{5, {1, 1, 1, 1, 1}, {{0, 1, 0.25}, {2, 3, 0.5}}};
  QvSim* s = p.sim(kInf, 2);
  ASSERT_EQ(qv_collect(s, 0, 20, 1), 1u);
  double out[4];
  ASSERT_EQ(qv_samples_magnetization(s, out), 1u);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], 1.0);  // a constant series: tau +inf, one effective draw
  EXPECT_EQ(out[3], kInf);
  EXPECT_EQ(qv_samples_chain_tau(s), kInf);
  EXPECT_EQ(qv_samples_distinct(s), 1u);
  // The export clamps negative and NaN tolerances to 0, and with a single distinct state every
  // tolerance gives 1.
  for (double tol : {-1.0, kNaN, 0.0, 10.0}) EXPECT_EQ(qv_samples_degeneracy(s, tol), 1u);
  EXPECT_EQ(qv_samples_best_energy(s), -5.75);
  qv_free(s);
}

TEST(Collect, DegeneracyCountsStatesNearTheLowestEnergy) {
  // At beta 0 the draws cover the energy levels -2, -1, 0, 1, 2, several
  // states per level; tol <= 0 or NaN keeps only the lowest level.
  Problem p{4, {0.5, 0.5, 0, 0}, {{2, 3, 1.0}}};
  QvSim* s = p.sim(0.0, 9);
  ASSERT_EQ(qv_collect(s, 0, 400, 1), 1u);
  ffi::Sim& sim = inside(s);
  const double best = qv_samples_best_energy(s);
  EXPECT_EQ(best, *std::min_element(sim.samples->energies.begin(), sim.samples->energies.end()));
  std::map<std::vector<int8_t>, double> distinct;
  // Energy depends only on the state, so overwriting a map entry with a later draw's energy keeps
  // the same value.
  for (uint32_t i = 0; i < qv_samples_len(s); ++i) distinct[state_of(s, i)] = sim.samples->energies[i];
  EXPECT_EQ(qv_samples_distinct(s), distinct.size());
  for (double tol : {-1.0, kNaN, 0.0, 0.5, 1.0, 2.0, 3.0}) {
    // Mirrors the export's clamp: NaN > 0 is false, so NaN and negative tolerances both become 0.
    const double t = tol > 0 ? tol : 0.0;
    uint32_t want = 0;
    for (auto& [st, e] : distinct) want += e <= best + t;
    EXPECT_EQ(qv_samples_degeneracy(s, tol), want) << tol;
  }
  EXPECT_EQ(qv_samples_degeneracy(s, -1.0), qv_samples_degeneracy(s, 0.0));
  qv_free(s);
}

// A null handle and a Sim that never collected must answer alike: zero counts, NaN values and no
// writes to the caller's buffers.
TEST(Exports, EmptyResultsForNullHandlesAndEmptySlots) {
  double out[4] = {7, 7, 7, 7};
  int8_t buf[4];
  uint8_t text[4];
  const Problem p = random_problem(4, 1);
  QvSim* fresh = p.sim(1.0, 1);
  for (QvSim* s : {static_cast<QvSim*>(nullptr), fresh}) {
    // Collection is tried only on the null handle, so the fresh Sim keeps its empty slots for the
    // checks that follow.
    if (s == nullptr) {
      EXPECT_EQ(qv_collect(s, 0, 100, 1), 0u);
      EXPECT_EQ(qv_certify(s, 100, 1), 0u);
    }
    EXPECT_EQ(qv_samples_len(s), 0u);
    EXPECT_EQ(qv_samples_state(s, 0, buf, 4), 0u);
    EXPECT_EQ(qv_samples_state(s, 0, nullptr, 0), 0u);
    EXPECT_TRUE(std::isnan(qv_samples_best_energy(s)));
    EXPECT_TRUE(std::isnan(qv_samples_chain_tau(s)));
    EXPECT_EQ(qv_samples_mean_energy(s, out), 0u);
    EXPECT_EQ(qv_samples_magnetization(s, out), 0u);
    EXPECT_EQ(qv_samples_mean_spin(s, 0, out), 0u);
    EXPECT_EQ(qv_samples_correlation(s, 0, 1, out), 0u);
    EXPECT_EQ(qv_samples_distinct(s), 0u);
    EXPECT_EQ(qv_samples_degeneracy(s, 1.0), 0u);
    EXPECT_TRUE(std::isnan(qv_cert_beta_eff(s)));
    EXPECT_TRUE(std::isnan(qv_cert_beta_lo(s)));
    EXPECT_TRUE(std::isnan(qv_cert_beta_hi(s)));
    EXPECT_TRUE(std::isnan(qv_cert_tau(s)));
    EXPECT_TRUE(std::isnan(qv_cert_ess(s)));
    EXPECT_TRUE(std::isnan(qv_cert_tv(s)));
    EXPECT_TRUE(std::isnan(qv_cert_floor(s)));
    EXPECT_EQ(qv_cert_findings(s), 0u);
    EXPECT_EQ(qv_cert_finding(s, 0, text, 4), 0u);
    EXPECT_EQ(qv_cert_finding(s, 0, nullptr, 0), 0u);
    EXPECT_EQ(qv_cert_passed(s), 0u);
  }
  // out keeps its sentinel 7s, so no failing export wrote to it.
  for (double v : out) EXPECT_EQ(v, 7.0);
  qv_free(fresh);
}

TEST(Exports, IndicesAndOutputBuffers) {
  const Problem p = random_problem(6, 7);
  QvSim* s = p.sim(0.5, 4);
  ASSERT_EQ(qv_collect(s, 0, 32, 1), 1u);
  ffi::Sim& sim = inside(s);
  // Copy-out of a state.
  EXPECT_EQ(qv_samples_state(s, 3, nullptr, 0), 6u);
  int8_t buf[6] = {0, 0, 0, 0, 0, 0};
  // Capacity 2 copies only two spins and returns 2, leaving buf[2] at its sentinel.
  EXPECT_EQ(qv_samples_state(s, 3, buf, 2), 2u);
  EXPECT_EQ(buf[0], sim.samples->states[3][0]);
  EXPECT_EQ(buf[1], sim.samples->states[3][1]);
  EXPECT_EQ(buf[2], 0);
  // A capacity beyond the width copies just the 6 spins and returns 6.
  EXPECT_EQ(qv_samples_state(s, 3, buf, 100), 6u);
  EXPECT_EQ(std::vector<int8_t>(buf, buf + 6), sim.samples->states[3]);
  // Index 32 equals the sample count, so it is out of range.
  EXPECT_EQ(qv_samples_state(s, 32, buf, 6), 0u);
  // Estimates: index range and null output.
  double out[4] = {9, 9, 9, 9};
  // Spin index 6 equals the width and is refused, as is a null output pointer.
  EXPECT_EQ(qv_samples_mean_spin(s, 6, out), 0u);
  EXPECT_EQ(qv_samples_mean_spin(s, 5, nullptr), 0u);
  EXPECT_EQ(qv_samples_correlation(s, 6, 0, out), 0u);
  EXPECT_EQ(qv_samples_correlation(s, 0, 6, out), 0u);
  EXPECT_EQ(qv_samples_mean_energy(s, nullptr), 0u);
  EXPECT_EQ(qv_samples_magnetization(s, nullptr), 0u);
  for (double v : out) EXPECT_EQ(v, 9.0);
  ASSERT_EQ(qv_samples_mean_spin(s, 5, out), 1u);
  // The export writes the library Estimate field by field: mean, std_err, n_eff, tau.
  const samples::Estimate e = estimate_of(sim.samples->mean_spin(5));
  EXPECT_EQ(out[0], e.mean);
  EXPECT_EQ(out[1], e.std_err);
  EXPECT_EQ(out[2], e.n_eff);
  EXPECT_EQ(out[3], e.tau);
  // s_i * s_i is 1 in every draw.
  ASSERT_EQ(qv_samples_correlation(s, 2, 2, out), 1u);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(qv_samples_chain_tau(s), sim.samples->tau);
  qv_free(s);
}
