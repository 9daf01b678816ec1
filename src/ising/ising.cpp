/*
 * Builds a periodic L by L lattice by coupling each spin to its right and lower neighbours with
 * wrap-around, and evaluates the closed-form magnetisation from sinh(2 beta).
 */
#include "ising/ising.h"

#include <cmath>

#include "base/fault.h"

namespace quorvel::graph {

Graph ising2d(std::uint64_t L, double J) {
  QV_ASSERT(L < kMaxLatticeSide, "lattice side too large for u32 spin indices");
  GraphBuilder b(L * L);
  // With L = 1 the wrap-around would pair each spin with itself, so sides below 2 get no
  // couplings.
  if (L >= 2) {
    b.couplings.reserve(2 * L * L);
    for (std::uint64_t y = 0; y < L; ++y)
      for (std::uint64_t x = 0; x < L; ++x) {
        const std::uint64_t v = x + L * y;
        b.couple(v, (x + 1) % L + L * y, J);
        b.couple(v, x + L * ((y + 1) % L), J);
      }
  }
  return Graph::from_builder(std::move(b));
}

}  // namespace quorvel::graph

namespace quorvel::ising {

double onsager(double beta) {
  const double s = std::sinh(2.0 * beta);
  const double base = 1.0 - 1.0 / ((s * s) * (s * s));
  if (base <= 0.0) return 0.0;
  return std::pow(base, 0.125);
}

}  // namespace quorvel::ising
