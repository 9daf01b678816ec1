#include "sqa/sqa.h"

#include <algorithm>
#include <cmath>

#include "rng/rng.h"

namespace quorvel::sqa {

namespace {

constexpr std::uint64_t kStream = 0x59A11;
constexpr double kGammaFloor = 1e-9;
constexpr double kTanhFloor = 1e-300;

// max(x, floor) that also maps a NaN to the floor.
double at_least(double x, double floor) { return x > floor ? x : floor; }

}  // namespace

// The ring term couples each spin to the same site in the next and
// previous slices (for P = 2 both are the other slice); with one slice there
// is none. A move that does not raise the action (D <= 0) is taken without a
// draw; otherwise one uniform decides, so a NaN D draws and is refused.
std::uint64_t sweep(const graph::Graph& g, std::int8_t* s, std::uint64_t P, double beta,
                    double j_perp, Pcg32& stream) {
  const std::uint64_t n = g.n;
  const double Pd = static_cast<double>(P);
  std::uint64_t flips = 0;
  for (std::uint64_t w = 0; w < P; ++w) {
    std::int8_t* cur = s + w * n;
    const std::int8_t* next = s + ((w + 1) % P) * n;
    const std::int8_t* prev = s + ((w + P - 1) % P) * n;
    for (std::uint64_t j = 0; j < n; ++j) {
      const double f = g.field(cur, j);
      const double sj = static_cast<double>(cur[j]);
      double D = 2.0 * sj * f / Pd;
      if (P > 1) D += 2.0 * sj * j_perp * static_cast<double>(next[j] + prev[j]);
      if (D <= 0.0 || std::exp(-beta * D) > stream.next_f64()) {
        cur[j] = static_cast<std::int8_t>(-cur[j]);
        ++flips;
      }
    }
  }
  return flips;
}

SqaResult anneal(const graph::Graph& graph, const SqaOptions& options, std::uint64_t seed,
                 std::uint64_t* counter) {
  SqaResult result;
  const std::uint64_t n = graph.n;
  if (n == 0) return result;
  const std::uint64_t P = std::max<std::uint64_t>(options.slices, 1);
  const double beta = options.beta;
  Pcg32 stream(seed, kStream);
  std::vector<std::int8_t> slices = rng::random_spins_reversed(stream, P * n);
  std::vector<std::int8_t> best(slices.begin(), slices.begin() + static_cast<std::ptrdiff_t>(n));
  double best_energy = graph.energy(best);

  const double gamma0 = at_least(options.gamma_start, kGammaFloor);
  const double gamma1 = at_least(options.gamma_end, kGammaFloor);
  const double ratio = gamma1 / gamma0;
  const std::uint64_t S = std::max<std::uint64_t>(options.steps, 1);
  const std::uint64_t sweeps = std::max<std::uint64_t>(options.sweeps_per_step, 1);
  const std::uint64_t visits = P * n;

  for (std::uint64_t i = 0; i < S; ++i) {
    double j_perp = 0.0;
    if (P > 1) {
      // A single step anneals at the end field (exponent 1).
      const double a =
          options.steps < 2 ? 1.0 : static_cast<double>(i) / static_cast<double>(S - 1);
      const double gamma = std::pow(ratio, a) * gamma0;
      j_perp = std::log(std::max(std::tanh(gamma * beta / static_cast<double>(P)), kTanhFloor)) *
               (-1.0 / (2.0 * beta));
      if (j_perp > result.max_coupling) result.max_coupling = j_perp;  // a NaN is ignored
    }
    for (std::uint64_t k = 0; k < sweeps; ++k) {
      result.flips += sweep(graph, slices.data(), P, beta, j_perp, stream);
      result.updates += visits;
      if (counter) *counter += visits;
    }
    for (std::uint64_t w = 0; w < P; ++w) {
      const std::int8_t* slice = slices.data() + w * n;
      const double e = graph.energy(slice);
      if (e < best_energy) {
        std::copy(slice, slice + n, best.begin());
        best_energy = e;
      }
    }
  }
  result.energy = graph.energy(best);
  result.spins = std::move(best);
  return result;
}

}  // namespace quorvel::sqa
