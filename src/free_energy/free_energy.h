// Estimators of ln Z(beta) that sample a Graph along a ladder of inverse
// temperatures starting at beta = 0, where Z = 2^n is known.
//
// The shared machinery: the palindromic heat-bath sweep, the sampling of a
// whole ladder rung by rung, the energies of uniform random states that stand
// for the rung at beta = 0, and the per-rung energy statistics. On top of it,
// annealed importance sampling (AIS), the thermodynamic-integration bracket
// (TI) and the Bennett acceptance ratio (BAR) with its free-energy curve.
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
// update (gibbs::update_class): field in Graph::field order,
// p = 1 / (exp((beta * -2) * f) + 1), s = +1 when next_f64 < p. Exactly two
// outputs of rng per visit; no mask, no ledger; allocates nothing.
// `memo` caches thresholds across sweeps and `kept` the wide loop's copy of
// g's rows (gibbs::update_class); results never depend on either. The form
// without them uses fresh ones.
void sweep(const graph::Graph& g, double beta, std::vector<std::int8_t>& spins, Pcg32& rng,
           gibbs::FieldMemo& memo, gibbs::KeptRows& kept);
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
// The same statistics with SS itself, which the heat capacity needs.
struct RungMoments {
  RungStats stats;
  double ss;
};
RungMoments rung_moments(const LadderRung& rung);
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

// ---- thermodynamic integration ------------------------------------------------------

// ln Z(beta) = n ln 2 - integral_0^beta <E>_b db, and <E>_b never increases
// with b, so over a ladder the left Riemann sum of the rung means bounds the
// integral from above and the right sum from below: [lower, upper] brackets
// ln Z(beta) with no extrapolation. Widening each rung's mean by z standard
// errors gives [lower_z, upper_z], which also covers the sampling error.
//
// These are confidence brackets, not rigorous bounds: the rung means are
// sample means of chains assumed to be in equilibrium at their beta, and the
// standard errors come from an estimated autocorrelation time. A chain that
// has not equilibrated, or a z too small for the confidence wanted, can give
// a bracket that misses ln Z.
struct TiBounds {
  std::vector<RungStats> stats;  // one per rung; rung 0 made exact (mean 0, se 0)
  std::uint64_t n = 0;           // spin count
  double beta = 0.0;             // the last rung
  double lower = 0.0, upper = 0.0;      // the plain bracket
  double lower_z = 0.0, upper_z = 0.0;  // widened by z standard errors
  double z = 0.0;
};

// The bracket over the rung statistics (moved in). Rung 0 is replaced by its
// exact values: at beta = 0 every state is equally likely and the mean energy
// is 0 (mean 0, se 0, ess inf, tau 0). With c = n ln 2, lower = next_down(c -
// L), upper = next_up(c - U) over the left and right sums L and U, and the
// widened pair from the sums of mean_{i-1} + z se_{i-1} and mean_i - z se_i;
// the one-step moves keep rounding from tightening the bracket. An empty list
// is an internal fault.
TiBounds ti_bounds(std::uint64_t n, std::vector<RungStats>&& stats, double z);

// sample_ladder (its checks included), rung_stats, then ti_bounds.
TiBounds ln_z_ti(const graph::Graph& g, const std::vector<double>& betas, std::uint64_t burn,
                 std::uint64_t draws, double z, std::uint64_t seed);

// ---- Bennett acceptance ratio and the free-energy curve ----------------------------

// One BAR step between adjacent rungs a and b (beta_a < beta_b).
struct BarStep {
  double beta_a, beta_b;
  double d_ln_z;  // ln Z(beta_b) - ln Z(beta_a)
  double se;      // its standard error; NaN when it is not known
  double ess_a, ess_b;
};

struct CurvePoint {
  double mean_energy, energy_se, ess, tau;
  double beta;
  double ln_z, ln_z_se;
  double entropy;        // beta <E> + ln Z
  double heat_capacity;  // beta^2 var(E)
};

struct FreeEnergyCurve {
  std::vector<CurvePoint> points;  // one per rung, ladder order
  TiBounds bounds;                 // the TI bracket over the same samples
  std::uint64_t n = 0;
};

// The BAR estimate of ln Z(beta_b) - ln Z(beta_a) from the energies drawn at
// each rung: the c at which the sums of Fermi functions of the two sides'
// log-ratios w = -(beta_b - beta_a) E meet, found by bracketing and
// bisection. Its variance is the usual asymptotic one with each side's
// sample count replaced by its effective size n / (2 tau_int(w)). The error
// is NaN when either tau_int is NaN (fewer than 16 samples), since then it is
// unknown; a side whose log-ratios are all equal has no spread and adds 0,
// while the other side's term is kept. beta_b > beta_a and at least two
// energies a side, else an internal fault.
BarStep bar(double beta_a, const std::vector<double>& energies_a, double beta_b,
            const std::vector<double>& energies_b);

// The curve over sampled rungs: ln Z chained by BAR from n ln 2 at rung 0,
// its error the root of the summed squared step errors, the rung statistics,
// entropy, heat capacity, and the TI bracket with widening z. At least two
// rungs and rung 0 at beta = 0, else an internal fault.
FreeEnergyCurve curve(std::uint64_t n, const std::vector<LadderRung>& rungs, double z);

// sample_ladder (its checks included), then curve.
FreeEnergyCurve ln_z_bar(const graph::Graph& g, const std::vector<double>& betas,
                         std::uint64_t burn, std::uint64_t draws, double z, std::uint64_t seed);

}  // namespace quorvel::free_energy
