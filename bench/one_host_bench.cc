// The HTTP client's cost on one host, the common case of one provider
// endpoint: over HTTP/2 with TLS and over plain HTTP/1.1 keep-alive, each
// server in a child process, so that the CPU counted is the client's alone.
//
// Loads, each over both:
// - 64 threads, each making whole POSTs one after another (blocking calls);
// - calls started the way an asyncio caller starts them (from one thread
//   outside the runtime, each call a task on the shard the runtime picks),
//   256 and 1,000 in flight;
// - 200 streams at once, each of about 50 chunks.
// Reported: calls (or chunks) per second, the client's CPU per call (or
// chunk), and for the asyncio loads the median time of one call.
//
// - a cold burst: 200 streams held open beside 200 whole calls, all at once,
//   with handshakes as they come and 1.5 s slower (setups that seem stuck);
//   how long it takes and how many connections the server accepted.
//
//   one_host_bench [rounds [asyncio]]   (default 3 rounds, each printed; `asyncio`: only
//   the asyncio load with 256 in flight, longer, to profile)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "child_server.h"
#include "protocol/http/client.h"
#include "runtime/asio_compat.h"
#include "runtime/async.h"
#include "support/tls_server.h"

namespace corvane::bench {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr int kChunks = 50;
constexpr std::size_t kHttp2ChunkBytes = 16384;  // one DATA frame each

// A keep-alive HTTP/1.1 server: "/whole" answers "ok"; "/stream" answers
// with kChunks chunks, each written on its own.
class Http1Server {
 public:
  Http1Server() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Http1Server() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(runtime::as_tuple(asio::use_awaitable));
      if (ec) continue;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    const auto tuple = runtime::as_tuple(asio::use_awaitable);
    std::string buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", tuple);
      if (ec) co_return;
      const std::string_view head(buffer.data(), n);
      std::size_t length = 0;
      if (const auto at = head.find("Content-Length: "); at != std::string_view::npos) {
        length = std::stoul(std::string(head.substr(at + 16)));
      }
      const bool stream = head.starts_with("POST /stream");
      while (buffer.size() < n + length) {
        char more[4096];
        auto [read_ec, got] = co_await socket.async_read_some(asio::buffer(more), tuple);
        if (read_ec) co_return;
        buffer.append(more, got);
      }
      buffer.erase(0, n + length);
      if (!stream) {
        static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (auto [write_ec, _] = co_await asio::async_write(socket, asio::buffer(kReply), tuple); write_ec) co_return;
        continue;
      }
      static const std::string kHead =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      static const std::string kChunk = [] {
        const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"a few words more\"}}]}\n\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", event.size());
        return size + event + "\r\n";
      }();
      if (auto [write_ec, _] = co_await asio::async_write(socket, asio::buffer(kHead), tuple); write_ec) co_return;
      for (int i = 0; i < kChunks; ++i) {
        if (auto [write_ec, _] = co_await asio::async_write(socket, asio::buffer(kChunk), tuple); write_ec) {
          co_return;
        }
      }
      if (auto [write_ec, _] = co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), tuple);
          write_ec) {
        co_return;
      }
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Host {
  const char* name;
  std::string whole;   // a URL answered with a small whole body
  std::string stream;  // a URL answered with about kChunks chunks
  std::string expected;
  std::shared_ptr<http::Client> client;
};

http::Request post(const std::string& url) {
  return http::Request{http::Method::Post, url, {{"content-type", "application/json"}}, R"({"model":"m"})"};
}

std::atomic<int> g_told{0};

// Says why the first few failed calls failed.
bool told(const std::string& why) {
  if (g_told.fetch_add(1) < 3) std::fprintf(stderr, "failed: %s\n", why.c_str());
  return false;
}

runtime::Async<bool> one_whole(std::shared_ptr<http::Client> client, std::string url, std::string expected) {
  auto response = co_await client->send(post(url));
  if (!response) co_return told(response.error().message);
  auto body = co_await response->read_to_end();
  if (!body) co_return told(body.error().message);
  co_return *body == expected || told("the body was " + *body);
}

// A call timed from its start to its end.
runtime::Async<double> timed_whole(std::shared_ptr<http::Client> client, std::string url, std::string expected) {
  const auto start = Clock::now();
  const bool ok = co_await one_whole(std::move(client), std::move(url), std::move(expected));
  co_return ok ? std::chrono::duration<double, std::micro>(Clock::now() - start).count() : -1.0;
}

runtime::Async<long> read_stream(std::shared_ptr<http::Client> client, std::string url) {
  auto response = co_await client->send(post(url));
  if (!response) co_return told(response.error().message) ? 0 : -1;
  long chunks = 0;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return told(chunk.error().message) ? 0 : -1;
    if (!*chunk) co_return chunks;
    ++chunks;
  }
}

struct Figures {
  double per_second;
  double cpu_us;
  double p50_us = 0;
};

Figures threads(const Host& host, int count, int each) {
  std::atomic<int> failed{0};
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < count; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        if (!runtime::block_on(one_whole(host.client, host.whole, host.expected)).value_or(false)) ++failed;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%s: %d calls failed\n", host.name, failed.load());
  const double calls = static_cast<double>(count) * each;
  return {calls / seconds, (cpu_seconds() - cpu) * 1e6 / calls};
}

// `total` calls started from this thread (outside the runtime) as an asyncio
// loop starts them, `in_flight` at a time.
Figures asyncio_like(const Host& host, int in_flight, int total) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(total));
  std::deque<runtime::Task<double>> flying;
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  int failed = 0;
  auto settle = [&] {
    const double took = std::move(flying.front()).wait().value_or(-1.0);
    flying.pop_front();
    if (took < 0) {
      ++failed;
    } else {
      times.push_back(took);
    }
  };
  for (int i = 0; i < total; ++i) {
    if (flying.size() == static_cast<std::size_t>(in_flight)) settle();
    flying.push_back(runtime::spawn(runtime::pick_shard(), timed_whole(host.client, host.whole, host.expected)));
  }
  while (!flying.empty()) settle();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%s: %d calls failed\n", host.name, failed);
  std::ranges::nth_element(times, times.begin() + static_cast<long>(times.size() / 2));
  return {total / seconds, (cpu_seconds() - cpu) * 1e6 / total, times[times.size() / 2]};
}

Figures streams(const Host& host, int count) {
  const double cpu = cpu_seconds();
  const auto start = Clock::now();
  std::vector<runtime::Task<long>> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back(runtime::spawn(runtime::pick_shard(), read_stream(host.client, host.stream)));
  long chunks = 0;
  int failed = 0;
  for (auto& task : tasks) {
    const long got = std::move(task).wait().value_or(-1);
    if (got < 0) {
      ++failed;
    } else {
      chunks += got;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%s: %d streams failed\n", host.name, failed);
  return {static_cast<double>(chunks) / seconds, (cpu_seconds() - cpu) * 1e6 / static_cast<double>(chunks)};
}

// A cold burst to one HTTP/2 host whose handshakes take `handshake` more:
// `count` streams held open beside `count` whole calls, all started at once. Reported: how long until every stream
// had its head and every whole call its body, and how many connections the
// server accepted for them (libcurl carries at most 100 streams on one).
struct Burst {
  double seconds;
  int connections;
  int failed;
};

Burst burst(const std::string& ca_file, int count, std::chrono::milliseconds handshake) {
  testing::TlsServer server(testing::TlsServer::Reply::Http2Numbered, {.handshake_delay = handshake});
  auto client = *http::Client::create({.timeout = std::chrono::seconds(60)}, {}, ca_file);
  const std::string expected = testing::numbered_bytes(0, 1000);
  const auto start = Clock::now();
  std::vector<runtime::Task<std::expected<http::Response, http::Failure>>> held;
  std::vector<runtime::Task<bool>> whole;
  for (int i = 0; i < count; ++i) {
    auto request = post(server.url("/hold"));
    held.push_back(runtime::spawn(runtime::pick_shard(), client->send(std::move(request))));
    whole.push_back(runtime::spawn(runtime::pick_shard(), one_whole(client, server.url("/1000"), expected)));
  }
  int failed = 0;
  std::vector<http::Response> open;
  for (auto& task : held) {
    auto response = std::move(task).wait();
    if (response && *response) {
      open.push_back(std::move(**response));
    } else {
      ++failed;
    }
  }
  for (auto& task : whole) failed += std::move(task).wait().value_or(false) ? 0 : 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, server.connections(), failed};
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane;
  using namespace corvane::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  // "asyncio": the asyncio load with 256 in flight alone, longer (to profile).
  const bool only_asyncio = argc > 2 && std::string_view(argv[2]) == "asyncio";
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &limit);

  const std::string& ca_file = testing::loopback_ca_file();  // made before the fork: both sides know it
  const auto [h2_pid, h2_port] =
      serve_in_child([] { return std::make_unique<testing::TlsServer>(testing::TlsServer::Reply::Http2Numbered); });
  const auto [h1_pid, h1_port] = serve_in_child([] { return std::make_unique<Http1Server>(); });

  const std::string h2 = "https://127.0.0.1:" + std::to_string(h2_port);
  const std::string h1 = "http://127.0.0.1:" + std::to_string(h1_port);
  std::vector<Host> hosts = {
      {"HTTP/2 + TLS", h2 + "/2", h2 + "/" + std::to_string(kChunks * kHttp2ChunkBytes), testing::numbered_bytes(0, 2),
       nullptr},
      {"HTTP/1.1", h1 + "/whole", h1 + "/stream", "ok", nullptr},
  };
  std::printf("one host (%zu runtime shards); per round: calls/s, client CPU per call, p50 of a call\n",
              runtime::shard_count());
  for (int round = 0; round < rounds; ++round) {
    for (Host& host : hosts) {
      host.client = *http::Client::create({.timeout = std::chrono::seconds(60)}, {}, ca_file);
      asyncio_like(host, 64, 640);  // warm: runtime, connections, trust store
      if (only_asyncio) {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const Figures a256 = asyncio_like(host, 256, 40'000);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        std::printf("%-13s asyncio 256 %7.0f/s %5.1f us p50 %6.0f us, %.2f context switches per call\n", host.name,
                    a256.per_second, a256.cpu_us, a256.p50_us,
                    static_cast<double>(after.ru_nvcsw + after.ru_nivcsw - before.ru_nvcsw - before.ru_nivcsw) / 40'000);
        continue;
      }
      const Figures t64 = threads(host, 64, 100);
      const Figures a256 = asyncio_like(host, 256, 10'000);
      const Figures a1000 = asyncio_like(host, 1000, 20'000);
      const Figures s200 = streams(host, 200);
      std::printf("%-13s 64 threads %7.0f/s %5.1f us | asyncio 256 %7.0f/s %5.1f us p50 %6.0f us | "
                  "asyncio 1000 %7.0f/s %5.1f us p50 %6.0f us | 200 streams %8.0f chunks/s %4.2f us/chunk\n",
                  host.name, t64.per_second, t64.cpu_us, a256.per_second, a256.cpu_us, a256.p50_us,
                  a1000.per_second, a1000.cpu_us, a1000.p50_us, s200.per_second, s200.cpu_us);
      host.client.reset();
    }
  }
  if (!only_asyncio) {
    for (int round = 0; round < rounds; ++round) {
      for (const auto handshake : {std::chrono::milliseconds(0), std::chrono::milliseconds(1500)}) {
        const Burst b = burst(ca_file, 200, handshake);
        std::printf("HTTP/2 + TLS  cold burst of 200 held streams beside 200 whole calls, handshakes +%4lld ms: "
                    "%.3f s, %d connections, %d failed\n",
                    static_cast<long long>(handshake.count()), b.seconds, b.connections, b.failed);
      }
    }
  }
  for (const pid_t pid : {h2_pid, h1_pid}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
