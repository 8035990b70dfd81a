#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/gcloud_tool.h"
#include "protocol/http/client.h"
#include "registry/load.h"
#include "registry/intern.h"
#include "runtime/async.h"
#include "runtime/fair_mutex.h"
#include "runtime/log.h"
#include "runtime/fork_safe_mutex.h"
#include "runtime/once_cell.h"
#include "runtime/runtime.h"
#include "runtime/wakeup.h"
#include "support/busy_workers.h"
#include "support/child_process.h"
#include "support/fork_under_sanitizer.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

Async<int> answer_on_shard() {
  EXPECT_TRUE(current_shard().has_value());
  co_await sleep_for(1ms);
  co_return 42;
}

Async<std::thread::id> thread_after_a_sleep() {
  co_await sleep_for(1ms);
  co_return std::this_thread::get_id();
}

TEST(Runtime, BlockOnRunsTheOperationOnTheCallingThread) {
  auto result = block_on(thread_after_a_sleep());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::this_thread::get_id());
  EXPECT_TRUE(started());
  EXPECT_FALSE(current_shard().has_value());
  // Any thread may block on its own operation, at the same time as others.
  std::vector<std::thread> threads;
  std::atomic<int> on_their_own_thread{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (block_on(thread_after_a_sleep()).value_or(std::thread::id()) == std::this_thread::get_id()) {
        ++on_their_own_thread;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(on_their_own_thread.load(), 8);
}

// Its own work, timers, a lock and work on the blocking pool: nothing a
// worker has to run.
Async<int> work_of_a_blocking_call(FairMutex& mutex) {
  co_await sleep_for(2ms);
  auto timed = co_await with_timeout(thread_after_a_sleep(), 10s);
  auto guard = co_await mutex.lock();
  const int pooled = co_await run_blocking([] { return 40; });
  co_return pooled + (timed ? 2 : 0);
}

TEST(Runtime, ABlockingCallCompletesWhileEveryWorkerIsBusy) {
  FairMutex mutex;
  (void)block_on(thread_after_a_sleep());  // the runtime is started
  testing::BusyWorkers busy;
  EXPECT_EQ(block_on(work_of_a_blocking_call(mutex)).value_or(0), 42);
}

// Arms a timer on the caller's loop (which opens the loop's descriptors) and
// ends on a wake-up from another thread, the step that may still be inside
// Asio as the caller's thread ends.
Async<int> timed_call_woken_from_the_pool() {
  auto timed = co_await with_timeout(thread_after_a_sleep(), 10s);
  co_return co_await run_blocking([] { return 1; }) + (timed ? 0 : 1);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST(Runtime, AnEndedThreadKeepsNoDescriptors) {
  ASSERT_EQ(block_on(timed_call_woken_from_the_pool()).value_or(0), 1);  // the runtime has all it needs
  const std::size_t before = open_descriptors();
  std::atomic<int> calls{0};
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i) {
      threads.emplace_back([&] { calls += block_on(timed_call_woken_from_the_pool()).value_or(0); });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(calls.load(), 256);
  // The threads' loops went with them, each with the three descriptors its
  // timer opened; two are left for anything else the runtime opens.
  EXPECT_LE(open_descriptors(), before + 2);
}

Async<void> count_after(std::atomic<int>& counter, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  counter.fetch_add(1);
}

TEST(Runtime, ManyTasksRunConcurrently) {
  std::atomic<int> counter{0};
  std::vector<Task<void>> tasks;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) tasks.push_back(spawn(pick_shard(), count_after(counter, 50ms)));
  for (auto& task : tasks) ASSERT_TRUE(std::move(task).wait().has_value());
  EXPECT_EQ(counter.load(), 1000);
  // Run one after another they would take 50 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

Async<int> sleep_then_mark(std::atomic<bool>& resumed) {
  co_await sleep_for(60s);
  resumed = true;
  co_return 1;
}

TEST(Runtime, CancelStopsATaskAtItsNextSuspensionPoint) {
  std::atomic<bool> resumed{false};
  auto task = spawn(pick_shard(), sleep_then_mark(resumed));
  task.cancel();
  auto result = std::move(task).wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, TaskFailure::Kind::Cancelled);
  EXPECT_FALSE(resumed.load());
}

Async<int> fail_inside() {
  co_await sleep_for(0ms);
  throw std::runtime_error("broken invariant");
}

TEST(Runtime, ATaskThatThrowsReportsItsMessage) {
  auto result = block_on(fail_inside());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, TaskFailure::Kind::Panicked);
  EXPECT_EQ(result.error().message, "broken invariant");
}

Async<int> join_from_another_task() {
  auto inner = spawn(pick_shard(), answer_on_shard());
  auto result = co_await std::move(inner).join();
  co_return result.value_or(-1);
}

TEST(Runtime, ATaskJoinsAnother) { EXPECT_EQ(block_on(join_from_another_task()).value_or(0), 42); }

Async<bool> blocking_work_runs_off_the_shards() {
  auto home = current_shard();
  auto thread = std::this_thread::get_id();
  auto elsewhere = [thread] { return !current_shard() && std::this_thread::get_id() != thread; };
  bool off_shard = co_await run_blocking(elsewhere);
  co_return off_shard && current_shard() == home && std::this_thread::get_id() == thread;
}

TEST(Runtime, RunBlockingUsesThePoolAndComesBack) {
  EXPECT_TRUE(block_on(blocking_work_runs_off_the_shards()).value_or(false));
  EXPECT_TRUE(block_on(shard_executor(0), blocking_work_runs_off_the_shards()).value_or(false));
}

Async<int> after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

Async<std::vector<std::optional<int>>> timeouts() {
  std::vector<std::optional<int>> out;
  out.push_back(co_await with_timeout(after(1ms, 1), 10s));
  out.push_back(co_await with_timeout(after(10s, 2), 5ms));
  co_return out;
}

TEST(Runtime, WithTimeoutGivesTheValueOrNothing) {
  auto result = block_on(timeouts());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)[0], 1);
  EXPECT_EQ((*result)[1], std::nullopt);
}

// An operation that takes something (here: counts it as consumed) when it
// completes. A race that dropped a value completing in the same turn as the
// timer would leave taken values that nobody received.
Async<int> take_after(std::chrono::microseconds delay, int& taken) {
  co_await sleep_for(delay);
  ++taken;
  co_return 1;
}

Async<std::pair<int, int>> race_many() {
  int taken = 0;
  int received = 0;
  for (int i = 0; i < 2000; ++i) {
    auto delay = std::chrono::microseconds(i % 7 * 50);
    if (auto value = co_await with_timeout(take_after(delay, taken), delay)) received += *value;
  }
  co_return std::pair{taken, received};
}

TEST(Runtime, WithTimeoutNeverDropsAValueThatCompletedWithTheTimer) {
  auto result = block_on(race_many());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, result->second);
}

Async<std::optional<int>> timeout_inside(std::atomic<bool>& resumed) {
  co_return co_await with_timeout(sleep_then_mark(resumed), 60s);
}

TEST(Runtime, CancellingATaskCancelsTheOperationUnderATimeout) {
  std::atomic<bool> resumed{false};
  auto task = spawn(pick_shard(), timeout_inside(resumed));
  std::this_thread::sleep_for(10ms);
  task.cancel();
  auto result = std::move(task).wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, TaskFailure::Kind::Cancelled);
  EXPECT_FALSE(resumed.load());
}

Async<void> note_shard_while_sleeping(std::mutex& mutex, std::set<std::size_t>& seen) {
  {
    std::lock_guard lock(mutex);
    seen.insert(*current_shard());
  }
  co_await sleep_for(100ms);
}

TEST(Runtime, OneThreadsConcurrentTasksSpreadOverTheShards) {
  std::mutex mutex;
  std::set<std::size_t> seen;
  std::vector<Task<void>> tasks;
  for (std::size_t i = 0; i < 2 * shard_count(); ++i) {
    tasks.push_back(spawn(pick_shard(), note_shard_while_sleeping(mutex, seen)));
  }
  for (auto& task : tasks) ASSERT_TRUE(std::move(task).wait().has_value());
  EXPECT_EQ(seen.size(), shard_count());
}

TEST(Runtime, OneThreadsTasksOneAfterAnotherStayOnOneShard) {
  std::set<std::size_t> seen;
  for (int i = 0; i < 20; ++i) {
    seen.insert(block_on(pick_shard(), []() -> Async<std::size_t> { co_return *current_shard(); }()).value());
  }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Runtime, AFailureInAShardsLoopIsLoggedAndTheShardGoesOn) {
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(sink);
  const std::size_t shard = shard_count() - 1;
  asio::post(shard_executor(shard), [] { throw std::runtime_error("handler broke"); });
  // The shard still runs tasks afterwards.
  auto after = block_on(shard_executor(shard), answer_on_shard());
  EXPECT_EQ(after.value_or(0), 42);
  const auto events = sink->events(log::target::runtime);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  const log::FieldValue* error = events[0].field("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, log::FieldValue("handler broke"));
  EXPECT_EQ(*events[0].field("thread"), log::FieldValue("corvane-" + std::to_string(shard)));
}

// The names of this process's threads that belong to the runtime.
std::vector<std::string> runtime_threads() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("corvane-")) names.push_back(name);
  }
  return names;
}

// Run by RuntimeStop.SizesItselfFromTheProcessorsItMayUse, in a child bound to one processor.
TEST(RuntimeChild, DISABLED_OneProcessor) {
  cpu_set_t one;
  CPU_ZERO(&one);
  ASSERT_EQ(::sched_getaffinity(0, sizeof one, &one), 0);
  int first = 0;
  while (!CPU_ISSET(first, &one)) ++first;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(shard_count(), 1u);
  EXPECT_EQ(block_on(pick_shard(), answer_on_shard()).value_or(0), 42);
  // One shard and the smallest blocking pool.
  EXPECT_EQ(runtime_threads().size(), 3u);
}

TEST(RuntimeStop, SizesItselfFromTheProcessorsItMayUse) {
  EXPECT_TRUE(testing::run_child_tests("RuntimeChild.DISABLED_OneProcessor").ok());
}

Async<int> sleep_long() {
  co_await sleep_for(60s);
  co_return 1;
}

// Run by RuntimeStop.RefusesNewWorkAndEndsWorkInFlight, in a child: stopping is for good.
TEST(RuntimeChild, DISABLED_Stop) {
  EXPECT_FALSE(stopping());
  auto in_flight = spawn(pick_shard(), sleep_long());
  auto blocked = spawn(pick_shard(), run_blocking([] { return 7; }));
  ASSERT_EQ(std::move(blocked).wait().value_or(0), 7);
  std::thread other([] { stop(); });
  other.join();
  stop();  // again: nothing more happens
  EXPECT_TRUE(stopping());
  EXPECT_TRUE(runtime_threads().empty());

  auto ended = std::move(in_flight).wait();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().kind, TaskFailure::Kind::Cancelled);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto refused = block_on(answer_on_shard());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, TaskFailure::Kind::Cancelled);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RuntimeStop, RefusesNewWorkAndEndsWorkInFlight) {
  EXPECT_TRUE(testing::run_child_tests("RuntimeChild.DISABLED_Stop").ok());
}

// Run by RuntimeStop.StopsBeforeAnyStartIsRefusedToo, in a child.
TEST(RuntimeChild, DISABLED_StopBeforeStart) {
  stop();
  auto refused = block_on(answer_on_shard());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TaskFailure::Kind::Cancelled);
  EXPECT_TRUE(runtime_threads().empty());
}

TEST(RuntimeStop, StopBeforeAnyStartRefusesWorkToo) {
  EXPECT_TRUE(testing::run_child_tests("RuntimeChild.DISABLED_StopBeforeStart").ok());
}


// ---------------------------------------------------------------------------
// A fork while another thread holds one of the library's process-wide locks:
// the child uses what the lock guards, and must not hang on it.
//
// Every ForkedProcessLocks test forks while the runtime's threads may be
// allocating. The plain build runs them all. The AddressSanitizer build
// (`make asan`) and the ThreadSanitizer build (`make tsan`) skip each one,
// saying why (see support/fork_under_sanitizer.h): the first can hang a
// child inside its own allocator's lock, whatever the code under test does,
// and the second does not support a child of a process with threads
// starting threads.

// Waits a bounded time for the child `pid` to end; kills it when it has not.
// Its status, or nothing when it hung.
std::optional<int> child_status(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return status;
    if (ended < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

Async<int> one_task() {
  co_await sleep_for(1ms);
  co_return 1;
}

TEST(ForkedProcessLocks, AChildNeverFindsOneHeld) {
  CORVANE_SKIP_FORK_UNDER_SANITIZER();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("corvane-locks-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string tool = (dir / "gcloud").string();
  std::ofstream(tool) << "#!/bin/sh\necho '{\"credential\":{\"access_token\":\"gc-1\",\"token_expiry\":"
                         "\"2030-01-02T03:04:05Z\"}}'\n";
  ::chmod(tool.c_str(), 0755);
  (void)block_on(one_task());  // the parent's runtime runs, as it would in a process that forks
  const auto sink = std::make_shared<log::CapturingSink>();
  const log::ScopedSink installed(sink);
  struct Case {
    const char* name;
    ProcessLock lock;
    std::function<bool()> use;  // in the child: whether what the lock guards works
  };
  const Case cases[] = {
      {"built-in roster", ProcessLock::kBuiltinRoster, [] { return registry::builtin_registry() != nullptr; }},
      {"libcurl's start", ProcessLock::kHttpLibrary,
       [] { return http::Client::create(http::ClientOptions{}, http::ProxyConfig{}).has_value(); }},
      {"runtime lifecycle", ProcessLock::kRuntimeLifecycle, [] { return block_on(one_task()) == 1; }},
      {"runtime tasks", ProcessLock::kRuntimeTasks, [] { return block_on(one_task()) == 1; }},
      {"gcloud tool runs", ProcessLock::kToolRuns,
       [&tool] {
         auto ran = block_on(auth::gcloud_tool(tool, 5s)->access_token(""));
         return ran && *ran && (*ran)->token == "gc-1";
       }},
      {"interner", ProcessLock::kInterner, [] { return registry::intern("forked") == "forked"; }},
      {"log sink", ProcessLock::kLogSink,
       [&sink] {
         log::warn("corvane::test", "from the child");
         return sink->events("corvane::test").size() == 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> held{false};
    std::thread holder([&] {
      const std::lock_guard hold(process_lock(c.lock));
      held = true;
      std::this_thread::sleep_for(500ms);
    });
    while (!held) std::this_thread::yield();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(c.use() ? 0 : 1);
    holder.join();
    ASSERT_GT(pid, 0);
    const auto status = child_status(pid, 20s);
    ASSERT_TRUE(status.has_value()) << "the child hung";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  std::filesystem::remove_all(dir);
}

// The same for a lock of one object that a child goes on using (a Client's
// pool, a credential, an open stream): a thread holds it as the process forks.
TEST(ForkedProcessLocks, AChildFindsAnObjectsLockFreeThatAThreadHeldAsItForked) {
  CORVANE_SKIP_FORK_UNDER_SANITIZER();
  struct Case {
    const char* name;
    std::function<bool(ForkSafeMutex&)> use;
  };
  const Case cases[] = {
      {"lock", [](ForkSafeMutex& m) { const std::lock_guard hold(m); return true; }},
      {"try_lock", [](ForkSafeMutex& m) {
         if (!m.try_lock()) return false;
         m.unlock();
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForkSafeMutex mutex;
    std::atomic<bool> held{false};
    std::thread holder([&] {
      const std::lock_guard hold(mutex);
      held = true;
      std::this_thread::sleep_for(300ms);
    });
    while (!held) std::this_thread::yield();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(c.use(mutex) && c.use(mutex) ? 0 : 1);
    holder.join();
    ASSERT_GT(pid, 0);
    const auto status = child_status(pid, 20s);
    ASSERT_TRUE(status.has_value()) << "the child hung";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(c.use(mutex)) << "the parent's lock";
  }
}

// The same for an object that keeps more lock state than its mutex, which a
// parent's task left saying that a lock is held, that callers wait, or that a
// build is under way: the child's first caller finds the fair lock free,
// builds the once-cell's value itself rather than waiting for the parent's
// build, and is the one a wake-up wakes.
Async<void> hold_fair_lock(FairMutex& mutex, std::atomic<int>& steps) {
  auto guard = co_await mutex.lock();
  ++steps;
  co_await sleep_for(60s);
}

Async<void> wait_in_line(FairMutex& mutex) { auto guard = co_await mutex.lock(); }

Async<bool> lock_twice(FairMutex& mutex) {
  { auto guard = co_await mutex.lock(); }
  { auto guard = co_await mutex.lock(); }
  co_return true;
}

using Cell = AsyncOnceCell<std::string>;
using Made = std::expected<std::shared_ptr<std::string>, std::string>;

Async<Made> build_slowly(std::atomic<int>& steps) {
  ++steps;
  co_await sleep_for(60s);
  co_return std::make_shared<std::string>("the parent's");
}

Async<void> fill_slowly(Cell& cell, std::atomic<int>& steps) {
  auto build = [&steps] { return build_slowly(steps); };
  (void)co_await cell.get_or_try_init<std::string>(std::move(build));
}

Async<Made> build_at_once() { co_return std::make_shared<std::string>("the child's"); }

Async<bool> filled_by_child(Cell& cell) {
  auto build = [] { return build_at_once(); };
  auto made = co_await cell.get_or_try_init<std::string>(std::move(build));
  co_return made && *made && **made == "the child's" && *cell.get() == "the child's";
}

Async<void> wait_to_be_woken(Wakeup& wakeup) { co_await wakeup.wait(); }

Async<bool> woken(Wakeup& wakeup) {
  wakeup.notify();
  co_return co_await wakeup.wait_for(5s);
}

TEST(ForkedProcessLocks, AChildStartsAfreshTheLockStateThatTheParentsTasksLeft) {
  CORVANE_SKIP_FORK_UNDER_SANITIZER();
  FairMutex mutex;
  Cell cell;
  Wakeup wakeup;
  std::atomic<int> steps{0};
  std::vector<Task<void>> parents;
  parents.push_back(spawn(shard_executor(0), hold_fair_lock(mutex, steps)));
  parents.push_back(spawn(shard_executor(0), fill_slowly(cell, steps)));
  while (steps < 2) std::this_thread::yield();
  parents.push_back(spawn(shard_executor(1 % shard_count()), wait_in_line(mutex)));
  parents.push_back(spawn(shard_executor(1 % shard_count()), fill_slowly(cell, steps)));  // in the cell's line
  parents.push_back(spawn(shard_executor(1 % shard_count()), wait_to_be_woken(wakeup)));
  std::this_thread::sleep_for(200ms);  // the last three wait

  const struct {
    const char* name;
    std::function<Async<bool>()> use;
  } cases[] = {
      {"a fair lock held, a caller in line", [&] { return lock_twice(mutex); }},
      {"a once-cell's build under way, a caller in line", [&] { return filled_by_child(cell); }},
      {"a wake-up's waiter", [&] { return woken(wakeup); }},
  };
  const pid_t pid = ::fork();
  if (pid == 0) {
    int failed = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const auto done = block_on(with_timeout(cases[i].use(), 10s));
      if (!done || !*done || !**done) failed |= 1 << i;
    }
    ::_exit(failed);
  }
  ASSERT_GT(pid, 0);
  const auto status = child_status(pid, 60s);
  for (auto& task : parents) task.cancel();
  for (auto& task : parents) (void)std::move(task).wait();
  ASSERT_TRUE(status.has_value()) << "the child hung";
  ASSERT_TRUE(WIFEXITED(*status));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(WEXITSTATUS(*status) & (1 << i), 0) << cases[i].name;
  }
  EXPECT_EQ(cell.get(), nullptr) << "the parent's build, cancelled, filled the cell";
}

}  // namespace
}  // namespace corvane::runtime
