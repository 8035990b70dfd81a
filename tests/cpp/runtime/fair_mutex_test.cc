#include "runtime/fair_mutex.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "runtime/async.h"

namespace corvane::runtime {
namespace {

// The waiters run on one loop driven by the test, so the order in which they
// queue and the moment of each cancellation are exact.
class FairMutexTest : public ::testing::Test {
 protected:
  // Takes the lock, records `name`, and holds the lock in `held`.
  Async<void> take(std::string name) {
    auto guard = co_await mutex.lock();
    order.push_back(name);
    held.push_back(std::move(guard));
  }

  void start(const std::string& name, asio::cancellation_signal* signal = nullptr) {
    auto on_done = [this, name](const std::exception_ptr& error) {
      if (error) aborted.push_back(name);
    };
    if (signal) {
      asio::co_spawn(io, take(name), asio::bind_cancellation_slot(signal->slot(), on_done));
    } else {
      asio::co_spawn(io, take(name), on_done);
    }
    poll();
  }

  void release_oldest() {
    ASSERT_FALSE(held.empty());
    held.erase(held.begin());
    poll();
  }

  // Runs what is ready; the loop counts as stopped each time it runs dry.
  void poll() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  FairMutex mutex;
  std::vector<std::string> order;
  std::vector<std::string> aborted;
  std::vector<FairMutex::Guard> held;
};

TEST_F(FairMutexTest, ServesWaitersInArrivalOrder) {
  for (std::string name : {"a", "b", "c", "d"}) start(name);
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  release_oldest();
  // A newcomer queues behind the waiters even though the lock is passing hands.
  start("e");
  for (int i = 0; i < 3; ++i) release_oldest();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(FairMutexTest, ACancelledWaiterLeavesTheQueue) {
  asio::cancellation_signal cancel_b;
  start("a");
  start("b", &cancel_b);
  start("c");
  cancel_b.emit(asio::cancellation_type::terminal);
  poll();
  release_oldest();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(aborted, std::vector<std::string>{"b"});
}

TEST_F(FairMutexTest, AWaiterCancelledAsTheLockReachesItNeverGetsIt) {
  asio::cancellation_signal cancel_b;
  start("a");
  start("b", &cancel_b);
  start("c");
  // The hand-over to b and its cancellation happen in one turn, before b runs.
  asio::post(io, [&] {
    held.clear();
    cancel_b.emit(asio::cancellation_type::terminal);
  });
  poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(aborted, std::vector<std::string>{"b"});
  held.clear();
  poll();
  start("d");
  EXPECT_EQ(order.back(), "d");
}

}  // namespace
}  // namespace corvane::runtime
