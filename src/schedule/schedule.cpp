/*
 * Builds geometric beta ladders: geometric checks its inputs and derives the ratio base once,
 * stage computes a single rung on demand, and stages and geometric_ladder produce every rung in
 * order.
 */
#include "schedule/schedule.h"

#include <cmath>

#include "base/fault.h"
#include "base/power.h"

namespace quorvel::schedule {

Ladder Ladder::geometric(double beta_min, double beta_max, std::uint64_t rungs,
                         std::uint64_t sweeps) {
  QV_ASSERT(beta_min > 0, "beta_min must be positive; a geometric ladder cannot start at 0");
  QV_ASSERT(beta_min < beta_max, "need beta_max > beta_min");
  QV_ASSERT(rungs >= 2, "a ladder needs at least 2 rungs");
  // E.g. beta_min 0.1, beta_max 10 and 3 rungs give base = 100^(1/2) = 10 and betas 0.1, 1, 10.
  const double base = std::pow(beta_max / beta_min, 1.0 / static_cast<double>(rungs - 1));
  return {beta_min, base, rungs, sweeps};
}

Stage Ladder::stage(std::uint64_t i) const {
  QV_ASSERT(i < rungs, "rung out of range");
  // Both penalty scales stay 1.0 on every rung.
  return {1.0, 1.0, rung_power(base, i) * beta_min, sweeps};
}

std::vector<Stage> Ladder::stages() const {
  std::vector<Stage> out;
  out.reserve(rungs);
  for (std::uint64_t i = 0; i < rungs; ++i) out.push_back(stage(i));
  return out;
}

std::vector<Stage> geometric_ladder(double beta_min, double beta_max, std::uint64_t rungs,
                                    std::uint64_t sweeps) {
  return Ladder::geometric(beta_min, beta_max, rungs, sweeps).stages();
}

}  // namespace quorvel::schedule
