/*
 * Builds two kinds of planted Ising instance from a seed: frustrated plaquette loops on a periodic
 * L by L lattice, and projected Wishart couplings. Both draw the planted spins first from one
 * Pcg32 stream and then take every later random number from that same stream. The instance
 * therefore depends on the seed and on the exact order of the draws. GraphBuilder assembles the
 * couplings, and the result stores them together with the planted state and its energy.
 */
#include "planted/planted.h"

#include <cmath>
#include <limits>

#include "base/fault.h"
#include "ising/ising.h"
#include "rng/rng.h"

namespace quorvel::planted {

namespace {

// Float-to-integer conversion that saturates instead of overflowing: NaN and
// negative values give 0, values beyond the range give the largest value.
std::uint64_t to_u64_saturating(double v) {
  // The negated comparison also sends NaN to 0, because NaN compares false with everything.
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}
std::uint8_t to_u8_saturating(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

Planted frustrated_loops(std::uint64_t L, std::uint64_t loops, std::uint64_t seed) {
  QV_ASSERT(L >= 3, "a periodic lattice smaller than 3x3 has degenerate plaquettes");
  QV_ASSERT(loops >= 1, "an instance with no frustration is a ferromagnet");
  QV_ASSERT(L < graph::kMaxLatticeSide, "lattice side too large for u32 spin indices");

  Pcg32 stream(seed, 0);
  Planted out;
  out.planted = rng::random_spins_reversed(stream, L * L);
  const std::vector<std::int8_t>& t = out.planted;

  graph::GraphBuilder b(L * L);
  b.couplings.reserve(4 * loops);
  const double side = static_cast<double>(L);
  for (std::uint64_t l = 0; l < loops; ++l) {
    // Each loop draws x, then y, then the flipped edge r, in that order. The modulo keeps each
    // index in range whatever the draw gives.
    const std::uint64_t x = to_u64_saturating(std::floor(side * stream.next_f64())) % L;
    const std::uint64_t y = to_u64_saturating(std::floor(side * stream.next_f64())) % L;
    const unsigned r = to_u8_saturating(std::floor(4.0 * stream.next_f64())) % 4;
    const std::uint64_t x1 = (x + 1) % L, y1 = (y + 1) % L;
    const std::uint64_t corner[4] = {x + L * y, x1 + L * y, x1 + L * y1, x + L * y1};
    for (unsigned e = 0; e < 4; ++e) {
      const std::uint64_t a = corner[e], c = corner[(e + 1) % 4];
      // With E = -sum J s_a s_c, setting J = t_a t_c makes each edge give -1 at the planted state.
      // Negating edge r makes that edge give +1, so the loop totals -1 - 1 - 1 + 1 = -2.
      double J = static_cast<double>(t[a] * t[c]);
      if (e == r) J = -J;
      b.couple(a, c, J);
    }
  }
  out.graph = graph::Graph::from_builder(std::move(b));
  out.ground_energy = -2.0 * static_cast<double>(loops);
  out.count = loops;
  return out;
}

std::uint64_t wishart_columns(std::uint64_t n, double alpha) {
  // For example, n = 10 and alpha = 0.04 give round(0.4) = 0, which is raised to 1.
  const std::uint64_t M = to_u64_saturating(std::round(alpha * static_cast<double>(n)));
  return M == 0 ? 1 : M;
}

Planted wishart(std::uint64_t n, double alpha, std::uint64_t seed) {
  QV_ASSERT(n >= 3, "a Wishart instance needs at least 3 spins");
  QV_ASSERT(alpha > 0.0, "alpha must be positive");
  const std::uint64_t M = wishart_columns(n, alpha);

  Pcg32 stream(seed, 0);
  Planted out;
  out.planted = rng::random_spins_reversed(stream, n);
  const std::vector<std::int8_t>& t = out.planted;
  const double dn = static_cast<double>(n);

  // W[j * M + c]: row j holds spin j's entries of all columns.
  std::vector<double> W(n * M);
  std::vector<double> z(n);
  // Each column has its projection onto the planted state removed. Since t·t = n, t·w = t·z - n
  // (t·z)/n = 0, so W^T t = 0.
  for (std::uint64_t c = 0; c < M; ++c) {
    double dot = 0.0;
    for (std::uint64_t j = 0; j < n; ++j) {
      z[j] = rng::gaussian(stream);
      dot = dot + static_cast<double>(t[j]) * z[j];
    }
    for (std::uint64_t j = 0; j < n; ++j) {
      W[j * M + c] = z[j] - (static_cast<double>(t[j]) * dot) / dn;
    }
  }

  graph::GraphBuilder b(n);
  b.couplings.reserve(n * (n - 1) / 2);
  double total = 0.0;
  for (std::uint64_t j = 0; j < n; ++j) {
    const double* wj = &W[j * M];
    for (std::uint64_t k = j; k < n; ++k) {
      const double* wk = &W[k * M];
      double S = 0.0;
      for (std::uint64_t c = 0; c < M; ++c) S = S + wj[c] * wk[c];
      // Diagonal entries are summed into total instead of becoming couplings. With couplings -S/n,
      // E(s) = (|W^T s|^2 - total) / (2n), and the planted state's zero projection gives E =
      // -total / (2n), the value stored below.
      if (k == j)
        total = total + S;
      else
        b.couple(j, k, -S / dn);
    }
  }
  std::vector<double>().swap(W);
  out.graph = graph::Graph::from_builder(std::move(b));
  out.ground_energy = -total / (2.0 * dn);
  out.count = M;
  return out;
}

}  // namespace quorvel::planted
