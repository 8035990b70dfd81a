// A value built on first use by an asynchronous initialiser, then kept.
//
// Callers that find the cell empty queue on a fair lock; the first runs the
// initialiser while the others wait, and they find the value when their turn
// comes. A failed initialiser leaves the cell empty, so the next caller tries
// again; a cancelled one releases the lock as it unwinds and leaves the cell
// empty too.
//
// In a child of fork a value the parent built is kept, and a build the
// parent's thread had under way is not waited for: it never ends in the child,
// so the fair lock starts afresh there and the child's first caller builds
// the value again, the child's later callers waiting on that build.
//
// Include this only in .cc files that define or await coroutines: it pulls in
// Asio (see "runtime/async.h").
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/async.h"
#include "runtime/fair_mutex.h"
#include "runtime/fork_safe_mutex.h"

namespace corvane::runtime {

template <class T>
class AsyncOnceCell {
 public:
  using Handle = std::shared_ptr<T>;

  AsyncOnceCell() = default;
  AsyncOnceCell(const AsyncOnceCell&) = delete;
  AsyncOnceCell& operator=(const AsyncOnceCell&) = delete;

  // The value once set, else null.
  [[nodiscard]] Handle get() const {
    std::lock_guard hold(mutex_);
    return value_;
  }

  // The value, running `init` (a callable returning
  // Async<std::expected<Handle, E>>) when the cell is empty. A non-null
  // handle from `init` fills the cell; its error is handed back as is.
  template <class E, class Init>
  Async<std::expected<Handle, E>> get_or_try_init(Init init) {
    if (Handle value = get()) co_return value;
    auto guard = co_await init_lock_.lock();
    if (Handle value = get()) co_return value;
    std::expected<Handle, E> made = co_await init();
    if (made && *made) {
      std::lock_guard hold(mutex_);
      value_ = *made;
    }
    co_return made;
  }

 private:
  mutable ForkSafeMutex mutex_;
  Handle value_;  // guarded by mutex_; set once
  FairMutex init_lock_;
};

}  // namespace corvane::runtime
