#include "base/workers.h"

#include <exception>

#include "base/fault.h"

namespace quorvel {

namespace {

std::size_t participants(std::size_t workers) {
  QV_ASSERT(workers >= 1, "a worker group needs a worker");
  return workers;
}

}  // namespace

WorkerGroup::WorkerGroup(std::size_t workers)
    : count_(participants(workers)), barrier_(static_cast<std::ptrdiff_t>(count_)) {
  threads_.reserve(workers - 1);
  try {
    for (std::size_t w = 1; w < workers; ++w)
      threads_.emplace_back([this, w]() noexcept { loop(w); });
  } catch (const std::exception&) {
    // The started threads would wait at the barrier for the missing ones.
    QV_FATAL("could not start a worker thread");
  }
}

WorkerGroup::~WorkerGroup() {
  if (threads_.empty()) return;
  // The threads wait at the barrier for the next step; this one ends them.
  try {
    stop_ = true;
    barrier_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  } catch (...) {
    QV_FATAL("could not stop the worker threads");
  }
}

// Each step passes the barrier twice: once to start it (publishing the step
// and stop_), once when every worker has finished its part.
void WorkerGroup::run_erased(void* context, Fn fn) noexcept {
  try {
    context_ = context;
    fn_ = fn;
    if (count_ > 1) barrier_.arrive_and_wait();
    fn(context, 0);
    if (count_ > 1) barrier_.arrive_and_wait();
  } catch (...) {
    QV_FATAL("a worker thread's step failed");
  }
}

void WorkerGroup::loop(std::size_t w) noexcept {
  try {
    for (;;) {
      barrier_.arrive_and_wait();
      if (stop_) return;
      fn_(context_, w);
      barrier_.arrive_and_wait();
    }
  } catch (...) {
    QV_FATAL("a worker thread's step failed");
  }
}

}  // namespace quorvel
