#include "auth/credential.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_testing.h"
#include "client/credentials.h"
#include "runtime/async.h"
#include "runtime/log.h"

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;
using gateway::Error;
using testing::FakeClock;
using testing::ScriptedSource;

http::Request request_with(std::vector<http::Header> headers = {}) {
  return http::Request{http::Method::Post, "http://127.0.0.1:1/v1/chat/completions", std::move(headers), "{}"};
}

gateway::Result<Authorized> authorize(const Credential& credential, http::Request request) {
  auto done = runtime::block_on(credential.authorize(std::move(request)));
  if (!done) {
    ADD_FAILURE() << "authorize did not finish";
    return std::unexpected(Error(Error::Internal{"task failed"}));
  }
  return std::move(*done);
}

std::string internal_text(const gateway::Result<http::Request>& result) {
  if (result) return "(sent)";
  const auto* internal = result.error().get_if<Error::Internal>();
  return internal ? internal->detail : result.error().to_string();
}

TEST(StaticKey, HeaderSchemeByProviderName) {
  struct Case {
    const char* provider;
    const char* header;
    const char* value;
  };
  for (const Case& c : {Case{"anthropic", "x-api-key", "sk-1"}, Case{"Anthropic", "Authorization", "Bearer sk-1"},
                        Case{"anthropic2", "Authorization", "Bearer sk-1"}, Case{"openai", "Authorization", "Bearer sk-1"}}) {
    const KeyScheme scheme = Credentials::scheme(c.provider);
    const Credential key(StaticKey{scheme.header, scheme.prefix, "sk-1"});
    // A header of the same name, in any case, is replaced rather than doubled.
    auto sent = authorize(key, request_with({{"accept", "*/*", false}, {c.header == std::string("x-api-key") ? "X-Api-Key" : "authorization", "old", false}}));
    ASSERT_TRUE(sent) << c.provider;
    ASSERT_EQ(sent->request.headers.size(), 2u) << c.provider;
    EXPECT_EQ(sent->request.headers[1], (http::Header{c.header, c.value, true})) << c.provider;
    EXPECT_EQ(sent->secret, "sk-1");
  }
}

TEST(StaticKey, BytesAHeaderCannotCarryFailEachRequest) {
  struct Case {
    std::string provider;
    std::string key;
    const char* refusal;  // null: sent unchanged
  };
  const std::vector<Case> cases = {
      {"openai", "sk-1\n", "the credential for `authorization` holds a byte that cannot be sent in a header"},
      {"anthropic", "sk-1\n", "the credential for `x-api-key` holds a byte that cannot be sent in a header"},
      {"openai", std::string("sk\0x", 4), "the credential for `authorization` holds a byte that cannot be sent in a header"},
      {"openai", "sk\x7f", "the credential for `authorization` holds a byte that cannot be sent in a header"},
      {"openai", "sk\x1f", "the credential for `authorization` holds a byte that cannot be sent in a header"},
      {"openai", "sk\t1", nullptr},
      {"openai", "sk-\xc3\xa9t\xc3\xa9", nullptr},
      {"openai", "sk\x80\xff", nullptr},
  };
  for (const Case& c : cases) {
    const KeyScheme scheme = Credentials::scheme(c.provider);
    const StaticKey key{scheme.header, scheme.prefix, c.key};
    auto sent = key.apply(request_with());
    if (c.refusal) {
      EXPECT_EQ(internal_text(sent), c.refusal) << c.key;
    } else {
      ASSERT_TRUE(sent) << c.key;
      EXPECT_EQ(sent->headers.back().value, std::string(scheme.prefix) + c.key);
    }
  }
  EXPECT_EQ(bearer_value("t\r").error(),
            Error(Error::Internal{"the OAuth token holds a byte that cannot be sent in a header"}));
  EXPECT_EQ(*bearer_value("t\t1"), (http::Header{"Authorization", "Bearer t\t1", true}));
}

// Whether `done` holds within `limit`; a guard against a hang, not a timing.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string header_sent(const runtime::TaskResult<gateway::Result<Authorized>>& done) {
  if (!done) return "task failed";
  if (!*done) return "error: " + done->error().to_string();
  return done->value().request.headers.back().value;
}

OAuthToken token_for(std::string text, const Clock& clock, std::optional<std::chrono::seconds> refresh_in,
                     std::optional<std::chrono::seconds> expires_in) {
  OAuthToken token{std::move(text), std::nullopt, std::nullopt};
  if (expires_in) token.expires_at = clock.wall_now() + *expires_in;
  if (refresh_in) token.refresh_at = clock.wall_now() + *refresh_in;
  return token;
}

class TokenCredentialTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  Credential credential{source, clock};
  std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scoped{sink};

  std::string sent_token() {
    auto sent = authorize(credential, request_with({{"Authorization", "stale", false}}));
    if (!sent) return "error: " + sent.error().to_string();
    EXPECT_EQ(sent->request.headers.size(), 1u);
    EXPECT_TRUE(sent->request.headers.back().sensitive);
    // The secret the request keeps is the token its header carries.
    EXPECT_EQ("Bearer " + sent->secret, sent->request.headers.back().value);
    return sent->request.headers.back().value;
  }
  static Error fetch_failure() { return Error(Error::CredentialResolution{"vertex", "metadata server gone"}); }
};

TEST_F(TokenCredentialTest, FreshTokensAreReusedAndDueOnesFetched) {
  source->push(token_for("t1", *clock, 100s, 200s));
  source->push(token_for("t2", *clock, 400s, 500s));
  EXPECT_EQ(sent_token(), "Bearer t1");
  clock->advance(99s);
  EXPECT_EQ(sent_token(), "Bearer t1");
  EXPECT_EQ(source->calls, 1);
  // refresh_at reached (an instant equal to now counts as reached).
  clock->advance(1s);
  EXPECT_EQ(sent_token(), "Bearer t2");
  EXPECT_EQ(source->calls, 2);
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(TokenCredentialTest, AFailedRefreshServesTheCachedTokenUntilItExpires) {
  source->push(token_for("t1", *clock, 100s, 200s));
  source->push(std::unexpected(fetch_failure()));
  source->push(std::unexpected(fetch_failure()));
  source->push(std::unexpected(fetch_failure()));
  EXPECT_EQ(sent_token(), "Bearer t1");
  clock->advance(150s);
  EXPECT_EQ(sent_token(), "Bearer t1");
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "corvane::auth::oauth");
  EXPECT_EQ(events[0].message, "token refresh failed; serving the cached token until it expires");
  EXPECT_EQ(*events[0].field("error")->if_text(), fetch_failure().to_string());
  // Still due: the next request tries again, and is served again.
  EXPECT_EQ(sent_token(), "Bearer t1");
  EXPECT_EQ(source->calls, 3);
  // Expired: the failure itself comes back.
  clock->advance(50s);
  EXPECT_EQ(sent_token(), "error: " + fetch_failure().to_string());
  EXPECT_EQ(source->calls, 4);
}

TEST_F(TokenCredentialTest, AFailureWithNothingCachedIsReturned) {
  source->push(std::unexpected(fetch_failure()));
  EXPECT_EQ(sent_token(), "error: " + fetch_failure().to_string());
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(TokenCredentialTest, TokensWhoseOwnTimesAreWrongAreRefused) {
  const std::string after = "error: internal error: the token provider returned a token whose refresh_at is after its own expires_at";
  const std::string expired = "error: internal error: the token provider returned a token that was already expired";
  OAuthToken late_refresh = token_for("t", *clock, 100s, 100s);
  *late_refresh.refresh_at += 1ns;
  source->push(late_refresh);
  EXPECT_EQ(sent_token(), after);
  source->push(token_for("t", *clock, std::nullopt, 0s));
  EXPECT_EQ(sent_token(), expired);
  source->push(token_for("t", *clock, std::nullopt, -10s));
  EXPECT_EQ(sent_token(), expired);
  source->push(token_for("bad\nbyte", *clock, 10s, 20s));
  EXPECT_EQ(sent_token(), "error: internal error: the OAuth token holds a byte that cannot be sent in a header");
  // refresh_at equal to expires_at is accepted.
  source->push(token_for("t-equal", *clock, 100s, 100s));
  EXPECT_EQ(sent_token(), "Bearer t-equal");
}

TEST_F(TokenCredentialTest, ATokenWithNeitherTimeIsKeptForGood) {
  source->push(token_for("forever", *clock, std::nullopt, std::nullopt));
  EXPECT_EQ(sent_token(), "Bearer forever");
  clock->advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(sent_token(), "Bearer forever");
  EXPECT_EQ(source->calls, 1);
}

// A fetch belongs to the credential, not to the call that started it: a
// call whose time runs out fails then with the source's network error, and
// the fetch goes on to serve the calls after it, even when it takes longer
// than any one call has.
TEST_F(TokenCredentialTest, AFetchOutlivesTheCallThatStartedIt) {
  source->delay = 400ms;
  source->push(token_for("t1", *clock, 100s, 200s));
  const auto started = std::chrono::steady_clock::now();
  auto first =
      runtime::spawn(runtime::shard_executor(0), credential.authorize(request_with(), started + 200ms));
  while (source->calls == 0) std::this_thread::sleep_for(1ms);
  auto second = runtime::block_on(credential.authorize(request_with(), started + 550ms));
  ASSERT_TRUE(second);
  ASSERT_TRUE(*second) << second->error();
  EXPECT_EQ(second->value().request.headers.back().value, "Bearer t1");
  auto failed = std::move(first).wait();
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  const auto* network = failed->error().get_if<Error::Network>();
  ASSERT_NE(network, nullptr) << failed->error();
  EXPECT_EQ(network->provider, "scripted");
  EXPECT_EQ(network->source.code, 28);
  EXPECT_GE(std::stoi(network->source.description.substr(std::string_view("waited ").size())), 190);
  EXPECT_EQ(source->calls, 1);
  EXPECT_EQ(source->finished, 1);
  EXPECT_EQ(sent_token(), "Bearer t1");
  EXPECT_EQ(source->calls, 1);
}

// A call never waits on a refresh past its own time while the cached token
// is still good: it is served that token, logged as a failed refresh is.
TEST_F(TokenCredentialTest, ARefreshOutlivingTheCallServesTheCachedTokenUntilItExpires) {
  source->push(token_for("t1", *clock, 100s, 200s));
  EXPECT_EQ(sent_token(), "Bearer t1");
  clock->advance(150s);
  source->delay = 30s;
  const auto started = std::chrono::steady_clock::now();
  auto served = runtime::block_on(credential.authorize(request_with(), started + 200ms));
  ASSERT_TRUE(served);
  ASSERT_TRUE(*served) << served->error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(served->value().request.headers.back().value, "Bearer t1");
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "token refresh failed; serving the cached token until it expires");
  EXPECT_TRUE(events[0].field("error")->if_text()->starts_with("network error talking to scripted: waited "))
      << *events[0].field("error")->if_text();
  // The call gave up on that refresh out of its time: the next call fetches
  // again beside it, and neither fetch is ended for the calls giving up.
  // Expired meanwhile, the timeout itself comes back.
  clock->advance(50s);
  auto failed =
      runtime::block_on(credential.authorize(request_with(), std::chrono::steady_clock::now() + 100ms));
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind(), Error::Kind::Network) << failed->error();
  EXPECT_EQ(source->calls, 3);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source->ended, 1) << "a refresh given up on was ended";
}

// A refresh that has not come within a short part of the call's time while
// the cached token is due but still good: the call goes on with that token,
// with its time mostly left, logged as a failed refresh is; the refresh runs
// on, joined by the calls after it, and serves them once it comes.
TEST_F(TokenCredentialTest, AHungOrSlowRefreshServesTheStillValidTokenEarly) {
  for (const bool hung : {true, false}) {
    SCOPED_TRACE(hung ? "hung" : "slow");
    const int calls_before = source->calls;
    const int ended_before = source->ended;
    const int finished_before = source->finished;
    source->push(token_for("old", *clock, 6s, 12s));
    EXPECT_EQ(sent_token(), "Bearer old");
    clock->advance(6s);  // due, and valid for 6 s more
    if (hung) {
      source->push_stuck();
    } else {
      source->push_after(1200ms, token_for("new", *clock, 100s, 200s));
    }
    const std::size_t events_before = sink->events().size();
    for (int call = 0; call < 2; ++call) {
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      auto served = runtime::block_on(credential.authorize(request_with(), deadline, Limit(2s)));
      EXPECT_EQ(header_sent(served), "Bearer old");
      EXPECT_GE(deadline - std::chrono::steady_clock::now(), 1500ms) << "the call waited out its time";
      clock->advance(100ms);  // well within the call's limit: the refresh is joined
    }
    const auto events = sink->events();
    ASSERT_EQ(events.size(), events_before + 2);
    for (std::size_t i = events_before; i < events.size(); ++i) {
      EXPECT_EQ(events[i].level, log::Level::Warn);
      EXPECT_EQ(events[i].target, "corvane::auth::oauth");
      EXPECT_EQ(events[i].message, "token refresh failed; serving the cached token until it expires");
      EXPECT_TRUE(
          events[i].field("error")->if_text()->starts_with("network error talking to scripted: waited "))
          << *events[i].field("error")->if_text();
    }
    EXPECT_EQ(source->calls, calls_before + 2) << "one refresh, joined by the second call";
    if (hung) {
      EXPECT_EQ(source->ended, ended_before + 1) << "the refresh was ended";
      // Expired: a call without a limit waits on the refresh to its deadline,
      // and gives up on it.
      clock->advance(6s);
      auto failed =
          runtime::block_on(credential.authorize(request_with(), std::chrono::steady_clock::now() + 300ms));
      EXPECT_TRUE(header_sent(failed).starts_with("error: network error talking to scripted: waited "))
          << header_sent(failed);
      EXPECT_EQ(source->calls, calls_before + 2);
      // The next call fetches beside it, and that token ends the hung refresh.
      source->push(token_for("later", *clock, 100s, 200s));
      auto later =
          runtime::block_on(credential.authorize(request_with(), std::chrono::steady_clock::now() + 2s));
      EXPECT_EQ(header_sent(later), "Bearer later");
      EXPECT_EQ(source->calls, calls_before + 3);
      EXPECT_TRUE(eventually([&] { return source->ended == ended_before + 3; }));
    } else {
      EXPECT_TRUE(eventually([&] { return source->finished == finished_before + 2; }));
      EXPECT_EQ(sent_token(), "Bearer new");
      EXPECT_EQ(source->calls, calls_before + 2);
    }
    clock->advance(300s);  // expired: the next round fetches again
  }
}

// A call whose time runs out while it waits on another call's fetch stops
// waiting and does nothing else: that fetch goes on, and its token serves
// later calls.
TEST_F(TokenCredentialTest, AWaiterOutOfTimeLeavesTheFetchItWaitedOnAlone) {
  source->delay = 500ms;
  source->push(token_for("shared", *clock, 100s, 200s));
  auto first = runtime::spawn(runtime::shard_executor(0), credential.authorize(request_with()));
  while (source->calls == 0) std::this_thread::sleep_for(1ms);
  auto waiter = runtime::block_on(credential.authorize(request_with(), std::chrono::steady_clock::now() + 50ms));
  ASSERT_TRUE(waiter);
  ASSERT_FALSE(*waiter);
  EXPECT_EQ(waiter->error().kind(), Error::Kind::Network) << waiter->error();
  auto fetched = std::move(first).wait();
  ASSERT_TRUE(fetched);
  ASSERT_TRUE(*fetched) << fetched->error();
  EXPECT_EQ(fetched->value().request.headers.back().value, "Bearer shared");
  EXPECT_EQ(sent_token(), "Bearer shared");
  EXPECT_EQ(source->calls, 1);
  EXPECT_EQ(source->finished, 1);
}

// A call never waits on a fetch that has already run its own time limit: it
// starts another, the first token to come serves every call still waiting,
// and the fetch left behind is ended.
TEST_F(TokenCredentialTest, AFetchThatRanPastTheCallsLimitIsNotJoined) {
  source->push_stuck();
  source->push(token_for("t1", *clock, 100s, 200s));
  const auto guard = std::chrono::steady_clock::now() + 20s;
  auto first = runtime::spawn(runtime::shard_executor(0), credential.authorize(request_with(), guard, 2s));
  ASSERT_TRUE(eventually([&] { return source->calls == 1; }));
  clock->advance(1500ms);
  // Within its limit: joined.
  auto second = runtime::spawn(runtime::shard_executor(0), credential.authorize(request_with(), guard, 2s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source->calls, 1);
  clock->advance(1s);
  auto third = runtime::block_on(credential.authorize(request_with(), std::chrono::steady_clock::now() + 3s, 2s));
  EXPECT_EQ(header_sent(third), "Bearer t1");
  EXPECT_EQ(header_sent(std::move(second).wait()), "Bearer t1");
  EXPECT_EQ(header_sent(std::move(first).wait()), "Bearer t1");
  EXPECT_EQ(source->calls, 2);
  EXPECT_TRUE(eventually([&] { return source->ended == 2; })) << "the stuck fetch runs on";
  EXPECT_EQ(sent_token(), "Bearer t1");
  EXPECT_EQ(source->calls, 2);
}

// A fetch that no call waits for any more, its last call having run out of
// time or been cancelled, is not joined: the next call starts its own, and
// the one left behind is ended once that brings a token.
TEST_F(TokenCredentialTest, AFetchNoCallWaitsForIsLeftBehindAndEndedByTheNextOnesToken) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "out of time");
    const int before = source->calls;
    source->push_stuck();
    source->push(token_for("t", *clock, 100s, 200s));
    if (cancelled) {
      auto given_up = runtime::block_on(runtime::with_timeout(credential.authorize(request_with()), 50ms));
      ASSERT_TRUE(given_up);
      EXPECT_FALSE(*given_up);
    } else {
      auto given_up =
          runtime::block_on(credential.authorize(request_with(), std::chrono::steady_clock::now() + 50ms, 600s));
      EXPECT_TRUE(header_sent(given_up).starts_with("error: network error talking to scripted: waited "))
          << header_sent(given_up);
    }
    auto next = runtime::block_on(credential.authorize(request_with(), std::chrono::steady_clock::now() + 2s, 600s));
    EXPECT_EQ(header_sent(next), "Bearer t");
    EXPECT_EQ(source->calls, before + 2);
    EXPECT_TRUE(eventually([&] { return source->ended == before + 2; }, 2s)) << "the stuck fetch runs on";
    clock->advance(300s);  // expired: the next round fetches again
  }
}

// From a source slower than the calls' own limit, a fetch left behind still
// brings its token: calls one after another, and calls overlapping, are
// served once the first fetch answers, not each given up with its fetch.
TEST(TokenCredential, ASourceSlowerThanTheCallsLimitStillServesThem) {
  for (const bool overlapping : {false, true}) {
    SCOPED_TRACE(overlapping ? "a call every 50 ms" : "one call after another");
    auto clock = std::make_shared<FakeClock>();
    auto source = std::make_shared<ScriptedSource>();
    source->delay = 300ms;
    for (int i = 0; i < 40; ++i) source->push(token_for("t" + std::to_string(i), *clock, 100s, 200s));
    const Credential credential(source, clock);
    const auto call = [&] {
      return credential.authorize(request_with(), std::chrono::steady_clock::now() + 200ms, Limit(200ms));
    };
    int served = 0;
    if (!overlapping) {
      for (int i = 0; i < 4; ++i) {
        served += header_sent(runtime::block_on(call())).starts_with("Bearer ");
        std::this_thread::sleep_for(150ms);
      }
      EXPECT_GE(served, 2) << source->calls << " fetches";
      continue;
    }
    std::vector<runtime::Task<gateway::Result<Authorized>>> calls;
    for (std::size_t i = 0; i < 20; ++i) {
      calls.push_back(runtime::spawn(runtime::shard_executor(i % runtime::shard_count()), call()));
      std::this_thread::sleep_for(50ms);
      clock->advance(50ms);  // the clock a fetch's age is judged by
    }
    for (auto& task : calls) served += header_sent(std::move(task).wait()).starts_with("Bearer ");
    EXPECT_GE(served, 14) << source->calls << " fetches";
  }
}

// A source that answers only after more than twice the calls' limit: each
// call fails with the timed-out error until the first token comes, and every
// call after it is served; no fetch is ended for the calls giving up on it.
// One caller calling in a loop, and four at once.
TEST(TokenCredential, ASourceSlowerThanTwiceTheCallsLimitServesOnceItsTokenComes) {
  for (const std::size_t callers : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(callers) + " callers");
    auto source = std::make_shared<ScriptedSource>();
    source->delay = 500ms;
    for (int i = 0; i < 8; ++i) source->push(token_for("t" + std::to_string(i), *system_clock(), 100s, 200s));
    const Credential credential(source);
    std::atomic<int> served_early{0};  // a call served before any fetch brought a token
    std::atomic<int> failed_late{0};   // a call failed after one had
    std::atomic<int> served{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < callers; ++c) {
      threads.emplace_back([&] {
        // Bounded: 20 calls of 200 ms at most each.
        for (int i = 0; i < 20 && served < 5; ++i) {
          const bool finished = source->finished > 0;
          auto done = runtime::block_on(
              credential.authorize(request_with(), std::chrono::steady_clock::now() + 200ms, Limit(200ms)));
          const std::string sent = header_sent(done);
          if (sent.starts_with("Bearer ")) {
            ++served;
            if (source->finished == 0) ++served_early;
          } else if (sent.starts_with("error: network error talking to scripted: waited ")) {
            if (finished) ++failed_late;
          } else {
            ++other;
            ADD_FAILURE() << sent;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GE(served, 5) << source->calls << " fetches";
    EXPECT_EQ(served_early, 0);
    EXPECT_EQ(failed_late, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(source->calls, 2) << "two fetches in flight before the first token";
    EXPECT_EQ(source->most_running, 2);
  }
}

// However many calls come, on a source whose fetches hang, two fetches run
// at most: once both run, calls join the youngest. A hung fetch frees its
// place only at its own limit (a failure after 400 ms here), and the next
// call starts a fresh one, whose token serves every call after it.
TEST(TokenCredential, AtMostTwoFetchesRunAndAHungOneLeavesOnlyAtItsOwnLimit) {
  auto source = std::make_shared<ScriptedSource>();
  const Error ran_out(Error::Network{"scripted", {28, "the fetch ran out its own limit"}});
  source->push_after(400ms, std::unexpected(ran_out));
  source->push_after(400ms, std::unexpected(ran_out));
  source->push(token_for("fresh", *system_clock(), 100s, 200s));
  const Credential credential(source);
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  const auto begun = std::chrono::steady_clock::now();
  for (std::size_t c = 0; c < 8; ++c) {
    threads.emplace_back([&] {
      // Bounded: 200 calls of 10 ms at most each.
      for (int i = 0; i < 200; ++i) {
        auto done = runtime::block_on(
            credential.authorize(request_with(), std::chrono::steady_clock::now() + 10ms, Limit(10ms)));
        if (header_sent(done) == "Bearer fresh") {
          ++served;
          return;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(served, 8);
  EXPECT_EQ(source->most_running, 2);
  EXPECT_EQ(source->calls, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 400ms) << "a hung fetch gave its place up early";
}

// A burst of calls makes one fetch, whatever their time limit: none, one
// of seconds, or one of the longest timeout_secs there is.
TEST(TokenCredential, ConcurrentCallersShareOneFetch) {
  for (const Limit limit : {Limit::zero(), Limit(30s), Limit::max()}) {
    SCOPED_TRACE(limit.count());
    auto clock = std::make_shared<FakeClock>();
    auto source = std::make_shared<ScriptedSource>();
    source->delay = 50ms;
    source->push(token_for("shared", *clock, 100s, 200s));
    const Credential credential(source, clock);
    std::vector<runtime::Task<gateway::Result<Authorized>>> tasks;
    for (std::size_t i = 0; i < 16; ++i) {
      tasks.push_back(runtime::spawn(runtime::shard_executor(i % runtime::shard_count()),
                                     credential.authorize(request_with(), std::nullopt, limit)));
    }
    for (auto& task : tasks) {
      auto done = std::move(task).wait();
      ASSERT_TRUE(done);
      ASSERT_TRUE(*done) << done->error();
      EXPECT_EQ(done->value().request.headers.back().value, "Bearer shared");
    }
    EXPECT_EQ(source->calls, 1);
  }
}

}  // namespace
}  // namespace corvane::auth
