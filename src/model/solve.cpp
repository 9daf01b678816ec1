// Solving a compiled model by annealing: the solve ladders, one anneal per
// seed, and installing the answers in the handle.
#include "gibbs/gibbs.h"
#include "model/model.h"
#include "prices/prices.h"

namespace quorvel::model {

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
