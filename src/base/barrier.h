// The barrier at which parallel workers meet.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#include <condition_variable>
#include <cstdint>
#include <mutex>
#else
#include <barrier>
#endif

namespace quorvel {

#if defined(_WIN32)
// A barrier for a fixed number of threads, reusable phase after phase, built
// on a mutex and a condition variable. std::barrier cannot be trusted on
// Windows: libstdc++ 12 (mingw-w64) waits where there is no futex by testing
// the value, then taking a lock and waiting on a condition variable, while
// the notifier signals without that lock; a wake-up that falls between the
// test and the wait is lost, and the workers sleep for ever. Here the count,
// the phase and the wait share one lock, so no wake-up can be missed.
// As std::barrier does, the last thread to arrive calls done() once per
// phase before any thread leaves; everything written before a thread arrives
// is visible to done() and to every thread after the phase ends.
template <class Completion>
class Barrier {
 public:
  Barrier(std::ptrdiff_t count, Completion done) : done_(done), count_(count), left_(count) {}
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t phase = phase_;
    if (--left_ == 0) {
      done_();
      ++phase_;
      left_ = count_;
      lock.unlock();
      next_.notify_all();
      return;
    }
    next_.wait(lock, [&] { return phase_ != phase; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable next_;
  Completion done_;
  const std::ptrdiff_t count_;
  std::ptrdiff_t left_;
  std::uint64_t phase_ = 0;
};
#else
template <class Completion>
using Barrier = std::barrier<Completion>;
#endif

}  // namespace quorvel
