// The sweep loop shared by the two fixed-point iterations of this module.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "meanfield/meanfield.h"

namespace quorvel::meanfield {

// Folds one update's change into a sweep's residual; a NaN change never
// compares greater, so it is ignored.
inline void track(double change, double& residual) {
  if (change > residual) residual = change;
}

// max_iter = 0: no sweep, residual +inf. Nothing to update: residual 0 after
// one (empty) sweep. Otherwise sweeps (each returning its residual) until
// max_iter of them ran or the residual is at most tol; `iterations` counts
// them and `residual` keeps the last one.
template <class Sweep>
void iterate(MeanFieldResult& out, std::uint64_t max_iter, bool empty, double tol, Sweep&& sweep) {
  if (max_iter == 0) {
    out.residual = std::numeric_limits<double>::infinity();
    return;
  }
  if (empty) {
    out.residual = 0.0;
    out.iterations = 1;
    return;
  }
  for (;;) {
    out.residual = sweep();
    ++out.iterations;
    if (out.iterations >= max_iter || out.residual <= tol) return;
  }
}

}  // namespace quorvel::meanfield
