#include "base/workers.h"

#include <exception>

namespace quorvel {

namespace {

std::size_t participants(std::size_t workers) {
  QV_ASSERT(workers >= 1, "a worker group needs a worker");
  return workers;
}

}  // namespace

WorkerGroup::WorkerGroup(std::size_t workers)
    : count_(participants(workers)),
      slots_(count_),
      barrier_(static_cast<std::ptrdiff_t>(count_), PhaseCheck{this}) {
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
    arrive(0, Arrival::Begin);
    for (auto& t : threads_) t.join();
  } catch (...) {
    QV_FATAL("could not stop the worker threads");
  }
}

// Every worker wrote its slot before arriving, and none writes again before
// the phase ends, so the slots are read here without a race.
void WorkerGroup::check_phase() const noexcept {
  const Arrival first = slots_[0].arrival;
  bool meet = false, end = false, mixed = false;
  for (const Slot& s : slots_) {
    mixed |= s.arrival != first;
    meet |= s.arrival == Arrival::Meet;
    end |= s.arrival == Arrival::End;
  }
  if (!mixed) return;
  if (meet && end) QV_FATAL("the workers of a step met a different number of times");
  QV_FATAL("the workers of a group reached its barrier at different points of their steps");
}

// Each step passes the barrier twice: once to start it (publishing the step
// and stop_), once when every worker has finished its part.
void WorkerGroup::run_erased(void* context, Fn fn) noexcept {
  try {
    context_ = context;
    fn_ = fn;
    running_ = true;
    if (count_ > 1) arrive(0, Arrival::Begin);
    fn(context, 0);
    if (count_ > 1) arrive(0, Arrival::End);
    running_ = false;
  } catch (...) {
    QV_FATAL("a worker thread's step failed");
  }
}

void WorkerGroup::loop(std::size_t w) noexcept {
  try {
    for (;;) {
      arrive(w, Arrival::Begin);
      if (stop_) return;
      fn_(context_, w);
      arrive(w, Arrival::End);
    }
  } catch (...) {
    QV_FATAL("a worker thread's step failed");
  }
}

}  // namespace quorvel
