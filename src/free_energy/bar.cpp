// Bennett acceptance ratio between adjacent rungs, chained into a free-energy
// curve from beta = 0.
#include <cmath>
#include <cstdlib>

#include "base/fault.h"
#include "certify/certify.h"
#include "free_energy/free_energy.h"

namespace quorvel::free_energy {

namespace {

// Sum over side a of sigma(w - c - A), which falls as c grows.
double fermi_a(const std::vector<double>& w, double c, double A) {
  double sum = 0.0;
  for (double x : w) sum += 1.0 / (std::exp(-((x - c) - A)) + 1.0);
  return sum;
}

// Sum over side b of sigma(A + c - w), which rises as c grows.
double fermi_b(const std::vector<double>& w, double c, double A) {
  double sum = 0.0;
  for (double x : w) sum += 1.0 / (std::exp(-((A + c) - x)) + 1.0);
  return sum;
}

bool no_spread(const std::vector<double>& w) {
  for (double x : w)
    if (!(x == w[0])) return false;
  return true;
}

// (mean(f^2) / mean(f)^2 - 1) / ess for one side's Fermi weights f: the
// relative variance of that side's mean, in units of its effective size.
// A side without spread has weights that are all equal, so its mean is
// exact and it adds 0 (the formula would give 0/0 there).
double side_variance(const std::vector<double>& f, double ess, bool constant) {
  if (constant) return 0.0;
  const double N = static_cast<double>(f.size());
  double s1 = 0.0, s2 = 0.0;
  for (double x : f) s1 += x;
  for (double x : f) s2 += x * x;
  const double m1 = s1 / N, m2 = s2 / N;
  return (m2 / (m1 * m1) - 1.0) / ess;
}

}  // namespace

BarStep bar(double beta_a, const std::vector<double>& energies_a, double beta_b,
            const std::vector<double>& energies_b) {
  QV_ASSERT(beta_b > beta_a && energies_a.size() >= 2 && energies_b.size() >= 2,
            "assertion failed: beta_b > beta_a && n_a >= 2 && n_b >= 2");
  const double db = beta_b - beta_a;
  std::vector<double> wa(energies_a.size()), wb(energies_b.size());
  for (std::size_t i = 0; i < wa.size(); ++i) wa[i] = -db * energies_a[i];
  for (std::size_t j = 0; j < wb.size(); ++j) wb[j] = -db * energies_b[j];

  const double na = static_cast<double>(wa.size()), nb = static_cast<double>(wb.size());
  const double A = std::log(na / nb);
  double u = 0.0;
  for (const auto* side : {&wa, &wb})
    for (double x : *side)
      if (std::fabs(x) > u) u = std::fabs(x);  // NaN never compares greater

  // F_a falls and F_b rises with c: widen each end until it lies on its own
  // side of the crossing (a NaN comparison ends the widening), then bisect.
  double lo = -(std::fabs(A) + u + 1.0), hi = std::fabs(A) + u + 1.0;
  while (fermi_a(wa, lo, A) < fermi_b(wb, lo, A)) lo *= 2.0;
  while (fermi_a(wa, hi, A) > fermi_b(wb, hi, A)) hi *= 2.0;
  for (int step = 0; step < 200; ++step) {
    const double mid = (lo + hi) * 0.5;
    if (fermi_a(wa, mid, A) > fermi_b(wb, mid, A))
      lo = mid;
    else
      hi = mid;
    if (hi - lo < 1e-10) break;
  }

  BarStep out;
  out.beta_a = beta_a;
  out.beta_b = beta_b;
  out.d_ln_z = (lo + hi) * 0.5;
  const double tau_a = certify::tau_int(wa), tau_b = certify::tau_int(wb);
  out.ess_a = na / (2.0 * tau_a);
  out.ess_b = nb / (2.0 * tau_b);

  // Below 16 samples a side has no autocorrelation time, so its effective
  // size and with it the error are unknown: NaN, not a confident 0.
  if (std::isnan(tau_a) || std::isnan(tau_b)) {
    out.se = std::nan("");
    return out;
  }
  const double shift = A + out.d_ln_z;
  std::vector<double> f(wa.size());
  for (std::size_t i = 0; i < wa.size(); ++i) f[i] = 1.0 / (std::exp(-(wa[i] - shift)) + 1.0);
  const double var_a = side_variance(f, out.ess_a, no_spread(wa));
  f.resize(wb.size());
  for (std::size_t j = 0; j < wb.size(); ++j) f[j] = 1.0 / (std::exp(wb[j] - shift) + 1.0);
  const double var_b = side_variance(f, out.ess_b, no_spread(wb));
  const double var = var_b + var_a;
  // Rounding can leave a tiny negative variance where the true one is 0.
  out.se = std::isnan(var) ? var : var > 0.0 ? std::sqrt(var) : 0.0;
  return out;
}

FreeEnergyCurve curve(std::uint64_t n, const std::vector<LadderRung>& rungs, double z) {
  if (rungs.size() < 2 || !(rungs[0].beta == 0.0)) QV_FATAL("the curve is anchored at beta = 0");
  FreeEnergyCurve out;
  out.n = n;
  out.points.reserve(rungs.size());
  std::vector<RungStats> stats;
  stats.reserve(rungs.size());
  double ln_z = static_cast<double>(n) * kLn2;
  double S = 0.0;
  for (std::size_t i = 0; i < rungs.size(); ++i) {
    const LadderRung& r = rungs[i];
    if (i > 0) {
      const BarStep step = bar(rungs[i - 1].beta, rungs[i - 1].energies, r.beta, r.energies);
      ln_z = ln_z + step.d_ln_z;
      S = S + step.se * step.se;
    }
    const RungMoments mo = rung_moments(r);
    const RungStats& st = mo.stats;
    const double N = static_cast<double>(r.energies.size());
    CurvePoint p;
    p.mean_energy = st.mean;
    p.energy_se = st.se;
    p.ess = st.ess;
    p.tau = st.tau;
    p.beta = r.beta;
    p.ln_z = ln_z;
    p.ln_z_se = std::sqrt(S);
    p.entropy = st.mean * r.beta + ln_z;
    p.heat_capacity = r.beta * r.beta * (mo.ss / (N - 1.0));
    out.points.push_back(p);
    stats.push_back(st);
  }
  out.bounds = ti_bounds(n, std::move(stats), z);
  return out;
}

FreeEnergyCurve ln_z_bar(const graph::Graph& g, const std::vector<double>& betas,
                         std::uint64_t burn, std::uint64_t draws, double z, std::uint64_t seed) {
  return curve(g.n, sample_ladder(g, betas, burn, draws, seed), z);
}

}  // namespace quorvel::free_energy
