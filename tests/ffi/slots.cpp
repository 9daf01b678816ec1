// The Sim's members in their three groups: the state, the results of the
// weights and the results of the structure. Replacing the graph (directly or
// by training) drops every result of the weights and keeps the rest; each
// group holds exactly the members that training is meant to drop or keep.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ffi/ffi.h"
#include "quorvel.h"

namespace {

using quorvel::ffi::Sim;
using quorvel::ffi::SimState;
using quorvel::ffi::StructureResults;
using quorvel::ffi::WeightResults;
using Names = std::vector<std::string>;

struct SimDeleter {
  void operator()(QvSim* s) const { qv_free(s); }
};
using SimPtr = std::unique_ptr<QvSim, SimDeleter>;

template <class Group>
Names names_of(Group& group) {
  Names out;
  group.visit([&](const char* name, auto&) { out.emplace_back(name); });
  return out;
}

// Puts a value into an empty slot; a slot of a type not handled here does not
// compile, so a new kind of slot is filled by this test or noticed.
struct Fill {
  const quorvel::graph::Graph& graph;

  void operator()(const char*, std::optional<quorvel::gibbs::Sampler>& slot) const {
    slot.emplace(graph, 1.0, 7);
  }
  void operator()(const char*, std::optional<quorvel::samples::Samples>& slot) const {
    slot.emplace(std::vector<std::vector<int8_t>>{}, std::vector<double>{}, std::nullopt,
                 quorvel::samples::Method{});
  }
  template <class T>
  void operator()(const char*, std::optional<T>& slot) const {
    if constexpr (std::is_constructible_v<T, const quorvel::graph::Graph&>)
      slot.emplace(graph);
    else
      slot.emplace();
  }
  template <class T>
  void operator()(const char*, std::vector<T>& slot) const {
    slot.emplace_back();
  }
  void operator()(const char*, double& slot) const { slot = 1.5; }
};

template <class T>
bool filled(const std::optional<T>& slot) {
  return slot.has_value();
}
template <class T>
bool filled(const std::vector<T>& slot) {
  return !slot.empty();
}
bool filled(double slot) { return slot != 0.0; }

// Names of the group's slots that hold a value.
template <class Group>
Names filled_slots(Group& group) {
  Names out;
  group.visit([&](const char* name, const auto& slot) {
    if (filled(slot)) out.emplace_back(name);
  });
  return out;
}

// What training drops: everything computed from the old weights.
const Names kWeightSlots = {"ground_energy", "samples", "certificate", "gpu",   "copies",
                            "sparsify_offset", "chain", "ais",        "tabu",  "bls",
                            "branch",          "gw",    "popanneal",  "planar", "toroidal",
                            "icm",             "hfs"};
// What training keeps: results of the nodes and edges alone.
const Names kStructureSlots = {"qubits", "embedding"};
const Names kState = {"graph", "spins", "beta", "seed", "sweeps", "ledger", "threads_used"};

TEST(SimSlots, EachGroupHoldsTheMembersTrainingDropsOrKeeps) {
  SimPtr s(qv_ebm_rbm(3, 2, 0.5, 1));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(names_of<WeightResults>(*s), kWeightSlots);
  EXPECT_EQ(names_of<StructureResults>(*s), kStructureSlots);
  EXPECT_EQ(names_of<SimState>(*s), kState);
}

TEST(SimSlots, ReplacingTheGraphDropsTheResultsOfTheWeightsOnly) {
  // Rows of the three visible units of a small machine.
  const std::vector<int8_t> rows = {1, -1, 1, -1, -1, 1, 1, 1, -1};
  const struct {
    const char* how;
    std::function<void(Sim&)> replace;
  } cases[] = {
      {"replace_graph",
       [](Sim& sim) {
         quorvel::graph::Graph reweighted = sim.graph;
         for (double& J : reweighted.couplings) J = -J + 0.25;
         for (double& h : reweighted.h) h += 0.5;
         sim.replace_graph(std::move(reweighted));
       }},
      {"qv_ebm_train",
       [&](Sim& sim) {
         ASSERT_EQ(qv_ebm_train(static_cast<QvSim*>(&sim), 3, rows.data(), 3, 2, 1, 1, 0.1, 2, 4),
                   1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    SimPtr s(qv_ebm_rbm(3, 2, 0.5, 1));
    ASSERT_NE(s, nullptr);
    Sim& sim = *s;
    static_cast<WeightResults&>(sim).visit(Fill{sim.graph});
    static_cast<StructureResults&>(sim).visit(Fill{sim.graph});
    ASSERT_EQ(filled_slots<WeightResults>(sim), kWeightSlots);
    ASSERT_EQ(filled_slots<StructureResults>(sim), kStructureSlots);
    sim.spins = {1, 1, -1, -1, 1};
    sim.beta = 0.75;
    sim.seed = 11;
    sim.sweeps = 6;
    sim.ledger = {3, 4, 5};
    sim.threads_used = 2;
    const SimState before = sim;
    const StructureResults structure = sim;

    c.replace(sim);

    EXPECT_EQ(filled_slots<WeightResults>(sim), Names{});
    EXPECT_EQ(filled_slots<StructureResults>(sim), kStructureSlots);
    EXPECT_EQ(sim.qubits, structure.qubits);
    EXPECT_EQ(sim.embedding->chains.size(), structure.embedding->chains.size());
    EXPECT_NE(sim.graph.couplings, before.graph.couplings);
    EXPECT_EQ(sim.graph.offsets, before.graph.offsets);
    EXPECT_EQ(sim.graph.ids, before.graph.ids);
    EXPECT_EQ(sim.spins, before.spins);
    EXPECT_EQ(sim.beta, before.beta);
    EXPECT_EQ(sim.seed, before.seed);
    EXPECT_EQ(sim.sweeps, before.sweeps);
    EXPECT_EQ(sim.ledger.updates, before.ledger.updates);
    EXPECT_EQ(sim.ledger.reads, before.ledger.reads);
    EXPECT_EQ(sim.ledger.writes, before.ledger.writes);
    EXPECT_EQ(sim.threads_used, before.threads_used);
  }
}

}  // namespace
