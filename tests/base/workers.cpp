// The worker group: every index once per step on threads kept for the whole
// group, the caller as worker 0, and meetings inside a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "base/workers.h"

using namespace quorvel;

namespace {

// Every step calls each worker index exactly once, index 0 on the calling
// thread, the others on threads started once and kept for every step; what
// the caller writes before a step is what each worker reads in it.
TEST(WorkerGroup, EveryIndexOncePerStepOnTheSameThreads) {
  constexpr int kSteps = 200;
  for (std::size_t W : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(W);
    std::vector<std::thread::id> first_ids(W);
    std::vector<int> calls(W, 0), same_thread(W, 0);
    std::vector<std::uint64_t> seen(W, 0);
    std::uint64_t input = 0;
    {
      WorkerGroup crew(W);
      EXPECT_EQ(crew.size(), W);
      for (int step = 0; step < kSteps; ++step) {
        input = 1000u * static_cast<std::uint64_t>(step) + 7u;
        auto work = [&](std::size_t w) {
          if (step == 0) first_ids[w] = std::this_thread::get_id();
          same_thread[w] += first_ids[w] == std::this_thread::get_id();
          calls[w] += 1;
          seen[w] += input;
        };
        crew.run(work);
      }
    }
    std::uint64_t expected = 0;
    for (int step = 0; step < kSteps; ++step) expected += 1000u * static_cast<std::uint64_t>(step) + 7u;
    EXPECT_EQ(first_ids[0], std::this_thread::get_id());
    EXPECT_EQ(std::set<std::thread::id>(first_ids.begin(), first_ids.end()).size(), W);
    for (std::size_t w = 0; w < W; ++w) {
      EXPECT_EQ(calls[w], kSteps) << w;
      EXPECT_EQ(same_thread[w], kSteps) << w;
      EXPECT_EQ(seen[w], expected) << w;
    }
  }
}

// Rounds inside one step, as the parallel sweep's colour classes are: in
// round r each worker writes its own cell from what every worker wrote in
// round r - 1, so a meeting that let any worker run ahead would show as a
// wrong value. The values follow a closed form: each round sums all cells
// plus one, so with W cells starting at 0 round r holds (W^r - 1)/(W - 1)
// (r for W = 1).
TEST(WorkerGroup, MeetingsInsideAStepSeparateRounds) {
  constexpr int kRounds = 12;
  for (std::size_t W : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(W);
    std::vector<std::vector<std::uint64_t>> cells(kRounds + 1, std::vector<std::uint64_t>(W, 0));
    WorkerGroup crew(W);
    for (int step = 0; step < 3; ++step) {
      auto work = [&](std::size_t w) {
        for (int r = 1; r <= kRounds; ++r) {
          std::uint64_t sum = 1;
          for (std::uint64_t v : cells[static_cast<std::size_t>(r - 1)]) sum += v;
          cells[static_cast<std::size_t>(r)][w] = sum;
          crew.meet(w);
        }
      };
      crew.run(work);
      std::uint64_t want = 0;
      for (int r = 1; r <= kRounds; ++r) {
        want = want * W + 1;
        for (std::size_t w = 0; w < W; ++w)
          EXPECT_EQ(cells[static_cast<std::size_t>(r)][w], want) << "step " << step << " round " << r;
      }
    }
  }
}

// The number of meetings may change from step to step as long as every
// worker of a step meets as often as the others: step s meets s times, and
// after it every worker has counted the same rounds, each cell holding what
// all workers wrote before the meeting that ended its round.
TEST(WorkerGroup, StepsMayMeetDifferentlyOftenFromEachOther) {
  for (std::size_t W : {1u, 2u, 4u}) {
    SCOPED_TRACE(W);
    WorkerGroup crew(W);
    std::vector<std::uint64_t> cells(W, 0), sums(W, 0);
    for (std::size_t meetings = 0; meetings < 6; ++meetings) {
      auto work = [&](std::size_t w) {
        for (std::size_t r = 0; r < meetings; ++r) {
          cells[w] = r + 1;
          crew.meet(w);
          std::uint64_t sum = 0;
          for (std::uint64_t v : cells) sum += v;
          sums[w] += sum;
          crew.meet(w);
        }
      };
      std::fill(sums.begin(), sums.end(), 0);
      crew.run(work);
      // Round r sums W cells of r + 1: W * meetings (meetings + 1) / 2 in all.
      for (std::size_t w = 0; w < W; ++w)
        EXPECT_EQ(sums[w], W * meetings * (meetings + 1) / 2) << "meetings " << meetings;
    }
  }
}

TEST(WorkerGroupDeath, NoWorkersIsAnInternalFault) {
  EXPECT_DEATH(WorkerGroup crew(0), "a worker group needs a worker");
}

// A worker that meets once more than the others: worker `extra` of W, first
// and last, and the caller's worker 0 among them. Without the check, run()
// would return while that worker is still in the step.
TEST(WorkerGroupDeath, UnequalMeetingsInAStepAreAnInternalFault) {
  struct Case {
    std::size_t workers, extra;
  };
  for (const Case c : {Case{2, 0}, Case{2, 1}, Case{3, 0}, Case{3, 2}, Case{5, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, worker " << c.extra);
    auto unequal = [c] {
      WorkerGroup crew(c.workers);
      auto work = [&](std::size_t w) {
        crew.meet(w);
        if (w == c.extra) crew.meet(w);
      };
      crew.run(work);
    };
    EXPECT_DEATH(unequal(), "internal fault.*the workers of a step met a different number of times");
  }
  // A worker that does not meet at all while the others meet.
  auto skipped = [] {
    WorkerGroup crew(3);
    auto work = [&](std::size_t w) {
      if (w != 1) crew.meet(w);
    };
    crew.run(work);
  };
  EXPECT_DEATH(skipped(), "internal fault.*the workers of a step met a different number of times");
}

// Outside a step no worker waits to meet: before the first step, between
// two steps, and in a group of one worker, which has no barrier at all.
TEST(WorkerGroupDeath, MeetingOutsideAStepIsAnInternalFault) {
  for (std::size_t W : {1u, 2u, 4u}) {
    SCOPED_TRACE(W);
    auto before = [W] {
      WorkerGroup crew(W);
      crew.meet(0);
    };
    EXPECT_DEATH(before(), "internal fault.*a worker group's meet\\(\\) was called outside a step");
    auto between = [W] {
      WorkerGroup crew(W);
      auto work = [&](std::size_t w) { crew.meet(w); };
      crew.run(work);
      crew.meet(0);
    };
    EXPECT_DEATH(between(), "internal fault.*a worker group's meet\\(\\) was called outside a step");
  }
  auto foreign = [] {
    WorkerGroup crew(2);
    auto work = [&](std::size_t w) { crew.meet(w + 2); };
    crew.run(work);
  };
  EXPECT_DEATH(foreign(), "internal fault.*meet\\(\\) was called for a worker it does not have");
}

}  // namespace
