// Ladders, the palindromic sweep, the sampling of a ladder and its per-rung
// statistics.
#include <cmath>
#include <limits>

#include "base/fault.h"
#include "certify/certify.h"
#include "free_energy/free_energy.h"

namespace quorvel::free_energy {

namespace {

constexpr char kTooShort[] = "a ladder needs at least the reference rung and the target";
constexpr char kNotAtZero[] = "the ladder must start at beta = 0, where ln Z = n ln 2 is known";
constexpr char kNotIncreasing[] = "the ladder must increase strictly";

// The first check a ladder fails, or nullptr.
const char* ladder_fault(const std::vector<double>& betas) {
  if (betas.size() < 2) return kTooShort;
  // Written as a negated equality so that a NaN first rung fails; -0.0 compares equal to 0.0 and
  // passes.
  if (!(betas[0] == 0.0)) return kNotAtZero;
  double top = betas[0];
  for (std::size_t i = 1; i < betas.size(); ++i) {
    // Negated so that a repeated or NaN rung fails: {0, 0.5, 0.5} stops at the third entry.
    if (!(betas[i] > top)) return kNotIncreasing;
    top = betas[i];
  }
  return nullptr;
}

}  // namespace

std::vector<double> linear_ladder(double beta, std::uint64_t d) {
  QV_ASSERT(d >= 2, "assertion failed: d >= 2");
  std::vector<double> betas(d);
  const double steps = static_cast<double>(d - 1);
  // Multiplying before dividing puts rung k at k*beta/(d-1): d = 5, beta = 2 gives 0, 0.5, 1, 1.5,
  // and the last rung is then set to beta itself so the target is hit exactly rather than through
  // rounding.
  for (std::uint64_t k = 0; k + 1 < d; ++k) betas[k] = (static_cast<double>(k) * beta) / steps;
  betas[d - 1] = beta;
  return betas;
}

bool ladder_ok(const std::vector<double>& betas) { return ladder_fault(betas) == nullptr; }

void check_ladder(const std::vector<double>& betas) {
  if (const char* fault = ladder_fault(betas)) QV_FATAL(fault);
}

// ---- the palindromic sweep ---------------------------------------------------------

// Each visit is the Gibbs sampler's update, memo included: the memo returns
// exactly the threshold a fresh exp would, so the spins and the stream's
// consumption (two outputs per visit) are those of the plain rule.
void sweep(const graph::Graph& g, double beta, std::vector<std::int8_t>& spins, Pcg32& rng,
           gibbs::FieldMemo& memo, gibbs::KeptRows& kept) {
  const std::size_t K = g.classes.size();
  // With no classes the memo is left unprepared and no draws are taken.
  if (K == 0) return;
  memo.prepare(beta);
  memo.begin_sweep();
  auto visit = [&](std::size_t j) {
    // Empty classes are skipped, so they take no draws.
    if (!g.classes[j].empty()) gibbs::update_class(g, j, beta, spins.data(), rng, memo, kept);
  };
  for (std::size_t j = 0; j < K; ++j) visit(j);
  // The reverse pass revisits the last class at once: K = 3 visits classes 0, 1, 2, 2, 1, 0.
  for (std::size_t j = K; j-- > 0;) visit(j);
  memo.end_sweep();
}

void sweep(const graph::Graph& g, double beta, std::vector<std::int8_t>& spins, Pcg32& rng) {
  // A fresh memo and kept rows per call, so nothing carries over between calls; sample_rung passes
  // its own to reuse them across sweeps.
  gibbs::FieldMemo memo;
  gibbs::KeptRows kept;
  sweep(g, beta, spins, rng, memo, kept);
}

// ---- sampling ----------------------------------------------------------------------

std::vector<double> random_energies(const graph::Graph& g, Pcg32& rng, std::uint64_t draws) {
  std::vector<double> energies;
  energies.reserve(draws);
  // At beta = 0 every spin configuration is equally likely, so independent random configurations
  // are exact draws and need no burn-in.
  for (std::uint64_t k = 0; k < draws; ++k) energies.push_back(g.energy(rng::random_spins(rng, g.n)));
  return energies;
}

LadderRung sample_rung(const graph::Graph& g, double beta, std::uint64_t burn, std::uint64_t draws,
                       std::uint64_t seed, std::uint64_t index) {
  LadderRung rung{beta, {}};
  rung.energies.reserve(draws);
  // Stream i gives each rung its own stream of the seed, apart from the reference rung's stream 0,
  // so the rungs depend neither on one another nor on their order.
  Pcg32 rng(seed, index);
  std::vector<std::int8_t> spins = rng::random_spins(rng, g.n);
  gibbs::FieldMemo memo;
  gibbs::KeptRows kept;
  // Burn-in sweeps move away from the random start; their energies are dropped.
  for (std::uint64_t k = 0; k < burn; ++k) sweep(g, beta, spins, rng, memo, kept);
  for (std::uint64_t k = 0; k < draws; ++k) {
    sweep(g, beta, spins, rng, memo, kept);
    // One energy per sweep after burn-in, draws in all.
    rung.energies.push_back(g.energy(spins));
  }
  return rung;
}

std::vector<LadderRung> sample_ladder(const graph::Graph& g, const std::vector<double>& betas,
                                      std::uint64_t burn, std::uint64_t draws,
                                      std::uint64_t seed) {
  check_ladder(betas);
  QV_ASSERT(draws >= 4, "assertion failed: draws >= 4");
  std::vector<LadderRung> rungs;
  rungs.reserve(betas.size());
  Pcg32 reference(seed, 0);
  // The reference rung is written as +0.0 rather than copied from betas[0], which may be -0.0.
  rungs.push_back({+0.0, random_energies(g, reference, draws)});
  for (std::size_t i = 1; i < betas.size(); ++i)
    rungs.push_back(sample_rung(g, betas[i], burn, draws, seed, i));
  return rungs;
}

// ---- statistics --------------------------------------------------------------------

RungStats rung_stat(const LadderRung& rung) { return rung_moments(rung).stats; }

RungMoments rung_moments(const LadderRung& rung) {
  const std::vector<double>& e = rung.energies;
  const double N = static_cast<double>(e.size());
  double sum = 0.0;
  for (double x : e) sum += x;
  const double mean = sum / N;
  double ss = 0.0;
  for (double x : e) ss += (x - mean) * (x - mean);
  const double tau = certify::tau_int(e);
  const double ess = N / (2.0 * tau);
  // The sample variance is divided by the effective sample size N/(2 tau): N = 100 and tau = 2.5
  // give ess = 20, and a variance of 4 then gives se = sqrt(4/20), about 0.45.
  const double se = std::sqrt(ss / (N - 1.0) / ess);
  return {{rung.beta, mean, se, ess, tau}, ss};
}

std::vector<RungStats> rung_stats(const std::vector<LadderRung>& rungs) {
  std::vector<RungStats> stats;
  stats.reserve(rungs.size());
  for (const LadderRung& r : rungs) stats.push_back(rung_stat(r));
  return stats;
}

// ---- rounding ----------------------------------------------------------------------

double next_down(double x) { return std::nextafter(x, -std::numeric_limits<double>::infinity()); }
// One ulp outward, used to widen the ends of a bracket.
double next_up(double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()); }

}  // namespace quorvel::free_energy
