// Fit errors, the data checks, and the exact average log-likelihood.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fault.h"
#include "base/text.h"
#include "ebm/ebm.h"

namespace quorvel::ebm {

namespace {

std::string text_of(const FitError::NoData&) { return "no data rows; there is nothing to fit"; }
std::string text_of(const FitError::RowWidth& e) {
  return text::fill("row {} has {} visible entries, and the dataset declares {}",
                    {e.row, e.width, e.declared});
}
std::string text_of(const FitError::NotASpin& e) {
  return text::fill("row {} position {} is {}, and a spin is -1 or +1",
                    {e.row, e.position, static_cast<int>(e.value)});
}
std::string text_of(const FitError::SizeMismatch& e) {
  return text::fill("the model has {} spins and the data needs {} visible", {e.spins, e.visible});
}
std::string text_of(const FitError::TooManySpins& e) {
  return text::fill(
      "this model has {} spins and the exact likelihood enumerates every state, which is refused "
      "above {}. It is refused rather than estimated because a likelihood is what expressivity is "
      "JUDGED by here, and an estimate is worst exactly where sampling is worst. Fit fewer hidden "
      "units, or score the model by something other than the exact likelihood.",
      {e.spins, e.limit});
}
std::string text_of(const FitError::RateNotFinite& e) {
  return text::fill("the learning rate is {}, and training needs a finite rate", {e.rate});
}
std::string text_of(const FitError::NotFinite& e) {
  return text::fill(
      "training made a parameter non-finite in epoch {}, so the machine is left as it was; a "
      "smaller learning rate may help",
      {e.epoch});
}

}  // namespace

std::string FitError::display() const {
  return std::visit([](const auto& e) { return text_of(e); }, kind);
}

std::optional<FitError> check_data(std::uint64_t spins, const Dataset& data) {
  if (data.rows.empty()) return FitError{FitError::NoData{}};
  if (spins < data.visible) return FitError{FitError::SizeMismatch{spins, data.visible}};
  for (std::uint64_t r = 0; r < data.rows.size(); ++r) {
    const auto& row = data.rows[r];
    if (row.size() != data.visible)
      return FitError{FitError::RowWidth{r, row.size(), data.visible}};
    for (std::uint64_t p = 0; p < row.size(); ++p)
      if (row[p] != 1 && row[p] != -1) return FitError{FitError::NotASpin{r, p, row[p]}};
  }
  return std::nullopt;
}

namespace {

// Visible index of a row: bit k set where entry k is +1.
std::uint64_t visible_index(const std::vector<std::int8_t>& row) {
  std::uint64_t x = 0;
  for (std::uint64_t k = 0; k < row.size(); ++k)
    if (row[k] == 1) x |= std::uint64_t{1} << k;
  return x;
}

// lw[s] = -E(s) for every state s in order. The spin vector follows s as a
// binary counter: going from s to s + 1 flips the trailing ones of s to -1
// and the bit above them to +1, two flips per state on average; below the
// last state there is always a -1 to stop the carry.
std::vector<double> state_weights(const graph::Graph& g) {
  const std::uint64_t n = g.n;
  const std::uint64_t states = std::uint64_t{1} << n;
  std::vector<double> lw(states);
  std::vector<std::int8_t> spins(n, -1);
  for (std::uint64_t s = 0;; ++s) {
    lw[s] = -g.energy(spins.data());
    if (s + 1 == states) break;
    std::uint64_t k = 0;
    while (spins[k] == 1) spins[k++] = -1;
    spins[k] = 1;
  }
  return lw;
}

// ln of the sum of exp(lw[s]) over the states s whose low `visible` bits are
// x, for each pattern x of `patterns`: the states of a pattern lie 2^visible
// apart, and one visit each keeps a running maximum t and the sum of
// exp(lw - t), rescaled when t grows. Each state is read at most once over
// all patterns. A pattern with every weight -inf gives -inf.
std::vector<double> pattern_log_sums(const std::vector<double>& lw, std::uint64_t visible,
                                     const std::vector<std::uint64_t>& patterns) {
  const std::uint64_t stride = std::uint64_t{1} << visible;
  std::vector<double> out;
  out.reserve(patterns.size());
  for (std::uint64_t x : patterns) {
    double t = -std::numeric_limits<double>::infinity(), sum = 0.0;
    for (std::uint64_t s = x; s < lw.size(); s += stride) {
      const double w = lw[s];
      if (w > t) {
        sum = sum * std::exp(t - w) + 1.0;
        t = w;
      } else if (w > -std::numeric_limits<double>::infinity()) {
        sum = sum + std::exp(w - t);
      }
    }
    out.push_back(std::log(sum) + t);
  }
  return out;
}

}  // namespace

LikelihoodResult log_likelihood(const graph::Graph& graph, const Dataset& data) {
  if (auto e = check_data(graph.n, data)) return *e;
  if (graph.n > kExactSpinLimit) return FitError{FitError::TooManySpins{graph.n, kExactSpinLimit}};

  const std::vector<double> lw = state_weights(graph);
  double M = -std::numeric_limits<double>::infinity();
  for (double w : lw) M = std::max(M, w);

  // Z and the visible marginals from the same terms exp(lw - M), in state
  // order; the low v bits of a state are its visible units.
  const std::uint64_t visible_mask = (std::uint64_t{1} << data.visible) - 1;
  std::vector<double> P(std::uint64_t{1} << data.visible, 0.0);
  double Z = 0.0;
  for (std::uint64_t s = 0; s < lw.size(); ++s) {
    const double w = std::exp(lw[s] - M);
    Z = Z + w;
    P[s & visible_mask] += w;
  }
  const double L = std::log(Z);

  // A pattern whose states all lie far below M sums to 0 or to a subnormal
  // that has lost its digits. Those that a row asks for get ln P + M again,
  // each from its own maximum; every other pattern keeps the sum above.
  auto underflowed = [&](std::uint64_t x) { return P[x] < std::numeric_limits<double>::min(); };
  std::vector<std::uint64_t> low;
  for (const auto& row : data.rows)
    if (const std::uint64_t x = visible_index(row); underflowed(x)) low.push_back(x);
  std::sort(low.begin(), low.end());
  low.erase(std::unique(low.begin(), low.end()), low.end());
  const std::vector<double> low_log = pattern_log_sums(lw, data.visible, low);

  double total = 0.0;
  for (const auto& row : data.rows) {
    const std::uint64_t x = visible_index(row);
    const double log_p =
        underflowed(x) ? low_log[static_cast<std::size_t>(
                             std::lower_bound(low.begin(), low.end(), x) - low.begin())]
                       : std::log(P[x]) + M;
    total = total + (log_p - (L + M));
  }
  return total / static_cast<double>(data.rows.size());
}

}  // namespace quorvel::ebm
