#include "runtime/fair_mutex.h"

#include <cstdint>
#include <utility>

#include "runtime/async.h"
#include "runtime/detail/completion.h"

namespace corvane::runtime {

// One ticket's place, guarded by the mutex; `resume` is set under it, and
// used outside it only by whoever moved the state to Handing or Left.
struct FairMutex::Waiter {
  enum class State : std::uint8_t {
    Queued,   // in line
    Granted,  // the lock reached it before its holder began to wait: taken when it does
    Handing,  // the lock reached it while it waited: its resumption is posted
    Left,     // the lock was taken, or the place given up
  };
  State state = State::Queued;
  bool cancelled = false;  // cancelled while Handing
  detail::Completion<Guard> resume;  // set while it waits in line
};

FairMutex::~FairMutex() = default;

std::unique_lock<ForkSafeMutex> FairMutex::hold() {
  std::unique_lock lock(mutex_);
  if (mutex_.first_hold_in_child()) [[unlikely]] {
    // Held, or waited for, by threads of the parent: none of them runs here.
    locked_ = false;
    abandon(std::exchange(waiters_, {}));
  }
  return lock;
}

FairMutex::Ticket FairMutex::take_ticket() {
  auto lock = hold();
  if (!std::exchange(locked_, true)) return Ticket(this, nullptr);
  lock.unlock();
  auto waiter = std::make_shared<Waiter>();
  lock.lock();
  // Free again meanwhile: the lock is this ticket's, as if taken above.
  if (!std::exchange(locked_, true)) return Ticket(this, nullptr);
  waiters_.push_back(waiter);
  return Ticket(this, std::move(waiter));
}

Async<FairMutex::Guard> FairMutex::lock() { return wait(take_ticket()); }

Async<FairMutex::Guard> FairMutex::wait(Ticket ticket) {
  FairMutex* self = ticket.mutex_;
  if (self == nullptr) co_return Guard();
  if (!ticket.waiter_) {
    ticket.mutex_ = nullptr;
    co_return Guard(self);
  }
  {
    const auto lock = self->hold();
    if (ticket.waiter_->state == Waiter::State::Granted) {
      ticket.waiter_->state = Waiter::State::Left;
      ticket.mutex_ = nullptr;
    }
  }
  if (ticket.mutex_ == nullptr) co_return Guard(self);
  // The ticket keeps the place until the queue holds the caller's resumption
  // (a coroutine cancelled already is stopped before that, and the ticket
  // then gives the place up); from there on, cancellation gives it up.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, Guard)>(
      [&ticket](auto handler) {
        FairMutex* self = std::exchange(ticket.mutex_, nullptr);
        std::shared_ptr<Waiter> waiter = std::move(ticket.waiter_);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        detail::Completion<Guard> resume(std::move(handler), ex);
        auto lock = self->hold();
        if (waiter->state == Waiter::State::Granted) {  // its turn came just now
          waiter->state = Waiter::State::Left;
          lock.unlock();
          resume.post({}, Guard(self));
          return;
        }
        waiter->resume = std::move(resume);
        if (slot.is_connected()) {
          slot.assign([self, weak = std::weak_ptr(waiter)](asio::cancellation_type) {
            if (auto waiter = weak.lock()) self->cancel(waiter);
          });
        }
      },
      asio::use_awaitable);
}

void FairMutex::Ticket::leave() noexcept {
  FairMutex* mutex = std::exchange(mutex_, nullptr);
  if (mutex == nullptr) return;
  std::shared_ptr<Waiter> waiter = std::move(waiter_);
  bool holds = waiter == nullptr;
  if (waiter) {
    const auto lock = mutex->hold();
    if (waiter->state == Waiter::State::Queued) {
      std::erase(mutex->waiters_, waiter);
    } else if (waiter->state == Waiter::State::Granted) {
      holds = true;
    }
    waiter->state = Waiter::State::Left;
  }
  if (holds) mutex->unlock();
}

void FairMutex::unlock() noexcept {
  std::shared_ptr<Waiter> next;
  {
    const auto lock = hold();
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    if (!next->resume) {
      // Its holder has yet to wait (its operation has not started running):
      // the lock stays with the ticket.
      next->state = Waiter::State::Granted;
      return;
    }
    next->state = Waiter::State::Handing;
  }
  grant(std::move(next));
}

// The lock now belongs to `waiter`; it resumes on its own executor, where a
// cancellation that arrived meanwhile is seen before the caller is.
void FairMutex::grant(std::shared_ptr<Waiter> waiter) {
  auto ex = waiter->resume.executor();
  const auto under_way = waiter->resume.mark_post();
  asio::post(ex, [this, waiter = std::move(waiter)] {
    bool cancelled;
    {
      const auto lock = hold();
      cancelled = waiter->cancelled;
      waiter->state = Waiter::State::Left;
    }
    if (cancelled) {
      // Passed on before the waiter resumes: resuming runs its coroutine to
      // its end and its task's completion, after which its owner may destroy
      // this mutex (or another object may take its place in memory).
      unlock();
      waiter->resume(asio::error::operation_aborted, Guard());
    } else {
      waiter->resume({}, Guard(this));
    }
  });
}

void FairMutex::cancel(const std::shared_ptr<Waiter>& waiter) {
  auto lock = hold();
  if (waiter->state == Waiter::State::Handing) {
    waiter->cancelled = true;
    return;
  }
  if (waiter->state != Waiter::State::Queued) return;
  std::erase(waiters_, waiter);
  waiter->state = Waiter::State::Left;
  lock.unlock();
  waiter->resume.post_aborted();
}

}  // namespace corvane::runtime
