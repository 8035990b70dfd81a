// A mutex of one object that a child of fork may go on using: a Client's
// pool, a credential's cache, an open stream. A thread of the parent may have
// held it as the process forked, and that thread does not exist in the
// child, so the child's first lock starts the mutex afresh. Process-wide locks
// are held across fork instead (see ProcessLock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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

 private:
  void renew_if_inherited() {
    const std::uint64_t now = process_generation();
    if (generation_.load(std::memory_order_acquire) == now) [[likely]] return;
    const std::lock_guard hold(process_lock(ProcessLock::kForkedLocks));
    if (generation_.load(std::memory_order_relaxed) == now) return;
    // Whoever holds it is a thread of the parent's: no thread here does.
    std::construct_at(&mutex_);
    generation_.store(now, std::memory_order_release);
  }

  std::mutex mutex_;
  std::atomic<std::uint64_t> generation_{process_generation()};
};

}  // namespace corvane::runtime
