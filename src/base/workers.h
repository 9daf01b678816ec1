// The library's one group of worker threads, for the length of one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/barrier.h"
#include "base/fault.h"

namespace quorvel {

// W workers for a sequence of parallel steps inside one call: the
// constructor starts W - 1 threads, which with the calling thread as worker
// 0 take every step together; between steps they wait at a barrier, and the
// destructor ends and joins them, so no thread outlives the object. Steps run
// one at a time and run() returns when every worker has finished its part;
// what the caller writes before run() is visible to every worker, and what
// the workers write is visible to the caller after it. Inside a step the
// workers may meet() at the same barrier: every worker must then call it the
// same number of times in that step, and what each wrote before meeting is
// visible to all after. A thread that cannot be started, and a step that
// throws, end the process; so do a step whose workers meet different numbers
// of times and a meet() outside a step, which would otherwise shift the
// barrier's phases and let run() return while a worker is still in the step.
class WorkerGroup {
 public:
  explicit WorkerGroup(std::size_t workers);  // workers = 0 is an internal fault
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  std::size_t size() const { return count_; }

  // Calls step(w) once for every w in [0, size()) at the same time, step(0)
  // on the calling thread.
  template <class Step>
  void run(Step& step) {
    run_erased(&step, [](void* s, std::size_t w) { (*static_cast<Step*>(s))(w); });
  }

  // Worker w waits, inside a step, until every worker has reached the same meeting.
  void meet(std::size_t w) {
    QV_ASSERT(running_, "a worker group's meet() was called outside a step");
    QV_ASSERT(w < count_, "a worker group's meet() was called for a worker it does not have");
    if (count_ > 1) arrive(w, Arrival::Meet);
  }

 private:
  using Fn = void (*)(void*, std::size_t);

  // Why a worker came to the barrier. Every phase of the barrier must be one
  // kind for all workers: a step begins (or the group stops), the workers
  // meet, or the step ends. Workers that meet unequally often in a step are
  // first seen in the phase where some come to meet and others to end.
  enum class Arrival : std::uint8_t { Begin, Meet, End };
  // One worker's last arrival, alone on its cache line so that the workers'
  // writes do not contend.
  struct alignas(64) Slot {
    Arrival arrival = Arrival::Begin;
  };
  // Run by the last worker to arrive, once per phase, before any leaves.
  struct PhaseCheck {
    const WorkerGroup* group;
    void operator()() const noexcept { group->check_phase(); }
  };

  void arrive(std::size_t w, Arrival why) {
    slots_[w].arrival = why;
    barrier_.arrive_and_wait();
  }
  void check_phase() const noexcept;
  void run_erased(void* context, Fn fn) noexcept;
  void loop(std::size_t w) noexcept;

  const std::size_t count_;
  std::vector<Slot> slots_;
  // Where the workers meet before and after every step (and once more to stop).
  Barrier<PhaseCheck> barrier_;
  void* context_ = nullptr;
  Fn fn_ = nullptr;
  bool stop_ = false;
  // Set by worker 0 before a step begins and cleared after it ends.
  bool running_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel
