// The sample-quality certificate: does a chain of draws follow the Boltzmann
// distribution at the requested beta? It fits an effective beta by maximum
// pseudo-likelihood, measures the integrated autocorrelation time and the
// effective sample size, looks for drift between the early and late draws, and
// for small problems compares the histogram with the exact distribution.
//
// Everything here is a plain function over plain data (a graph, spin lists,
// energies), so other estimators can reuse the pieces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph/graph.h"

namespace quorvel::certify {

using States = std::vector<std::vector<std::int8_t>>;

// Integrated autocorrelation time of a series, with a self-consistent window
// (stop at lag t >= 5 tau or t = floor(N/4)). NaN for fewer than 16 values,
// +inf for a constant series, at least 0.5 otherwise.
double tau_int(const std::vector<double>& series);

// The larger of two autocorrelation times, a NaN on one side yielding the other.
double larger_tau(double a, double b);

// (sum_i s_i) / denominator for every state, the sum taken as an integer.
std::vector<double> magnetizations(const States& states, double denominator);

// 0.5 * sum_k |p_k - q_k| in index order; both must have the same length.
double total_variation(const std::vector<double>& p, const std::vector<double>& q);

// Bytes a pair holds in the compact form (a 4-byte code) and in the plain
// form (an 8-byte a and a 1-byte x). The two are never held at once, so
// these are also the peaks of building the pairs.
inline constexpr std::uint64_t kCompactPairBytes = 4;
inline constexpr std::uint64_t kPlainPairBytes = 9;

// Whether the doubled local fields of every possible state of the graph take
// few enough distinct values that the pairs of any set of draws stay in the
// compact form. The values are enumerated spin by spin, by the same sums in
// the same order as the fields of a state, with repeats merged after every
// term; it stops (false) as soon as there are too many.
bool pairs_stay_compact(const graph::Graph& graph);

// The pseudo-likelihood data of a set of draws: one pair (a = 2 d, x) for every
// draw and spin whose local field d is non-zero (NaN counts as non-zero), with
// x = 1 when the spin is up. The pairs are kept in draw order, grouped by draw.
//
// Pairs are stored compactly when the fields take few distinct values (as on
// lattices with uniform couplings): each pair is then a code into a table of
// distinct a values. That also lets the sign tests of the bisection be
// decided exactly, most of the time, from per-code counts and a rigorous
// bound on the rounding of the ordered sum, instead of the full ordered sum.
// When the draws' fields turn out to take too many values, the codes are
// dropped and the pairs stored plainly from the first draw on.
class PseudoLikelihood {
 public:
  PseudoLikelihood(const graph::Graph& graph, const States& states);

  std::uint64_t pairs() const { return pairs_; }
  bool compact() const { return compact_; }

  // g(b) = sum over pairs of (x - 1/(exp(-b a) + 1)) * a, summed in pair order:
  // the derivative of the log pseudo-likelihood, decreasing in b.
  double g(double b) const;

  // The sign of g(b) exactly as the ordered sum gives it. Remembers the last
  // ordered sum it had to compute, which tightens the bound for later calls.
  enum class Sign { Negative, Zero, Positive, NaN };
  Sign sign_of_g(double b);

  // v = sum of (1 - p) * (a * a * p) and w = sum over draws of D_r^2 with
  // D_r = sum of (x - p) * a over the draw's pairs, p = 1/(exp(-b a) + 1).
  struct Curvature {
    double v;
    double w;
  };
  Curvature curvature(double b) const;

 private:
  // The pairs of every draw as codes; false, with the codes and their tables
  // released, as soon as the fields take too many distinct values.
  bool store_compact(const graph::Graph& graph, const States& states, std::uint64_t capacity);
  // The pairs of every draw in the plain form.
  void store_plain(const graph::Graph& graph, const States& states, std::uint64_t capacity);
  // Per-code terms (x - p) * a at b.
  void code_terms(double b, std::vector<double>& term) const;
  // The ordered sum over the codes; *abs_partials gets sum_k |s_k| of its partial sums.
  double ordered_sum(const std::vector<double>& term, double* abs_partials) const;
  std::optional<Sign> grouped_sign(const std::vector<double>& term) const;

  std::uint64_t pairs_ = 0;
  bool compact_ = true;
  std::vector<std::uint64_t> draw_start_;  // first pair of each draw, and pairs_ at the end
  // Compact form: code = 2 * (index of a in values_) + x.
  std::vector<double> values_;
  std::unique_ptr<std::uint32_t[]> codes_;
  std::vector<std::uint64_t> counts_;  // pairs per code
  std::vector<double> tail_weight_;    // per code: sum over its pairs k of (pairs_ - k)
  // The last ordered sum computed: where, its per-code terms and sum_k |s_k|.
  struct Reference {
    std::vector<double> term;
    double abs_partials = 0.0;
  };
  std::optional<Reference> reference_;
  // Plain form.
  std::unique_ptr<double[]> a_;
  std::unique_ptr<std::uint8_t[]> x_;
};

// Effective beta by bisection of g on [-60, 60] and the variance of the
// estimate (sandwich form w / v^2). NaN and +inf without pairs; +-60 with an
// infinite variance when g does not change sign.
struct BetaFit {
  double beta_eff;
  double var;
};
BetaFit fit_beta(PseudoLikelihood& pl);
BetaFit fit_beta(const graph::Graph& graph, const States& states);

struct BetaMismatch {
  double requested, beta_eff, beta_lo, beta_hi;
};
struct Correlated {
  double tau, ess;
  std::uint64_t draws;
};
struct TotalVariation {
  double tv, floor;
};
struct StillMoving {
  double early_mean, late_mean, gap;
};
struct TooFew {
  std::uint64_t draws;
};

// One thing wrong with a set of draws; kind() is its number 0..4 in the order
// of the alternatives.
struct Finding {
  std::variant<BetaMismatch, Correlated, TotalVariation, StillMoving, TooFew> what;

  std::uint32_t kind() const { return static_cast<std::uint32_t>(what.index()); }
  // The sentence that says what is wrong and what to do.
  std::string fmt() const;
};

struct Certificate {
  std::optional<double> tv;     // total variation to the exact distribution, when computed
  std::optional<double> floor;  // its sampling-noise floor; present exactly when tv is
  std::vector<Finding> findings;
  std::uint64_t draws = 0;
  double requested = 0.0;
  double beta_eff = 0.0;
  double beta_lo = 0.0;
  double beta_hi = 0.0;
  double tau = 0.0;
  double ess = 0.0;

  bool passed() const { return findings.empty(); }
};

// Largest spin count for which the certificate compares with the exact distribution.
inline constexpr std::uint64_t kExactSpins = 20;

// Judges draws (each of the graph's length) and their energies, in draw order,
// against the Boltzmann distribution at `requested`.
Certificate certify(const graph::Graph& graph, double requested, const States& states,
                    const std::vector<double>& energies);

}  // namespace quorvel::certify

namespace quorvel::ising {

// Boltzmann probabilities of all 2^n states at beta; spin i of state k is +1
// when bit i of k is set. More than 24 spins is an internal fault.
std::vector<double> boltzmann_exact(const graph::Graph& graph, double beta);

}  // namespace quorvel::ising
