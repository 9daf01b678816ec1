// Solving a compiled model by annealing: the solve ladders, one anneal per
// seed, and installing the answers in the handle.
#include <cmath>

#include "base/fault.h"
#include "base/power.h"
#include "gibbs/gibbs.h"
#include "model/model.h"
#include "prices/prices.h"

namespace quorvel::model {

Ladder Ladder::geometric(double beta_min, double beta_max, std::uint64_t rungs,
                         std::uint64_t sweeps) {
  QV_ASSERT(beta_min > 0, "beta_min must be positive; a geometric ladder cannot start at 0");
  QV_ASSERT(beta_min < beta_max, "need beta_max > beta_min");
  QV_ASSERT(rungs >= 2, "a ladder needs at least 2 rungs");
  const double base = std::pow(beta_max / beta_min, 1.0 / static_cast<double>(rungs - 1));
  return {beta_min, base, rungs, sweeps};
}

schedule::Stage Ladder::stage(std::uint64_t i) const {
  QV_ASSERT(i < rungs, "rung out of range");
  return {1.0, 1.0, rung_power(base, i) * beta_min, sweeps};
}

std::vector<schedule::Stage> Ladder::stages() const {
  std::vector<schedule::Stage> out;
  out.reserve(rungs);
  for (std::uint64_t i = 0; i < rungs; ++i) out.push_back(stage(i));
  return out;
}

Ladder default_ladder() { return {0.05, 1.0435710354669083, 120, 40}; }

// The chain of an anneal along the stages of a ladder, read one rung at a
// time: a host may ask for billions of rungs, which are never held at once.
// Each sweep adds its updates and n reads to the ledger; a strictly lower
// energy replaces the best state (a NaN energy never does).
Answer anneal_run(const CompiledModel& compiled, const Ladder& ladder, std::uint64_t seed) {
  const graph::Graph& g = compiled.graph;
  prices::Ledger ledger;
  gibbs::Sampler chain(g, ladder.rungs == 0 ? 1.0 : ladder.stage(0).beta, seed);
  std::vector<std::int8_t> best = chain.spins;
  double best_energy = g.energy(best);
  for (std::uint64_t r = 0; r < ladder.rungs; ++r) {
    const schedule::Stage rung = ladder.stage(r);
    chain.beta = rung.beta;
    for (std::uint64_t k = 0; k < rung.sweeps; ++k) {
      chain.sweep(&ledger.updates);
      ledger.reads += g.n;
      const double e = g.energy(chain.spins);
      if (best_energy > e) {
        best = chain.spins;
        best_energy = e;
      }
    }
  }
  Answer a = report(compiled, best);
  a.updates = ledger.updates;
  a.reads = ledger.reads;
  a.writes = ledger.writes;
  return a;
}

std::vector<Answer> solve_each(const CompiledModel& compiled, const Ladder& ladder,
                               std::uint64_t a, std::uint64_t b) {
  std::vector<Answer> out;
  for (std::uint64_t s = a; s < b; ++s) out.push_back(anneal_run(compiled, ladder, s));
  return out;
}

void install(Model& m, std::vector<Answer> answers) {
  m.answer = pick_best(answers);
  m.answers = std::move(answers);
}

}  // namespace quorvel::model
