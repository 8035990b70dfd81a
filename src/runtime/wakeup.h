// A wake-up call for one waiting coroutine.
//
// wait() suspends until notify(); a notify() that finds nobody waiting is
// kept for the next wait(), so that a waiter who checks its condition and
// then waits never misses the change it waits for. One waiter at a time;
// wake-ups may be spurious, so the waiter checks its condition again. A
// waiter whose coroutine is cancelled stops waiting.
//
// In a child of fork it starts afresh whole: the waiter it inherited is a
// coroutine of the parent, which never runs in the child, and is abandoned,
// never woken or destroyed; a wake-up kept for the next wait is dropped (a
// child's waiter checks its condition before it waits).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "runtime/async_fwd.h"
#include "runtime/fork_safe_mutex.h"

namespace corvane::runtime {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  // May be called from any executor of the runtime; the Wakeup must outlive
  // the call.
  Async<void> wait();
  // wait(), for at most `limit`: true when woken, false when the time ran out.
  Async<bool> wait_for(std::chrono::nanoseconds limit);
  // From any thread.
  void notify() noexcept;

 private:
  struct Waiter;

  // Locks mutex_, starting the state afresh first in a child of fork.
  std::unique_lock<ForkSafeMutex> hold();

  ForkSafeMutex mutex_;
  bool notified_ = false;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace corvane::runtime
