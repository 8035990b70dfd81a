#include "runtime/fair_mutex.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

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

  // Waits for `ticket`, after a pause on a timer when `pause` is set (a task
  // that has not reached the lock yet); then as take().
  Async<void> take_in_turn(std::string name, FairMutex::Ticket ticket, bool pause) {
    if (pause) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto guard = co_await FairMutex::wait(std::move(ticket));
    order.push_back(name);
    held.push_back(std::move(guard));
  }

  void start(const std::string& name, asio::cancellation_signal* signal = nullptr) {
    spawn(name, take(name), signal);
  }

  void start_with(const std::string& name, FairMutex::Ticket ticket,
                  asio::cancellation_signal* signal = nullptr, bool pause = false) {
    spawn(name, take_in_turn(name, std::move(ticket), pause), signal);
  }

  void spawn(const std::string& name, Async<void> body, asio::cancellation_signal* signal) {
    auto on_done = [this, name](const std::exception_ptr& error) {
      if (error) aborted.push_back(name);
    };
    if (signal) {
      asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(signal->slot(), on_done));
    } else {
      asio::co_spawn(io, std::move(body), on_done);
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

// Its owner may end the mutex once no ticket is left: here as the last
// waiter, cancelled in the turn the lock reached it, ends; a new mutex then
// takes its place in memory and is taken. The hand-over to the cancelled
// waiter must not touch the old mutex after that waiter has ended: it would
// release the new one's lock (or, where nothing new lies, freed memory).
TEST_F(FairMutexTest, AWaiterCancelledAsTheLockReachesItMayBeTheMutexsLastUser) {
  std::optional<FairMutex> owned(std::in_place);
  std::optional<FairMutex::Guard> a;
  std::optional<FairMutex::Ticket> successor;
  asio::cancellation_signal cancel_b;
  auto take_into = [](FairMutex& m, std::optional<FairMutex::Guard>& out) -> Async<void> {
    out = co_await m.lock();
  };
  std::optional<FairMutex::Guard> b;
  asio::co_spawn(io, take_into(*owned, a), asio::detached);
  asio::co_spawn(io, take_into(*owned, b),
                 asio::bind_cancellation_slot(cancel_b.slot(), [&](const std::exception_ptr& error) {
                   ASSERT_TRUE(error);
                   owned.reset();
                   owned.emplace();
                   successor = owned->take_ticket();  // the new mutex was free: the ticket holds it
                 }));
  poll();
  ASSERT_TRUE(a.has_value());
  asio::post(io, [&] {
    a.reset();
    cancel_b.emit(asio::cancellation_type::terminal);
  });
  poll();
  ASSERT_TRUE(successor.has_value());
  EXPECT_FALSE(b.has_value());
  std::optional<FairMutex::Guard> c;
  asio::co_spawn(io, take_into(*owned, c), asio::detached);
  poll();
  EXPECT_FALSE(c.has_value()) << "the new mutex's lock was released under its holder";
  successor.reset();
  poll();
  EXPECT_TRUE(c.has_value());
}

// A place is taken with the ticket, not when its holder starts waiting: tasks
// that start late, in another order, or after their turn came still go in
// the order their tickets were taken.
TEST_F(FairMutexTest, TicketsAreServedInTheOrderTheyWereTaken) {
  auto a = mutex.take_ticket();
  auto b = mutex.take_ticket();
  auto c = mutex.take_ticket();
  auto d = mutex.take_ticket();
  start_with("d", std::move(d));
  start_with("c", std::move(c));
  start("e");  // lock(): a newcomer queues behind every ticket
  EXPECT_TRUE(order.empty());
  start_with("a", std::move(a));
  release_oldest();  // b's turn, before b has started waiting
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  start_with("b", std::move(b));
  for (int i = 0; i < 3; ++i) release_oldest();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(aborted.empty());
}

// A ticket never waited on (its task dropped unstarted, or cancelled before it
// reached the lock) gives its place up: whether still in line, holding the
// lock from the start, or reached by the lock before it waited.
TEST_F(FairMutexTest, ATicketGivenUpLeavesTheLineOrPassesTheLockOn) {
  asio::cancellation_signal cancel_c;
  { auto unused = mutex.take_ticket(); }  // held the free lock
  auto a = mutex.take_ticket();
  auto b = mutex.take_ticket();
  auto c = mutex.take_ticket();
  auto d = mutex.take_ticket();
  auto e = mutex.take_ticket();
  start_with("c", std::move(c), &cancel_c, /*pause=*/true);
  start_with("e", std::move(e));
  { auto dropped = std::move(d); }  // still in line
  start_with("a", std::move(a));
  cancel_c.emit(asio::cancellation_type::terminal);
  poll();
  release_oldest();  // b's turn, before it waits
  { auto dropped = std::move(b); }
  poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(aborted, std::vector<std::string>{"c"});
  held.clear();
  start("f");
  EXPECT_EQ(order.back(), "f");
}

}  // namespace
}  // namespace corvane::runtime
