// Coroutines on the shared runtime: spawning, blocking on, cancelling and
// timing out tasks.
//
// Include this only in .cc files that define or await coroutines: it pulls in
// Asio. Failures of the work itself are values; cancellation unwinds the
// coroutine with an exception from its next suspension point, which the task
// boundary reports as TaskFailure::Kind::Cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/async_fwd.h"
#include "runtime/runtime.h"

namespace corvane::runtime {

// The executor of shard `index` (below shard_count()); starts the runtime.
Executor shard_executor(std::size_t index);

// The calling thread's shard when it is one; for a thread outside the
// runtime, the shard it was given on its first call (threads are spread over
// the shards in turn).
Executor pick_shard();
std::size_t pick_shard_index();

// The pool for blocking work: long system calls, or waiting for a lock held
// by another program (such as the host interpreter's).
Executor blocking_executor();

// Why a task produced no value.
struct TaskFailure {
  enum class Kind : std::uint8_t { Cancelled, Panicked };
  Kind kind;
  std::string message;  // for Panicked: the exception's text, empty when it had none
};

template <class T>
using TaskResult = std::expected<T, TaskFailure>;

namespace detail {

class TaskCore;
std::shared_ptr<TaskCore> start_task(const Executor& shard, Async<void> body);
void cancel_task(const std::shared_ptr<TaskCore>& core);
std::optional<TaskFailure> wait_task(TaskCore& core);
// Runs `body` on the calling thread's own event loop until it has finished
// (or the runtime stops); the shards wake that loop when I/O it awaits is
// ready. Starts the runtime.
std::optional<TaskFailure> run_here(Async<void> body);
Async<std::optional<TaskFailure>> join_task(const std::shared_ptr<TaskCore>& core);

// Runs `op` against a timer; true when `op` finished (its result is kept even
// when the timer fired in the same turn), false when the timer won.
Async<bool> race_timer(Async<void> op, std::chrono::nanoseconds limit);

// Runs `work` on `ex` and resumes the caller on its own executor once it
// returned. Not cancellable: the caller notices cancellation afterwards.
Async<void> run_on(const Executor& ex, const std::function<void()>& work);

// The same on a thread kept for long waits (see run_long_wait), which owns
// `work`.
Async<void> run_long_wait(std::function<void()> work);

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Async<void> store_into(Async<T> op, std::shared_ptr<std::optional<Stored<T>>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out->emplace();
  } else {
    out->emplace(co_await std::move(op));
  }
}

}  // namespace detail

// A task running on one shard. Dropping the handle detaches the task.
template <class T>
class Task {
 public:
  // Asks the task to stop at its next suspension point. Any thread.
  void cancel() const { detail::cancel_task(core_); }

  // Blocks the calling thread, which must not be one of the runtime's, until
  // the task has finished.
  TaskResult<T> wait() && { return result(detail::wait_task(*core_)); }

  // Awaits the task from another coroutine.
  Async<TaskResult<T>> join() && {
    auto failure = co_await detail::join_task(core_);
    co_return result(failure);
  }

 private:
  template <class U>
  friend Task<U> spawn(const Executor& shard, Async<U> op);

  Task(std::shared_ptr<detail::TaskCore> core, std::shared_ptr<std::optional<detail::Stored<T>>> value)
      : core_(std::move(core)), value_(std::move(value)) {}

  TaskResult<T> result(const std::optional<TaskFailure>& failure) {
    if (failure) return std::unexpected(*failure);
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(**value_);
    }
  }

  std::shared_ptr<detail::TaskCore> core_;
  std::shared_ptr<std::optional<detail::Stored<T>>> value_;
};

// Starts `op` on `shard` (an executor from shard_executor or pick_shard).
template <class T>
Task<T> spawn(const Executor& shard, Async<T> op) {
  auto value = std::make_shared<std::optional<detail::Stored<T>>>();
  auto core = detail::start_task(shard, detail::store_into(std::move(op), value));
  return Task<T>(std::move(core), std::move(value));
}

// Runs `op` on `shard` and blocks the calling thread (not one of the
// runtime's) until it has finished.
template <class T>
TaskResult<T> block_on(const Executor& shard, Async<T> op) {
  return spawn(shard, std::move(op)).wait();
}

// Runs `op` on the calling thread (not one of the runtime's), which sleeps
// between wake-ups until it has finished: its own work (parsing, rendering,
// writing) is done here, and only its sockets and timers' wake-ups come from
// the shards. It ends Cancelled when the runtime stops meanwhile.
template <class T>
TaskResult<T> block_on(Async<T> op) {
  auto value = std::make_shared<std::optional<detail::Stored<T>>>();
  if (auto failure = detail::run_here(detail::store_into(std::move(op), value))) return std::unexpected(*failure);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**value);
  }
}

// Runs `op` with a time limit: its value, or nothing when the limit passed
// first (`op` is then cancelled). A value `op` produced is never dropped, even
// when it completed in the same turn as the timer. A limit too far ahead for
// the clock waits 30 years.
template <class T>
Async<std::optional<T>> with_timeout(Async<T> op, std::chrono::nanoseconds limit) {
  auto out = std::make_shared<std::optional<T>>();
  co_await detail::race_timer(detail::store_into(std::move(op), out), limit);
  co_return std::move(*out);
}

// Suspends the calling coroutine for `duration`.
Async<void> sleep_for(std::chrono::nanoseconds duration);

// Runs `f` on the blocking pool and resumes the caller on its own executor.
template <class F>
Async<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  std::optional<detail::Stored<R>> result;
  co_await detail::run_on(blocking_executor(), [&] {
    if constexpr (std::is_void_v<R>) {
      f();
      result.emplace();
    } else {
      result.emplace(f());
    }
  });
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Runs `f` on a thread kept for long waits and resumes the caller on its own
// executor: for work that may wait long (a child process), which would hold
// one of the blocking pool's few threads from every other caller as long.
// There is such a thread for each such work under way: one is made when all
// are busy, and kept, idle, for the next.
template <class F>
Async<std::invoke_result_t<F&>> run_long_wait(F f) {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<std::optional<detail::Stored<R>>>();
  // Named first: GCC 12 mishandles a capturing lambda built inside a co_await.
  std::function<void()> work = [f = std::move(f), result]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      result->emplace();
    } else {
      result->emplace(f());
    }
  };
  co_await detail::run_long_wait(std::move(work));
  if constexpr (!std::is_void_v<R>) co_return std::move(**result);
}

}  // namespace corvane::runtime
