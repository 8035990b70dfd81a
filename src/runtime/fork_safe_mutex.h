// A mutex of one object that a child of fork may go on using: a Client's
// pool, a credential's cache, an open stream. A thread of the parent may have
// held it as the process forked, and that thread does not exist in the
// child, so the child's first lock starts the mutex afresh. Process-wide locks
// are held across fork instead (see ProcessLock).
//
// The mutex alone is not enough when the object keeps more lock state under
// it (a flag saying it is held, a line of waiters, a build under way): the
// parent's threads wrote that state, and none of them runs in the child. Such
// an object asks first_hold_in_child() each time it takes the mutex and, the
// first time it is true, starts that state afresh too, handing what the
// parent's threads left in it to abandon().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/runtime.h"

namespace corvane::runtime {

class ForkSafeMutex {
 public:
  ForkSafeMutex() = default;
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() {
    renew_if_inherited();
    mutex_.lock();
  }
  bool try_lock() {
    renew_if_inherited();
    return mutex_.try_lock();
  }
  void unlock() { mutex_.unlock(); }

  // Holding the lock: true once in each child of fork that renewed it, for
  // its first holder there, which starts afresh the state the mutex guards.
  [[nodiscard]] bool first_hold_in_child() noexcept { return std::exchange(renewed_, false); }

 private:
  void renew_if_inherited() {
    const std::uint64_t now = process_generation();
    if (generation_.load(std::memory_order_acquire) == now) [[likely]] return;
    const std::lock_guard hold(process_lock(ProcessLock::kForkedLocks));
    if (generation_.load(std::memory_order_relaxed) == now) return;
    // Whoever holds it is a thread of the parent's: no thread here does.
    std::construct_at(&mutex_);
    renewed_ = true;  // read by holders only, who see the generation first
    generation_.store(now, std::memory_order_release);
  }

  std::mutex mutex_;
  std::atomic<std::uint64_t> generation_{process_generation()};
  bool renewed_ = false;  // read and cleared under mutex_
};

// Keeps, for the life of the process, what a thread of a parent left in an
// object's lock state: a waiter's resumption, a coroutine's handler. Its
// coroutines belong to the parent's loops, which never run here, and
// destroying them would run their destructors (unlocking, leaving lines) on
// this child's objects.
template <class T>
void abandon(T&& left) {
  (void)new std::decay_t<T>(std::forward<T>(left));  // NOLINT(cppcoreguidelines-owning-memory): kept for good
}

}  // namespace corvane::runtime
