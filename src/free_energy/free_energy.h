// Estimators of ln Z(beta) that sample a Graph along a ladder of inverse
// temperatures starting at beta = 0, where Z = 2^n is known.
//
// The shared machinery: the palindromic heat-bath sweep, the sampling of a
// whole ladder rung by rung, the energies of uniform random states that stand
// for the rung at beta = 0, and the per-rung energy statistics. On top of it,
// annealed importance sampling (AIS).
//
// Every stream here is a Pcg32 seeded (seed, k): rung g of a ladder uses
// stream g, AIS run e uses stream e. Start spins come from rng::random_spins
// (a draw below 0.5 gives -1). Nothing carries from one rung or run to the
// next, so each depends only on the Graph, its own beta(s) and its index.
#pragma once

#include <cstdint>
#include <vector>

#include "gibbs/gibbs.h"
#include "graph/graph.h"
#include "rng/rng.h"

namespace quorvel::free_energy {

inline constexpr double kLn2 = 0.6931471805599453;

// ---- ladders ------------------------------------------------------------------

// One sampled rung: its beta and one energy per draw, in draw order.
struct LadderRung {
  double beta = 0.0;
  std::vector<double> energies;
};

// The energy statistics of one rung.
struct RungStats {
  double beta;
  double mean;  // mean energy
  double se;    // standard error of the mean
  double ess;   // effective sample size
  double tau;   // integrated autocorrelation time of the energy series
};

// The linear ladder of d >= 2 rungs up to beta: beta_k = (k * beta) / (d - 1)
// for k < d - 1 (product first), and exactly beta last. A subnormal beta can
// repeat a value and a huge one overflow to inf before the last rung: check
// it with ladder_ok before use.
std::vector<double> linear_ladder(double beta, std::uint64_t d);

// Whether a ladder passes check_ladder: at least two rungs, the first equal
// to 0 (either sign), every later value above all earlier ones (NaN fails).
bool ladder_ok(const std::vector<double>& betas);
// The same checks as internal faults, in that order.
void check_ladder(const std::vector<double>& betas);

// One palindromic heat-bath sweep at beta: colour classes 0, 1, ..., K-1,
// then K-1, ..., 0 (each twice, the last twice in a row), vertices of a class
// in stored order, empty classes skipped. Each visit is the Gibbs sampler's
// update (gibbs::update_vertices): field in Graph::field order,
// p = 1 / (exp((beta * -2) * f) + 1), s = +1 when next_f64 < p. Exactly two
// outputs of rng per visit; no mask, no ledger; allocates nothing.
// `memo` caches thresholds across sweeps (results never depend on it); the
// form without it uses a fresh one.
void sweep(const graph::Graph& g, double beta, std::vector<std::int8_t>& spins, Pcg32& rng,
           gibbs::FieldMemo& memo);
void sweep(const graph::Graph& g, double beta, std::vector<std::int8_t>& spins, Pcg32& rng);

// `draws` energies (Graph::energy) of independent uniform states, each drawn
// by rng::random_spins from `rng`.
std::vector<double> random_energies(const graph::Graph& g, Pcg32& rng, std::uint64_t draws);

// Rung g >= 1 of a ladder: stream (seed, g), start spins by random_spins,
// `burn` sweeps at beta, then `draws` times one sweep and the energy.
LadderRung sample_rung(const graph::Graph& g, double beta, std::uint64_t burn, std::uint64_t draws,
                       std::uint64_t seed, std::uint64_t index);

// One LadderRung per beta, in ladder order. Rung 0 is stored at beta = +0.0
// with the energies of `draws` uniform states from stream (seed, 0) (burn is
// not used there); rung g >= 1 is sample_rung(betas[g], ..., g). Ladder
// faults as check_ladder; draws < 4 is an internal fault.
std::vector<LadderRung> sample_ladder(const graph::Graph& g, const std::vector<double>& betas,
                                      std::uint64_t burn, std::uint64_t draws, std::uint64_t seed);

// The statistics of one rung with N energies: mean = sum / N in draw order;
// tau = certify::tau_int (NaN below 16 draws, inf for a constant series);
// ess = N / (2 tau); se = sqrt(SS / (N - 1) / ess), SS the sum of squared
// deviations from the mean in draw order.
RungStats rung_stat(const LadderRung& rung);
std::vector<RungStats> rung_stats(const std::vector<LadderRung>& rungs);

// ---- rounding toward a safe side -------------------------------------------------

// The adjacent double toward -inf (-inf and NaN unchanged, +inf gives the
// largest finite double, either zero the negative smallest subnormal).
double next_down(double x);
// The adjacent double toward +inf, the mirror of next_down.
double next_up(double x);

// ---- annealed importance sampling -------------------------------------------------

struct AisEstimate {
  std::vector<double> log_weights;  // one per run, in run order
  std::uint64_t n = 0;              // spin count
  double beta = 0.0;                // the target (last rung)
  double ln_z = 0.0;
  double ess = 0.0;  // Kish effective sample size of the weights, in [1, runs]
};

// m + ln(sum_e exp(scale * w_e - m)) in run order, m the largest scale * w_e
// ignoring NaN (a NaN entry still enters the sum); -inf when m is -inf.
double log_sum_exp(const std::vector<double>& w, double scale = 1.0);

// ln Z = n ln 2 + L1 - ln R and ess = exp(2 L1 - L2), L1 and L2 the
// log-sum-exp of the weights and of the doubled weights; the list moves in.
AisEstimate ais_estimate(std::uint64_t n, double beta, std::vector<double>&& log_weights);

// The log-weight of AIS run e: stream (seed, e), start spins by
// random_spins; for each rung i >= 1, log w -= (beta_i - beta_{i-1}) * E with
// E the energy before the `sweeps` sweeps at beta_i. The ladder is not checked.
double ais_log_weight(const graph::Graph& g, const std::vector<double>& betas,
                      std::uint64_t sweeps, std::uint64_t seed, std::uint64_t run);

// `runs` AIS runs along the ladder, combined by ais_estimate. Ladder faults
// as check_ladder, then runs = 0 is an internal fault.
AisEstimate ln_z_ais(const graph::Graph& g, const std::vector<double>& betas, std::uint64_t sweeps,
                     std::uint64_t runs, std::uint64_t seed);

}  // namespace quorvel::free_energy
