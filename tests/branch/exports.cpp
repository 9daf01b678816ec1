// The branch-and-bound exports on a Sim: the returned energy against
// enumeration and against qv_energy of the spins written back, the slot's
// counters, the budget of 0, the Sim's spins as warm start, and null handles.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "branch/support.h"
#include "ffi/ffi.h"
#include "tabu/support.h"
#include "quorvel.h"

using branch_test::Kind;
using branch_test::ProblemCase;

namespace {

std::vector<std::int8_t> spins_of(QvSim* s) {
  const std::int8_t* p = qv_spins(s);
  return std::vector<std::int8_t>(p, p + qv_len(s));
}

TEST(Exports, ProvedMinimumWrittenBack) {
  const ProblemCase cases[] = {{9, Kind::Gaussian, 0.6, 71}, {16, Kind::Integer, 0.4, 72},
                               {20, Kind::Regular3, 0, 73}};
  for (const ProblemCase& c : cases) {
    auto sim = search_test::build_sim(branch_test::make_problem(c), 5);
    const double ground = branch_test::case_ground(c);
    const std::uint64_t updates = qv_ledger_updates(sim.get());
    const double e = qv_branch(sim.get(), 0xFFFFFFFFFFull);
    EXPECT_NEAR(e, ground, 1e-9) << c.n;
    EXPECT_EQ(e, qv_energy(sim.get())) << c.n;
    EXPECT_EQ(qv_branch_proved(sim.get()), 1u);
    EXPECT_GT(qv_branch_nodes(sim.get()), 0u);
    EXPECT_EQ(qv_ledger_updates(sim.get()), updates);
    // Started again from the optimum it wrote back, the search still proves
    // it, with no more nodes than before.
    const std::uint64_t nodes = qv_branch_nodes(sim.get());
    EXPECT_EQ(qv_branch(sim.get(), 0xFFFFFFFFFFull), e);
    EXPECT_LE(qv_branch_nodes(sim.get()), nodes);
  }
}

TEST(Exports, BudgetZeroEntersTwoNodes) {
  const ProblemCase c{14, Kind::Gaussian, 0.5, 74};
  auto sim = search_test::build_sim(branch_test::make_problem(c), 6);
  const std::vector<std::int8_t> start = spins_of(sim.get());
  const double before = qv_energy(sim.get());
  const double e = qv_branch(sim.get(), 0);
  EXPECT_EQ(qv_branch_nodes(sim.get()), 2u);
  EXPECT_EQ(qv_branch_proved(sim.get()), 0u);
  // Nothing better can be found in two nodes: the Sim's own spins come back.
  EXPECT_EQ(e, before);
  EXPECT_EQ(spins_of(sim.get()), start);
  EXPECT_LE(sim->branch->lower_bound, branch_test::case_ground(c) + 1e-9);
}

TEST(Exports, EachCallReplacesTheSlot) {
  auto sim = search_test::build_sim(branch_test::make_problem({12, Kind::Integer, 0.5, 75}), 7);
  EXPECT_EQ(qv_branch_nodes(sim.get()), 0u);
  EXPECT_EQ(qv_branch_proved(sim.get()), 0u);
  qv_branch(sim.get(), 1u << 30);
  EXPECT_EQ(qv_branch_proved(sim.get()), 1u);
  qv_branch(sim.get(), 1);
  EXPECT_EQ(qv_branch_nodes(sim.get()), 2u);
  EXPECT_EQ(qv_branch_proved(sim.get()), 0u);
}

TEST(Exports, NullHandles) {
  EXPECT_TRUE(std::isnan(qv_branch(nullptr, 10)));
  EXPECT_EQ(qv_branch_nodes(nullptr), 0u);
  EXPECT_EQ(qv_branch_proved(nullptr), 0u);
}

}  // namespace
