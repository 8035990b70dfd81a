// Clocks and token sources that tests drive by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "auth/clock.h"
#include "auth/token_source.h"
#include "runtime/async.h"

namespace corvane::auth::testing {

// Both clocks start at fixed readings and move only when the test says so.
class FakeClock final : public Clock {
 public:
  static constexpr WallTime kStart = WallTime(std::chrono::seconds(1'800'000'000));

  [[nodiscard]] WallTime wall_now() const override { return kStart + std::chrono::nanoseconds(elapsed_.load()); }
  [[nodiscard]] Instant monotonic_now() const override {
    return Instant(std::chrono::hours(1)) + std::chrono::nanoseconds(elapsed_.load());
  }
  void advance(std::chrono::nanoseconds by) { elapsed_ += by.count(); }

 private:
  std::atomic<std::int64_t> elapsed_{0};
};

// Hands out queued answers in order, counting calls and the calls that ran to
// their end; an empty queue is a test fault.
class ScriptedSource final : public TokenSource {
 public:
  void push(gateway::Result<OAuthToken> answer) {
    std::lock_guard hold(mutex_);
    answers_.push_back(std::move(answer));
  }
  // Each call first waits this long, so concurrent callers overlap.
  std::chrono::milliseconds delay{0};

  runtime::Async<gateway::Result<OAuthToken>> token() override {
    ++calls;
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    ++finished;
    std::lock_guard hold(mutex_);
    if (answers_.empty()) co_return std::unexpected(gateway::Error(gateway::Error::Internal{"no scripted answer"}));
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    co_return answer;
  }

  // A network error naming this source and the time waited.
  [[nodiscard]] gateway::Error timed_out(std::chrono::milliseconds waited) const override {
    const std::string text = "waited " + std::to_string(waited.count()) + " ms";
    return gateway::Error(gateway::Error::Network{"scripted", {28, text}});
  }

  std::atomic<int> calls{0};
  std::atomic<int> finished{0};

 private:
  std::mutex mutex_;
  std::deque<gateway::Result<OAuthToken>> answers_;
};

}  // namespace corvane::auth::testing
