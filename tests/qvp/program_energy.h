// Energy of a qvp program summed term by term, written independently of the
// library: -sum v s_i over the biases - sum w prod s_j over the factors.
#pragma once

#include "qvp/qvp.h"

namespace qvtest {

template <class Spins>
double program_energy(const quorvel::qvp::Program& p, const Spins& s) {
  double e = 0.0;
  for (const auto& b : p.biases) e -= b.value * s[b.spin];
  for (const auto& f : p.factors) {
    double prod = f.weight;
    for (std::uint32_t v : f.variables) prod *= s[v];
    e -= prod;
  }
  return e;
}

}  // namespace qvtest
