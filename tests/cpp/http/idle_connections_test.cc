// Which connections a client keeps idle: the list itself, and a client's
// calls to loopback servers that count the connections they accept.
#include "protocol/http/idle_connections.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/http/client.h"
#include "protocol/limits.h"
#include "runtime/async.h"
#include "runtime/runtime.h"
#include "support/loopback_server.h"

namespace corvane::http::detail {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Connection;
using corvane::testing::LoopbackServer;

// Connected socket pairs: the list is given the first of each, and the
// second shows whether the connection was closed.
class Pairs {
 public:
  explicit Pairs(std::size_t count) : pairs_(count) {
    for (auto& pair : pairs_) EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  }
  Pairs(const Pairs&) = delete;
  Pairs& operator=(const Pairs&) = delete;
  ~Pairs() {
    for (auto& pair : pairs_) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
  }
  [[nodiscard]] int socket(std::size_t i) const { return pairs_[i][0]; }
  // Closed: its peer reads the end at once. The descriptor stays open.
  [[nodiscard]] bool closed(std::size_t i) const {
    pollfd peer{pairs_[i][1], POLLIN, 0};
    return ::poll(&peer, 1, 0) == 1 && ::fcntl(pairs_[i][0], F_GETFD) != -1;
  }
  [[nodiscard]] std::vector<std::size_t> all_closed() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      if (closed(i)) out.push_back(i);
    }
    return out;
  }

 private:
  std::vector<std::array<int, 2>> pairs_;
};

// A pool that only counts what was closed under it, and closes when told
// to, its connections all idle but those `in_use`.
class CountingPool : public IdleConnections::Pool {
 public:
  int told = 0;
  std::vector<int> in_use;

  void close_closed(IdleConnections& idle) {
    idle.close_closed(*this, [this](int socket) { return std::ranges::find(in_use, socket) == in_use.end(); });
  }

 private:
  void on_closed_under(std::function<void()> then) override {
    ++told;
    if (then) then();
  }
};

TEST(IdleConnections, AConnectionGoingIdlePastTheLimitClosesTheOneIdleLongest) {
  Pairs pairs(6);
  CountingPool one;
  CountingPool other;
  IdleConnections idle(3);
  idle.went_idle(one, pairs.socket(0));
  idle.went_idle(other, pairs.socket(1));
  idle.went_idle(one, pairs.socket(2));
  EXPECT_EQ(idle.size(), 3u);
  EXPECT_TRUE(pairs.all_closed().empty());

  // Counted closed at once, closed by its pool when it gets to it.
  idle.went_idle(other, pairs.socket(3));
  EXPECT_EQ(one.closed_under(), 1u);
  EXPECT_EQ(one.told, 1);
  EXPECT_TRUE(pairs.all_closed().empty());
  one.close_closed(idle);
  EXPECT_EQ(pairs.all_closed(), std::vector<std::size_t>{0});
  one.close_closed(idle);
  EXPECT_EQ(one.closed_under(), 1u);

  // In use again, 1 leaves the count (room for 4 without closing any), and
  // going idle again makes it the newest: 2 is now idle longest.
  EXPECT_TRUE(idle.left_idle(other, pairs.socket(1), false));
  idle.went_idle(one, pairs.socket(4));
  EXPECT_EQ(pairs.all_closed(), std::vector<std::size_t>{0});
  idle.went_idle(other, pairs.socket(1));
  one.close_closed(idle);
  EXPECT_EQ(pairs.all_closed(), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(idle.size(), 3u);
  EXPECT_EQ(one.closed_under(), 2u);
  EXPECT_EQ(other.closed_under(), 0u);

  // Closed by their pools: one listed leaves the list, one closed under its
  // pool leaves that pool's count, one not listed changes nothing.
  idle.closing(other, pairs.socket(3));
  idle.closing(one, pairs.socket(0));
  idle.closing(one, pairs.socket(5));
  EXPECT_EQ(idle.size(), 2u);
  EXPECT_EQ(one.closed_under(), 1u);
  EXPECT_EQ(one.told, 2);
}

TEST(IdleConnections, MakingRoomClosesTheOneIdleLongestElseAsksAPoolHoldingClosedOnesAndTellsTheCaller) {
  Pairs pairs(3);
  CountingPool one;
  CountingPool other;
  IdleConnections idle(8);
  int made = 0;
  const auto count = [&made] { ++made; };
  EXPECT_FALSE(idle.make_room(count));  // nothing to close
  idle.went_idle(other, pairs.socket(0));
  idle.went_idle(one, pairs.socket(1));
  EXPECT_TRUE(idle.make_room(count));
  EXPECT_EQ(other.closed_under(), 1u);
  EXPECT_EQ(other.told, 1);
  EXPECT_EQ(idle.size(), 1u);
  other.close_closed(idle);
  EXPECT_EQ(pairs.all_closed(), std::vector<std::size_t>{0});
  EXPECT_TRUE(idle.make_room(count));
  one.close_closed(idle);
  EXPECT_EQ(pairs.all_closed(), (std::vector<std::size_t>{0, 1}));
  // None idle: the pools still holding closed ones' descriptors let go of them.
  EXPECT_TRUE(idle.make_room(count));
  EXPECT_EQ(other.told + one.told, 3);
  EXPECT_EQ(made, 3);
  idle.closing(other, pairs.socket(0));
  idle.closing(one, pairs.socket(1));
  EXPECT_FALSE(idle.make_room(count));
  EXPECT_EQ(made, 3);
}

TEST(IdleConnections, AConnectionBackInUseBeforeItsPoolClosesItStaysOpenAndTakesAPlaceWhenIdle) {
  Pairs pairs(3);
  CountingPool pool;
  IdleConnections idle(1);
  idle.went_idle(pool, pairs.socket(0));
  idle.went_idle(pool, pairs.socket(1));
  ASSERT_EQ(pool.closed_under(), 1u);
  // Reused before the pool got to closing it: kept, and counted again only
  // when it next goes idle, then making room like any other.
  EXPECT_TRUE(idle.left_idle(pool, pairs.socket(0), false));
  pool.in_use = {pairs.socket(0)};
  pool.close_closed(idle);
  EXPECT_TRUE(pairs.all_closed().empty());
  EXPECT_EQ(pool.closed_under(), 0u);
  pool.in_use.clear();
  idle.went_idle(pool, pairs.socket(0));
  EXPECT_EQ(idle.size(), 1u);
  pool.close_closed(idle);
  EXPECT_EQ(pairs.all_closed(), std::vector<std::size_t>{1});
}

TEST(IdleConnections, OnlyThePoolHoldingClosedConnectionsStopsKeepingNewOnes) {
  Pairs pairs(6);
  CountingPool holding;
  CountingPool other;
  IdleConnections idle(2);
  idle.went_idle(holding, pairs.socket(0));
  idle.went_idle(holding, pairs.socket(1));
  idle.went_idle(other, pairs.socket(2));
  idle.went_idle(other, pairs.socket(3));
  ASSERT_EQ(holding.closed_under(), 2u);

  // As many closed under it as there are places, with their descriptors
  // still its own: a new connection of that pool is not kept, one of
  // another pool is, and a connection either already keeps stays kept.
  EXPECT_TRUE(idle.left_idle(other, pairs.socket(2), false));
  idle.went_idle(holding, pairs.socket(4));
  EXPECT_TRUE(idle.left_idle(holding, pairs.socket(4), false));
  EXPECT_FALSE(idle.left_idle(holding, pairs.socket(5), true));
  EXPECT_TRUE(idle.left_idle(other, pairs.socket(5), true));
  EXPECT_EQ(idle.size(), 1u);

  // Once it closes one of them, it keeps new ones again.
  idle.closing(holding, pairs.socket(0));
  EXPECT_TRUE(idle.left_idle(holding, pairs.socket(5), true));
}

runtime::Async<std::string> call(std::shared_ptr<Client> client, std::string url) {
  auto request = Request{Method::Post, std::move(url), {}, "{}"};
  auto response = co_await client->send(std::move(request));
  if (!response) co_return "send: " + response.error().message;
  auto body = co_await response->read_to_end();
  if (!body) co_return "body: " + body.error().message;
  co_return *body;
}

// Starts `count` calls to `url` at once, all on one shard (the first
// unless said), whose pool they then share.
std::vector<runtime::Task<std::string>> start_calls(const std::shared_ptr<Client>& client, const std::string& url,
                                                    long count, std::size_t shard = 0) {
  std::vector<runtime::Task<std::string>> calls;
  for (long i = 0; i < count; ++i) calls.push_back(runtime::spawn(runtime::shard_executor(shard), call(client, url)));
  return calls;
}

void expect_answered(std::vector<runtime::Task<std::string>> calls) {
  for (auto& task : calls) {
    auto body = std::move(task).wait();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "ok");
  }
}

// Answers every request after a pause, so that the calls of a burst
// overlap and each takes a connection of its own.
void answer_slowly(Connection& c) {
  std::this_thread::sleep_for(200ms);
  c.respond(200, "ok");
}

TEST(IdleConnections, ABurstToOneHostLeavesRoomForTheCallsToAnother) {
  constexpr long kPlaces = protocol::kMaxIdleConnections;
  LoopbackServer first(answer_slowly);
  LoopbackServer second([](Connection& c) { c.respond(200, "ok"); });
  auto client = *Client::create({.timeout = 20s}, ProxyConfig{});
  expect_answered(start_calls(client, first.url(), kPlaces));
  ASSERT_EQ(first.connections(), kPlaces);

  // Each call to the second host keeps its connection, in place of one
  // idle longest to the first: the next call reuses it.
  for (int i = 0; i < 20; ++i) expect_answered(start_calls(client, second.url(), 1));
  EXPECT_EQ(second.connections(), 1);
  // The first host is served on what is left of its connections.
  expect_answered(start_calls(client, first.url(), kPlaces - 1));
  EXPECT_EQ(first.connections(), kPlaces);
}

TEST(IdleConnections, ConnectionsBeyondThePlacesInUseAreKeptWhenFewEnoughAreIdle) {
  constexpr long kPlaces = protocol::kMaxIdleConnections;
  constexpr long kMore = 36;
  // "/hold" is answered once released; anything else after a pause.
  std::atomic<bool> released{false};
  LoopbackServer server([&](Connection& c) {
    if (c.request().target == "/hold") {
      for (int i = 0; i < 2000 && !released; ++i) std::this_thread::sleep_for(10ms);
    }
    answer_slowly(c);
  });
  auto client = *Client::create({.timeout = 30s}, ProxyConfig{});
  auto held = start_calls(client, server.url("/hold"), kPlaces);
  // As many connections in use as there are places, and more: once done,
  // the extra ones are all there is idle, and stay open for the next calls.
  expect_answered(start_calls(client, server.url("/more"), kMore));
  expect_answered(start_calls(client, server.url("/more"), kMore));
  released = true;
  expect_answered(std::move(held));
  EXPECT_EQ(server.connections(), kPlaces + kMore);
}

// A long exchange on the shard whose idle connections another shard's burst
// closed keeps those descriptors there until one of its exchanges ends: the
// other shards go on keeping and reusing their connections meanwhile.
TEST(IdleConnections, ALongExchangeWhereConnectionsWereClosedLeavesOtherShardsKeepingTheirs) {
  ASSERT_GE(runtime::shard_count(), 2u);
  constexpr long kPlaces = protocol::kMaxIdleConnections;
  std::atomic<bool> released{false};
  LoopbackServer first([&](Connection& c) {
    if (c.request().target == "/hold") {
      for (int i = 0; i < 2000 && !released; ++i) std::this_thread::sleep_for(10ms);
    }
    answer_slowly(c);
  });
  LoopbackServer second(answer_slowly);
  LoopbackServer third([](Connection& c) { c.respond(200, "ok"); });
  auto client = *Client::create({.timeout = 30s}, ProxyConfig{});
  expect_answered(start_calls(client, first.url(), kPlaces, 0));
  auto held = start_calls(client, first.url("/hold"), 1, 0);
  // The second shard's burst takes every place, closing the first shard's
  // idle connections under it.
  expect_answered(start_calls(client, second.url(), kPlaces, 1));
  for (int i = 0; i < 20; ++i) expect_answered(start_calls(client, third.url(), 1, 1));
  EXPECT_EQ(third.connections(), 1);
  released = true;
  expect_answered(std::move(held));
}

}  // namespace
}  // namespace corvane::http::detail
