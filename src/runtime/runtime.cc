#include "runtime/runtime.h"

#include <pthread.h>

#include <cxxabi.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "runtime/async.h"
#include "runtime/detail/completion.h"

namespace corvane::runtime {
namespace {

thread_local std::optional<std::size_t> t_current_shard;
std::atomic<bool> g_started{false};

// Runs an event loop until it is stopped. A handler that throws would end the
// loop and strand every task of the shard, so the loop is entered again; the
// unwinding that ends a thread (pthread_exit, or CPython ending a thread at
// shutdown) must go through.
void run_loop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  }
}

struct Shard {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};

// Built once, on first use, and never destroyed: its threads run until the
// process ends, as a caller may still be blocked on one of them at exit.
class Runtime {
 public:
  static Runtime& get() {
    static Runtime* const runtime = new Runtime();
    return *runtime;
  }

  [[nodiscard]] Executor shard(std::size_t index) const { return shards_[index]->io.get_executor(); }
  [[nodiscard]] std::size_t size() const { return shards_.size(); }
  [[nodiscard]] Executor blocking() { return blocking_.get_executor(); }
  std::size_t next() { return next_.fetch_add(1, std::memory_order_relaxed) % shards_.size(); }

 private:
  Runtime() : blocking_(std::clamp<std::size_t>(shard_count() / 2, 2, 4)) {
    shards_.reserve(shard_count());
    for (std::size_t i = 0; i < shard_count(); ++i) shards_.push_back(std::make_unique<Shard>());
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      Shard& shard = *shards_[i];
      shard.thread = std::thread([i, &shard] {
        t_current_shard = i;
        run_loop(shard.io);
      });
      std::string name = "corvane-" + std::to_string(i);
      pthread_setname_np(shard.thread.native_handle(), name.c_str());
      shard.thread.detach();
    }
    g_started.store(true, std::memory_order_release);
  }

  std::vector<std::unique_ptr<Shard>> shards_;
  asio::thread_pool blocking_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

std::size_t shard_count() noexcept {
  static const std::size_t count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}

std::optional<std::size_t> current_shard() noexcept { return t_current_shard; }

bool started() noexcept { return g_started.load(std::memory_order_acquire); }

Executor shard_executor(std::size_t index) { return Runtime::get().shard(index); }

std::size_t pick_shard_index() {
  if (t_current_shard) return *t_current_shard;
  // A thread outside the runtime keeps to one shard, so that its requests
  // one after another reuse that shard's connections; threads are spread.
  thread_local const std::size_t home = Runtime::get().next();
  return home;
}

Executor pick_shard() { return Runtime::get().shard(pick_shard_index()); }

Executor blocking_executor() { return Runtime::get().blocking(); }

Async<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

struct Empty {};

// The state a task shares with its handles. `signal` and `finished` belong to
// the task's shard thread; the rest is guarded by `mutex`.
class TaskCore {
 public:
  explicit TaskCore(Executor ex) : executor(std::move(ex)) {}

  Executor executor;
  asio::cancellation_signal signal;
  bool cancel_requested = false;
  bool finished = false;

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  // `done`, readable without the mutex, for a waiter that spins briefly.
  std::atomic<bool> done_flag{false};
  std::optional<TaskFailure> failure;
  std::vector<std::shared_ptr<Completion<std::optional<TaskFailure>>>> joiners;

  void finish(const std::exception_ptr& error) {
    finished = true;
    std::optional<TaskFailure> outcome;
    if (error) {
      if (cancel_requested) {
        outcome = TaskFailure{TaskFailure::Kind::Cancelled, {}};
      } else {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          outcome = TaskFailure{TaskFailure::Kind::Panicked, e.what()};
        } catch (...) {
          outcome = TaskFailure{TaskFailure::Kind::Panicked, {}};
        }
      }
    }
    std::vector<std::shared_ptr<Completion<std::optional<TaskFailure>>>> waiting;
    {
      std::lock_guard lock(mutex);
      done = true;
      failure = outcome;
      waiting.swap(joiners);
    }
    done_flag.store(true, std::memory_order_release);
    done_cv.notify_all();
    for (auto& joiner : waiting) {
      if (*joiner) joiner->post({}, outcome);
    }
  }
};

std::shared_ptr<TaskCore> start_task(const Executor& shard, Async<void> body) {
  auto core = std::make_shared<TaskCore>(shard);
  asio::co_spawn(shard, std::move(body),
                 asio::bind_cancellation_slot(
                     core->signal.slot(), [core](const std::exception_ptr& error) { core->finish(error); }));
  return core;
}

void cancel_task(const std::shared_ptr<TaskCore>& core) {
  // The signal may only be emitted on the task's own thread.
  asio::post(core->executor, [core] {
    if (core->finished) return;
    core->cancel_requested = true;
    core->signal.emit(asio::cancellation_type::terminal);
  });
}

std::optional<TaskFailure> wait_task(TaskCore& core) {
  // A short exchange finishes in less time than putting this thread to sleep
  // and waking it again costs: look for the result for a moment first,
  // yielding the processor to any thread that has work.
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  while (!core.done_flag.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spin_until) {
    std::this_thread::yield();
  }
  std::unique_lock lock(core.mutex);
  core.done_cv.wait(lock, [&] { return core.done; });
  return core.failure;
}

// Not a coroutine: GCC 12 destroys a lambda's captures twice when the lambda
// is a temporary in a co_await expression.
Async<std::optional<TaskFailure>> join_task(const std::shared_ptr<TaskCore>& core) {
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(asio::error_code, std::optional<TaskFailure>)>(
      [core](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter =
            std::make_shared<Completion<std::optional<TaskFailure>>>(std::move(handler), core->executor);
        std::unique_lock lock(core->mutex);
        if (core->done) {
          auto failure = core->failure;
          lock.unlock();
          waiter->post({}, failure);
          return;
        }
        core->joiners.push_back(waiter);
        // Cancelling a joiner ends its wait, not the task.
        if (slot.is_connected()) {
          slot.assign([core, weak = std::weak_ptr(waiter)](asio::cancellation_type) {
            auto waiter = weak.lock();
            if (!waiter) return;
            std::unique_lock lock(core->mutex);
            auto it = std::find(core->joiners.begin(), core->joiners.end(), waiter);
            if (it == core->joiners.end()) return;
            core->joiners.erase(it);
            lock.unlock();
            waiter->post(asio::error::operation_aborted, std::nullopt);
          });
        }
      },
      asio::use_awaitable);
}

asio::steady_timer::time_point deadline_after(std::chrono::nanoseconds limit) {
  using Clock = asio::steady_timer::clock_type;
  const auto now = Clock::now();
  if (limit > Clock::time_point::max() - now) return now + std::chrono::hours(24 * 365 * 30);
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

Async<bool> race_timer(Async<void> op, std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline_after(limit));
  auto [order, error, timer_error] = co_await asio::experimental::make_parallel_group(
                                         asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                                         timer.async_wait(asio::experimental::deferred))
                                         .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!error) co_return true;  // finished, whichever came first
  if (order[0] == 1 && !timer_error) {
    // The timer fired and the operation was cancelled for it.
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error&) {
      co_return false;
    }
  }
  std::rethrow_exception(error);
}

Async<void> run_on(const Executor& ex, const std::function<void()>& work) {
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, Empty)>(
      [&](auto handler) {
        auto home = asio::get_associated_executor(handler);
        Completion<Empty> resume(std::move(handler), home);
        asio::post(ex, [&work, &error, resume = std::move(resume)]() mutable {
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
          resume.post({}, {});
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

}  // namespace detail
}  // namespace corvane::runtime
