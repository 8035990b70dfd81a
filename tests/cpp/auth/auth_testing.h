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
// calls that ran to their end, the calls that ended in any way (ran to
// their end, or were cancelled) and the most calls running at once; an
// empty queue is a test fault.
class ScriptedSource final : public TokenSource {
 public:
  void push(gateway::Result<OAuthToken> answer) {
    std::lock_guard hold(mutex_);
    answers_.push_back({std::move(answer), std::nullopt});
  }
  // An answer given after `wait` in place of `delay`.
  void push_after(std::chrono::milliseconds wait, gateway::Result<OAuthToken> answer) {
    std::lock_guard hold(mutex_);
    answers_.push_back({std::move(answer), wait});
  }
  // An answer that never comes: the call waits until it is ended.
  void push_stuck() {
    std::lock_guard hold(mutex_);
    answers_.push_back({std::nullopt, std::nullopt});
  }
  // Each call first waits this long, so concurrent callers overlap.
  std::chrono::milliseconds delay{0};

  runtime::Async<gateway::Result<OAuthToken>> token() override {
    ++calls;
    const Ended count{ended, running};
    for (int now = ++running, most = most_running;
         now > most && !most_running.compare_exchange_weak(most, now);) {
    }
    std::optional<gateway::Result<OAuthToken>> answer;
    std::chrono::milliseconds wait = delay;
    {
      std::lock_guard hold(mutex_);
      if (answers_.empty()) {
        answer = std::unexpected(gateway::Error(gateway::Error::Internal{"no scripted answer"}));
      } else {
        answer = std::move(answers_.front().answer);
        wait = answers_.front().wait.value_or(delay);
        answers_.pop_front();
      }
    }
    if (wait.count() > 0) co_await runtime::sleep_for(wait);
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
  // The most calls running at once.
  std::atomic<int> most_running{0};

 private:
  struct Ended {
    std::atomic<int>& count;
    std::atomic<int>& running;
    ~Ended() {
      --running;
      ++count;
    }
  };

  std::atomic<int> running{0};

  struct Answer {
    std::optional<gateway::Result<OAuthToken>> answer;  // none: stuck
    std::optional<std::chrono::milliseconds> wait;      // none: `delay`
  };

  std::mutex mutex_;
  std::deque<Answer> answers_;
};

}  // namespace corvane::auth::testing
