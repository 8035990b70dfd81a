/*
 * Tests AsyncOnceCell: get_or_try_init runs the initialiser it is given and keeps the shared_ptr
 * it yields. Callers that arrive during a build share that one build. A failed or cancelled build
 * leaves the cell empty, so a later caller builds it again. Each initialiser numbers its calls, so
 * the text of a result shows which call made it.
 */
#include "runtime/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using Cell = AsyncOnceCell<std::string>;
using Made = std::expected<std::shared_ptr<std::string>, std::string>;

// calls is counted from 1 and written into each value or error, so "value 1" shows that the first
// call built it. fail and delay set how a call ends.
struct Initialiser {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::chrono::milliseconds delay{0};

  Async<Made> make() {
    // The pre-increment is atomic, so concurrent calls each get their own number.
    const int call = ++calls;
    if (delay.count() > 0) co_await sleep_for(delay);
    if (fail) co_return std::unexpected("attempt " + std::to_string(call) + " failed");
    co_return std::make_shared<std::string>("value " + std::to_string(call));
  }
};

Async<Made> get(Cell& cell, Initialiser& init) {
  // Named first: GCC 12 mishandles a capturing lambda built inside a co_await.
  auto make = [&init] { return init.make(); };
  auto made = co_await cell.get_or_try_init<std::string>(std::move(make));
  co_return made;
}

TEST(AsyncOnceCell, ConcurrentFirstCallersShareOneInitialisation) {
  Cell cell;
  Initialiser init;
  init.delay = 30ms;
  std::vector<Task<Made>> tasks;
  // i % shard_count() spreads the 12 callers round-robin over the shards. The 30 ms delay keeps
  // the first build running while the other callers arrive.
  for (std::size_t i = 0; i < 12; ++i) tasks.push_back(spawn(shard_executor(i % shard_count()), get(cell, init)));
  for (auto& task : tasks) {
    auto made = std::move(task).wait();
    ASSERT_TRUE(made && *made);
    // There are three dereferences: wait's result, then the initialiser's expected, then the
    // shared_ptr to the string.
    EXPECT_EQ(***made, "value 1");
  }
  EXPECT_EQ(init.calls, 1);
  EXPECT_EQ(*cell.get(), "value 1");
}

TEST(AsyncOnceCell, AFailureLeavesTheCellEmptyForTheNextCaller) {
  Cell cell;
  Initialiser init;
  init.fail = true;
  EXPECT_EQ(block_on(get(cell, init))->error(), "attempt 1 failed");
  EXPECT_EQ(cell.get(), nullptr);
  init.fail = false;
  // The retry is call 2, so the stored value is "value 2".
  EXPECT_EQ(*block_on(get(cell, init))->value(), "value 2");
  // The third get finds the value already stored and does not call the initialiser, so calls stays
  // at 2.
  EXPECT_EQ(*block_on(get(cell, init))->value(), "value 2");
  EXPECT_EQ(init.calls, 2);
}

TEST(AsyncOnceCell, ACancelledInitialiserDoesNotWedgeTheCell) {
  Cell cell;
  Initialiser slow;
  slow.delay = 10s;
  auto stuck = spawn(shard_executor(0), get(cell, slow));
  // A second caller queues behind the stuck initialiser.
  Initialiser quick;
  auto waiting = spawn(shard_executor(0), get(cell, quick));
  while (slow.calls == 0) std::this_thread::sleep_for(1ms);
  stuck.cancel();
  auto cancelled = std::move(stuck).wait();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, TaskFailure::Kind::Cancelled);
  auto made = std::move(waiting).wait();
  ASSERT_TRUE(made);
  // "value 1" here comes from quick's own counter: the queued caller ran its own build once the
  // stuck one was cancelled.
  EXPECT_EQ(*made->value(), "value 1");
  EXPECT_EQ(quick.calls, 1);
}

}  // namespace
}  // namespace corvane::runtime
