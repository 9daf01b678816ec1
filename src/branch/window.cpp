// The SDP bound of a node's residual problem: the free spins, renumbered in
// ascending index order, with their residual fields and the couplings among
// them. The residual problem's energy plus x is the energy of every
// completion of the node, so a proven lower bound v of it gives x + v for the
// whole subtree. The solver's own value R is not trusted on its own: it only
// ever lowers the bound, min(v, R).
#include <cmath>
#include <variant>

#include "branch/branch.h"

namespace quorvel::branch {

bool Search::sdp_prunes(std::uint64_t t, double x) {
  const std::uint64_t n = g_.n;
  // Depth t has fixed exactly t spins, so n - t are free: the window is
  // decided before anything is built.
  const std::uint64_t free = n - t;
  if (free < sdp_min_free_ || free > sdp_max_free_) return false;
  if (local_.size() != n) local_.assign(n, 0);
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < n; ++i)
    if (assignment_[i] == 0) local_[i] = static_cast<std::uint32_t>(count++);

  graph::GraphBuilder builder(count);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (assignment_[i] != 0) continue;
    if (hres_[i] != 0.0) builder.add_field(local_[i], hres_[i]);
    for (std::uint64_t p = g_.offsets[i]; p < g_.offsets[i + 1]; ++p) {
      const std::uint32_t j = g_.ids[p];
      if (j > i && assignment_[j] == 0) builder.couple(local_[i], local_[j], g_.couplings[p]);
    }
  }
  const graph::Graph sub = graph::Graph::from_builder(std::move(builder));

  const sdp::SdpBound bound = sdp::bound(sub, sdp_options_, 1);
  ++bound_calls_;
  const sdp::Verified verified = sdp::verify_dual(bound.point, sub);
  const double* v = std::get_if<double>(&verified);
  if (v == nullptr) return false;
  const double R = bound.bound;
  const double D = x + (R < *v ? R : *v);  // a NaN R is ignored
  if (D - tol_ >= incumbent_energy_) {
    ++prunes_;
    ++bound_prunes_;
    return true;
  }
  return false;
}

}  // namespace quorvel::branch
