// Variational estimates of ln Z(beta) of a Graph: naive mean field and the
// Bethe approximation by loopy belief propagation. Both are deterministic.
//
// Naive mean field maximises the Gibbs-Bogoliubov functional
//   beta * (sum_i h_i m_i + sum_{i<j} J_ij m_i m_j) + sum_i H2((1 + m_i) / 2)
// over factorised distributions with magnetisations m_i; every value of the
// functional is a lower bound on ln Z, so the estimate never exceeds it.
//
// Bethe passes one cavity bias per directed edge and evaluates the Bethe free
// energy at the fixed point; it is exact on trees and forests.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/graph.h"

namespace quorvel::meanfield {

struct MeanFieldResult {
  std::vector<double> magnetizations;  // one per spin, in [-1, 1]
  double beta = 0.0;
  double ln_z = 0.0;
  // Largest absolute change of a magnetisation or message in the last sweep
  // (NaN changes ignored); +inf when no sweep ran.
  double residual = 0.0;
  std::uint64_t iterations = 0;  // sweeps done
};

// Damped in-place fixed-point sweeps m_i <- (1 - damping) tanh(beta f_i) +
// damping m_i, f_i = h_i + sum_j J_ij m_j in row order, from m_i = 0.01,
// until the residual is at most 1e-13 or max_iter sweeps ran; ln_z is the
// functional at the final magnetisations.
MeanFieldResult mean_field(const graph::Graph& g, double beta, std::uint64_t max_iter,
                           double damping);

// The functional above at magnetisations m (length n, else an internal
// fault); entropy terms whose argument is <= 0 count as 0.
double ln_z_functional(const graph::Graph& g, double beta, const std::vector<double>& m);

// The row that holds each CSR slot.
std::vector<std::uint64_t> slot_owners(const graph::Graph& g);
// For slot k (row i, neighbour j), the first slot of row j whose neighbour is
// i; a coupling missing from one row is an internal fault.
std::vector<std::uint64_t> reverse_edges(const graph::Graph& g,
                                         const std::vector<std::uint64_t>& owners);

// Loopy belief propagation in cavity-field form: u_k, the bias neighbour j
// exerts on i through slot k, is updated in slot order in place to
//   (1 - damping) atanh(tanh(beta J) tanh(beta K)) / beta + damping u_k
// with K the cavity field of j without i, until the residual is at most 1e-14
// or max_iter sweeps ran. Then
//   ln Z = sum_i (1 - d_i) ln 2cosh(beta H_i)
//        + sum_{i<j} ln sum_{a,b} exp(beta (J ab + c_i a + c_j b))
// with H_i the full field of i and c_i, c_j the two cavity fields of an edge.
// Every term is evaluated without overflow: ln 2cosh x as |x| +
// log1p(exp(-2|x|)), the edge sum shifted by its largest exponent, and atanh
// of a product of tanh that rounds to +-1 through the equivalent
// (ln cosh(a + b) - ln cosh(a - b)) / 2. At beta = 0 (either sign) the
// messages take their limit 0 and ln Z = n ln 2.
MeanFieldResult bethe(const graph::Graph& g, double beta, std::uint64_t max_iter, double damping);

}  // namespace quorvel::meanfield
