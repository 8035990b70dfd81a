#include "runtime/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <cxxabi.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/asio_compat.h"
#include "runtime/async.h"
#include "runtime/detail/completion.h"
#include "runtime/first_use.h"
#include "runtime/library_calls.h"
#include "runtime/log.h"

namespace corvane::runtime {
namespace detail {
class TaskCore;
void abandon_task(TaskCore& core);
}  // namespace detail

namespace {

using namespace std::chrono_literals;

thread_local std::optional<std::size_t> t_current_shard;
thread_local bool t_runtime_thread = false;
std::atomic<bool> g_started{false};
std::atomic<bool> g_stopping{false};
std::atomic<std::uint64_t> g_generation{0};

// How long stop() waits for the threads to leave their loops before parking
// the rest: a thread stuck in a blocking call must not hang the exit.
constexpr auto kStopWait = 2s;

// Reports a failure that escaped a handler. Logging must not throw in turn:
// nothing above the loop would catch it.
void report_loop_failure(std::string_view thread, std::string_view error) noexcept {
  try {
    log::emit(log::Level::Error, log::target::runtime, "a runtime thread's event loop failed and goes on",
              {{"thread", thread}, {"error", error}});
  } catch (...) {  // NOLINT(bugprone-empty-catch): no one is left to tell
  }
}

// Runs an event loop until it is stopped. A handler that throws would end the
// loop and strand every task of the shard, so the failure is logged and the
// loop entered again; the unwinding that ends a thread (pthread_exit, or
// CPython ending a thread at shutdown) must go through.
void run_loop(asio::io_context& io, std::string_view name) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      report_loop_failure(name, e.what());
    } catch (...) {
      report_loop_failure(name, "an exception of unknown type");
    }
  }
}

struct Shard {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Tasks started on this shard and not yet finished, for spreading work.
  std::atomic<std::size_t> load{0};
};

// Constant-initialised, with nothing to destroy: no first use to guard (a
// guard left mid-way by fork would hang the child), and usable during exit.
constinit std::array<std::mutex, static_cast<std::size_t>(ProcessLock::kCount)> g_process_locks{};

std::mutex& lifecycle_mutex() { return process_lock(ProcessLock::kRuntimeLifecycle); }

// Tasks not yet finished, so that stop() can end them for their waiters.
class TaskRegistry {
 public:
  // False once stopping: the task must not start.
  bool add(detail::TaskCore* core) {
    std::lock_guard lock(mutex());
    if (g_stopping.load(std::memory_order_acquire)) return false;
    tasks_.insert(core);
    return true;
  }
  void remove(detail::TaskCore* core) {
    std::lock_guard lock(mutex());
    tasks_.erase(core);
  }
  std::vector<detail::TaskCore*> take_all() {
    std::lock_guard lock(mutex());
    std::vector<detail::TaskCore*> out(tasks_.begin(), tasks_.end());
    tasks_.clear();
    return out;
  }

  // In a child of fork, with the lock held: the parent's tasks are not ours
  // to end (their waiters live in the parent).
  void forget_all() { tasks_.clear(); }

 private:
  static std::mutex& mutex() { return process_lock(ProcessLock::kRuntimeTasks); }
  std::unordered_set<detail::TaskCore*> tasks_;
};

TaskRegistry& registry() {
  // Never destroyed: tasks may finish on runtime threads during exit.
  static constinit std::atomic<TaskRegistry*> instance{nullptr};
  return made_on_first_use(instance, [] { return new TaskRegistry(); });  // NOLINT(cppcoreguidelines-owning-memory)
}

extern "C" void corvane_runtime_stop_at_exit() { stop(); }

class Runtime;
// This process's runtime once built; a child of fork starts without one.
std::atomic<Runtime*> g_runtime{nullptr};

void forget_parents_runtime() noexcept;

// No thread inside libcurl or OpenSSL (see LibraryCall), then every process
// lock, in their order, so that no thread is left holding one of theirs or
// ours in the child (see ProcessLock).
extern "C" void corvane_runtime_before_fork() {
  detail::close_library_calls();
  for (std::mutex& lock : g_process_locks) lock.lock();
}
extern "C" void corvane_runtime_after_fork_in_parent() {
  for (auto lock = g_process_locks.rbegin(); lock != g_process_locks.rend(); ++lock) lock->unlock();
  detail::open_library_calls();
}
extern "C" void corvane_runtime_after_fork_in_child() {
  forget_parents_runtime();
  for (auto lock = g_process_locks.rbegin(); lock != g_process_locks.rend(); ++lock) lock->unlock();
  detail::open_library_calls();
}

// Registered as the library is loaded, before any of its locks can be taken:
// a Client may be built, and its roster and names taken, long before the
// runtime starts. The result is reported once the runtime starts.
const int g_fork_watch = ::pthread_atfork(&corvane_runtime_before_fork, &corvane_runtime_after_fork_in_parent,
                                          &corvane_runtime_after_fork_in_child);

// Built on first use and never destroyed: a caller may still hold one of its
// executors at exit. stop() ends its threads. A child of fork leaves its
// parent's alone and builds its own.
class Runtime {
 public:
  static Runtime& get() {
    if (Runtime* built = g_runtime.load(std::memory_order_acquire)) return *built;
    std::lock_guard lifecycle(lifecycle_mutex());
    if (Runtime* built = g_runtime.load(std::memory_order_acquire)) return *built;
    auto* built = new Runtime();
    g_runtime.store(built, std::memory_order_release);
    return *built;
  }

  [[nodiscard]] Executor shard(std::size_t index) const { return shards_[index]->io.get_executor(); }
  [[nodiscard]] std::size_t size() const { return shards_.size(); }
  [[nodiscard]] Executor blocking() { return blocking_.get_executor(); }
  std::size_t next() { return next_.fetch_add(1, std::memory_order_relaxed) % shards_.size(); }

  [[nodiscard]] std::optional<std::size_t> index_of(const Executor& ex) const {
    const auto& context = asio::query(ex, asio::execution::context);
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      if (&context == &shards_[i]->io) return i;
    }
    return std::nullopt;
  }

  std::atomic<std::size_t>& load(std::size_t index) { return shards_[index]->load; }

  // The home shard while it is idle, so that one caller's requests one after
  // another reuse its connections; else the least busy shard, so that one
  // thread's concurrent work spreads over the processors.
  std::size_t choose_from(std::size_t home) const {
    std::size_t best = home;
    std::size_t best_load = shards_[home]->load.load(std::memory_order_relaxed);
    for (std::size_t k = 1; k < shards_.size() && best_load > 0; ++k) {
      const std::size_t i = (home + k) % shards_.size();
      const std::size_t load = shards_[i]->load.load(std::memory_order_relaxed);
      if (load < best_load) {
        best = i;
        best_load = load;
      }
    }
    return best;
  }

  void shut_down() noexcept {
    for (auto& shard : shards_) shard->io.stop();
    blocking_.stop();
    {
      // A runtime thread calling this (exit() from inside a task) cannot wait for itself.
      const int self = t_runtime_thread ? 1 : 0;
      std::unique_lock lock(threads_mutex_);
      threads_done_.wait_for(lock, kStopWait, [&] { return running_ <= self; });
    }
    for (auto& thread : threads_) {
      if (!thread.joinable()) continue;
      if (thread.get_id() != std::this_thread::get_id() && thread_finished(thread.get_id())) {
        thread.join();
      } else {
        thread.detach();  // parked: its loop is stopped and runs no more handlers
      }
    }
  }

 private:
  // Under lifecycle_mutex().
  Runtime() {
    const std::size_t count = shard_count();
    shards_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>());
    if (g_stopping.load(std::memory_order_acquire)) return;  // refused work never reaches a loop
    watch_forks();
    for (std::size_t i = 0; i < count; ++i) {
      Shard& shard = *shards_[i];
      start_thread("corvane-" + std::to_string(i), [i, &shard](const std::string& name) {
        t_current_shard = i;
        run_loop(shard.io, name);
      });
    }
    for (std::size_t i = 0; i < std::clamp<std::size_t>(count / 2, 2, 4); ++i) {
      start_thread("corvane-blk-" + std::to_string(i),
                   [this](const std::string& name) { run_loop(blocking_, name); });
    }
    g_started.store(true, std::memory_order_release);
    stop_at_exit();
  }

  static void watch_forks() {
    if (g_fork_watch != 0) {
      report_loop_failure("fork watch", "pthread_atfork failed: a child of fork cannot make calls");
    }
  }

  template <class Body>
  void start_thread(std::string name, Body body) {
    {
      std::lock_guard lock(threads_mutex_);
      ++running_;
    }
    threads_.emplace_back([this, name, body = std::move(body)] {
      t_runtime_thread = true;
      body(name);
      std::lock_guard lock(threads_mutex_);
      --running_;
      finished_.push_back(std::this_thread::get_id());
      threads_done_.notify_all();
    });
    pthread_setname_np(threads_.back().native_handle(), name.substr(0, 15).c_str());
  }

  bool thread_finished(std::thread::id id) {
    std::lock_guard lock(threads_mutex_);
    return std::find(finished_.begin(), finished_.end(), id) != finished_.end();
  }

  std::vector<std::unique_ptr<Shard>> shards_;
  asio::io_context blocking_{};
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work_ = asio::make_work_guard(blocking_);
  std::atomic<std::size_t> next_{0};

  std::vector<std::thread> threads_;
  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  int running_ = 0;
  std::vector<std::thread::id> finished_;
};

// In a child of fork, with the runtime's locks held: the parent's runtime
// has no threads here, and its loops and tasks are shared with the parent, so
// nothing of it is touched again (its memory is left as it is).
void forget_parents_runtime() noexcept {
  g_runtime.store(nullptr, std::memory_order_release);
  g_started.store(false, std::memory_order_release);
  registry().forget_all();
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::size_t processors_allowed() noexcept {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::mutex& process_lock(ProcessLock which) noexcept { return g_process_locks[static_cast<std::size_t>(which)]; }

std::size_t shard_count() noexcept {
  // Read once (see runtime/first_use.h for why not as a function's static).
  static constinit std::atomic<std::size_t> count{0};
  if (const std::size_t known = count.load(std::memory_order_acquire); known != 0) [[likely]] return known;
  std::size_t known = 0;
  count.compare_exchange_strong(known, processors_allowed(), std::memory_order_acq_rel, std::memory_order_acquire);
  return count.load(std::memory_order_acquire);
}

std::optional<std::size_t> current_shard() noexcept { return t_current_shard; }

bool started() noexcept { return g_started.load(std::memory_order_acquire); }

bool stopping() noexcept { return g_stopping.load(std::memory_order_acquire); }

std::uint64_t process_generation() noexcept { return g_generation.load(std::memory_order_acquire); }

bool out_of_resources(const std::error_code& code) noexcept {
  // Asio reports a system call's errno in a category of its own, which does
  // not map it onto the generic conditions: the value is compared as errno.
  const std::error_category& category = code.category();
  if (category != std::generic_category() && category != std::system_category() &&
      category != asio::error::get_system_category()) {
    return false;
  }
  switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case ENOSPC:
      return true;
    default:
      return false;
  }
}

void stop_at_exit() noexcept { std::atexit(&corvane_runtime_stop_at_exit); }

void stop() noexcept {
  {
    std::lock_guard lifecycle(lifecycle_mutex());
    if (g_stopping.exchange(true, std::memory_order_acq_rel)) return;
  }
  // Tasks can no longer be added (see TaskRegistry::add).
  Runtime* runtime = g_runtime.load(std::memory_order_acquire);
  if (runtime) runtime->shut_down();
  // Whatever had not finished never will: its waiters learn it was cancelled.
  for (detail::TaskCore* core : registry().take_all()) detail::abandon_task(*core);
}

Executor shard_executor(std::size_t index) { return Runtime::get().shard(index); }

std::size_t pick_shard_index() {
  if (t_current_shard) return *t_current_shard;
  // A thread outside the runtime has a home shard; threads are spread.
  thread_local const std::size_t home = Runtime::get().next();
  return Runtime::get().choose_from(home);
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
  TaskCore(Executor ex, std::optional<std::size_t> shard, bool local = false)
      : executor(std::move(ex)), shard_index(shard), on_callers_loop(local) {}

  Executor executor;
  std::optional<std::size_t> shard_index;  // whose load it counts in
  // Run by a blocking caller on its own loop, which must be woken to see an
  // outcome settled from elsewhere.
  bool on_callers_loop = false;
  asio::cancellation_signal signal;
  bool cancel_requested = false;
  bool finished = false;

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  // `done`, readable without the mutex, for the loop of a blocking caller.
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
    registry().remove(this);
    if (shard_index) Runtime::get().load(*shard_index).fetch_sub(1, std::memory_order_relaxed);
    settle(outcome);
  }

  // Hands the outcome to every waiter, once.
  void settle(const std::optional<TaskFailure>& outcome) {
    std::vector<std::shared_ptr<Completion<std::optional<TaskFailure>>>> waiting;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      failure = outcome;
      waiting.swap(joiners);
      done_flag.store(true, std::memory_order_release);
      // The caller's loop exists until the caller has seen `done` under this
      // lock (see run_here), so waking it here cannot outlive it.
      if (on_callers_loop) asio::post(executor, [] {});
    }
    done_cv.notify_all();
    for (auto& joiner : waiting) {
      if (*joiner) joiner->post({}, outcome);
    }
  }
};

void abandon_task(TaskCore& core) { core.settle(TaskFailure{TaskFailure::Kind::Cancelled, {}}); }

std::shared_ptr<TaskCore> start_task(const Executor& shard, Async<void> body) {
  std::optional<std::size_t> index;
  if (!stopping()) index = Runtime::get().index_of(shard);
  auto core = std::make_shared<TaskCore>(shard, index);
  if (!registry().add(core.get())) {
    // Stopped: the body is dropped unstarted.
    abandon_task(*core);
    return core;
  }
  if (index) Runtime::get().load(*index).fetch_add(1, std::memory_order_relaxed);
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
  std::unique_lock lock(core.mutex);
  core.done_cv.wait(lock, [&] { return core.done; });
  return core.failure;
}

namespace {

// A thread's own event loop, on which its blocking calls run. It has no work
// of its own between calls, so it stays idle (no thread, no wake-up) until the
// thread's next call.
struct CallersLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::uint64_t generation = process_generation();
  // Posts into this loop under way on other threads (see posts_under_way).
  std::atomic<int> posts{0};
  CallersLoop* next_untouched = nullptr;  // in the list of loops never freed
};

// Loops that may still be in use by a thread we cannot wait for are never
// freed; they stay listed here so that they remain reachable (a leak
// checker sees them as kept). Lock-free: a forked child may push while a
// thread of its parent held any lock at the fork.
std::atomic<CallersLoop*> g_untouched_loops{nullptr};

void leave_untouched(std::unique_ptr<CallersLoop> loop) {
  CallersLoop* kept = loop.release();
  kept->next_untouched = g_untouched_loops.load(std::memory_order_relaxed);
  while (!g_untouched_loops.compare_exchange_weak(kept->next_untouched, kept, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
  }
}

// The loop of the calling thread, once it has made a blocking call.
thread_local CallersLoop* t_callers_loop = nullptr;

// Owns a thread's loop and frees it as the thread ends, with the descriptors
// its timers opened. A shard that has just handed the loop a completion may
// still be inside Asio's wake-up, which signals the loop's condition after
// releasing its lock: the loop is freed once no post into it is under way.
struct ThreadsLoop {
  std::unique_ptr<CallersLoop> loop;
  ~ThreadsLoop() {
    t_callers_loop = nullptr;
    if (!loop) return;
    // Inherited across fork, its queue and descriptors are shared with the
    // parent's copy of this thread. Once the runtime stops, a parked worker
    // may still be running a handler that posts here. Either way it is left
    // untouched.
    if (loop->generation != process_generation() || stopping()) {
      leave_untouched(std::move(loop));
      return;
    }
    while (loop->posts.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
};

asio::io_context& callers_loop() {
  thread_local ThreadsLoop mine;
  if (mine.loop && mine.loop->generation != process_generation()) {
    // Inherited across fork: its queue and descriptors are shared with the
    // parent's copy of this thread, so it is left untouched.
    leave_untouched(std::move(mine.loop));
  }
  if (!mine.loop) {
    mine.loop = std::make_unique<CallersLoop>();
    t_callers_loop = mine.loop.get();
  }
  return mine.loop->io;
}

}  // namespace

std::atomic<int>* posts_under_way(const asio::any_io_executor& ex) {
  CallersLoop* mine = t_callers_loop;
  if (!mine || &asio::query(ex, asio::execution::context) != &mine->io) return nullptr;
  return &mine->posts;
}

std::optional<TaskFailure> run_here(Async<void> body) {
  (void)Runtime::get();  // the first call starts the runtime, whatever it needs
  asio::io_context& io = callers_loop();
  auto core = std::make_shared<TaskCore>(io.get_executor(), std::nullopt, true);
  if (!registry().add(core.get())) return TaskFailure{TaskFailure::Kind::Cancelled, {}};  // stopped: dropped unstarted
  asio::co_spawn(io, std::move(body), [core](const std::exception_ptr& error) { core->finish(error); });
  while (!core->done_flag.load(std::memory_order_acquire)) {
    try {
      io.run_one();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      report_loop_failure("a blocking caller", e.what());
    } catch (...) {
      report_loop_failure("a blocking caller", "an exception of unknown type");
    }
  }
  std::lock_guard lock(core->mutex);
  return core->failure;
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
                                         asio::co_spawn(ex, std::move(op), deferred),
                                         timer.async_wait(deferred))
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

namespace {

// The threads kept for long waits: one for each work under way, made when all
// are busy and kept, waiting, for the next, so that threads are seldom made
// and never end (a fork made as one does can find the runtime's own
// bookkeeping of threads held, in the sanitizers above all). A child of fork
// has none of its parent's: it starts over with none.
class LongWaits {
 public:
  static LongWaits& get() {
    // Never destroyed: threads use it to the end.
    static constinit std::atomic<LongWaits*> waits{nullptr};
    return made_on_first_use(waits, [] { return new LongWaits(); });  // NOLINT(cppcoreguidelines-owning-memory)
  }

  // Whether `work` was given a thread.
  bool run(std::function<void()> work) {
    std::unique_lock lock(process_lock(ProcessLock::kLongWaits));
    if (generation_ != process_generation()) {
      // The parent's threads are not here; their wait is not to be woken.
      std::construct_at(&ready_);
      work_.clear();
      idle_ = 0;
      generation_ = process_generation();
    }
    work_.push_back(std::move(work));
    if (work_.size() <= idle_) {
      ready_.notify_one();
      return true;
    }
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
      work_.pop_back();
      return false;
    }
    return true;
  }

 private:
  void serve() {
    std::unique_lock lock(process_lock(ProcessLock::kLongWaits));
    for (;;) {
      while (work_.empty()) {
        ++idle_;
        ready_.wait(lock);
        --idle_;
      }
      auto work = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  std::size_t idle_ = 0;  // threads waiting for work
  std::uint64_t generation_ = process_generation();
};

}  // namespace

Async<void> run_long_wait(std::function<void()> work) {
  // Shared with the thread, which may outlive this frame at exit.
  struct Run {
    std::function<void()> work;
    std::exception_ptr error;
    std::optional<Completion<Empty>> resume;
  };
  auto run = std::make_shared<Run>();
  run->work = std::move(work);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, Empty)>(
      [&run](auto handler) {
        auto home = asio::get_associated_executor(handler);
        run->resume.emplace(std::move(handler), home);
        const bool given = LongWaits::get().run([run] {
          try {
            run->work();
          } catch (...) {
            run->error = std::current_exception();
          }
          run->resume->post({}, {});
        });
        if (!given) {
          run->error = std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                                 "no thread could be made for a long wait"));
          run->resume->post({}, {});
        }
      },
      asio::use_awaitable);
  if (run->error) std::rethrow_exception(run->error);
}

}  // namespace detail
}  // namespace corvane::runtime
