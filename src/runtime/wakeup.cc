/*
 * Keeps at most one parked waiter or one saved wake-up under a fork-aware mutex. wait() takes a
 * saved wake-up without suspending, or else parks a Waiter whose completion either notify() or the
 * coroutine's cancellation later posts. Every access goes through hold(), which first clears both
 * in a child of fork. wait_for races wait() against a timer.
 */
#include "runtime/wakeup.h"

#include <utility>

#include "runtime/async.h"
#include "runtime/detail/completion.h"

namespace corvane::runtime {

// Held by shared_ptr so the cancellation handler can keep it weakly, and whichever of notify() and
// cancellation takes it out of waiter_ first is the only one that posts its completion.
struct Wakeup::Waiter {
  detail::Completion<bool> resume;
};

Wakeup::~Wakeup() = default;

std::unique_lock<ForkSafeMutex> Wakeup::hold() {
  std::unique_lock lock(mutex_);
  if (mutex_.first_hold_in_child()) [[unlikely]] {
    // A waiter, or a wake-up kept for one, of the parent's.
    notified_ = false;
    // waiter_ is emptied before the parent's waiter goes to abandon, so no notify() or
    // cancellation in the child can post to it.
    if (waiter_) abandon(std::exchange(waiter_, nullptr));
  }
  return lock;
}

Async<void> Wakeup::wait() {
  {
    const auto lock = hold();
    if (std::exchange(notified_, false)) co_return;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, bool)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>();
        auto ex = asio::get_associated_executor(handler);
        waiter->resume = detail::Completion<bool>(std::move(handler), ex);
        auto lock = hold();
        // Checked again under the lock because a notify() may have run between the first check and
        // this initiation; the lock is released before posting so the completion is queued without
        // mutex_ held.
        if (std::exchange(notified_, false)) {
          lock.unlock();
          waiter->resume.post({}, true);
          return;
        }
        waiter_ = waiter;
        if (slot.is_connected()) {
          // If notify() already took the waiter, either the weak lock fails or waiter_ no longer
          // matches, and the handler does nothing, so the waiter is completed once.
          slot.assign([this, weak = std::weak_ptr(waiter)](asio::cancellation_type) {
            auto cancelled = weak.lock();
            if (!cancelled) return;
            {
              const auto lock = hold();
              if (waiter_ != cancelled) return;  // already woken
              waiter_.reset();
            }
            cancelled->resume.post_aborted();
          });
        }
      },
      asio::use_awaitable);
}

Async<bool> Wakeup::wait_for(std::chrono::nanoseconds limit) {
  auto woken = detail::race_timer(wait(), limit);
  co_return co_await std::move(woken);
}

void Wakeup::notify() noexcept {
  std::shared_ptr<Waiter> waiter;
  {
    const auto lock = hold();
    // Moving waiter_ out empties it, so a second notify() before the next wait() is saved for that
    // wait rather than posted to this waiter again.
    waiter = std::move(waiter_);
    if (!waiter) {
      notified_ = true;
      return;
    }
  }
  waiter->resume.post({}, true);
}

}  // namespace corvane::runtime
