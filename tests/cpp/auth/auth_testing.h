// Clocks and token sources that tests drive by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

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

// Hands out queued answers in the order it is called, counting calls, the
// calls that ran to their end and the calls that ended in any way (ran to
// their end, or were cancelled); an empty queue is a test fault.
class ScriptedSource final : public TokenSource {
 public:
  void push(gateway::Result<OAuthToken> answer) {
    std::lock_guard hold(mutex_);
    answers_.emplace_back(std::move(answer));
  }
  // An answer that never comes: the call waits until it is ended.
  void push_stuck() {
    std::lock_guard hold(mutex_);
    answers_.emplace_back(std::nullopt);
  }
  // Each call first waits this long, so concurrent callers overlap.
  std::chrono::milliseconds delay{0};

  runtime::Async<gateway::Result<OAuthToken>> token() override {
    ++calls;
    const Ended count{ended};
    std::optional<gateway::Result<OAuthToken>> answer;
    {
      std::lock_guard hold(mutex_);
      if (answers_.empty()) {
        answer = std::unexpected(gateway::Error(gateway::Error::Internal{"no scripted answer"}));
      } else {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    if (!answer) co_await runtime::sleep_for(std::chrono::hours(1));
    ++finished;
    co_return std::move(answer).value_or(std::unexpected(gateway::Error(gateway::Error::Internal{"stuck"})));
  }

  // A network error naming this source and the time waited.
  [[nodiscard]] gateway::Error timed_out(std::chrono::milliseconds waited) const override {
    const std::string text = "waited " + std::to_string(waited.count()) + " ms";
    return gateway::Error(gateway::Error::Network{"scripted", {28, text}});
  }

  std::atomic<int> calls{0};
  std::atomic<int> finished{0};
  std::atomic<int> ended{0};

 private:
  struct Ended {
    std::atomic<int>& count;
    ~Ended() { ++count; }
  };

  std::mutex mutex_;
  std::deque<std::optional<gateway::Result<OAuthToken>>> answers_;
};

}  // namespace corvane::auth::testing
