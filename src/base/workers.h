// The library's one group of worker threads, for the length of one call.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "base/barrier.h"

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
// throws, end the process.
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

  // Waits, inside a step, until every worker has reached the same meeting.
  void meet() {
    if (count_ > 1) barrier_.arrive_and_wait();
  }

 private:
  using Fn = void (*)(void*, std::size_t);
  void run_erased(void* context, Fn fn) noexcept;
  void loop(std::size_t w) noexcept;
  const std::size_t count_;
  // Where the workers meet before and after every step (and once more to stop).
  Barrier barrier_;
  void* context_ = nullptr;
  Fn fn_ = nullptr;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel
