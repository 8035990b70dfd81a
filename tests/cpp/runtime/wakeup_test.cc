/*
 * Tests Wakeup. wait suspends until notify is called. A notify made with nobody waiting is kept
 * once, not counted, for the next wait. A cancelled wait ends and still lets the next notify be
 * kept. wait_for returns false when its time runs out and true when it is woken. The fixture
 * drives its own io_context by hand so each step runs in a known order on the test thread.
 */
#include "runtime/wakeup.h"

#include <chrono>
#include <exception>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "runtime/async.h"

namespace corvane::runtime {
namespace {

// One waiter at a time on a loop driven by the test: 0 while it waits, 1 once
// woken, -1 once its wait was cancelled.
class WakeupTest : public ::testing::Test {
 protected:
  // Resets state and spawns one wait. on_done maps an exception, such as a cancelled wait, to -1.
  // The single poll lets the waiter either suspend or finish at once if a notify is already
  // pending.
  void start(asio::cancellation_signal* signal = nullptr) {
    state = 0;
    auto on_done = [this](const std::exception_ptr& error) { state = error ? -1 : 1; };
    if (signal) {
      asio::co_spawn(io, wakeup.wait(), asio::bind_cancellation_slot(signal->slot(), on_done));
    } else {
      asio::co_spawn(io, wakeup.wait(), on_done);
    }
    poll();
  }

  void poll() {
    // An io_context that ran out of work stays stopped, so without restart a later poll would run
    // nothing.
    io.restart();
    io.poll();
  }

  asio::io_context io;
  Wakeup wakeup;
  int state = 0;
};

TEST_F(WakeupTest, AWaiterSleepsUntilNotified) {
  start();
  EXPECT_EQ(state, 0);
  wakeup.notify();
  poll();
  EXPECT_EQ(state, 1);
  // The earlier notify was consumed, so this new waiter stays at 0.
  start();  // the wake-up was used up
  EXPECT_EQ(state, 0);
}

TEST_F(WakeupTest, ANotifyWithNobodyWaitingIsKeptForTheNextWait) {
  wakeup.notify();
  wakeup.notify();  // kept once, not counted
  start();
  EXPECT_EQ(state, 1);
  start();
  // The second notify added nothing, so this waiter sleeps.
  EXPECT_EQ(state, 0);
}

TEST_F(WakeupTest, ACancelledWaiterStopsWaitingAndTheNextNotifyIsKept) {
  asio::cancellation_signal signal;
  start(&signal);
  // A terminal cancellation makes the wait complete with an exception, which on_done turns into
  // -1.
  signal.emit(asio::cancellation_type::terminal);
  poll();
  EXPECT_EQ(state, -1);
  wakeup.notify();
  start();
  EXPECT_EQ(state, 1);
}

TEST(WakeupWaitFor, EndsWhenTheTimeRunsOutAndTheNextNotifyIsKept) {
  Wakeup wakeup;
  // No notify comes within 20 ms, so the wait completes with false.
  auto timed_out = block_on(wakeup.wait_for(std::chrono::milliseconds(20)));
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_FALSE(*timed_out);
  wakeup.notify();
  auto woken = block_on(wakeup.wait_for(std::chrono::hours(1)));
  ASSERT_TRUE(woken.has_value());
  EXPECT_TRUE(*woken);
}

}  // namespace
}  // namespace corvane::runtime
