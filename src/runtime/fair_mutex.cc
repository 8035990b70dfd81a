#include "runtime/fair_mutex.h"

#include <algorithm>

#include "runtime/async.h"
#include "runtime/detail/completion.h"

namespace corvane::runtime {

struct FairMutex::Waiter {
  detail::Completion<Guard> resume;
  bool granted = false;    // the lock was handed over; guarded by the mutex
  bool cancelled = false;  // cancelled after the hand-over; guarded by the mutex
};

FairMutex::~FairMutex() = default;

bool FairMutex::try_lock() noexcept {
  std::lock_guard lock(mutex_);
  return !std::exchange(locked_, true);
}

Async<FairMutex::Guard> FairMutex::lock() {
  if (try_lock()) co_return Guard(this);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, Guard)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>();
        auto ex = asio::get_associated_executor(handler);
        waiter->resume = detail::Completion<Guard>(std::move(handler), ex);
        std::unique_lock lock(mutex_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          waiter->resume.post({}, Guard(this));
          return;
        }
        waiters_.push_back(waiter);
        if (slot.is_connected()) {
          slot.assign([this, weak = std::weak_ptr(waiter)](asio::cancellation_type) {
            if (auto waiter = weak.lock()) cancel(waiter);
          });
        }
      },
      asio::use_awaitable);
}

void FairMutex::unlock() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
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
      std::lock_guard lock(mutex_);
      cancelled = waiter->cancelled;
    }
    if (cancelled) {
      waiter->resume(asio::error::operation_aborted, Guard());
      unlock();
    } else {
      waiter->resume({}, Guard(this));
    }
  });
}

void FairMutex::cancel(const std::shared_ptr<Waiter>& waiter) {
  std::unique_lock lock(mutex_);
  if (waiter->granted) {
    waiter->cancelled = true;
    return;
  }
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it == waiters_.end()) return;
  waiters_.erase(it);
  lock.unlock();
  waiter->resume.post_aborted();
}

}  // namespace corvane::runtime
