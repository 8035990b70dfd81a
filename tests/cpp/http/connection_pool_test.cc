// The client's one connection pool: every connection it keeps serves any call
// to its host, from whatever thread, event loop or shard; and it holds up
// under proxies, HTTP/2 setups held back, cancellation while connecting,
// descriptors running out, forks, and many callers each waiting for its own
// reply.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/http/client.h"
#include "protocol/limits.h"
#include "runtime/async.h"
#include "support/child_process.h"
#include "support/descriptors.h"
#include "support/fork_under_sanitizer.h"
#include "support/loopback_listener.h"
#include "support/loopback_server.h"
#include "support/sanitizers.h"
#include "support/tls_server.h"

namespace corvane::protocol {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Connection;
using corvane::testing::listen_on_loopback;
using corvane::testing::LoopbackServer;
using corvane::testing::numbered_bytes;
using corvane::testing::open_connections;
using corvane::testing::open_descriptors;
using corvane::testing::TlsServer;

// Shard `i`, counted round the shards there are.
runtime::Executor shard(std::size_t i) { return runtime::shard_executor(i % runtime::shard_count()); }

std::vector<std::unique_ptr<LoopbackServer>> answering_servers(int count,
                                                               std::chrono::milliseconds delay = 0ms) {
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (int i = 0; i < count; ++i) {
    servers.push_back(std::make_unique<LoopbackServer>([delay](Connection& c) {
      std::this_thread::sleep_for(delay);
      c.respond(200, "ok");
    }));
  }
  return servers;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts connections and never says a word: a TLS handshake with it hangs.
class SilentServer {
 public:
  SilentServer() : listener_(listen_on_loopback(port_, "loopback listener")) {
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stopping_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
      }
    });
  }
  ~SilentServer() {
    stopping_ = true;
    ::close(connect_loopback(port_));
    thread_.join();
    ::close(listener_);
    for (int fd : fds_) ::close(fd);
  }
  [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::thread thread_;
};

// A relay on loopback: an HTTP proxy that opens CONNECT tunnels, or (with a
// fixed target) a plain TCP forwarder. Connections after the first `fast`
// wait `delay` before the relay connects onwards; `hangs` of them from the
// one numbered `hang` (counted from 0) never do.
class Relay {
 public:
  explicit Relay(std::uint16_t fixed_target = 0, std::chrono::milliseconds delay = 0ms, int fast = 1 << 30,
                 int hang = -1, int hangs = 1)
      : target_(fixed_target),
        delay_(delay),
        fast_(fast),
        hang_(hang),
        hangs_(hangs),
        listener_(listen_on_loopback(port_, "loopback listener")) {
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stopping_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        const int n = accepted_++;
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, fd, n] { serve(fd, n); });
      }
    });
  }
  ~Relay() {
    stopping_ = true;
    ::close(connect_loopback(port_));
    acceptor_.join();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }
  [[nodiscard]] std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string url(std::string_view path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] int accepted() const { return accepted_.load(); }
  void retarget(std::uint16_t port) { target_ = port; }

 private:
  void track(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }
  void serve(int client, int n) {
    track(client);
    std::uint16_t to = target_;
    if (to == 0) {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
      if (!head.starts_with("CONNECT ")) return;
      const auto colon = head.find(':');
      to = static_cast<std::uint16_t>(std::stoi(head.substr(colon + 1)));
    }
    if (n >= fast_) std::this_thread::sleep_for(delay_);
    if (n >= hang_ && n - hang_ < hangs_) {
      char c;
      while (::read(client, &c, 1) > 0) {
      }
      return;
    }
    const int server = connect_loopback(to);
    if (server < 0) return;
    track(server);
    if (target_ == 0 || to != target_) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (::write(client, ok.data(), ok.size()) < 0) return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    while (!stopping_) {
      if (::poll(fds, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got <= 0) {
          ::shutdown(fds[1 - i].fd, SHUT_WR);
          ::close(client);
          ::close(server);
          return;
        }
        for (ssize_t off = 0; off < got;) {
          const ssize_t put = ::write(fds[1 - i].fd, buf + off, static_cast<size_t>(got - off));
          if (put <= 0) return;
          off += put;
        }
      }
    }
  }

  std::atomic<std::uint16_t> target_;
  std::chrono::milliseconds delay_;
  int fast_;
  int hang_;
  int hangs_;
  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

http::Request post(std::string url, std::string body = "{}") {
  return http::Request{http::Method::Post, std::move(url), {}, std::move(body)};
}

runtime::Async<std::string> call(std::shared_ptr<http::Client> client, http::Request request) {
  auto response = co_await client->send(std::move(request));
  if (!response) co_return "send: " + response.error().message;
  auto body = co_await response->read_to_end();
  if (!body) co_return "body: " + body.error().message;
  co_return std::to_string(response->status()) + " " + *body;
}

runtime::Async<std::expected<http::Response, http::Failure>> open(std::shared_ptr<http::Client> client,
                                                                  std::string url) {
  co_return co_await client->send(post(std::move(url)));
}

// `count` streams held open to `url`, their sends spread over the shards.
std::vector<http::Response> held_streams(const std::shared_ptr<http::Client>& client, const std::string& url,
                                         long count) {
  std::vector<runtime::Task<std::expected<http::Response, http::Failure>>> calls;
  for (long i = 0; i < count; ++i)
    calls.push_back(runtime::spawn(shard(static_cast<std::size_t>(i)), open(client, url)));
  std::vector<http::Response> streams;
  for (auto& task : calls) {
    auto response = std::move(task).wait();
    EXPECT_TRUE(response && *response)
        << (response && !*response ? (*response).error().message : "task failed");
    if (response && *response) streams.push_back(std::move(**response));
  }
  return streams;
}

// A request whose call began `spent` ago: its time limit has that much less left.
http::Request spent(std::string url, std::chrono::milliseconds spent) {
  auto request = post(std::move(url));
  request.started = std::chrono::steady_clock::now() - spent;
  return request;
}

TEST(ConnectionPool, ACallReusesTheIdleConnectionToItsHostWhicheverThreadOrShardKeepsIt) {
  // More hosts than the idle places would hold were each shard to keep its
  // own, called in turn, one call at a time: from a new thread each time,
  // and from a task on each shard in turn.
  auto servers = answering_servers(9);
  auto client = *http::Client::create({}, http::ProxyConfig{});
  std::size_t next = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& server : servers) {
      std::thread([&] {
        EXPECT_EQ(runtime::block_on(call(client, post(server->url("/")))), "200 ok");
      }).join();
      const auto on = shard(next++);
      EXPECT_EQ(runtime::spawn(on, call(client, post(server->url("/")))).wait(), "200 ok");
    }
  }
  for (const auto& server : servers) EXPECT_EQ(server->connections(), 1) << server->url();
}

TEST(ConnectionPool, AtMostTheHostLimitIsOpenToAHostIdleConnectionsIncluded) {
  // Calls from every shard, more than the limit, each reply a little late:
  // those let in as others end reuse the connections those left idle.
  auto servers = answering_servers(1, 100ms);
  auto client = *http::Client::create({}, http::ProxyConfig{});
  std::vector<runtime::Task<std::string>> calls;
  for (std::size_t i = 0; i < 400; ++i) {
    const auto on = shard(i);
    calls.push_back(runtime::spawn(on, call(client, post(servers[0]->url("/")))));
  }
  for (auto& task : calls) EXPECT_EQ(std::move(task).wait(), "200 ok");
  EXPECT_LE(servers[0]->most_open(), static_cast<std::size_t>(kMaxConnectionsPerHost));
}

TEST(ConnectionPool, ConnectionsClosedPastTheIdleLimitLetGoOfTheirDescriptors) {
  // Bursts over many hosts from every shard leave far more connections
  // than the client keeps idle; those it closes must not linger as
  // descriptors.
  auto servers = answering_servers(40, 50ms);
  auto client = *http::Client::create({}, http::ProxyConfig{});
  ASSERT_EQ(runtime::block_on(call(client, post(servers[0]->url("/")))), "200 ok");  // the runtime is up
  const std::size_t others_before = open_descriptors() - open_connections();
  for (int burst = 0; burst < 2; ++burst) {
    std::vector<runtime::Task<std::string>> calls;
    for (std::size_t i = 0; i < runtime::shard_count(); ++i) {
      for (const auto& server : servers) {
        calls.push_back(runtime::spawn(shard(i), call(client, post(server->url("/")))));
      }
    }
    for (auto& task : calls) EXPECT_EQ(std::move(task).wait(), "200 ok");
  }
  // Beside TCP sockets (the connections kept, and the servers' in this
  // process), a pool of each shard's (its wake-up socket pair), nothing
  // more, once the closed ones are let go of.
  const std::size_t allowed = others_before + 2 * runtime::shard_count();
  std::size_t others = 0;
  for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    others = open_descriptors() - open_connections();
    if (others <= allowed) break;
    std::this_thread::sleep_for(100ms);
  }
  std::size_t kept = 0;
  for (const auto& server : servers) kept += open_connections(server->port());
  EXPECT_LE(kept, static_cast<std::size_t>(kMaxIdleConnections));
  EXPECT_LE(others, allowed);
}

// Run by ConnectionPool.ACallOutOfDescriptorsClosesAnIdleConnectionToMakeRoom
// in a child, which must end with exit code 0.
TEST(ConnectionPoolChild, DISABLED_OutOfDescriptors) {
  auto servers = answering_servers(2);
  auto client = *http::Client::create({}, http::ProxyConfig{});
  // Both calls from this thread, one after the other: the second host's
  // exchange runs in the pool that keeps the first one's connection.
  ASSERT_EQ(runtime::block_on(call(client, post(servers[0]->url("/")))), "200 ok");
  {
    const auto used_up = corvane::testing::use_up_descriptors();
    EXPECT_EQ(runtime::block_on(call(client, post(servers[1]->url("/")))), "200 ok");
  }
  EXPECT_EQ(open_connections(servers[0]->port()), 0u);
}

TEST(ConnectionPool, ACallOutOfDescriptorsClosesAnIdleConnectionToMakeRoom) {
  if (!corvane::testing::kMayRunOutOfDescriptors) GTEST_SKIP() << "not under this sanitizer";
  auto end = corvane::testing::run_child_tests("ConnectionPoolChild.DISABLED_OutOfDescriptors");
  EXPECT_TRUE(end.ok()) << (end.exited ? "exit code " + std::to_string(end.code)
                                       : "signal " + std::to_string(end.signal));
}

TEST(ConnectionPool, StreamsFromEveryShardMultiplexOverTheOneHttp2Connection) {
  // Held open, fewer streams than one connection carries: one connection.
  // Past that (libcurl carries at most 100 on one), only as many as carry
  // them, however the burst comes: not one each while the next is set up.
  TlsServer server(TlsServer::Reply::Http2Numbered);
  auto client =
      *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  std::vector<http::Response> streams;
  for (const long count : {80L, 226L}) {
    auto more = held_streams(client, server.url("/hold"), count);
    ASSERT_EQ(more.size(), static_cast<std::size_t>(count));
    std::ranges::move(more, std::back_inserter(streams));
    EXPECT_EQ(server.connections(), count == 80 ? 1 : 4) << streams.size() << " streams";
  }
}

TEST(ConnectionPool, ABurstOfLongStreamsAndWholeCallsOpensOnlyTheHttp2ConnectionsThatCarryThem) {
  // All at once from every shard: streams that stay open, beside whole calls
  // that end at once. libcurl carries at most 100 streams on a connection, so
  // 200 streams need 2 connections, and the whole calls at most 2 more: each
  // call waits for a connection being set up that can carry it rather than
  // open its own. A setup slower than a host's first is taken to need (1 s)
  // may be stuck: the calls waiting for it then open as many again, and wait
  // for those, rather than one each.
  struct Case {
    std::chrono::milliseconds handshake;
    int most_connections;
  };
  for (const Case c : {Case{0ms, 4}, Case{1500ms, 8}}) {
    SCOPED_TRACE("handshakes of " + std::to_string(c.handshake.count()) + " ms");
    TlsServer server(TlsServer::Reply::Http2Numbered, {.handshake_delay = c.handshake});
    auto client =
        *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
    std::vector<runtime::Task<std::expected<http::Response, http::Failure>>> streams;
    std::vector<runtime::Task<std::string>> whole;
    for (std::size_t i = 0; i < 400; ++i) {
      if (i % 2 == 0) {
        streams.push_back(runtime::spawn(shard(i), open(client, server.url("/hold"))));
      } else {
        whole.push_back(runtime::spawn(shard(i), call(client, post(server.url("/1000")))));
      }
    }
    std::vector<http::Response> open_streams;
    for (auto& task : streams) {
      auto response = std::move(task).wait();
      ASSERT_TRUE(response && *response)
          << (response && !*response ? (*response).error().message : "task failed");
      open_streams.push_back(std::move(**response));
    }
    for (auto& task : whole) {
      auto got = std::move(task).wait();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "200 " + numbered_bytes(0, 1000));
    }
    EXPECT_LE(server.connections(), c.most_connections);
  }
}

TEST(ConnectionPool, ABurstToAnHttp2HostWhoseLaterSetupsAreSlowerOpensOnlyTheConnectionsThatCarryIt) {
  // The host's first connection is set up at once, every later one in two
  // seconds: a server slowing down as a burst reaches it. 400 streams that
  // stay open need 4 connections; the setups after the first take longer
  // than the first did, so they may seem stuck and be opened once more,
  // but no more than that: not a fresh wave of connections each time a
  // setup runs a little past the first's time.
  TlsServer server(TlsServer::Reply::Http2Numbered, {.handshake_delay = 2000ms, .fast_handshakes = 1});
  auto client =
      *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  const auto streams = held_streams(client, server.url("/hold"), 400);
  EXPECT_EQ(streams.size(), 400U);
  EXPECT_LE(server.connections(), 8);
}

TEST(ConnectionPool, Http2RepliesThatArriveTogetherInOneReadAreReadWhole) {
  // Eight streams' replies, each larger than a transfer's 16 KiB receive
  // buffer, sent in one write with their frames interleaved: a reply whose
  // bytes have arrived never waits for more to come from the socket.
  constexpr int kStreams = 8;
  TlsServer server(TlsServer::Reply::Http2Numbered, {.batch = kStreams});
  auto client =
      *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  for (int round = 0; round < 25; ++round) {
    std::vector<runtime::Task<std::string>> calls;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < kStreams; ++i) {
      sizes.push_back(16'385 + static_cast<std::size_t>(round * kStreams + i) * 977 % 60'000);
      calls.push_back(runtime::spawn(shard(0), call(client, post(server.url("/" + std::to_string(sizes.back()))))));
    }
    for (int i = 0; i < kStreams; ++i) {
      auto got = std::move(calls[static_cast<std::size_t>(i)]).wait();
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, "200 " + numbered_bytes(0, sizes[static_cast<std::size_t>(i)])) << "round " << round;
    }
  }
  EXPECT_EQ(server.connections(), 1);
}

// ---------------------------------------------------------------------------
// HTTP/2 hold-back keyed by the proxy: a host that multiplexes behind a proxy
// (or a no_proxy host keyed by the proxy) makes every other host reached the
// same way wait for one connection's setup at a time.

struct ProxyCase {
  const char* name;
  bool no_proxy;            // the targets are reached directly, being listed in no_proxy
  bool multiplexed = true;  // whether the HTTP/2 host carried two streams at once first (false: the control)
};

class HoldBackAcrossHosts : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(HoldBackAcrossHosts, AnotherHostsHungHandshakeDoesNotHoldACallBack) {
  TlsServer h2(TlsServer::Reply::Http2Numbered);
  TlsServer ok(TlsServer::Reply::Ok);
  SilentServer silent;
  Relay proxy;
  http::ProxyConfig proxies;
  proxies.https = proxy.proxy_url();
  if (GetParam().no_proxy) proxies.no_proxy = "127.0.0.1";
  auto client = *http::Client::create({.timeout = 10s}, proxies, corvane::testing::loopback_ca_file());

  // Two streams at once to the HTTP/2 host: they share its one connection.
  if (GetParam().multiplexed) {
    auto a = runtime::spawn(shard(0), open(client, h2.url("/hold")));
    auto b = runtime::spawn(shard(1), open(client, h2.url("/hold")));
    auto ra = std::move(a).wait();
    auto rb = std::move(b).wait();
    ASSERT_TRUE(ra && *ra) << (ra && !*ra ? (*ra).error().message : "");
    ASSERT_TRUE(rb && *rb) << (rb && !*rb ? (*rb).error().message : "");
    ASSERT_EQ(h2.connections(), 1);
  }

  // A call to a host whose TLS handshake never ends, left running.
  auto hung = runtime::spawn(shard(2), call(client, post(silent.url())));
  std::this_thread::sleep_for(300ms);

  // An unrelated host, with 3 s of its time left: it has nothing to wait for.
  const auto began = std::chrono::steady_clock::now();
  auto result = runtime::block_on(call(client, spent(ok.url("/"), 7s)));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "200 ok") << "after "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - began)
                                      .count()
                               << " ms";
  hung.cancel();
  (void)std::move(hung).wait();
}

INSTANTIATE_TEST_SUITE_P(ConnectionPool, HoldBackAcrossHosts,
                         ::testing::Values(ProxyCase{"ThroughConnectTunnels", false},
                                           ProxyCase{"ListedInNoProxy", true},
                                           ProxyCase{"NoHttp2HostControl", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Held back behind a connection being set up to the same HTTP/2 host: the
// opener cancelled, or the held ones running out of time, leaves nothing
// stuck for the calls after them.

TEST(ConnectionPool, CallsHeldBackBehindACancelledOrSlowSetupStillGetThrough) {
  TlsServer h2(TlsServer::Reply::Http2Numbered);
  // Every connection after the first takes 1.5 s to reach the server.
  Relay slow(h2.port(), 1500ms, 1);
  auto client =
      *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());

  // Fill the first connection with streams held open (libcurl carries 100 on one).
  auto streams = held_streams(client, slow.url("/hold"), 100);
  ASSERT_EQ(streams.size(), 100u);
  ASSERT_EQ(h2.connections(), 1);

  // The opener of the second connection gives up after 500 ms, during its setup.
  auto opener = runtime::spawn(shard(0), call(client, spent(slow.url("/7"), 19500ms)));
  std::this_thread::sleep_for(100ms);
  // Held back behind it: one running out of time while held, others with plenty.
  auto short_one = runtime::spawn(shard(1), call(client, spent(slow.url("/5"), 19700ms)));
  std::vector<runtime::Task<std::string>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(runtime::spawn(shard(static_cast<std::size_t>(i)),
                                  call(client, post(slow.url("/" + std::to_string(10 + i))))));
  }
  auto o = std::move(opener).wait();
  ASSERT_TRUE(o);
  EXPECT_NE(o->find("timed out"), std::string::npos) << *o;
  auto s = std::move(short_one).wait();
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("timed out"), std::string::npos) << *s;
  for (int i = 0; i < 6; ++i) {
    auto r = std::move(held[static_cast<std::size_t>(i)]).wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "200 " + numbered_bytes(0, static_cast<std::size_t>(10 + i)));
  }
  // Cancelled tasks too: a task cancelled while held back, and the next call after it.
  auto cancelled = runtime::spawn(shard(3), call(client, post(slow.url("/3"))));
  cancelled.cancel();
  (void)std::move(cancelled).wait();
  auto after = runtime::block_on(call(client, post(slow.url("/4"))));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "200 " + numbered_bytes(0, 4));
}

// ---------------------------------------------------------------------------
// Replies reach their own callers: many hosts, every shard and threads, a
// unique id echoed by each reply, HTTP/1.1 over many hosts and HTTP/2 streams.

TEST(ConnectionPool, EveryCallerGetsItsOwnReply) {
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (int i = 0; i < 80; ++i) {
    servers.push_back(std::make_unique<LoopbackServer>([i](Connection& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.request().body.size() % 7));
      c.respond(200, std::to_string(i) + ":" + c.request().body);
    }));
  }
  TlsServer h2(TlsServer::Reply::Http2Numbered);
  auto client =
      *http::Client::create({.timeout = 30s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  std::vector<runtime::Task<std::string>> calls;
  std::vector<std::string> expected;
  std::mt19937 random(7);
  for (int i = 0; i < 1500; ++i) {
    const auto& on = shard(static_cast<std::size_t>(i));
    if (i % 5 == 0) {
      const std::size_t size = 1 + static_cast<std::size_t>(i) * 37 % 50000;
      calls.push_back(runtime::spawn(on, call(client, post(h2.url("/" + std::to_string(size))))));
      expected.push_back("200 " + numbered_bytes(0, size));
    } else {
      const std::size_t host = random() % servers.size();
      const std::string id = "id-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 13), 'x');
      calls.push_back(runtime::spawn(on, call(client, post(servers[host]->url("/"), id))));
      expected.push_back("200 " + std::to_string(host) + ":" + id);
    }
  }
  // Blocking calls from threads at the same time.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 40; ++k) {
        const std::size_t host = static_cast<std::size_t>(t * 40 + k) % servers.size();
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(k);
        auto got = runtime::block_on(call(client, post(servers[host]->url("/"), id)));
        if (!got || *got != "200 " + std::to_string(host) + ":" + id) ++wrong;
      }
    });
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto got = std::move(calls[i]).wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected[i]) << "call " << i;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// Calls racing the pool closing idle connections past the idle limit, with
// tiny time limits and cancellations sprinkled in; then every descriptor of
// a closed connection is let go of.

TEST(ConnectionPool, CallsRacingIdleClosesAndCancellationsAllEndRight) {
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (int i = 0; i < 100; ++i) {
    servers.push_back(std::make_unique<LoopbackServer>([i](Connection& c) {
      if (c.request().body == "slow") std::this_thread::sleep_for(30ms);
      c.respond(200, std::to_string(i));
    }));
  }
  auto client = *http::Client::create({.timeout = 20s}, http::ProxyConfig{});
  ASSERT_EQ(*runtime::block_on(call(client, post(servers[0]->url("/")))), "200 0");
  const std::size_t others_before = open_descriptors() - open_connections();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int k = 0; k < 150; ++k) {
        const std::size_t host = random() % servers.size();
        const int kind = static_cast<int>(random() % 10);
        if (kind == 0) {
          // Cancelled during connect, or soon after.
          auto task = runtime::spawn(shard(random()), call(client, post(servers[host]->url("/"), "slow")));
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
          task.cancel();
          (void)std::move(task).wait();
        } else if (kind == 1) {
          // A time limit that runs out while connecting or waiting.
          auto got = runtime::block_on(call(client, spent(servers[host]->url("/"), 20s - 2ms)));
          if (!got ||
              !(*got == "200 " + std::to_string(host) || got->find("timed out") != std::string::npos)) {
            ++wrong;
            ADD_FAILURE() << (got ? *got : "task failed");
          }
        } else {
          auto got = runtime::block_on(call(client, post(servers[host]->url("/"), "x")));
          if (!got || *got != "200 " + std::to_string(host)) {
            ++wrong;
            ADD_FAILURE() << (got ? *got : "task failed");
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Once the closed connections are let go of: at most the idle limit kept,
  // and beside TCP sockets, no more than a pool's wake-up pair per shard.
  std::size_t others = 0;
  for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    others = open_descriptors() - open_connections();
    if (others <= others_before + 2 * runtime::shard_count()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(others, others_before + 2 * runtime::shard_count());
  std::size_t kept = 0;
  for (const auto& server : servers) kept += open_connections(server->port());
  EXPECT_LE(kept, static_cast<std::size_t>(kMaxIdleConnections));
  // And the client still works for every host.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_EQ(*runtime::block_on(call(client, post(servers[i]->url("/")))), "200 " + std::to_string(i));
  }
}

// ---------------------------------------------------------------------------
// Descriptors run out: a call to a host named by name (resolved first) must
// have an idle connection closed to make room, as one to an address does.

// A name the system's resolver looks up (libcurl answers "localhost"
// itself) that stands for 127.0.0.1, where the servers listen: this
// machine's own name, where it does.
std::optional<std::string> own_name_on_loopback() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  const bool loopback =
      reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  return loopback ? std::optional<std::string>(name) : std::nullopt;
}

TEST(ConnectionPoolChild, DISABLED_OutOfDescriptorsToANamedHost) {
  const char* name = std::getenv("CORVANE_TEST_HOST_NAME");
  auto servers = answering_servers(2);
  auto client = *http::Client::create({.timeout = 10s}, http::ProxyConfig{});
  const std::string first = "http://" + std::string(name) + ":" + std::to_string(servers[0]->port()) + "/";
  const std::string second = "http://" + std::string(name) + ":" + std::to_string(servers[1]->port()) + "/";
  ASSERT_EQ(*runtime::block_on(call(client, post(first))), "200 ok");
  const auto used_up = corvane::testing::use_up_descriptors();
  EXPECT_EQ(*runtime::block_on(call(client, post(second))), "200 ok");
}

// An HTTPS host, the first this pool reaches: the call needs its socket and
// the trust store's file, and the server, in this process too, its end of
// the connection. Three idle connections make room for all three, however
// late the servers close their ends of those closed.
TEST(ConnectionPoolChild, DISABLED_OutOfDescriptorsToAnHttpsHost) {
  auto servers = answering_servers(3);
  TlsServer tls(TlsServer::Reply::Ok);
  auto client =
      *http::Client::create({.timeout = 10s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  for (const auto& server : servers) {
    ASSERT_EQ(*runtime::block_on(shard(0), call(client, post(server->url("/")))), "200 ok");
  }
  const auto used_up = corvane::testing::use_up_descriptors();
  EXPECT_EQ(*runtime::block_on(shard(0), call(client, post(tls.url("/")))), "200 ok");
}

// The idle connection lives on another shard's pool, which is busy with a
// long exchange of its own meanwhile; the caller's shard has a pool already.
TEST(ConnectionPoolChild, DISABLED_OutOfDescriptorsIdleConnectionOnABusyShard) {
  auto servers = answering_servers(3);
  LoopbackServer slow([](Connection& c) {
    std::this_thread::sleep_for(3s);
    c.respond(200, "slow");
  });
  auto client = *http::Client::create({.timeout = 10s}, http::ProxyConfig{});
  // The first host's idle connection, the oldest, is kept by shard 0's pool,
  // which also runs a long exchange with the slow host; shard 1's pool keeps
  // a newer one.
  ASSERT_EQ(*runtime::block_on(shard(0), call(client, post(servers[0]->url("/")))), "200 ok");
  ASSERT_EQ(*runtime::block_on(shard(1), call(client, post(servers[2]->url("/")))), "200 ok");
  auto busy = runtime::spawn(shard(0), call(client, post(slow.url("/"))));
  std::this_thread::sleep_for(200ms);
  const auto used_up = corvane::testing::use_up_descriptors();
  EXPECT_EQ(*runtime::block_on(shard(1), call(client, post(servers[1]->url("/")))), "200 ok");
  EXPECT_EQ(*std::move(busy).wait(), "200 slow");
}

// The call comes from a shard that has not sent before: its pool is made now.
TEST(ConnectionPoolChild, DISABLED_OutOfDescriptorsOnAShardsFirstCall) {
  auto servers = answering_servers(2);
  auto client = *http::Client::create({.timeout = 10s}, http::ProxyConfig{});
  ASSERT_EQ(*runtime::block_on(shard(0), call(client, post(servers[0]->url("/")))), "200 ok");
  const auto used_up = corvane::testing::use_up_descriptors();
  EXPECT_EQ(*runtime::block_on(shard(1), call(client, post(servers[1]->url("/")))), "200 ok");
}

TEST(ConnectionPool, OutOfDescriptorsMakesRoom) {
  if (!corvane::testing::kMayRunOutOfDescriptors) GTEST_SKIP() << "not under this sanitizer";
  std::vector<std::string> names = {"localhost"};
  if (const auto own = own_name_on_loopback()) names.push_back(*own);
  for (const std::string& host : names) {
    auto end = corvane::testing::run_child_tests("ConnectionPoolChild.DISABLED_OutOfDescriptorsToANamedHost",
                                                 {{"CORVANE_TEST_HOST_NAME", host}});
    EXPECT_TRUE(end.ok()) << host << ": "
                          << (end.exited ? "exit code " + std::to_string(end.code)
                                         : "signal " + std::to_string(end.signal));
  }
  for (const char* name : {"ConnectionPoolChild.DISABLED_OutOfDescriptorsToAnHttpsHost",
                           "ConnectionPoolChild.DISABLED_OutOfDescriptorsIdleConnectionOnABusyShard",
                           "ConnectionPoolChild.DISABLED_OutOfDescriptorsOnAShardsFirstCall"}) {
    auto end = corvane::testing::run_child_tests(name);
    EXPECT_TRUE(end.ok()) << name << ": "
                          << (end.exited ? "exit code " + std::to_string(end.code)
                                         : "signal " + std::to_string(end.signal));
  }
}

// ---------------------------------------------------------------------------
// A fork while the parent's pool has calls held back behind an HTTP/2
// connection being set up, calls in line, idle connections past the idle
// limit being closed, and streams open: the child calls the same hosts on
// its own connections; the parent's calls all end right. Run by the plain
// build only: each sanitizer build skips it, saying why (see
// support/fork_under_sanitizer.h).

TEST(ForkedPool, AForkMidSetupLeavesBothProcessesWorking) {
  CORVANE_SKIP_FORK_UNDER_SANITIZER();
  TlsServer h2(TlsServer::Reply::Http2Numbered);
  Relay slow(h2.port(), 1000ms, 1);
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  for (int i = 0; i < 70; ++i) {
    servers.push_back(
        std::make_unique<LoopbackServer>([i](Connection& c) { c.respond(200, std::to_string(i)); }));
  }
  auto client =
      *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  auto streams = held_streams(client, slow.url("/hold"), 100);
  ASSERT_EQ(streams.size(), 100u);
  // Idle connections to more hosts than the idle limit, from every shard.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    ASSERT_EQ(*runtime::block_on(shard(i), call(client, post(servers[i]->url("/")))),
              "200 " + std::to_string(i));
  }
  // A second HTTP/2 connection being set up, and calls held back behind it.
  std::vector<runtime::Task<std::string>> pending;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(runtime::spawn(shard(static_cast<std::size_t>(i)),
                                     call(client, post(slow.url("/" + std::to_string(20 + i))))));
  }
  std::this_thread::sleep_for(300ms);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    int bad = 0;
    auto same = runtime::block_on(call(client, post(slow.url("/9"))));
    if (!same || *same != "200 " + numbered_bytes(0, 9)) {
      ++bad;
      std::fprintf(stderr, "child h2: %s\n", same ? same->c_str() : "task failed");
    }
    for (std::size_t i = 0; i < servers.size(); i += 7) {
      auto got = runtime::block_on(call(client, post(servers[i]->url("/"))));
      if (!got || *got != "200 " + std::to_string(i)) {
        ++bad;
        std::fprintf(stderr, "child h1 %zu: %s\n", i, got ? got->c_str() : "task failed");
      }
    }
    auto chunk = runtime::block_on(streams[0].next_chunk());
    if (!chunk || *chunk) {
      ++bad;
      std::fprintf(stderr, "child: an inherited stream did not fail\n");
    }
    std::fflush(stderr);
    ::_exit(bad == 0 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 8; ++i) {
    auto got = std::move(pending[static_cast<std::size_t>(i)]).wait();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "200 " + numbered_bytes(0, static_cast<std::size_t>(20 + i)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
  for (std::size_t i = 0; i < servers.size(); i += 5) {
    EXPECT_EQ(*runtime::block_on(call(client, post(servers[i]->url("/")))), "200 " + std::to_string(i));
  }
}

// ---------------------------------------------------------------------------
// An HTTP/2 host that answers HTTP/1.1 afterwards (its new connections reach
// an HTTP/1.1 server): each call needing a connection must not wait for the
// others' setups one at a time.

TEST(ConnectionPool, AHostThatStopsSpeakingHttp2DoesNotSetUpOneConnectionAtATime) {
  TlsServer h2(TlsServer::Reply::Http2Numbered);
  TlsServer h1(TlsServer::Reply::Ok);
  // Every connection after the first takes 400 ms to reach the server.
  Relay front(h2.port(), 400ms, 1);
  auto client =
      *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  auto streams = held_streams(client, front.url("/hold"), 100);
  ASSERT_EQ(streams.size(), 100u);
  ASSERT_EQ(h2.connections(), 1);
  front.retarget(h1.port());
  // 12 calls at once, each with 3 s: each new connection takes 400 ms.
  std::vector<runtime::Task<std::string>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(
        runtime::spawn(shard(static_cast<std::size_t>(i)), call(client, spent(front.url("/"), 17s))));
  }
  int ok = 0;
  for (auto& t : calls) {
    auto got = std::move(t).wait();
    ASSERT_TRUE(got);
    ok += *got == "200 ok";
    if (*got != "200 ok") ADD_FAILURE() << *got;
  }
  EXPECT_EQ(ok, 12);
}

// The second connection to a multiplexing host hangs in its handshake; the
// calls that find the first one full are not held behind it for as long as
// its opener is willing to wait.
TEST(ConnectionPool, CallsAreNotHeldBehindAHungHandshakeToTheirOwnHost) {
  TlsServer h2(TlsServer::Reply::Http2Numbered);
  Relay front(h2.port(), 0ms, 1 << 30, 1);  // the relay's second connection never reaches the server
  auto client =
      *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  auto streams = held_streams(client, front.url("/hold"), 100);
  ASSERT_EQ(streams.size(), 100u);
  ASSERT_EQ(h2.connections(), 1);
  auto opener = runtime::spawn(shard(0), call(client, post(front.url("/3"))));
  std::this_thread::sleep_for(300ms);
  // 5 s left to it.
  auto got = runtime::block_on(call(client, spent(front.url("/4"), 15s)));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "200 " + numbered_bytes(0, 4));
  opener.cancel();
  (void)std::move(opener).wait();
}


// ---------------------------------------------------------------------------
// Servers that end kept connections as real ones do. libcurl finds a reused
// connection dead as it uses it and retries the request on a fresh one by
// itself; with many callers, another connection to the host is often being
// set up just then. No call to a server that stays up may fail.

// `threads` threads each make `calls` calls to `url`, one after another;
// what every call that did not get `expected` got.
std::vector<std::string> sequential_calls(const std::shared_ptr<http::Client>& client, const std::string& url,
                                          const std::string& expected, int threads, int calls) {
  std::mutex mutex;
  std::vector<std::string> failed;
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        auto got = runtime::block_on(call(client, post(url)));
        if (got && *got == expected) continue;
        std::lock_guard lock(mutex);
        failed.push_back(got ? *got : "the call did not end");
      }
    });
  }
  for (auto& caller : callers) caller.join();
  return failed;
}

struct Ending {
  const char* name;
  std::function<void(Connection&)> answer;
};

TEST(ConnectionPool, NoCallFailsWhenAPlainHttpServerEndsItsKeptConnections) {
  const Ending endings[] = {
      {"closing silently after every 2nd reply",
       [](Connection& c) {
         c.respond(200, "ok");
         if (c.index() % 2 == 1) c.close();
       }},
      {"saying Connection: close on every 2nd reply",
       [](Connection& c) {
         const bool last = c.index() % 2 == 1;
         c.respond(200, "ok", last ? std::vector<std::pair<std::string, std::string>>{{"Connection", "close"}}
                                   : std::vector<std::pair<std::string, std::string>>{});
         if (last) c.close();
       }},
      {"resetting after every 2nd reply",
       [](Connection& c) {
         c.respond(200, "ok");
         if (c.index() % 2 == 1) c.reset();
       }},
      {"closing a connection idle for 2 ms",
       [](Connection& c) {
         c.respond(200, "ok");
         if (!c.more_within(2ms)) c.close();
       }},
  };
  for (const auto& ending : endings) {
    LoopbackServer server(ending.answer);
    auto client = *http::Client::create({.timeout = 20s}, http::ProxyConfig{});
    const auto failed = sequential_calls(client, server.url("/"), "200 ok", 16, 100);
    EXPECT_TRUE(failed.empty()) << ending.name << ": " << failed.size() << " of 1600 failed, the first with "
                                << failed.front();
  }
}

TEST(ConnectionPool, NoCallFailsWhenAnHttpsServerEndsItsKeptConnections) {
  struct Case {
    const char* name;
    TlsServer::Reply reply;
    int end_after;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 closing silently after every 2nd reply", TlsServer::Reply::Ok, 2, "/", "200 ok"},
      {"HTTP/2 sending GOAWAY after every 5 streams", TlsServer::Reply::Http2Numbered, 5, "/2",
       "200 " + numbered_bytes(0, 2)},
  };
  for (const auto& c : cases) {
    TlsServer server(c.reply, c.end_after);
    auto client =
        *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
    auto failed = sequential_calls(client, server.url(c.path), c.expected, 16, 50);
    // libcurl itself may start a stream on a connection whose GOAWAY it has
    // just read, and fail it so, rarely: as it did before the one pool.
    const auto raced = std::erase(failed, "send: Error in the HTTP2 framing layer");
    EXPECT_LE(raced, 3u) << c.name;
    EXPECT_TRUE(failed.empty()) << c.name << ": " << failed.size() << " of 800 failed, the first with "
                                << failed.front();
  }
}

// ---------------------------------------------------------------------------
// One host whose connections differ in protocol: side by side (a load
// balancer whose backends differ) or one after the other (a server restarted
// under load to speak HTTP/2). A request is never written down an HTTP/1.1
// connection that carries another exchange: its reply, answered in turn,
// would be read by the other call. Each call asks for a body of a size no
// other call asks for, so that a reply reaching another caller shows.

// What calls got other than their own replies.
struct Misses {
  int wrong = 0;                    // another call's reply
  std::vector<std::string> failed;  // no reply: what they got instead
  std::chrono::milliseconds slowest{0};
};

struct NumberedCalls {
  std::shared_ptr<http::Client> client;
  std::string url;  // of the server's root, without the path
  std::size_t first = 0;
  int count = 0;
  std::atomic<int> next{0};
  std::mutex mutex;
  Misses misses;
};

// Makes calls, one after the other, until all are under way.
runtime::Async<void> numbered_caller(std::shared_ptr<NumberedCalls> calls) {
  for (int i; (i = calls->next++) < calls->count;) {
    const std::size_t size = calls->first + static_cast<std::size_t>(i);
    const auto began = std::chrono::steady_clock::now();
    const std::string got = co_await call(calls->client, post(calls->url + "/" + std::to_string(size)));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::lock_guard lock(calls->mutex);
    calls->misses.slowest = std::max(calls->misses.slowest, took);
    if (got == "200 " + numbered_bytes(0, size)) continue;
    if (got.starts_with("200 ")) {
      ++calls->misses.wrong;
    } else {
      calls->misses.failed.push_back(got);
    }
  }
}

// `count` calls to `server`, for the sizes from `first` on, `in_flight` under
// way at once from tasks spread over the shards; `meanwhile` runs on this
// thread as they go.
Misses numbered_calls(const std::shared_ptr<http::Client>& client, const TlsServer& server, std::size_t first,
                      int count, int in_flight, const std::function<void()>& meanwhile = {}) {
  auto calls = std::make_shared<NumberedCalls>();
  calls->client = client;
  calls->url = server.url("");
  calls->first = first;
  calls->count = count;
  std::vector<runtime::Task<void>> callers;
  for (int i = 0; i < in_flight; ++i) {
    callers.push_back(runtime::spawn(shard(static_cast<std::size_t>(i)), numbered_caller(calls)));
  }
  if (meanwhile) meanwhile();
  for (auto& caller : callers) EXPECT_TRUE(std::move(caller).wait().has_value());
  return std::move(calls->misses);
}

std::string first_of(const std::vector<std::string>& failed) { return failed.empty() ? "" : failed.front(); }

TEST(ConnectionPool, EveryReplyReachesItsOwnCallerWhenAHostsConnectionsDifferInProtocol) {
  // Each reply after 20 ms, as servers take a while: connections are in use
  // as the next calls look for one.
  TlsServer server(TlsServer::Reply::Numbered,
                   {.offer = TlsServer::Offer::Alternating, .answer_delay = 20ms});
  auto client =
      *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  const Misses misses = numbered_calls(client, server, 1, 1200, 256);
  EXPECT_EQ(misses.wrong, 0) << "of 1200 calls, over " << server.connections() << " connections";
  EXPECT_TRUE(misses.failed.empty()) << misses.failed.size() << " of 1200 failed, the first with "
                                     << first_of(misses.failed);
}

TEST(ConnectionPool, ThroughATunnelNoRequestGoesOutOnAConnectionStillBeingSetUp) {
  // Through a CONNECT proxy, to a host whose connections differ in protocol
  // and take 100 ms to set up: many calls look for a connection while
  // several are being set up, tunnel and handshake, and each must wait for
  // its own, or for one that is up, before its request goes out.
  TlsServer server(TlsServer::Reply::Numbered,
                   {.offer = TlsServer::Offer::Alternating, .handshake_delay = 100ms, .answer_delay = 5ms});
  Relay proxy;
  auto client = *http::Client::create({.timeout = 20s}, http::ProxyConfig{.http = "", .https = proxy.proxy_url(), .no_proxy = ""},
                                      corvane::testing::loopback_ca_file());
  const Misses misses = numbered_calls(client, server, 1, 2000, 256);
  EXPECT_EQ(misses.wrong, 0) << "of 2000 calls, over " << server.connections() << " connections";
  EXPECT_TRUE(misses.failed.empty()) << misses.failed.size() << " of 2000 failed, the first with "
                                     << first_of(misses.failed);
}

TEST(ConnectionPool, EveryReplyReachesItsOwnCallerAsAHostIsRestartedFromHttp1ToHttp2UnderLoad) {
  // Restarted as a server behind a load balancer is, a third of the way
  // through each round: new connections reach the new server, which speaks
  // HTTP/2, while the old one serves the connections it has for 200 ms and
  // then ends them: each once the reply it is sending is out (every request
  // it acted on is answered), or, in the second round, all at once.
  auto client =
      *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  constexpr int kCalls = 3000;
  for (int round = 0; round < 3; ++round) {
    const auto ending = round == 1 ? TlsServer::Ending::Abruptly : TlsServer::Ending::AfterReply;
    TlsServer server(TlsServer::Reply::Numbered, {.offer = TlsServer::Offer::Http11});
    const auto restart = [&] {
      for (const auto until = std::chrono::steady_clock::now() + 10s;
           server.requests() < kCalls / 3 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
      server.offer(TlsServer::Offer::Http2);
      std::this_thread::sleep_for(200ms);
      server.end_http1(ending);
    };
    const std::size_t first = 1 + static_cast<std::size_t>(round) * kCalls;
    Misses misses = numbered_calls(client, server, first, kCalls, 256, restart);
    if (ending == TlsServer::Ending::Abruptly) {
      // A connection ended under a request the server read, before the
      // reply or within it: the server may have acted on it, so it is not
      // sent again.
      // libcurl 8.14 over OpenSSL 3 words the same end, of a TLS connection
      // closed with no close_notify, as an "unexpected eof" of SSL_read.
      std::erase_if(misses.failed, [](const std::string& failure) {
        return failure.find("Empty reply from server") != std::string::npos ||
               failure.find("transfer closed with") != std::string::npos ||
               failure.find("unexpected eof while reading") != std::string::npos;
      });
    }
    EXPECT_EQ(misses.wrong, 0) << "round " << round << ", of " << kCalls << " calls";
    EXPECT_TRUE(misses.failed.empty()) << "round " << round << ": " << misses.failed.size() << " of "
                                       << kCalls << " failed, the first with " << first_of(misses.failed);
  }
}

// ---------------------------------------------------------------------------
// Calls to an HTTP/1.1 host are held back while a few of its connections are
// set up, for one of them may be idle soon: never for much longer than
// opening a connection of their own at once would take, nor past their time
// limit. Each limit below is met many times over by a call that opens its
// own connection at once.

TEST(ConnectionPool, ACallToASlowToConnectHttp1HostIsNoSlowerForBeingHeldBack) {
  if (corvane::testing::kSlowedBySanitizer) {
    GTEST_SKIP() << "its limits are what a call opening its own connection at once meets in the plain build; "
                    "under a sanitizer the TLS handshakes alone take longer";
  }
  // A cold burst: a call opening its own connection at once takes one
  // handshake (800 ms) after the first connection's (libcurl waits to learn
  // the host's protocol from it) and one answer (200 ms): about 2 s. Those
  // past the client's 256 connections to a host take one freed by then.
  TlsServer server(TlsServer::Reply::Numbered, {.handshake_delay = 800ms, .answer_delay = 200ms});
  auto client =
      *http::Client::create({.timeout = 3s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  const Misses misses = numbered_calls(client, server, 1, 300, 300);
  EXPECT_EQ(misses.wrong, 0);
  EXPECT_TRUE(misses.failed.empty()) << misses.failed.size() << " of 300 failed, the first with "
                                     << first_of(misses.failed) << "; " << server.connections()
                                     << " connections";
}

TEST(ConnectionPool, ACallToASlowToConnectHttp2HostWaitsForTheSetupUnderWayRatherThanOpenItsOwn) {
  // A cold burst to an HTTP/2 host whose TLS setup takes 400 ms, as one a
  // continent away does: a call held for the first setup has its reply as
  // that setup ends, sooner than one that opens its own connection later. So
  // the burst takes only the connections that carry it (libcurl carries 100
  // streams on one), not one for each call.
  TlsServer server(TlsServer::Reply::Numbered, {.offer = TlsServer::Offer::Http2, .handshake_delay = 400ms});
  auto client =
      *http::Client::create({.timeout = 20s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  const Misses misses = numbered_calls(client, server, 1, 250, 250);
  EXPECT_EQ(misses.wrong, 0);
  EXPECT_TRUE(misses.failed.empty()) << misses.failed.size() << " of 250 failed, the first with "
                                     << first_of(misses.failed);
  EXPECT_LE(server.connections(), 3) << "the slowest call " << misses.slowest.count() << " ms";
}

TEST(ConnectionPool, NoCallFailsWhenAnHttp1HostSlowToConnectEndsEachConnectionAfterItsSecondReply) {
  if (corvane::testing::kSlowedBySanitizer) {
    GTEST_SKIP() << "its limits are what a call opening its own connection at once meets in the plain build; "
                    "under a sanitizer the TLS handshakes alone take longer";
  }
  // A call opening its own connection at once takes a handshake (100 ms),
  // one more when the kept connection it took turns out ended, and its
  // answer: well under half a second.
  TlsServer server(TlsServer::Reply::Numbered, {.end_after = 2, .handshake_delay = 100ms});
  auto client =
      *http::Client::create({.timeout = 2s}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
  const Misses misses = numbered_calls(client, server, 1, 2000, 128);
  EXPECT_EQ(misses.wrong, 0);
  EXPECT_TRUE(misses.failed.empty()) << misses.failed.size() << " of 2000 failed, the first with "
                                     << first_of(misses.failed) << "; " << server.connections()
                                     << " connections, the slowest call " << misses.slowest.count() << " ms";
}

// The first time in milliseconds a text states ("... after N milliseconds"), or -1.
long stated_milliseconds(const std::string& text) {
  const auto at = text.find(" milliseconds");
  if (at == std::string::npos || at == 0) return -1;
  const auto from = text.rfind(' ', at - 1) + 1;
  return std::strtol(text.c_str() + from, nullptr, 10);
}

TEST(ConnectionPool, ACallHeldBackThatTimesOutSaysForHowLongAndThatItWasWaitingForAConnection) {
  struct Case {
    const char* name;
    int hangs;  // setups that never end, from the second connection on
    std::chrono::milliseconds left;  // of the call's time limit as it is sent
    bool never_connected;            // the call never had a connection
  };
  const Case cases[] = {
      {"running out while held", 1 << 20, 500ms, true},
      {"running out in a setup of its own once let go", 1 << 20, 1500ms, true},
      {"running out waiting for its reply once let go", 4, 1300ms, false},
  };
  constexpr auto kLimit = 20s;
  for (const auto& c : cases) {
    // The first connection reaches a server that never answers, so that the
    // host is known to speak HTTP/1.1 and that connection stays in use; the
    // next `hangs` hang in their handshakes.
    TlsServer never(TlsServer::Reply::Never);
    Relay front(never.port(), 0ms, 1 << 30, 1, c.hangs);
    auto client =
        *http::Client::create({.timeout = kLimit}, http::ProxyConfig{}, corvane::testing::loopback_ca_file());
    std::vector<runtime::Task<std::string>> busy;
    busy.push_back(runtime::spawn(shard(0), call(client, post(front.url("/")))));
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         never.requests() < 1 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(never.requests(), 1) << c.name;
    // Four setups under way: a call now is held back.
    for (std::size_t i = 1; i <= 4; ++i) {
      busy.push_back(runtime::spawn(shard(i), call(client, post(front.url("/")))));
    }
    for (const auto until = std::chrono::steady_clock::now() + 5s;
         front.accepted() < 5 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(front.accepted(), 5) << c.name;
    std::this_thread::sleep_for(100ms);

    // The call began before it was sent: its time is counted from then, as
    // its limit is, and the text states that time, all 20 s of it.
    const auto got = runtime::block_on(call(client, spent(front.url("/"), kLimit - c.left)));
    ASSERT_TRUE(got) << c.name;
    EXPECT_TRUE(got->starts_with("send: ") && got->find("timed out") != std::string::npos)
        << c.name << ": " << *got;
    EXPECT_GE(stated_milliseconds(*got), std::chrono::milliseconds(kLimit - 50ms).count())
        << c.name << ": " << *got;
    if (c.never_connected) {
      EXPECT_NE(got->find("for a connection"), std::string::npos) << c.name << ": " << *got;
    }
    for (auto& task : busy) {
      task.cancel();
      (void)std::move(task).wait();
    }
  }
}

}  // namespace
}  // namespace corvane::protocol
