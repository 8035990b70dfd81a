// An asynchronous mutex that serves its waiters in arrival order and may be
// held across suspension points.
//
// A caller's place in line is taken by a ticket, at once, on the calling
// thread; it may await the ticket later, from any executor (an operation
// handed to another thread keeps the place its caller took). Unlocking hands
// the lock straight to the oldest ticket, so a newcomer never overtakes an
// earlier one. A ticket given up (dropped, or its waiting coroutine
// cancelled) leaves the line, or passes the lock on when it had reached it;
// a waiter cancelled in the same turn as the lock reaches it never gets it.
//
// In a child of fork the mutex starts afresh whole: the holder and the line
// of waiters it inherited are threads and coroutines of the parent, which
// never run in the child, so its first caller there finds it free (a build
// the parent had under way behind it is that caller's to start again), and
// what the parent's waiters left is abandoned, never resumed or destroyed.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/async_fwd.h"
#include "runtime/fork_safe_mutex.h"

namespace corvane::runtime {

class FairMutex {
  struct Waiter;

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

  // A place in line, until it is turned into a Guard by wait(). Dropped
  // before that, it gives the place up.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), waiter_(std::move(other.waiter_)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        leave();
        mutex_ = std::exchange(other.mutex_, nullptr);
        waiter_ = std::move(other.waiter_);
      }
      return *this;
    }
    ~Ticket() { leave(); }

   private:
    friend class FairMutex;
    Ticket(FairMutex* mutex, std::shared_ptr<Waiter> waiter) : mutex_(mutex), waiter_(std::move(waiter)) {}
    void leave() noexcept;

    FairMutex* mutex_ = nullptr;       // null once turned into a Guard or given up
    std::shared_ptr<Waiter> waiter_;  // null when the lock was free as the ticket was taken
  };

  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;
  ~FairMutex();

  // Takes a place in line now, without waiting.
  [[nodiscard]] Ticket take_ticket();

  // Waits for the ticket's turn. May be called from any executor of the
  // runtime; the mutex must outlive every ticket.
  static Async<Guard> wait(Ticket ticket);

  // take_ticket, then wait: the place is taken when lock() is called.
  Async<Guard> lock();

 private:
  // Locks mutex_, starting the lock state afresh first in a child of fork.
  std::unique_lock<ForkSafeMutex> hold();
  void unlock() noexcept;
  void grant(std::shared_ptr<Waiter> waiter);
  void cancel(const std::shared_ptr<Waiter>& waiter);

  ForkSafeMutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace corvane::runtime
