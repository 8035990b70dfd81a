// An asynchronous mutex that serves its waiters in arrival order and may be
// held across suspension points.
//
// Unlocking hands the lock straight to the oldest waiter, so a newcomer never
// overtakes a waiter. A waiter whose coroutine is cancelled leaves the queue
// and never gets the lock, even when the lock was handed to it in the same
// turn as the cancellation.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/async_fwd.h"

namespace corvane::runtime {

class FairMutex {
 public:
  // Holds the lock until destroyed or moved from.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        reset();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { reset(); }

    [[nodiscard]] bool owns_lock() const noexcept { return mutex_ != nullptr; }
    void reset() noexcept {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class FairMutex;
    explicit Guard(FairMutex* mutex) : mutex_(mutex) {}
    FairMutex* mutex_ = nullptr;
  };

  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;
  ~FairMutex();

  // Waits for the lock. May be called from any executor of the runtime; the
  // mutex must outlive every pending call.
  Async<Guard> lock();

 private:
  struct Waiter;
  bool try_lock() noexcept;
  void unlock() noexcept;
  void grant(std::shared_ptr<Waiter> waiter);
  void cancel(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace corvane::runtime
