// Solving a compiled model by a chosen method: annealing, tabu search,
// breakout local search, or annealing followed by branch and bound started
// from the anneal's decoded values.
#include <algorithm>

#include "base/fault.h"
#include "bls/bls.h"
#include "branch/branch.h"
#include "model/model.h"
#include "prices/prices.h"
#include "tabu/tabu.h"

namespace quorvel::model {

namespace {

void copy_counters(Answer& a, const prices::Ledger& ledger) {
  a.updates = ledger.updates;
  a.reads = ledger.reads;
  a.writes = ledger.writes;
}

}  // namespace

std::optional<std::vector<std::int8_t>> warm_start(const CompiledModel& compiled, const Answer& a) {
  if (!a.undecoded.empty()) return std::nullopt;
  std::vector<std::int8_t> spins(compiled.graph.n, -1);
  for (std::size_t v = 0; v < compiled.layouts.size(); ++v) {
    const auto found = a.assignment.find(compiled.names[v]);
    if (found == a.assignment.end()) return std::nullopt;
    const auto index = compiled.domains[v].index_of(found->second);
    if (!index) return std::nullopt;
    const encode::VarLayout& layout = compiled.layouts[v];
    // A layout reaching past the graph cannot come from a compile; refuse
    // rather than write outside the state.
    if (layout.first + layout.width() > spins.size()) return std::nullopt;
    layout.encode(*index, spins);
  }
  return spins;
}

Answer solve_by(const CompiledModel& compiled, std::uint32_t method, std::uint64_t budget,
                std::uint64_t seed) {
  QV_ASSERT(method <= 3, "unknown solve method");
  const graph::Graph& g = compiled.graph;
  const std::uint64_t steps = std::max<std::uint64_t>(budget, 1);
  prices::Ledger ledger;
  switch (method) {
    case 1: {
      tabu::TabuOptions o;
      o.restart = true;
      o.stall = 5000;
      o.iterations = steps;
      o.tenure = 0;
      const tabu::TabuResult r = tabu::search(g, o, seed, &ledger.updates);
      Answer a = report(compiled, r.spins);
      copy_counters(a, ledger);
      return a;
    }
    case 2: {
      const bls::BlsResult r = bls::run(g, bls::standard_options(steps), seed, &ledger.updates);
      Answer a = report(compiled, r.spins);
      copy_counters(a, ledger);
      return a;
    }
    default:
      break;
  }
  // Methods 0 and 3 start with one anneal along the default ladder, which
  // keeps its own ledger in the answer's counters.
  Answer first = anneal_run(compiled, default_ladder(), seed);
  if (method == 0) return first;
  branch::BranchOptions o = branch::standard_options(budget);
  o.warm_start = warm_start(compiled, first);
  const branch::BranchResult r = branch::solve(g, o);
  Answer a = report(compiled, r.spins);
  a.proved = r.proved;
  a.updates = first.updates;
  a.reads = first.reads;
  a.writes = first.writes;
  return a;
}

}  // namespace quorvel::model
