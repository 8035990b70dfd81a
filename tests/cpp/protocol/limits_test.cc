// What a provider can make a client hold, and how many connections a client
// keeps, against loopback servers that generate their bytes as they send.
#include "protocol/limits.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/event_body.h"
#include "protocol/http/client.h"
#include "runtime/async.h"
#include "support/child_process.h"
#include "support/descriptors.h"
#include "support/loopback_server.h"
#include "support/mock_provider.h"
#include "support/tls_server.h"

namespace corvane::protocol {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Connection;
using corvane::testing::LoopbackServer;
using corvane::testing::open_connections;
using corvane::testing::numbered_bytes;
using corvane::testing::TlsServer;

constexpr std::size_t kPiece = 64 * 1024;

std::shared_ptr<http::Client> make_client() { return *http::Client::create({}, http::ProxyConfig{}); }

http::Request post(std::string url) { return http::Request{http::Method::Post, std::move(url), {}, "{}"}; }

// Writes `total` bytes made by `make(offset, size)` in pieces (as HTTP chunks
// when `chunked`), counting what went out; stops when the client goes away.
template <class Make>
bool send_generated(Connection& c, std::size_t total, bool chunked, std::atomic<std::size_t>* sent,
                    Make make) {
  for (std::size_t at = 0; at < total; at += kPiece) {
    const std::string piece = make(at, std::min(kPiece, total - at));
    if (!(chunked ? c.write_chunk(piece) : c.write(piece))) return false;
    if (sent) *sent += piece.size();
  }
  return true;
}

runtime::Async<std::expected<http::Response, http::Failure>> send(std::shared_ptr<http::Client> client,
                                                                  std::string url) {
  co_return co_await client->send(post(std::move(url)));
}

runtime::Async<std::expected<std::string, http::Failure>> read_all(http::Response& response) {
  co_return co_await response.read_to_end();
}

TEST(ReadAhead, AnUnreadBodyPausesTheTransferAndResumingKeepsEveryByteInOrder) {
  constexpr std::size_t kBody = 64 * kMebibyte;
  const std::string expected = numbered_bytes(0, kBody);
  std::atomic<std::size_t> sent{0};
  LoopbackServer server([&](Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
    send_generated(c, kBody, false, &sent,
                   [&](std::size_t at, std::size_t n) { return expected.substr(at, n); });
  });
  auto response = runtime::block_on(send(make_client(), server.url("/big")));
  ASSERT_TRUE(response.has_value() && response->has_value());
  // Nobody reads: the transfer stops once the read-ahead is full, leaving
  // the rest in the kernel's socket buffers or not yet sent.
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(sent.load(), 24 * kMebibyte);
  auto body = runtime::block_on(read_all(**response));
  ASSERT_TRUE(body.has_value() && body->has_value());
  EXPECT_EQ(sent.load(), kBody);
  EXPECT_TRUE(**body == expected) << "the body differs from what was sent";
}

runtime::Async<std::vector<std::string>> paused_and_running_streams(std::shared_ptr<http::Client> client,
                                                                    const TlsServer& server, std::size_t size,
                                                                    std::size_t* sent_while_paused) {
  // Both exchanges start on this task's shard, so they share its pool and,
  // the first having made it, one HTTP/2 connection.
  std::vector<std::string> bodies;
  auto paused = co_await client->send(post(server.url("/" + std::to_string(size))));
  if (!paused) co_return std::vector<std::string>{"send: " + paused.error().message};
  co_await runtime::sleep_for(500ms);  // the unread stream fills its read-ahead and pauses
  *sent_while_paused = server.body_bytes_sent();
  auto running = co_await client->send(post(server.url("/" + std::to_string(size / 2))));
  if (!running) co_return std::vector<std::string>{"send: " + running.error().message};
  for (http::Response* response : {&*running, &*paused}) {
    auto body = co_await response->read_to_end();
    bodies.push_back(body ? std::move(*body) : "failure: " + body.error().message);
  }
  co_return bodies;
}

// What libcurl lets an HTTP/2 stream have in flight (its stream window,
// H2_STREAM_WINDOW_SIZE_MAX in its http2.c).
constexpr std::size_t kLibcurlStreamWindow = 10 * kMebibyte;

TEST(ReadAhead, PausingOneHttp2StreamStallsNeitherItNorItsNeighbour) {
  constexpr std::size_t kBody = 64 * kMebibyte;
  // A paused stream's server may send what the read-ahead holds, what
  // libcurl took in before it saw the pause (up to a window's worth), and a
  // window's worth in flight: a bound, far short of the body.
  constexpr std::size_t kMostSentWhilePaused =
      protocol::kReadAheadBytes + 2 * kLibcurlStreamWindow + kMebibyte;
  TlsServer server(TlsServer::Reply::Http2Numbered);
  auto client =
      *http::Client::create({.timeout = 60s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  std::size_t sent_while_paused = 0;
  auto bodies = runtime::block_on(paused_and_running_streams(client, server, kBody, &sent_while_paused));
  ASSERT_TRUE(bodies.has_value());
  ASSERT_EQ(bodies->size(), 2u) << (*bodies)[0];
  EXPECT_TRUE((*bodies)[0] == numbered_bytes(0, kBody / 2)) << (*bodies)[0].substr(0, 200);
  EXPECT_TRUE((*bodies)[1] == numbered_bytes(0, kBody)) << (*bodies)[1].substr(0, 200);
  EXPECT_LT(sent_while_paused, kMostSentWhilePaused);
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(server.connections(), 1);
}

struct WholeCase {
  const char* name;
  std::size_t sent;
  std::optional<std::size_t> declared;  // a Content-Length; chunked when none
  std::string failure;                  // empty: the body is read whole
};

TEST(ReplyBodyLimit, ABodyOverTheLimitDeclaredOrReceivedEndsTheExchange) {
  constexpr std::size_t kLimit = 128 * kMebibyte;  // 134217728
  const WholeCase cases[] = {
      {"declared 2 GB, refused before the body is read", 64 * kMebibyte, std::size_t{2000000000},
       "the reply declares a body of 2000000000 bytes, over the limit of 134217728 bytes (128 MiB) for a "
       "whole reply"},
      {"a chunked body one byte over", kLimit + 1, std::nullopt,
       "the reply body grew past the limit of 134217728 bytes (128 MiB) for a whole reply"},
      {"a chunked body of exactly the limit", kLimit, std::nullopt, ""},
  };
  for (const WholeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> sent{0};
    std::promise<bool> closed;
    LoopbackServer server([&](Connection& conn) {
      if (c.declared) {
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(*c.declared) + "\r\n\r\n");
      } else {
        conn.start_chunked(200);
      }
      const bool all = send_generated(conn, c.sent, !c.declared, &sent,
                                      [](std::size_t, std::size_t n) { return std::string(n, 'x'); });
      if (all && !c.declared) conn.end_chunked();
      closed.set_value(conn.wait_for_client_close(10s));
    });
    auto response = runtime::block_on(send(make_client(), server.url("/whole")));
    ASSERT_TRUE(response.has_value() && response->has_value());
    auto body = runtime::block_on(read_all(**response));
    ASSERT_TRUE(body.has_value());
    if (c.failure.empty()) {
      ASSERT_TRUE(body->has_value()) << body->error().message;
      EXPECT_EQ((*body)->size(), c.sent);
    } else {
      ASSERT_FALSE(body->has_value());
      EXPECT_EQ(body->error().message, c.failure);
      EXPECT_EQ(body->error().code, kOverLimitCode);
      { http::Response dropped = std::move(**response); }  // closes the connection
      EXPECT_TRUE(closed.get_future().get());
      if (c.declared) {
        EXPECT_LT(sent.load(), c.sent) << "the declared body was read";
      }
    }
  }
}

runtime::Async<std::vector<std::string>> events(std::shared_ptr<http::Client> client, std::string url,
                                                int calls) {
  std::vector<std::string> seen;
  auto response = co_await client->send(post(std::move(url)));
  if (!response) co_return std::vector<std::string>{"send: " + response.error().message};
  EventBody body(std::move(*response), "mock", std::nullopt, "[DONE]");
  for (int i = 0; i < calls; ++i) {
    auto data = co_await body.next_data();
    if (!data) {
      seen.push_back(data.error().to_string());
    } else {
      seen.push_back(*data ? "data of " + std::to_string((*data)->size()) + " bytes" : "end");
    }
  }
  co_return seen;
}

struct EventCase {
  const char* name;
  std::size_t size;        // bytes of event data sent
  std::size_t line_bytes;  // a LF after every this many bytes; 0 for none
  std::vector<std::string> expected;
};

TEST(EventLimit, AnEventStillBeingFramedPastTheLimitEndsTheStream) {
  const std::string over =
      "network error talking to mock: a stream event grew past the limit of 67108864 bytes (64 MiB) before "
      "it ended";
  const EventCase cases[] = {
      {"one line with no LF", 65 * kMebibyte, 0, {over, "end"}},
      {"data lines with no blank line", 65 * kMebibyte, 1024, {over, "end"}},
      {"an event within the limit", 60 * kMebibyte, 0, {"data of 62914560 bytes", "end"}},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](Connection& conn) {
      conn.start_chunked(200, {{"Content-Type", "text/event-stream"}});
      // "data: " then `size` bytes of "x", with "\ndata: " every line_bytes.
      const bool all = send_generated(conn, c.size, true, nullptr, [&](std::size_t at, std::size_t n) {
        std::string piece = at == 0 ? "data: " : "";
        for (std::size_t i = at; i < at + n; ++i) {
          piece += 'x';
          if (c.line_bytes && (i + 1) % c.line_bytes == 0) piece += "\ndata: ";
        }
        return piece;
      });
      if (all) conn.write_chunk("\n\ndata: [DONE]\n\n");
      conn.wait_for_client_close(10s);
    });
    auto seen = runtime::block_on(events(make_client(), server.url("/stream"), 2));
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.expected);
  }
}

runtime::Async<gateway::Result<std::optional<std::string>>> next_data(EventBody& body) {
  co_return co_await body.next_data();
}

runtime::Async<std::expected<EventBody, http::Failure>> open_events(std::shared_ptr<http::Client> client,
                                                                    std::string url,
                                                                    std::uint64_t read_timeout) {
  auto response = co_await client->send(post(std::move(url)));
  if (!response) co_return std::unexpected(response.error());
  co_return EventBody(std::move(*response), "mock", read_timeout, "[DONE]");
}

TEST(ReadAhead, TheStallLimitCountsOnlyTheTimeAReadWaits) {
  // 16 MiB of events sent at once: the transfer pauses while the caller
  // takes longer than the stall limit between reads.
  constexpr std::size_t kEvents = 16 * 1024;
  const std::string event = "data: " + std::string(1016, 'e') + "\n\n";  // 1 KiB
  LoopbackServer server([&](Connection& conn) {
    conn.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    send_generated(conn, kEvents * event.size(), true, nullptr, [&](std::size_t, std::size_t n) {
      std::string piece;
      while (piece.size() < n) piece += event;
      return piece;
    });
    conn.write_chunk("data: [DONE]\n\n");
    conn.end_chunked();
  });
  const auto shard = runtime::pick_shard();
  auto opened = runtime::block_on(shard, open_events(make_client(), server.url("/stream"), 1));
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  EventBody& body = **opened;
  std::size_t seen = 0;
  for (;;) {
    auto data = runtime::block_on(shard, next_data(body));
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(data->has_value()) << data->error().to_string();
    if (!**data) break;
    ++seen;
    if (seen == 1 || seen == kEvents / 2) std::this_thread::sleep_for(1500ms);
  }
  EXPECT_EQ(seen, kEvents);
}

TEST(ReplyHead, AHeadOverLibcurlsLimitsIsReportedAsTooLarge) {
  const std::pair<std::string, std::string> cases[] = {
      {"X-Huge: " + std::string(200 * 1024, 'h') + "\r\n",
       "a reply header was too large: libcurl takes at most 102400 bytes in one header line"},
      {[] {
         std::string many;
         for (int i = 0; i < 8; ++i)
           many += "X-Big-" + std::to_string(i) + ": " + std::string(50 * 1024, 'h') + "\r\n";
         return many;
       }(),
       "Too large response headers: *"},
  };
  for (const auto& [headers, expected] : cases) {
    LoopbackServer server(
        [&](Connection& c) { c.write("HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 0\r\n\r\n"); });
    auto response = runtime::block_on(send(make_client(), server.url("/head")));
    ASSERT_TRUE(response.has_value());
    ASSERT_FALSE(response->has_value());
    const std::string& got = response->error().message;
    if (expected.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

// How a call ended (0 when the reply was read whole, else the failure's
// code) and how long it took from its send.
struct Ending {
  int code = -1;
  std::chrono::milliseconds took{};
  std::string message;
};

runtime::Async<Ending> ending(std::shared_ptr<http::Client> client, std::string url) {
  const auto start = std::chrono::steady_clock::now();
  auto response = co_await client->send(post(std::move(url)));
  Ending end;
  if (response) {
    auto body = co_await response->read_to_end();
    end.code = body ? 0 : body.error().code;
    if (!body) end.message = body.error().message;
  } else {
    end.code = response.error().code;
    end.message = response.error().message;
  }
  end.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return end;
}

// Counts the connections a server has open at once, and the most it had.
struct OpenCount {
  std::atomic<long> open{0};
  std::atomic<long> most{0};

  void opened() {
    const long now = ++open;
    for (long seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
  }
};

// Spawns `count` calls from this one thread: all of them start on its shard.
std::vector<runtime::Task<Ending>> spawn_calls(const std::shared_ptr<http::Client>& client, const std::string& url,
                                               int count) {
  std::vector<runtime::Task<Ending>> calls;
  for (int i = 0; i < count; ++i) calls.push_back(runtime::spawn(runtime::pick_shard(), ending(client, url)));
  return calls;
}

TEST(ConnectionLimits, CallsBeyondTheHostLimitWaitTheirTurnWithinTheirOwnTimeLimit) {
  // A server that never answers: every call ends at its time limit, counted
  // from its send, those still waiting for a connection too.
  OpenCount count;
  LoopbackServer server([&](Connection& c) {
    count.opened();
    c.wait_for_client_close(30s);
    --count.open;
  });
  constexpr auto kLimit = 2s;
  auto client = *http::Client::create({.timeout = kLimit}, http::ProxyConfig{});
  for (auto& task : spawn_calls(client, server.url("/never"), 300)) {
    auto end = std::move(task).wait();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 28) << end->message;  // CURLE_OPERATION_TIMEDOUT
    EXPECT_NE(end->message.find("timed out after "), std::string::npos) << end->message;
    EXPECT_GE(end->took, kLimit);
    // Not a second time limit once a connection frees.
    EXPECT_LT(end->took, kLimit + 1500ms);
  }
  EXPECT_EQ(count.most.load(), kMaxConnectionsPerHost);
}

TEST(ConnectionLimits, ACallLetInLateRunsOnlyForTheTimeItHasLeft) {
  // Every reply takes 3 s. The call in line behind the first 256 gets its
  // connection as they end, with 1.5 s of its 4.5 s left: too little.
  constexpr auto kReplyDelay = 3s;
  constexpr auto kLimit = 4500ms;
  LoopbackServer server([&](Connection& c) {
    std::this_thread::sleep_for(kReplyDelay);
    c.respond(200, "ok");
  });
  auto client = *http::Client::create({.timeout = kLimit}, http::ProxyConfig{});
  int answered = 0;
  std::vector<Ending> timed_out;
  for (auto& task : spawn_calls(client, server.url("/slow"), kMaxConnectionsPerHost + 1)) {
    auto end = std::move(task).wait();
    ASSERT_TRUE(end.has_value());
    if (end->code == 0) {
      ++answered;
    } else {
      timed_out.push_back(*end);
    }
  }
  EXPECT_EQ(answered, kMaxConnectionsPerHost);
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].code, 28) << timed_out[0].message;
  EXPECT_LT(timed_out[0].took, 2 * kReplyDelay);
}

TEST(ConnectionLimits, StreamsMultiplexedOverHttp2CountAsTheirConnections) {
  // More streams than the host limit, all open at once from one thread:
  // multiplexed, they share a few connections, so none waits.
  TlsServer server(TlsServer::Reply::Http2Numbered);
  auto client =
      *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  std::vector<runtime::Task<std::expected<http::Response, http::Failure>>> calls;
  for (long i = 0; i < kMaxConnectionsPerHost + 50; ++i) {
    calls.push_back(runtime::spawn(runtime::pick_shard(), send(client, server.url("/hold"))));
  }
  std::vector<http::Response> streams;
  for (auto& task : calls) {
    auto response = std::move(task).wait();
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->has_value()) << response->error().message;
    streams.push_back(std::move(**response));
  }
  EXPECT_LE(server.connections(), 8);
}

// In a child test: limits this process's processors, and so the runtime's
// shards, to CORVANE_TEST_SHARDS (before the runtime starts).
void limit_shards() {
  const char* shards = std::getenv("CORVANE_TEST_SHARDS");
  ASSERT_NE(shards, nullptr);
  const int wanted = std::atoi(shards);
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask) && ++kept > wanted) CPU_CLR(cpu, &mask);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
  ASSERT_EQ(runtime::shard_count(), static_cast<std::size_t>(wanted));
}

// Runs the child test `name` with 1 shard and with several.
void run_with_one_and_several_shards(const std::string& name) {
  const auto processors = static_cast<long>(runtime::shard_count());
  for (const long shards : {1L, std::min(processors, 4L)}) {
    auto end = corvane::testing::run_child_tests(name, {{"CORVANE_TEST_SHARDS", std::to_string(shards)}});
    EXPECT_TRUE(end.ok()) << shards << " shards: "
                          << (end.exited ? "exit code " + std::to_string(end.code)
                                         : "signal " + std::to_string(end.signal));
  }
}

// Run by ConnectionLimits.OneThreadMayUseEveryConnectionToAHost in a child
// whose processors, and so shards, are limited to CORVANE_TEST_SHARDS.
TEST(ConnectionLimitsChild, DISABLED_OneThreadUsesEveryConnection) {
  ASSERT_NO_FATAL_FAILURE(limit_shards());

  // Each reply's head comes at once and its body never ends, as a stream
  // that stays open: nothing frees a connection until the calls end.
  OpenCount count;
  LoopbackServer server([&](Connection& c) {
    count.opened();
    c.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    c.wait_for_client_close(30s);
    --count.open;
  });
  auto client = *http::Client::create({.timeout = 10s}, http::ProxyConfig{});
  // Blocking calls, one after another: each exchange runs on this thread's
  // home shard, busy with the streams already open.
  std::vector<http::Response> streams;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < kMaxConnectionsPerHost; ++i) {
    auto response = runtime::block_on(send(client, server.url("/stream")));
    ASSERT_TRUE(response.has_value());
    ASSERT_TRUE(response->has_value()) << "stream " << i << ": " << response->error().message;
    streams.push_back(std::move(**response));
  }
  // None waited for a connection to free, which takes the server's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(count.most.load(), kMaxConnectionsPerHost);
}

TEST(ConnectionLimits, OneThreadMayUseEveryConnectionToAHost) {
  run_with_one_and_several_shards("ConnectionLimitsChild.DISABLED_OneThreadUsesEveryConnection");
}

runtime::Async<std::string> call(std::shared_ptr<http::Client> client, std::string url) {
  auto response = co_await client->send(post(std::move(url)));
  if (!response) co_return "send: " + response.error().message;
  auto body = co_await response->read_to_end();
  if (!body) co_return "body: " + body.error().message;
  co_return std::to_string(response->status()) + " " + *body;
}

// Run by ConnectionLimits.ThousandConcurrentCallsFitADescriptorLimitOf512 in
// a child, which must end with exit code 0.
TEST(ConnectionLimitsChild, DISABLED_ThousandConcurrentCalls) {
  const char* url = std::getenv("CORVANE_TEST_URL");
  ASSERT_NE(url, nullptr);
  const rlimit limit{512, 512};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  auto client = make_client();
  std::vector<runtime::Task<std::string>> calls;
  for (int i = 0; i < 1000; ++i) calls.push_back(runtime::spawn(runtime::pick_shard(), call(client, url)));
  int succeeded = 0;
  for (auto& task : calls) {
    auto result = std::move(task).wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "200 ok");
    succeeded += *result == "200 ok";
  }
  EXPECT_EQ(succeeded, 1000);
  EXPECT_LE(open_connections(), static_cast<std::size_t>(kMaxIdleConnections));
}

// Run by ConnectionLimits.IdleConnectionsAreKeptUpToTheClientsLimitOnAnyShard
// in a child whose processors, and so shards, are limited to
// CORVANE_TEST_SHARDS.
TEST(ConnectionLimitsChild, DISABLED_IdleConnectionsCountAcrossTheClient) {
  ASSERT_NO_FATAL_FAILURE(limit_shards());
  // Each reply waits a little, so that every call of a burst takes a
  // connection of its own.
  LoopbackServer server([](Connection& c) {
    std::this_thread::sleep_for(300ms);
    c.respond(200, "ok");
  });
  auto client = *http::Client::create({.timeout = 20s}, http::ProxyConfig{});
  const auto all_answered = [](std::vector<runtime::Task<Ending>> calls) {
    for (auto& task : calls) {
      auto end = std::move(task).wait();
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->code, 0) << end->message;
    }
  };
  const auto burst = [&](std::size_t first_shard, std::size_t shards, long calls_each) {
    std::vector<runtime::Task<Ending>> calls;
    for (std::size_t shard = first_shard; shard < first_shard + shards; ++shard) {
      for (long i = 0; i < calls_each; ++i) {
        calls.push_back(runtime::spawn(runtime::shard_executor(shard), ending(client, server.url("/"))));
      }
    }
    return calls;
  };
  // A burst on one shard (as one thread's or one event loop's calls run):
  // the client keeps every connection it may, and the next burst reuses them.
  all_answered(burst(0, 1, kMaxIdleConnections));
  EXPECT_EQ(open_connections(server.port()), static_cast<std::size_t>(kMaxIdleConnections));
  all_answered(burst(0, 1, kMaxIdleConnections));
  EXPECT_EQ(server.connections(), kMaxIdleConnections);
  // Bursts on every shard at once: never more kept than the client's limit.
  all_answered(burst(0, runtime::shard_count(), 40));
  EXPECT_LE(open_connections(server.port()), static_cast<std::size_t>(kMaxIdleConnections));
}

TEST(ConnectionLimits, IdleConnectionsAreKeptUpToTheClientsLimitOnAnyShard) {
  run_with_one_and_several_shards("ConnectionLimitsChild.DISABLED_IdleConnectionsCountAcrossTheClient");
}

TEST(ConnectionLimits, ThousandConcurrentCallsFitADescriptorLimitOf512) {
  corvane::testing::MockProvider mock;
  // Each reply waits a little, so that the calls overlap.
  mock.enqueue(R"({"body": "ok", "delay": 0.05, "times": 1000})");
  auto end = corvane::testing::run_child_tests("ConnectionLimitsChild.DISABLED_ThousandConcurrentCalls",
                                               {{"CORVANE_TEST_URL", mock.url() + "/v1/chat/completions"}});
  EXPECT_TRUE(end.ok()) << (end.exited ? "exit code " + std::to_string(end.code)
                                       : "signal " + std::to_string(end.signal));
}

}  // namespace
}  // namespace corvane::protocol
