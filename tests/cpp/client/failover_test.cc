// The failover loop on its own, with attempts scripted in place of providers.
#include "client/failover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/async.h"
#include "runtime/log.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using gateway::Error;
using gateway::ProviderError;

// One rule serves every scripted failure. It tests the failing error against kFailoverKinds, and
// the tests below expect its message on each logged move-on.
constexpr MoveOnRule kRule{kFailoverKinds, "failover candidate failed, trying next"};

// Builds a provider error through one of Error's named factories, so cases differ only by kind and
// status.
Error provider_kind(Error (*make)(ProviderError), std::uint16_t status) {
  return make(ProviderError{"p", status, "m", {}, {}, {}, {}});
}

// Each candidate carries only its key. The deadline is set ten minutes out, so only tests that
// shorten it ever reach it.
FailoverPlan plan_of(std::vector<std::string> keys, bool list_form) {
  FailoverPlan plan;
  for (const std::string& key : keys) plan.candidates.push_back(Candidate{key, nullptr, nullptr, nullptr, {}});
  plan.chain = std::move(keys);
  plan.list_form = list_form;
  plan.deadline = MonotonicClock::now() + 600s;
  return plan;
}

// Each candidate fails with its scripted error, or serves when it has none.
using Outcomes = std::vector<std::optional<Error>>;

// Scripts the attempts: each call records the candidate's key, then serves or fails according to
// the outcome at the same position.
struct Script {
  explicit Script(Outcomes o, std::chrono::milliseconds d = {}, std::size_t slow_from = 0)
      : outcomes(std::move(o)), delay(d), slow_from(slow_from) {}

  std::vector<std::optional<Error>> outcomes;
  std::chrono::milliseconds delay{0};  // how long attempts from `slow_from` on take
  std::size_t slow_from = 0;
  std::vector<std::string> tried;

  AttemptFn fn() {
    return [this](const Candidate& c) -> runtime::Async<std::optional<AttemptFailure>> {
      tried.push_back(c.key);
      // Only attempts after the first slow_from ones wait. For example, slow_from 1 lets the first
      // attempt finish at once and makes the second one sleep.
      if (delay > 0ms && tried.size() > slow_from) co_await runtime::sleep_for(delay);
      // Outcomes are indexed by attempt count, so the list must hold an entry for every candidate
      // that gets tried.
      const auto& outcome = outcomes[tried.size() - 1];
      if (!outcome) co_return std::nullopt;
      co_return AttemptFailure{*outcome, &kRule};
    };
  }
};

std::optional<Error> run(FailoverPlan& plan, Script& script, const ClockNow& now = {}) {
  // block_on drives the coroutine to completion. An empty result means the task itself failed; it
  // becomes an Internal error so the comparison still fails visibly.
  auto result = runtime::block_on(run_failover_with_deadline(plan, script.fn(), now));
  EXPECT_TRUE(result.has_value());
  return result ? *result : Error(Error::Internal{"task failed"});
}

TEST(Failover, EveryKindOfTheRetrySetMovesOnAndIsLoggedAndRecorded) {
  const std::vector<Error> retryable = {
      Error(Error::Network{"p", {7, "connection refused"}}), provider_kind(&Error::rate_limited, 429),
      provider_kind(&Error::insufficient_quota, 402),        provider_kind(&Error::overloaded, 529),
      provider_kind(&Error::provider_server, 500),           provider_kind(&Error::authentication, 401),
      provider_kind(&Error::permission_denied, 403),         provider_kind(&Error::not_found, 404),
  };
  std::vector<std::string> keys;
  // This builds nine candidates: one per retryable kind, then p/last, which serves.
  Script script({});
  for (std::size_t i = 0; i < retryable.size(); ++i) {
    keys.push_back("p/m" + std::to_string(i));
    script.outcomes.emplace_back(retryable[i]);
  }
  keys.push_back("p/last");
  script.outcomes.emplace_back(std::nullopt);
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(sink);
  FailoverPlan plan = plan_of(keys, true);

  // nullopt means some candidate served. Each failure before it is recorded in plan.attempts and
  // logged once at Warn, with candidate and error fields.
  EXPECT_EQ(run(plan, script), std::nullopt);
  EXPECT_EQ(script.tried, keys);
  ASSERT_EQ(plan.attempts.size(), retryable.size());
  const auto events = sink->events(log::target::client);
  ASSERT_EQ(events.size(), retryable.size());
  for (std::size_t i = 0; i < retryable.size(); ++i) {
    EXPECT_EQ(plan.attempts[i], (gateway::Attempt{keys[i], retryable[i]}));
    EXPECT_EQ(events[i].level, log::Level::Warn);
    EXPECT_EQ(events[i].message, "failover candidate failed, trying next");
    EXPECT_EQ(*events[i].field("candidate")->if_text(), keys[i]);
    EXPECT_EQ(*events[i].field("error")->if_text(), retryable[i].to_string());
  }
}

TEST(Failover, AFailureOutsideTheRetrySetStopsAtOnceUnrecorded) {
  for (const Error& final : {provider_kind(&Error::invalid_request, 400), Error(Error::Decode{"p", "bad"}),
                             Error(Error::StreamTruncated{"p"})}) {
    // The first failure is retryable and gets recorded. The second is not, so c is never tried,
    // and the second error is returned unchanged without being added to attempts.
    Script script{Outcomes{Error(Error::Network{"p", {7, "refused"}}), final, std::nullopt}};
    FailoverPlan plan = plan_of({"a", "b", "c"}, true);
    EXPECT_EQ(run(plan, script), final);
    EXPECT_EQ(script.tried, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(plan.attempts.size(), 1U);
  }
}

TEST(Failover, ExhaustionGivesTheLoneErrorOnlyForTheModelFormWithOneAttempt) {
  const Error busy = provider_kind(&Error::rate_limited, 429);
  {
    Script script{Outcomes{busy}};
    FailoverPlan plan = plan_of({"a"}, false);
    // With the single-model form and one attempt, the lone error comes back as is. The list form
    // wraps even one attempt in CandidatesExhausted.
    EXPECT_EQ(run(plan, script), busy);
  }
  {
    Script script{Outcomes{busy}};
    FailoverPlan plan = plan_of({"a"}, true);
    EXPECT_EQ(run(plan, script),
              Error(Error::CandidatesExhausted{{"a"}, {gateway::Attempt{"a", busy}}}));
  }
  {
    Script script{Outcomes{busy, busy}};
    FailoverPlan plan = plan_of({"a", "b"}, true);
    EXPECT_EQ(run(plan, script), Error(Error::CandidatesExhausted{
                                     {"a", "b"}, {gateway::Attempt{"a", busy}, gateway::Attempt{"b", busy}}}));
  }
}

TEST(Failover, TheDeadlineAbandonsTheAttemptInFlightAndKeepsTheAttemptsSoFar) {
  const Error busy = provider_kind(&Error::overloaded, 529);
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(sink);
  // The first attempt fails at once; the second would take a minute.
  Script script{Outcomes{busy, std::nullopt}, 60s, 1};
  FailoverPlan plan = plan_of({"a", "b"}, true);
  // 300ms lets a fail at once, then cuts b off 300ms into its 60s sleep. So b appears in tried but
  // not in attempts or the log.
  plan.deadline = MonotonicClock::now() + 300ms;
  EXPECT_EQ(run(plan, script), Error(Error::DeadlineExceeded{{gateway::Attempt{"a", busy}}}));
  EXPECT_EQ(script.tried, (std::vector<std::string>{"a", "b"}));
  // Only the first, completed attempt was logged.
  EXPECT_EQ(sink->events().size(), 1U);
}

TEST(Failover, TheLoopIsAdvancedBeforeTheDeadlineIsLookedAt) {
  // A clock that puts the deadline in the past: an attempt that finishes
  // without waiting still serves; one that waits is cut off.
  const auto late = [] { return MonotonicClock::now() + 3600s; };
  {
    Script script{Outcomes{std::nullopt}};
    FailoverPlan plan = plan_of({"a", "b"}, true);
    EXPECT_EQ(run(plan, script, late), std::nullopt);
  }
  {
    Script script{Outcomes{std::nullopt}, 50ms};
    FailoverPlan plan = plan_of({"a", "b"}, true);
    // The 50ms wait gives the deadline check a chance to act before any attempt completes, so the
    // error carries no attempts.
    EXPECT_EQ(run(plan, script, late), Error(Error::DeadlineExceeded{}));
  }
  {
    // A single name has no deadline at all.
    Script script{Outcomes{std::nullopt}, 50ms};
    FailoverPlan plan = plan_of({"a"}, false);
    EXPECT_EQ(run(plan, script, late), std::nullopt);
  }
}

}  // namespace
}  // namespace corvane
