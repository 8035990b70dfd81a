#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/async.h"
#include "runtime/runtime.h"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

Async<int> answer_on_shard() {
  EXPECT_TRUE(current_shard().has_value());
  co_await sleep_for(1ms);
  co_return 42;
}

TEST(Runtime, BlockOnRunsTheTaskOnAShardAndReturnsItsValue) {
  auto result = block_on(answer_on_shard());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(started());
  EXPECT_FALSE(current_shard().has_value());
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
  bool off_shard = co_await run_blocking([] { return !current_shard().has_value(); });
  co_return off_shard&& current_shard() == home;
}

TEST(Runtime, RunBlockingUsesThePoolAndComesBack) {
  EXPECT_TRUE(block_on(blocking_work_runs_off_the_shards()).value_or(false));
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

}  // namespace
}  // namespace corvane::runtime
