// The thermodynamic-integration bracket of ln Z over a sampled ladder.
#include <limits>
#include <utility>

#include "base/fault.h"
#include "free_energy/free_energy.h"

namespace quorvel::free_energy {

TiBounds ti_bounds(std::uint64_t n, std::vector<RungStats>&& stats, double z) {
  QV_ASSERT(!stats.empty(), "index out of bounds: the ladder has no rungs");
  RungStats& first = stats[0];
  // The reference rung's mean energy is taken as exactly 0, whatever was sampled, so the first
  // interval adds nothing to L.
  first.mean = 0.0;
  first.se = 0.0;
  first.ess = std::numeric_limits<double>::infinity();
  first.tau = 0.0;

  double L = 0.0, U = 0.0, Lz = 0.0, Uz = 0.0;
  for (std::size_t i = 1; i < stats.size(); ++i) {
    const RungStats& a = stats[i - 1];
    const RungStats& b = stats[i];
    const double delta = b.beta - a.beta;
    // Since d ln Z / d beta = -<E> and <E> does not increase with beta, the left sums L
    // overestimate the integral and the right sums U underestimate it, so c - L bounds ln Z from
    // below and c - U from above; betas {0, 1} with means {0, -3} give [c, c + 3].
    L = L + a.mean * delta;
    U = U + b.mean * delta;
    // Each mean moves by z standard errors in the direction that widens the bracket.
    Lz = Lz + (a.mean + z * a.se) * delta;
    Uz = Uz + (b.mean - z * b.se) * delta;
  }

  TiBounds out;
  const double c = static_cast<double>(n) * kLn2;
  out.n = n;
  out.beta = stats.back().beta;
  out.lower = next_down(c - L);
  out.upper = next_up(c - U);
  out.lower_z = next_down(c - Lz);
  out.upper_z = next_up(c - Uz);
  out.z = z;
  out.stats = std::move(stats);
  return out;
}

TiBounds ln_z_ti(const graph::Graph& g, const std::vector<double>& betas, std::uint64_t burn,
                 std::uint64_t draws, double z, std::uint64_t seed) {
  std::vector<RungStats> stats = rung_stats(sample_ladder(g, betas, burn, draws, seed));
  return ti_bounds(g.n, std::move(stats), z);
}

}  // namespace quorvel::free_energy
