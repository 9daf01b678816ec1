#include "certify/certify.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "base/fault.h"
#include "base/text.h"

namespace quorvel::certify {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The one formula of a pair's logistic probability; every path (compact or
// plain, sum or sign test) goes through it so that all agree bit for bit.
inline double up_probability(double a, double b) { return 1.0 / (std::exp(-b * a) + 1.0); }

// Above this many distinct values of a the compact form saves nothing and
// pairs are stored plainly.
constexpr std::uint32_t kMaxDistinct = 4096;

// Open-addressing map from the bit pattern of a to its index in the value table.
class ValueIndex {
 public:
  ValueIndex() : keys_(kSlots), index_(kSlots, kFree) {}

  // Index of `bits`, inserting it as `next` when absent; kFree when the table is full.
  std::uint32_t find_or_insert(std::uint64_t bits, std::uint32_t next) {
    std::uint64_t slot = (bits * 0x9E3779B97F4A7C15ULL) >> (64 - kLogSlots);
    while (index_[slot] != kFree) {
      if (keys_[slot] == bits) return index_[slot];
      slot = (slot + 1) & (kSlots - 1);
    }
    if (next >= kMaxDistinct) return kFree;
    keys_[slot] = bits;
    index_[slot] = next;
    return next;
  }

  static constexpr std::uint32_t kFree = 0xFFFFFFFFu;

 private:
  static constexpr unsigned kLogSlots = 13;  // twice kMaxDistinct
  static constexpr std::uint64_t kSlots = std::uint64_t{1} << kLogSlots;

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> index_;
};

std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

double larger_tau(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b > a ? b : a;
}

double tau_int(const std::vector<double>& x) {
  const std::size_t N = x.size();
  if (N < 16) return kNaN;
  const double Nd = static_cast<double>(N);
  double sum = 0.0;
  for (double v : x) sum += v;
  const double m = sum / Nd;
  std::vector<double> d(N);
  double ss = 0.0;
  for (std::size_t j = 0; j < N; ++j) {
    d[j] = x[j] - m;
    ss += d[j] * d[j];
  }
  const double var = ss / Nd;
  if (var <= 0.0) return kInf;

  // Lags are summed four at a time, each with its own accumulator in
  // ascending j, so the sums are those of one lag at a time; at most three
  // lags beyond the stopping point are computed.
  constexpr std::size_t kBlock = 4;
  const std::size_t last = N / 4;
  double tau = 0.5;
  double tp = 0.5;
  for (std::size_t t0 = 1;; t0 += kBlock) {
    const std::size_t width = std::min(kBlock, last - t0 + 1);
    double acc[kBlock] = {0.0, 0.0, 0.0, 0.0};
    const std::size_t top = t0 + width - 1;  // largest lag of the block
    for (std::size_t b = 0; b < width; ++b)
      for (std::size_t j = t0 + b; j < top; ++j) acc[b] += d[j] * d[j - t0 - b];
    if (width == kBlock) {
      for (std::size_t j = top; j < N; ++j) {
        acc[0] += d[j] * d[j - t0];
        acc[1] += d[j] * d[j - t0 - 1];
        acc[2] += d[j] * d[j - t0 - 2];
        acc[3] += d[j] * d[j - t0 - 3];
      }
    } else {
      for (std::size_t j = top; j < N; ++j)
        for (std::size_t b = 0; b < width; ++b) acc[b] += d[j] * d[j - t0 - b];
    }
    for (std::size_t b = 0; b < width; ++b) {
      const std::size_t t = t0 + b;
      const double rho = acc[b] / (static_cast<double>(N - t) * var);
      tau += rho;
      tp = tau > 0.5 ? tau : 0.5;
      if (static_cast<double>(t) >= 5.0 * tp || t == last) return tp;
    }
  }
}

std::vector<double> magnetizations(const States& states, double denominator) {
  std::vector<double> m;
  m.reserve(states.size());
  for (const auto& s : states) {
    std::int64_t sum = 0;
    for (std::int8_t v : s) sum += v;
    m.push_back(static_cast<double>(sum) / denominator);
  }
  return m;
}

double total_variation(const std::vector<double>& p, const std::vector<double>& q) {
  QV_ASSERT(p.size() == q.size(), "total variation needs two distributions over the SAME state space");
  double s = 0.0;
  for (std::size_t k = 0; k < p.size(); ++k) s += std::fabs(p[k] - q[k]);
  return 0.5 * s;
}

// ---- Pseudo-likelihood ------------------------------------------------------

bool pairs_stay_compact(const graph::Graph& graph) {
  std::vector<std::uint64_t> seen;  // bits of every a met so far, sorted
  std::vector<double> sums, next;
  auto merge = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end(),
              [](double x, double y) { return bits_of(x) < bits_of(y); });
    v.erase(std::unique(v.begin(), v.end(),
                        [](double x, double y) { return bits_of(x) == bits_of(y); }),
            v.end());
  };
  for (std::uint64_t i = 0; i < graph.n; ++i) {
    // Every value the partial sum h_i + s_j * J_ij (row order) can take.
    sums.assign(1, graph.h[i]);
    for (std::uint64_t p = graph.offsets[i]; p < graph.offsets[i + 1]; ++p) {
      const double J = graph.couplings[p];
      next.clear();
      for (double x : sums) {
        next.push_back(x + 1.0 * J);
        next.push_back(x + -1.0 * J);
      }
      merge(next);
      if (next.size() > kMaxDistinct) return false;
      sums.swap(next);
    }
    for (double d : sums) {
      const std::uint64_t b = bits_of(2.0 * d);
      auto at = std::lower_bound(seen.begin(), seen.end(), b);
      if (at != seen.end() && *at == b) continue;
      seen.insert(at, b);
      if (seen.size() > kMaxDistinct) return false;
    }
  }
  return true;
}

namespace {

// Visits the pair slot of every spin of every draw in order, calling
// put(w, a, x, keep) with w the pairs before it, a = 2 d, x = 1 for a spin
// up, and keep = 1 when the field d is non-zero (a NaN counts as one), else
// 0. Every spin is written at position w and only keep advances w, which
// keeps the loop free of a branch on it. Each draw's first pair goes to
// `starts`. The number of pairs, or nullopt as soon as put returns false.
template <class Put>
std::optional<std::uint64_t> each_pair(const graph::Graph& graph, const States& states,
                                       std::vector<std::uint64_t>& starts, Put&& put) {
  const std::uint64_t n = graph.n;
  std::uint64_t w = 0;
  for (const auto& s : states) {
    QV_ASSERT(s.size() == n, "a state of the wrong length for the graph");
    starts.push_back(w);
    for (std::uint64_t i = 0; i < n; ++i) {
      const double d = graph.field(s.data(), i);
      const std::uint64_t keep = d == 0.0 ? 0 : 1;
      if (!put(w, 2.0 * d, s[i] > 0 ? 1u : 0u, keep)) return std::nullopt;
      w += keep;
    }
  }
  return w;
}

}  // namespace

PseudoLikelihood::PseudoLikelihood(const graph::Graph& graph, const States& states) {
  const std::uint64_t most = states.size() * graph.n;
  draw_start_.reserve(states.size() + 1);
  if (!store_compact(graph, states, most)) store_plain(graph, states, most);
  draw_start_.push_back(pairs_);
  if (compact_)
    for (std::uint64_t k = 0; k < pairs_; ++k)
      tail_weight_[codes_[k]] += static_cast<double>(pairs_ - k);
}

bool PseudoLikelihood::store_compact(const graph::Graph& graph, const States& states,
                                     std::uint64_t capacity) {
  // Uninitialised on purpose: only the first pairs_ entries are ever written.
  codes_.reset(new std::uint32_t[capacity]);
  ValueIndex index;
  auto put = [&](std::uint64_t w, double a, std::uint32_t x, std::uint64_t keep) {
    const auto next = static_cast<std::uint32_t>(values_.size());
    const std::uint32_t k = index.find_or_insert(bits_of(a), next);
    if (k == ValueIndex::kFree) return false;
    if (k == next) {
      values_.push_back(a);
      counts_.resize(counts_.size() + 2, 0);
      tail_weight_.resize(tail_weight_.size() + 2, 0.0);
    }
    const std::uint32_t code = 2 * k + x;
    codes_[w] = code;
    counts_[code] += keep;
    return true;
  };
  const std::optional<std::uint64_t> pairs = each_pair(graph, states, draw_start_, put);
  if (!pairs) {
    // Too many distinct values. The codes go before the plain pairs are
    // allocated, so that the two forms are never held at once; the fields
    // of the draws read so far are computed again instead.
    codes_.reset();
    std::vector<double>().swap(values_);
    std::vector<std::uint64_t>().swap(counts_);
    std::vector<double>().swap(tail_weight_);
    draw_start_.clear();
    return false;
  }
  pairs_ = *pairs;
  return true;
}

void PseudoLikelihood::store_plain(const graph::Graph& graph, const States& states,
                                   std::uint64_t capacity) {
  compact_ = false;
  a_.reset(new double[capacity]);
  x_.reset(new std::uint8_t[capacity]);
  auto put = [&](std::uint64_t w, double a, std::uint32_t x, std::uint64_t) {
    a_[w] = a;
    x_[w] = static_cast<std::uint8_t>(x);
    return true;
  };
  pairs_ = *each_pair(graph, states, draw_start_, put);
}

void PseudoLikelihood::code_terms(double b, std::vector<double>& term) const {
  term.resize(2 * values_.size());
  for (std::size_t k = 0; k < values_.size(); ++k) {
    const double a = values_[k];
    const double p = up_probability(a, b);
    term[2 * k] = (0.0 - p) * a;
    term[2 * k + 1] = (1.0 - p) * a;
  }
}

double PseudoLikelihood::ordered_sum(const std::vector<double>& term, double* abs_partials) const {
  double s = 0.0, r = 0.0;
  for (std::uint64_t k = 0; k < pairs_; ++k) {
    s += term[codes_[k]];
    r += std::fabs(s);
  }
  if (abs_partials) *abs_partials = r;
  return s;
}

double PseudoLikelihood::g(double b) const {
  if (compact_) {
    std::vector<double> term;
    code_terms(b, term);
    double s = 0.0;
    for (std::uint64_t k = 0; k < pairs_; ++k) s += term[codes_[k]];
    return s;
  }
  double s = 0.0;
  for (std::uint64_t k = 0; k < pairs_; ++k)
    s += (static_cast<double>(x_[k]) - up_probability(a_[k], b)) * a_[k];
  return s;
}

// Deciding the sign of the ordered sum s_M = fl(...fl(t_1 + t_2)... + t_M)
// without forming it. Its terms are per-code values tau_c, so the exact sum of
// the same terms is S = sum_c n_c tau_c, which the grouped sum estimates to
// within e1 = O(J u sum_c n_c |tau_c|). Each rounding of the ordered sum is at
// most u |s_k|, so |s_M - S| <= u sum_k |s_k|, and two bounds on that hold:
//  - without any ordered sum: u (M + 1) sum_c n_c |tau_c|;
//  - from a reference ordered sum at another b with partial sums r_k: since the
//    exact partial sums move by at most sum_{i<=k} |delta_i| with delta the
//    change of each term, sum_k |s_k| <= sum_k |r_k| + sum_c W_c |delta_c|,
//    W_c being the sum over the code's pairs of the number of partial sums
//    they enter (pairs_ - k for pair k).
// Every factor of (1 + O(M u)) is covered by a margin of 2 (M u < 1e-3 is
// required). When |grouped sum| clears e1 plus the smaller bound, its sign is
// the ordered sum's sign, which is then also non-zero.
std::optional<PseudoLikelihood::Sign> PseudoLikelihood::grouped_sign(
    const std::vector<double>& term) const {
  const double u = DBL_EPSILON / 2;
  const double M = static_cast<double>(pairs_);
  const double J = static_cast<double>(term.size());
  if (!((M + J + 4.0) * u < 1e-3)) return std::nullopt;
  double S = 0.0, A = 0.0;
  for (std::size_t c = 0; c < term.size(); ++c) {
    const double cnt = static_cast<double>(counts_[c]);
    S += cnt * term[c];
    A += cnt * std::fabs(term[c]);
  }
  if (!std::isfinite(S) || !std::isfinite(A) || A > 1e300) return std::nullopt;
  double drift = 2.0 * (M + 1.0) * u * A;
  if (reference_) {
    double moved = reference_->abs_partials;
    for (std::size_t c = 0; c < term.size(); ++c)
      moved += tail_weight_[c] * std::fabs(term[c] - reference_->term[c]);
    if (std::isfinite(moved)) drift = std::min(drift, 2.0 * u * moved);
  }
  const double e1 = 2.0 * (J + 2.0) * u * A + 4.0 * (J + 1.0) * DBL_TRUE_MIN;
  const double bound = drift + e1;
  if (S > bound) return Sign::Positive;
  if (S < -bound) return Sign::Negative;
  return std::nullopt;
}

PseudoLikelihood::Sign PseudoLikelihood::sign_of_g(double b) {
  double s;
  if (compact_) {
    std::vector<double> term;
    code_terms(b, term);
    if (const auto sign = grouped_sign(term)) return *sign;
    double abs_partials = 0.0;
    s = ordered_sum(term, &abs_partials);
    reference_ = Reference{std::move(term), abs_partials};
  } else {
    s = g(b);
  }
  if (std::isnan(s)) return Sign::NaN;
  if (s > 0.0) return Sign::Positive;
  if (s < 0.0) return Sign::Negative;
  return Sign::Zero;
}

PseudoLikelihood::Curvature PseudoLikelihood::curvature(double b) const {
  Curvature out{0.0, 0.0};
  const std::size_t draws = draw_start_.size() - 1;
  if (compact_) {
    std::vector<double> dterm, vterm(values_.size());
    code_terms(b, dterm);
    for (std::size_t k = 0; k < values_.size(); ++k) {
      const double a = values_[k];
      const double p = up_probability(a, b);
      vterm[k] = (1.0 - p) * (a * a * p);
    }
    for (std::size_t r = 0; r < draws; ++r) {
      double D = 0.0;
      for (std::uint64_t k = draw_start_[r]; k < draw_start_[r + 1]; ++k) {
        const std::uint32_t c = codes_[k];
        out.v += vterm[c >> 1];
        D += dterm[c];
      }
      out.w += D * D;
    }
  } else {
    for (std::size_t r = 0; r < draws; ++r) {
      double D = 0.0;
      for (std::uint64_t k = draw_start_[r]; k < draw_start_[r + 1]; ++k) {
        const double a = a_[k];
        const double p = up_probability(a, b);
        out.v += (1.0 - p) * (a * a * p);
        D += (static_cast<double>(x_[k]) - p) * a;
      }
      out.w += D * D;
    }
  }
  return out;
}

BetaFit fit_beta(PseudoLikelihood& pl) {
  using Sign = PseudoLikelihood::Sign;
  if (pl.pairs() == 0) return {kNaN, kInf};
  const Sign at_lo = pl.sign_of_g(-60.0);
  const Sign at_hi = pl.sign_of_g(60.0);
  const bool lo_nonpositive = at_lo == Sign::Negative || at_lo == Sign::Zero;
  const bool hi_nonnegative = at_hi == Sign::Positive || at_hi == Sign::Zero;
  if (lo_nonpositive || hi_nonnegative) return {hi_nonnegative ? 60.0 : -60.0, kInf};
  double lo = -60.0, hi = 60.0;
  for (int evaluations = 1;; ++evaluations) {
    const double mid = (hi + lo) * 0.5;
    if (pl.sign_of_g(mid) == Sign::Positive)
      lo = mid;
    else
      hi = mid;
    if (hi - lo < 1e-12 || evaluations >= 200) break;
  }
  const double beta = (lo + hi) * 0.5;
  const PseudoLikelihood::Curvature c = pl.curvature(beta);
  const double var = c.v > 0.0 ? c.w / (c.v * c.v) : kInf;
  return {beta, var};
}

BetaFit fit_beta(const graph::Graph& graph, const States& states) {
  PseudoLikelihood pl(graph, states);
  return fit_beta(pl);
}

// ---- Findings ---------------------------------------------------------------

std::string Finding::fmt() const {
  struct Text {
    std::string operator()(const BetaMismatch& f) const {
      return text::fill("sampled at beta {:.4} (95% CI {:.4}..{:.4}), not the requested {:.4}",
                        {f.beta_eff, f.beta_lo, f.beta_hi, f.requested});
    }
    std::string operator()(const Correlated& f) const {
      return text::fill(
          "draws are correlated: tau_int {:.1}, so {} draws are worth about {:.0} independent "
          "samples; thin the chain or run longer",
          {f.tau, f.draws, f.ess});
    }
    std::string operator()(const TotalVariation& f) const {
      return text::fill(
          "total variation {:.4} exceeds the {:.4} sampling-noise floor, so the difference is real "
          "rather than finite-sample scatter",
          {f.tv, f.floor});
    }
    std::string operator()(const StillMoving& f) const {
      return text::fill(
          "the chain was still moving: early draws average {:.4} and late ones {:.4}, a gap of "
          "{:.1} standard errors; burn in for longer",
          {f.early_mean, f.late_mean, f.gap});
    }
    std::string operator()(const TooFew& f) const {
      return text::fill(
          "{} draws is too few to certify anything: the sampling-noise floor for a state space this "
          "large reaches or exceeds 1, which is the most a total variation can be, so a "
          "distributional comparison here cannot distinguish a good sampler from pure noise. Draw "
          "more, or certify a smaller model",
          {f.draws});
    }
  };
  return std::visit(Text{}, what);
}

// ---- The certificate --------------------------------------------------------

namespace {

// Mean of m over [begin, end) and the sum of squared deviations from it.
std::pair<double, double> mean_and_squares(const std::vector<double>& m, std::size_t begin,
                                           std::size_t end) {
  double s = 0.0;
  for (std::size_t r = begin; r < end; ++r) s += m[r];
  const double mean = s / static_cast<double>(end - begin);
  double ss = 0.0;
  for (std::size_t r = begin; r < end; ++r) ss += (m[r] - mean) * (m[r] - mean);
  return {mean, ss};
}

}  // namespace

Certificate certify(const graph::Graph& graph, double requested, const States& states,
                    const std::vector<double>& energies) {
  Certificate c;
  const std::uint64_t N = states.size();
  const double Nd = static_cast<double>(N);
  c.draws = N;
  c.requested = requested;
  if (N < 16) {
    c.findings.push_back({TooFew{N}});
    c.beta_eff = c.beta_lo = c.beta_hi = c.tau = c.ess = kNaN;
    return c;
  }
  QV_ASSERT(energies.size() == N, "one energy per draw");
  const std::uint64_t n = graph.n;

  const BetaFit fit = fit_beta(graph, states);
  const std::vector<double> m = magnetizations(states, static_cast<double>(n));
  const double tau = larger_tau(tau_int(energies), tau_int(m));
  const bool tau_finite = std::isfinite(tau);

  double hw = fit.var > 0.0 && std::isfinite(fit.var) ? 1.96 * std::sqrt(fit.var) : kInf;
  if (tau_finite && std::sqrt(2.0 * tau) > 1.0) hw = hw * std::sqrt(2.0 * tau);
  c.beta_eff = fit.beta_eff;
  c.beta_lo = fit.beta_eff - hw;
  c.beta_hi = fit.beta_eff + hw;
  c.tau = tau;
  if (std::isfinite(c.beta_eff) && !(c.beta_lo <= requested && requested <= c.beta_hi))
    c.findings.push_back({BetaMismatch{requested, c.beta_eff, c.beta_lo, c.beta_hi}});

  c.ess = tau_finite && tau > 0.0 ? Nd / (2.0 * tau) : 1.0;
  if (!tau_finite || c.ess < 50.0 || tau > Nd / 50.0)
    c.findings.push_back({Correlated{tau, c.ess, N}});

  if (N >= 60) {
    const std::size_t k = N / 3;
    const auto [C, G] = mean_and_squares(m, 0, k);
    const auto [D, H] = mean_and_squares(m, N - k, N);
    const double cdiv = static_cast<double>(k > 1 ? k - 1 : 1);
    const double f = tau_finite && 2.0 * tau > 1.0 ? 2.0 * tau : 1.0;
    const double s2 = (H / cdiv + G / cdiv) * f / static_cast<double>(k);
    if (s2 > 0.0) {
      const double gap = std::fabs(C - D) / std::sqrt(s2);
      if (gap > 4.0) c.findings.push_back({StillMoving{C, D, gap}});
    }
  }

  if (n <= kExactSpins) {
    const std::vector<double> q = ising::boltzmann_exact(graph, requested);
    std::vector<std::uint64_t> count(q.size(), 0);
    for (const auto& s : states) {
      std::uint64_t k = 0;
      for (std::uint64_t i = 0; i < n; ++i)
        if (s[i] > 0) k |= std::uint64_t{1} << i;
      ++count[k];
    }
    std::vector<double> p(q.size());
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<double>(count[k]) / Nd;
    const double tv = total_variation(p, q);
    const double floor = 0.5 * std::sqrt(std::ldexp(1.0, static_cast<int>(n)) / std::max(c.ess, 1.0));
    // A NaN distance (an exact distribution that cannot be formed, as at an
    // infinite beta) fails the comparison instead of passing silently.
    if (floor >= 1.0)
      c.findings.push_back({TooFew{N}});
    else if (tv > floor || std::isnan(tv))
      c.findings.push_back({TotalVariation{tv, floor}});
    c.tv = tv;
    c.floor = floor;
  }
  return c;
}

}  // namespace quorvel::certify

namespace quorvel::ising {

std::vector<double> boltzmann_exact(const graph::Graph& graph, double beta) {
  const std::uint64_t n = graph.n;
  QV_ASSERT(n <= 24, "exact enumeration limited to 24 spins");
  const std::uint64_t states = std::uint64_t{1} << n;
  std::vector<double> p(states);
  std::vector<std::int8_t> s(n);
  double wmax = -std::numeric_limits<double>::infinity();
  for (std::uint64_t k = 0; k < states; ++k) {
    for (std::uint64_t i = 0; i < n; ++i) s[i] = (k >> i) & 1 ? 1 : -1;
    p[k] = -beta * graph.energy(s.data());
    if (p[k] > wmax) wmax = p[k];
  }
  double z = 0.0;
  for (std::uint64_t k = 0; k < states; ++k) {
    p[k] = std::exp(p[k] - wmax);
    z += p[k];
  }
  for (std::uint64_t k = 0; k < states; ++k) p[k] = p[k] / z;
  return p;
}

}  // namespace quorvel::ising
