/*
 * Holds drawn spin states and derives statistics from them. The constructor checks shapes and, for
 * a Gibbs chain, fixes tau from the energy and magnetization series. estimate turns one value per
 * state into a mean with an error bar set by the provenance, and the other statistics only build
 * that series. Sampler::collect at the end sweeps a Gibbs chain and packages its draws as a Chain
 * set.
 */
#include "samples/samples.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "certify/certify.h"
#include "base/fault.h"
#include "gibbs/gibbs.h"

namespace quorvel::samples {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stable top-down merge sort by energy ascending, where a NaN energy is
// neither below nor above anything: an element of the right run is taken
// first only when its energy is strictly below the left one's. Comparison
// sorts of the standard library need a strict weak order, which "NaN equals
// everything" is not; this merge gives one fixed, well-defined result.
void merge_sort_by_energy(std::vector<Distinct>& v, std::vector<Distinct>& buf, std::size_t lo,
                          std::size_t hi) {
  if (hi - lo < 2) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  merge_sort_by_energy(v, buf, lo, mid);
  merge_sort_by_energy(v, buf, mid, hi);
  std::size_t i = lo, j = mid, k = lo;
  while (i < mid && j < hi) {
    if (v[j].energy < v[i].energy)
      buf[k++] = std::move(v[j++]);
    else
      buf[k++] = std::move(v[i++]);
  }
  while (i < mid) buf[k++] = std::move(v[i++]);
  while (j < hi) buf[k++] = std::move(v[j++]);
  // Merged elements are moved back, so buf must be at least as long as v.
  for (k = lo; k < hi; ++k) v[k] = std::move(buf[k]);
}

}  // namespace

Samples::Samples(std::vector<std::vector<std::int8_t>> s, std::vector<double> e,
                 std::optional<std::vector<double>> w, Provenance p)
    : provenance(std::move(p)), states(std::move(s)), energies(std::move(e)), weights(std::move(w)) {
  QV_ASSERT(states.size() == energies.size(), "a sample set needs one energy per state");
  width = states.empty() ? 0 : states.front().size();
  for (const auto& st : states)
    QV_ASSERT(st.size() == width,
              "every state must have the same width; mixing widths in one set makes "
              "`mean_spin(i)` mean different things for different draws");
  if (std::holds_alternative<Chain>(provenance)) {
    // An empty set has width 0, and the divisor is kept at 1 there.
    const double denom = static_cast<double>(width > 1 ? width : 1);
    // Chain tau combines, through certify::larger_tau, the tau_int of the energies and of the
    // per-state magnetizations.
    tau = certify::larger_tau(certify::tau_int(energies),
                              certify::tau_int(certify::magnetizations(states, denom)));
  } else {
    tau = kNaN;
  }
}

EstimateResult Samples::estimate(const std::vector<double>& values) const {
  // A Method set is refused before any other check, even for empty values.
  if (const auto* m = std::get_if<Method>(&provenance)) return SampleError{NotDistributional{m->name}};
  const std::size_t N = values.size();
  if (N == 0) return SampleError{Empty{}};
  if (weights) {
    // Weights are used as given, never divided by their sum, over the first min(N, weights) pairs
    // only.
    const std::size_t K = std::min(N, weights->size());
    double mean = 0.0;
    for (std::size_t k = 0; k < K; ++k) mean += values[k] * (*weights)[k];
    return Estimate{mean, 0.0, kInf, kNaN};
  }
  const double Nd = static_cast<double>(N);
  double sum = 0.0;
  for (double v : values) sum += v;
  const double mean = sum / Nd;
  double var = 0.0;
  // With a single value the variance stays 0, so the standard error is 0.
  if (N > 1) {
    double ss = 0.0;
    for (double v : values) ss += (v - mean) * (v - mean);
    var = ss / (Nd - 1.0);
  }
  double n_eff = 1.0;
  double tau_used = kNaN;
  if (std::holds_alternative<Chain>(provenance)) {
    tau_used = certify::larger_tau(certify::tau_int(values), tau);
    // E.g. N = 1000 and tau 5 give n_eff = 100; a tau not positive and finite gives n_eff 1.
    n_eff = tau_used > 0.0 && std::isfinite(tau_used) ? Nd / (2.0 * tau_used) : 1.0;
  } else if (const auto* pop = std::get_if<Population>(&provenance)) {
    // A factor below 1 or not finite counts as 1; N = 10 with factor 4 gives n_eff 2.5, never
    // below 1.
    const double f = std::isfinite(pop->factor) && pop->factor >= 1.0 ? pop->factor : 1.0;
    n_eff = std::max(Nd / f, 1.0);
  } else {
    n_eff = kInf;  // Enumerated
  }
  // An infinite n_eff (enumeration) gives std_err 0; var 4 with n_eff 100 gives 0.2.
  const double std_err = n_eff > 0.0 && std::isfinite(n_eff) ? std::sqrt(var / n_eff) : 0.0;
  return Estimate{mean, std_err, n_eff, tau_used};
}

EstimateResult Samples::mean_energy() const { return estimate(energies); }

EstimateResult Samples::magnetization() const {
  return estimate(certify::magnetizations(states, static_cast<double>(width)));
}

EstimateResult Samples::mean_spin(std::uint64_t i) const {
  std::vector<double> v;
  v.reserve(states.size());
  for (const auto& s : states) v.push_back(static_cast<double>(s[i]));
  return estimate(v);
}

EstimateResult Samples::correlation(std::uint64_t i, std::uint64_t j) const {
  std::vector<double> v;
  v.reserve(states.size());
  for (const auto& s : states) v.push_back(static_cast<double>(s[i] * s[j]));
  return estimate(v);
}

double Samples::best_energy() const {
  if (energies.empty()) return kNaN;
  // Only a strictly smaller energy replaces best, so the first minimum wins, and a NaN first
  // energy remains the result.
  double best = energies.front();
  for (double e : energies)
    if (e < best) best = e;
  return best;
}

std::vector<Distinct> Samples::distinct() const {
  // std::vector<int8_t>'s ordering is the signed lexicographic order, shorter first on a tie.
  std::map<std::vector<std::int8_t>, std::pair<double, std::uint64_t>> seen;
  const std::size_t count = std::min(states.size(), energies.size());
  for (std::size_t k = 0; k < count; ++k) {
    // try_emplace stores the energy only for a state's first occurrence; the count starts at 0 and
    // is raised for every draw, the first included.
    auto it = seen.try_emplace(states[k], energies[k], 0).first;
    ++it->second.second;
  }
  std::vector<Distinct> out;
  out.reserve(seen.size());
  // The map yields states in their sort order, and the stable merge keeps that order among equal
  // energies.
  for (auto& [state, ec] : seen) out.push_back({state, ec.first, ec.second});
  std::vector<Distinct> buf(out.size());
  merge_sort_by_energy(out, buf, 0, out.size());
  return out;
}

std::vector<Distinct> Samples::degeneracy(double tol) const {
  if (states.empty()) return {};
  // A NaN best energy or tol makes limit NaN, and then no state passes the <= test.
  const double limit = best_energy() + tol;
  std::vector<Distinct> out;
  for (auto& d : distinct())
    if (d.energy <= limit) out.push_back(std::move(d));
  return out;
}

}  // namespace quorvel::samples

namespace quorvel::gibbs {

samples::Samples Sampler::collect(std::uint64_t burn_in, std::uint64_t draws, std::uint64_t thin,
                                  prices::Ledger* ledger) {
  std::uint64_t* updates = ledger ? &ledger->updates : nullptr;
  for (std::uint64_t k = 0; k < burn_in; ++k) sweep(updates);
  // thin 0 counts as 1, so every draw follows at least one sweep.
  const std::uint64_t t = thin > 1 ? thin : 1;
  std::vector<std::vector<std::int8_t>> states;
  std::vector<double> energies;
  states.reserve(draws);
  energies.reserve(draws);
  for (std::uint64_t d = 0; d < draws; ++d) {
    for (std::uint64_t k = 0; k < t; ++k) sweep(updates);
    if (ledger) ledger->reads += graph->n;
    states.push_back(spins);
    energies.push_back(graph->energy(spins));
  }
  // The Chain record holds t, the thinning actually used, not the raw argument.
  return samples::Samples(std::move(states), std::move(energies), std::nullopt,
                          samples::Chain{beta, burn_in, t});
}

}  // namespace quorvel::gibbs
