#include "protocol/http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "runtime/async.h"
#include "support/child_process.h"
#include "support/descriptors.h"
#include "support/loopback_server.h"
#include "support/tls_server.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Connection;
using corvane::testing::LoopbackServer;
using corvane::testing::TlsServer;
using runtime::Async;

struct Exchange {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::string body;
};

Async<std::expected<Exchange, Failure>> exchange(std::shared_ptr<Client> client, Request request) {
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await response->read_to_end();
  if (!body) co_return std::unexpected(body.error());
  co_return Exchange{response->status(), response->headers(), std::move(*body)};
}

std::expected<Exchange, Failure> run(const std::shared_ptr<Client>& client, Request request) {
  auto result = runtime::block_on(exchange(client, std::move(request)));
  if (!result) {
    ADD_FAILURE() << "the task did not finish: " << result.error().message;
    return std::unexpected(Failure{"task failed"});
  }
  return std::move(*result);
}

std::shared_ptr<Client> make_client(ClientOptions options = {}) {
  return *Client::create(options, ProxyConfig{});
}

Request post(std::string url, std::string body = "{}") {
  return Request{Method::Post, std::move(url), {{"content-type", "application/json"}}, std::move(body)};
}

size_t position(const corvane::testing::ReceivedRequest& request, std::string_view name) {
  for (size_t i = 0; i < request.headers.size(); ++i) {
    if (request.headers[i].first == name) return i;
  }
  return std::string::npos;
}

TEST(HttpClient, PostsFromABlockingCallerAndReadsTheWholeReply) {
  LoopbackServer server([](Connection& c) {
    c.respond(201, "reply body", {{"X-First", "1"}, {"x-second", "2"}, {"X-First", "3"}});
  });
  Request request = post(server.url("/v1/chat/completions?trace=1"), R"({"model":"m"})");
  request.headers.push_back({"x-api-key", "secret-key", true});
  request.headers.push_back({"anthropic-version", "2023-06-01"});

  auto reply = run(make_client(), request);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "reply body");
  const std::vector<Header> expected_headers{
      {"X-First", "1"}, {"x-second", "2"}, {"X-First", "3"}, {"Content-Length", "10"}};
  EXPECT_EQ(reply->headers, expected_headers);

  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  const auto& got = received[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/chat/completions?trace=1");
  EXPECT_EQ(got.body, R"({"model":"m"})");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("x-api-key"), "secret-key");
  EXPECT_EQ(got.header("accept"), "*/*");
  EXPECT_EQ(got.header("expect"), std::nullopt);
  EXPECT_EQ(got.header("accept-encoding"), std::nullopt);
  EXPECT_LT(position(got, "content-type"), position(got, "x-api-key"));
  EXPECT_LT(position(got, "x-api-key"), position(got, "anthropic-version"));
}

TEST(HttpClient, AddsNoContentTypeOfItsOwnAndNoExpectToALargeBody) {
  LoopbackServer server([](Connection& c) { c.respond(200, "ok"); });
  Request request{Method::Post, server.url("/big"), {}, std::string(2 << 20, 'x')};
  auto reply = run(make_client(), request);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  auto got = server.requests().at(0);
  EXPECT_EQ(got.body.size(), 2u << 20);
  EXPECT_EQ(got.header("content-type"), std::nullopt);
  EXPECT_EQ(got.header("expect"), std::nullopt);
}

TEST(HttpClient, ReusesOneConnectionForSequentialRequests) {
  LoopbackServer server([](Connection& c) { c.respond(200, c.request().body); });
  auto client = make_client();
  for (int i = 0; i < 20; ++i) {
    auto reply = run(client, post(server.url("/n"), std::to_string(i)));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1);
}

// A connection stays registered with its shard while it idles in the pool
// after its first exchange; one the server closed meanwhile must give way to
// a new one, which may get the same descriptor number, and one that waited to
// write a large body must still serve small exchanges after it.
TEST(HttpClient, KeepsServingAsPooledConnectionsAreClosedAndReused) {
  LoopbackServer closing([](Connection& c) {
    c.respond(200, c.request().body);
    if (std::stoi(c.request().body) % 2 == 1) c.close();  // after each connection's second exchange
  });
  LoopbackServer keeping([](Connection& c) { c.respond(200, std::to_string(c.request().body.size())); });
  auto client = make_client(ClientOptions{.timeout = 10s});
  for (int i = 0; i < 8; ++i) {
    auto reply = run(client, post(closing.url("/n"), std::to_string(i)));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, std::to_string(i));
    std::this_thread::sleep_for(20ms);  // lets the close reach the idle connection
  }
  EXPECT_EQ(closing.connections(), 4);
  for (const std::size_t size : {std::size_t{4} << 20, std::size_t{2}, std::size_t{4} << 20, std::size_t{2}}) {
    auto reply = run(client, post(keeping.url("/n"), std::string(size, 'x')));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, std::to_string(size));
  }
  EXPECT_EQ(keeping.connections(), 1);
}

// The client's connections to `port`: sockets of this process whose peer is
// the loopback server's port.
std::vector<int> connections_to(std::uint16_t port) {
  std::vector<int> found;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      found.push_back(fd);
    }
  }
  return found;
}

TEST(HttpClient, AProgramThisProcessStartsInheritsNoConnection) {
  LoopbackServer server([](Connection& c) { c.respond(200, "ok"); });
  auto client = make_client();
  auto reply = run(client, post(server.url("/n"), "x"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const std::vector<int> pooled = connections_to(server.port());
  ASSERT_EQ(pooled.size(), 1U);
  EXPECT_NE(::fcntl(pooled.front(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(HttpClient, ServesManyConcurrentTasks) {
  LoopbackServer server([](Connection& c) {
    std::this_thread::sleep_for(20ms);
    c.respond(200, c.request().body);
  });
  auto client = make_client();
  std::vector<runtime::Task<std::expected<Exchange, Failure>>> tasks;
  for (int i = 0; i < 200; ++i) {
    tasks.push_back(
        runtime::spawn(runtime::pick_shard(), exchange(client, post(server.url("/n"), std::to_string(i)))));
  }
  for (int i = 0; i < 200; ++i) {
    auto result = std::move(tasks[i]).wait();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << (*result).error().message;
    EXPECT_EQ((*result)->body, std::to_string(i));
  }
  EXPECT_EQ(server.requests().size(), 200u);
}

Async<std::vector<std::optional<std::string>>> read_chunks_signalling(std::shared_ptr<Client> client,
                                                                      std::string url,
                                                                      std::promise<void>* first_seen) {
  std::vector<std::optional<std::string>> chunks;
  auto response = co_await client->send(post(url));
  EXPECT_TRUE(response.has_value());
  if (!response) co_return chunks;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("CONTENT-TYPE"), "text/event-stream");
  for (;;) {
    auto chunk = co_await response->next_chunk();
    EXPECT_TRUE(chunk.has_value());
    if (!chunk) break;
    chunks.push_back(*chunk);
    if (chunks.size() == 1) first_seen->set_value();
    if (!*chunk) break;
  }
  co_return chunks;
}

TEST(HttpClient, HandsOutTheBodyAsItArrives) {
  std::promise<void> first_seen;
  auto first_seen_by_client = first_seen.get_future().share();
  LoopbackServer server([&](Connection& c) {
    c.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    c.write_chunk("data: 1\n\n");
    // The second event is sent only once the client holds the first.
    first_seen_by_client.wait();
    c.write_chunk("data: 2\n\n");
    c.end_chunked();
  });
  auto chunks = runtime::block_on(read_chunks_signalling(make_client(), server.url("/stream"), &first_seen));
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(*chunks, (std::vector<std::optional<std::string>>{"data: 1\n\n", "data: 2\n\n", std::nullopt}));
}

Async<std::vector<std::string>> read_until_failure(std::shared_ptr<Client> client, std::string url) {
  std::vector<std::string> seen;
  auto response = co_await client->send(post(url));
  if (!response) co_return std::vector<std::string>{"send: " + response.error().message};
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      seen.push_back("failure: " + chunk.error().message);
      co_return seen;
    }
    if (!*chunk) co_return seen;
    seen.push_back(**chunk);
  }
}

TEST(HttpClient, TheOverallTimeoutCoversAStreamedBody) {
  std::promise<bool> closed;
  LoopbackServer server([&](Connection& c) {
    c.start_chunked(200);
    c.write_chunk("a");
    closed.set_value(c.wait_for_client_close(10s));
  });
  const auto start = std::chrono::steady_clock::now();
  auto seen = runtime::block_on(read_until_failure(make_client({.timeout = 300ms}), server.url("/slow")));
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0], "a");
  EXPECT_TRUE((*seen)[1].starts_with("failure: Operation timed out after")) << (*seen)[1];
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(closed.get_future().get());
}

// The time a timed-out exchange reports is counted as its limit is: from the
// start of the call it serves, time spent before the send included.
TEST(HttpClient, ATimeOutCountsTheTimeSpentBeforeTheSend) {
  LoopbackServer server([](Connection& c) { c.respond(200, "ok"); });
  Request request = post(server.url("/late"));
  request.started = std::chrono::steady_clock::now() - 3s;
  auto late = run(make_client({.timeout = 2s}), std::move(request));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, 28) << late.error().message;
  const std::string_view prefix = "Operation timed out after ";
  ASSERT_TRUE(late.error().message.starts_with(prefix)) << late.error().message;
  EXPECT_GE(std::stoi(late.error().message.substr(prefix.size())), 3000) << late.error().message;
}

Async<std::vector<std::string>> read_with_read_timeout(std::shared_ptr<Client> client, std::string url,
                                                       std::promise<void>* timed_out) {
  std::vector<std::string> seen;
  auto response = co_await client->send(post(url));
  if (!response) co_return seen;
  for (;;) {
    auto chunk = co_await runtime::with_timeout(response->next_chunk(), 100ms);
    if (!chunk) {
      seen.emplace_back("timeout");
      timed_out->set_value();
      chunk = co_await response->next_chunk();
    }
    if (!*chunk || !**chunk) co_return seen;
    seen.push_back(***chunk);
  }
}

TEST(HttpClient, AReadTimeoutLosesNoBytes) {
  std::promise<void> timed_out;
  auto timed_out_at_client = timed_out.get_future().share();
  LoopbackServer server([&](Connection& c) {
    c.start_chunked(200);
    c.write_chunk("a");
    timed_out_at_client.wait();
    c.write_chunk("b");
    c.end_chunked();
  });
  auto seen = runtime::block_on(read_with_read_timeout(make_client(), server.url("/s"), &timed_out));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, (std::vector<std::string>{"a", "timeout", "b"}));
}

Async<void> send_and_read_forever(std::shared_ptr<Client> client, std::string url,
                                  std::promise<void>* head_seen) {
  auto response = co_await client->send(post(url));
  if (!response) co_return;
  head_seen->set_value();
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk || !*chunk) co_return;
  }
}

TEST(HttpClient, ACancelledExchangeIsClosed) {
  for (bool before_head : {false, true}) {
    SCOPED_TRACE(before_head ? "before the head" : "while reading the body");
    std::promise<bool> closed;
    std::promise<void> received;
    LoopbackServer server([&](Connection& c) {
      if (!before_head) {
        c.start_chunked(200);
        c.write_chunk("a");
      }
      received.set_value();
      closed.set_value(c.wait_for_client_close(10s));
    });
    std::promise<void> head_seen;
    auto task = runtime::spawn(runtime::pick_shard(),
                               send_and_read_forever(make_client(), server.url("/"), &head_seen));
    received.get_future().wait();
    if (!before_head) head_seen.get_future().wait();
    task.cancel();
    auto result = std::move(task).wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, runtime::TaskFailure::Kind::Cancelled);
    EXPECT_TRUE(closed.get_future().get());
  }
}

TEST(HttpClient, RefusesAnyUrlNotWrittenWithAnHttpSchemeBeforeConnecting) {
  LoopbackServer server([](Connection& c) { c.respond(200, "ok"); });
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  for (const std::string& url : std::initializer_list<std::string>{
           authority + "/v1", "user:hunter2@" + authority + "/v1", "//" + authority + "/v1", " http://" + authority,
        "httpx://" + authority, "http:" + authority, "ftp://" + authority + "/file", "file:///etc/hostname",
        "gopher://" + authority + "/", "dict://" + authority + "/"}) {
    auto reply = run(make_client(), post(url));
    ASSERT_FALSE(reply.has_value()) << url;
    EXPECT_EQ(reply.error().message, "the URL does not start with http:// or https://; nothing was sent");
    EXPECT_EQ(reply.error().code, CURLE_UNSUPPORTED_PROTOCOL);
  }
  EXPECT_EQ(server.connections(), 0);
  // The scheme's case does not matter.
  auto reply = run(make_client(), post("HTTP://" + authority + "/v1"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->body, "ok");
}

TEST(HttpClient, RefusesATransferWhoseSettingLibcurlRefuses) {
  LoopbackServer server([](Connection& c) { c.respond(200, "ok"); });
  // libcurl takes no string setting longer than 8,000,000 bytes.
  auto reply = run(make_client(), post(server.url("/" + std::string(8'000'001, 'a'))));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_TRUE(reply.error().message.starts_with("libcurl refused the URL: ")) << reply.error().message;
  EXPECT_EQ(server.connections(), 0);
}

std::shared_ptr<Client> trusting_loopback_root() {
  return *Client::create({}, ProxyConfig{}, corvane::testing::loopback_ca_file());
}

TEST(HttpClient, SpeaksHttpsTrustingTheGivenRootAndNoOther) {
  TlsServer server(TlsServer::Reply::Ok);
  auto client = trusting_loopback_root();
  for (int i = 0; i < 3; ++i) {
    auto reply = run(client, post(server.url("/v1")));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, "ok");
  }
  EXPECT_EQ(server.connections(), 1);

  // The system's store does not hold the test's root: verification is on.
  auto refused = run(make_client(), post(server.url("/v1")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, CURLE_PEER_FAILED_VERIFICATION) << refused.error().message;
  EXPECT_EQ(server.requests(), 3);
}

TEST(HttpClient, OpensManyTlsConnectionsAtOnceFromOneThread) {
  TlsServer server(TlsServer::Reply::OkThenClose);
  auto client = trusting_loopback_root();
  std::vector<runtime::Task<std::expected<Exchange, Failure>>> tasks;
  for (int i = 0; i < 100; ++i) tasks.push_back(runtime::spawn(runtime::pick_shard(), exchange(client, post(server.url("/n")))));
  for (auto& task : tasks) {
    auto result = std::move(task).wait();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << (*result).error().message;
    EXPECT_EQ((*result)->body, "ok");
  }
  EXPECT_EQ(server.connections(), 100);
}

// Run by HttpClientExit.ExitsCleanlyWithTlsExchangesInFlight in a child,
// which must end with exit code 0.
TEST(HttpClientChild, DISABLED_ExitWithTlsExchangesInFlight) {
  const char* url = std::getenv("CORVANE_TEST_URL");
  const char* ca_file = std::getenv("CORVANE_TEST_CA_FILE");
  const char* delay = std::getenv("CORVANE_TEST_EXIT_AFTER_US");
  ASSERT_TRUE(url && ca_file && delay);
  auto client = *Client::create({}, ProxyConfig{}, ca_file);
  for (int i = 0; i < 50; ++i) runtime::spawn(runtime::pick_shard(), exchange(client, post(url)));
  std::this_thread::sleep_for(std::chrono::microseconds(std::atoi(delay)));
  std::exit(0);
}

TEST(HttpClientExit, ExitsCleanlyWithTlsExchangesInFlight) {
  TlsServer server(TlsServer::Reply::Never);
  // Exits at different moments: before any handshake, amid them, and with
  // every request sent and waiting. The longest waits reach a quarter of a
  // second so that requests arrive even in a sanitizer build, where each
  // handshake is many times slower.
  for (int run = 0; run < 24; ++run) {
    const int delay_us = run % 8 == 0 ? 0 : 1 << (run % 8 * 2 + 4);
    auto end = corvane::testing::run_child_tests(
        "HttpClientChild.DISABLED_ExitWithTlsExchangesInFlight",
        {{"CORVANE_TEST_URL", server.url("/v1")},
         {"CORVANE_TEST_CA_FILE", corvane::testing::loopback_ca_file()},
         {"CORVANE_TEST_EXIT_AFTER_US", std::to_string(delay_us)}});
    ASSERT_TRUE(end.ok()) << "run " << run << " (exit after " << delay_us << " us): "
                          << (end.exited ? "exit code " + std::to_string(end.code)
                                         : "signal " + std::to_string(end.signal));
  }
  EXPECT_GT(server.requests(), 0);
}

TEST(HttpClient, ReturnsARedirectWithoutFollowingIt) {
  std::string target;
  LoopbackServer server([&](Connection& c) { c.respond(302, "", {{"Location", target}}); });
  target = server.url("/elsewhere");
  auto reply = run(make_client(), post(server.url("/start")));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, ReportsTransportFailuresAsValues) {
  // A port nobody listens on: bind one, then close it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const std::string port = std::to_string(ntohs(address.sin_port));

  auto refused = run(make_client(), post("http://user:hunter2@127.0.0.1:" + port + "/x?key=hunter2"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("127.0.0.1"), std::string::npos) << refused.error().message;
  EXPECT_EQ(refused.error().message.find("hunter2"), std::string::npos) << refused.error().message;
  EXPECT_EQ(refused.error().code, CURLE_COULDNT_CONNECT);

  LoopbackServer cut([](Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
    c.close();
  });
  auto short_body = run(make_client(), post(cut.url("/")));
  ASSERT_FALSE(short_body.has_value());
  EXPECT_EQ(short_body.error().code, CURLE_PARTIAL_FILE);
  // libcurl's account of this transfer (its wording differs between
  // versions), not only the name of the code.
  EXPECT_FALSE(short_body.error().message.empty());
  EXPECT_NE(short_body.error().message, curl_easy_strerror(CURLE_PARTIAL_FILE)) << short_body.error().message;
}

// Run by HttpClientExit.RunningOutOfDescriptorsIsAFailureNamingIt in a child:
// the descriptor limit is the whole process's.
TEST(HttpClientChild, DISABLED_OutOfDescriptors) {
  const char* url = std::getenv("CORVANE_TEST_URL");
  ASSERT_TRUE(url);
  auto client = make_client();
  ASSERT_TRUE(run(client, post(url)).has_value());  // the shard's pool is set up
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);

  // Each reply closes its connection, so each exchange needs a new socket.
  auto full = run(client, post(url));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().code, CURLE_COULDNT_CONNECT);
  EXPECT_NE(full.error().message.find("could not open a socket: Too many open files"), std::string::npos)
      << full.error().message;

  for (int fd : held) ::close(fd);
  auto freed = run(client, post(url));
  ASSERT_TRUE(freed.has_value()) << freed.error().message;
  EXPECT_EQ(freed->body, "ok");
}

TEST(HttpClientExit, RunningOutOfDescriptorsIsAFailureNamingIt) {
  if (!corvane::testing::kMayRunOutOfDescriptors) GTEST_SKIP() << "not under this sanitizer";
  LoopbackServer server([](Connection& c) { c.respond(200, "ok", {{"Connection", "close"}}); });
  auto end = corvane::testing::run_child_tests("HttpClientChild.DISABLED_OutOfDescriptors",
                                               {{"CORVANE_TEST_URL", server.url("/v1")}});
  EXPECT_TRUE(end.ok());
}

TEST(HttpClient, NoProxyUserInformationReachesAFailureText) {
  for (const std::string proxy :
       {"user:s3cret@h:x", "http://user:s3cret@h:x", "user:s3cret@127.0.0.1:1", "http://user:s3cret@127.0.0.1:1",
        "socks5://user:s3cret@h:x", "user:s3%63ret@h:x", "us3cret@h:x", "user:s3cret@[::1",
        // A password holding an "@" and then a "\\": libcurl refuses the text, quoting it.
        "http://user:s3@cret\\s3cret@127.0.0.1:1"}) {
    auto client = *Client::create({}, ProxyConfig{proxy, proxy, ""});
    auto reply = run(client, post("http://127.0.0.1:1/"));
    ASSERT_FALSE(reply.has_value()) << proxy;
    EXPECT_NE(reply.error().code, 0) << proxy;
    for (const char* secret : {"s3cret", "s3%63ret", "user:", "us3cret@"}) {
      EXPECT_EQ(reply.error().message.find(secret), std::string::npos) << proxy << ": " << reply.error().message;
    }
  }
}

TEST(HttpClient, RefusesHeaderNamesThatAreNotTokensAndValuesWithControlCharacters) {
  LoopbackServer server([](Connection& c) { c.respond(200, ""); });
  for (const Header& header :
       {Header{"x-bad", "a\r\nInjected: 1"}, Header{"x-bad", "a\nb"}, Header{"x-bad", "a\rb"},
        Header{"x-bad", std::string("a\0b", 3)}, Header{"x-bad", "a\x01"}, Header{"x-bad", "a\x7f"},
        Header{"bad name", "v"}, Header{"", "v"}, Header{"x:y", "v"}, Header{"x(y)", "v"}, Header{"x\"y", "v"},
        Header{"n\xc3\xa9", "v"}, Header{"x\ty", "v"}}) {
    Request request = post(server.url("/"));
    request.headers.push_back(header);
    auto reply = run(make_client(), request);
    ASSERT_FALSE(reply.has_value()) << header.name;
    EXPECT_EQ(reply.error().code, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(reply.error().message.find("Injected"), std::string::npos);
  }
  EXPECT_EQ(server.connections(), 0);

  Request request = post(server.url("/"));
  request.headers.push_back({"x-fine_!#$%&'*+.^`|~9", "tab\tand \xc3\xa9 and \x80"});
  auto reply = run(make_client(), request);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(server.requests().at(0).header("x-fine_!#$%&'*+.^`|~9"), "tab\tand \xc3\xa9 and \x80");
}

TEST(HttpClient, ABareCrInAReceivedHeaderValueDoesNotSurvive) {
  LoopbackServer server([](Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nX-Odd: a\rInjected: 1\r\nX-Fine: b\r\nContent-Length: 2\r\n\r\nok");
  });
  auto reply = run(make_client(), post(server.url("/")));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const std::vector<Header> expected{{"X-Odd", "a Injected: 1"}, {"X-Fine", "b"}, {"Content-Length", "2"}};
  EXPECT_EQ(reply->headers, expected);
}

// A forward proxy for plain http: records each request's target and relays
// the request to the origin it names.
class ForwardProxy {
 public:
  ForwardProxy() : server_([](Connection& c) { relay(c); }) {}
  std::string url() const { return server_.url(""); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) out.push_back(request.target);
    return out;
  }

 private:
  static void relay(Connection& c) {
    const auto& request = c.request();
    // "http://127.0.0.1:PORT/path"
    std::string_view target = request.target;
    target.remove_prefix(std::string_view("http://127.0.0.1:").size());
    const size_t slash = target.find('/');
    const int port = std::stoi(std::string(target.substr(0, slash)));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      c.respond(502, "");
      return;
    }
    std::string out = request.method + " " + std::string(target.substr(slash)) + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) {
      if (name == "Proxy-Connection" || name == "Connection") continue;
      out.append(name).append(": ").append(value).append("\r\n");
    }
    out += "Connection: close\r\n\r\n" + request.body;
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    c.write(reply);
    c.close();
  }

  LoopbackServer server_;
};

// Sets proxy variables for one test and restores them after it.
class ProxyEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "ALL_PROXY",  "all_proxy",
                                           "NO_PROXY",    "no_proxy",   "REQUEST_METHOD"};
  void SetUp() override {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(ProxyEnvironment, UsesTheProxyOfTheEnvironmentUnlessNoProxyExemptsTheHost) {
  LoopbackServer origin([](Connection& c) { c.respond(200, "from origin"); });
  ForwardProxy proxy;
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  auto proxied_client = *Client::create();
  // Read once: later changes do not reach a client already built.
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  auto direct_client = *Client::create();

  auto proxied = run(proxied_client, post(origin.url("/via")));
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
  EXPECT_EQ(proxied->body, "from origin");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{origin.url("/via")});

  auto direct = run(direct_client, post(origin.url("/direct")));
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->body, "from origin");
  EXPECT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(origin.requests().size(), 2u);
}

TEST(ProxyConfig, ReadsTheProxyVariables) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    ProxyConfig expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"http_proxy", "h"}, {"https_proxy", "s"}, {"no_proxy", "n"}}, {"h", "s", "n"}},
      {{{"HTTP_PROXY", "H"}, {"http_proxy", "h"}, {"HTTPS_PROXY", "S"}, {"https_proxy", "s"}},
       {"H", "S", ""}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "h"}}, {"h", "", ""}},
      {{{"ALL_PROXY", "A"}, {"all_proxy", "a"}}, {"A", "A", ""}},
      {{{"all_proxy", "a"}, {"HTTPS_PROXY", "S"}}, {"a", "S", ""}},
      {{{"NO_PROXY", "N"}, {"no_proxy", "n"}}, {"", "", "N"}},
      // A CGI program gets a request's "Proxy" header as HTTP_PROXY.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil"}}, {"", "", ""}},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil"}, {"ALL_PROXY", "A"}}, {"A", "A", ""}},
      {{{"REQUEST_METHOD", "GET"}, {"http_proxy", "h"}, {"HTTPS_PROXY", "S"}}, {"h", "S", ""}},
      // A value that is not taken is not looked at.
      {{{"HTTP_PROXY", "H"}, {"http_proxy", "h\n"}}, {"H", "", ""}},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil\r\n"}, {"http_proxy", "h"}}, {"h", "", ""}},
  };
  auto read = [](const Env& env) {
    return ProxyConfig::from_environment([&](const char* name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    });
  };
  for (const auto& [env, expected] : cases) EXPECT_EQ(read(env), expected) << ::testing::PrintToString(env);
  // A value that is taken is refused for a control character, naming its
  // variable: libcurl would read a proxy URL only up to a NUL.
  const std::pair<Env, std::string> refusals[] = {
      {{{"HTTPS_PROXY", "http://proxy.test\n:8080"}}, "HTTPS_PROXY"},
      {{{"http_proxy", std::string("http://evil.test\0@127.0.0.1:1", 29)}}, "http_proxy"},
      {{{"ALL_PROXY", "http://proxy.test\t"}}, "ALL_PROXY"},
      {{{"no_proxy", "localhost\r"}}, "no_proxy"},
  };
  for (const auto& [env, name] : refusals) {
    auto refused = read(env);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), name + " holds a control character, which a proxy URL cannot carry; remove it");
  }
  ProxyConfig config{"h", "s", ""};
  EXPECT_EQ(config.for_url("http://x"), "h");
  EXPECT_EQ(config.for_url("HTTPS://x"), "s");
  EXPECT_EQ(config.for_url("ftp://x"), "");
}

}  // namespace
}  // namespace corvane::http
