// The HTTP client against a loopback server in this process.
//
// 1. Sequential whole POSTs through our layer (a loop inside one task, and
//    one blocking call per request from a thread outside the runtime) against
//    a bare curl_easy_perform loop on one reused connection. Goal: at most
//    1.3 times the bare loop's time per request.
// The server runs in a child process.
// 2. HTTPS with a new connection for every request (the server closes each),
//    against a loopback TLS server whose certificate is made at run time and
//    trusted through a bundle of the system's roots plus that certificate:
//    requests per second and client CPU per request, ours against a bare
//    curl_easy loop over the same server and bundle. Goal: at most 1.3x.
//    Also 100 new TLS connections at once from one thread.
// 3. 1,000 concurrent exchanges started from one thread against the same
//    exchanges started from 8 threads: throughput, as a ratio.
// 4. 10,000 concurrent streams of 100 chunks each. All must complete; reports
//    the C++ heap our layer holds per open stream (libcurl allocates with
//    malloc and is not counted; goal under 20 KB), the whole process's
//    resident memory with every stream open, and chunks per second.
// 5. Connection reuse: 100 and 300 callers at once, spread over the runtime's
//    shards, each sending whole POSTs one after another, over HTTP and HTTPS
//    (keep-alive servers in this process): the share of requests that opened
//    a connection, over a round after a first one has warmed the pools.
//    Alone: `http_bench reuse`.
#include <curl/curl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "child_server.h"
#include "fixtures.h"
#include "protocol/http/client.h"
#include "runtime/asio_compat.h"
#include "runtime/async.h"
#include "support/tls_server.h"

// The C++ heap in use by every thread but the server's.
namespace {
std::atomic<long long> g_live_bytes{0};
thread_local bool t_uncounted = false;
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (!t_uncounted)
    g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  if (!t_uncounted)
    g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

int kStreams = 10'000;  // a first argument changes it
constexpr int kChunks = 100;
constexpr std::string_view kChunk = "data: {\"choices\":[{\"delta\":{\"content\":\"token\"}}]}\n\n";

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A keep-alive HTTP/1.1 server: "/whole" answers at once, "/stream" sends
// its head and first chunk, waits for `go`, then sends the rest.
class Server {
 public:
  Server() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), go_(io_) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    go_.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] {
      t_uncounted = true;
      io_.run();
    });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] long accepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(runtime::as_tuple(asio::use_awaitable));
      if (ec) continue;
      socket.set_option(tcp::no_delay(true));
      ++accepted_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                     runtime::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string_view head(buffer.data(), n);
      size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string_view::npos) {
        length = std::stoul(std::string(head.substr(at + 16)));
      }
      const bool stream = head.starts_with("POST /stream");
      if (head.starts_with("POST /go")) go_.cancel();
      while (buffer.size() < n + length) {
        char more[4096];
        auto [read_ec, got] = co_await socket.async_read_some(
            asio::buffer(more), runtime::as_tuple(asio::use_awaitable));
        if (read_ec) co_return;
        buffer.append(more, got);
      }
      buffer.erase(0, n + length);
      if (!stream) {
        static constexpr std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        auto [write_ec, _] = co_await asio::async_write(socket, asio::buffer(reply),
                                                        runtime::as_tuple(asio::use_awaitable));
        if (write_ec) co_return;
        continue;
      }
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      auto chunk = [&] {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", kChunk.size());
        out.append(size).append(kChunk).append("\r\n");
      };
      chunk();
      co_await asio::async_write(socket, asio::buffer(out), runtime::as_tuple(asio::use_awaitable));
      co_await go_.async_wait(runtime::as_tuple(asio::use_awaitable));
      for (int i = 1; i < kChunks; ++i) {
        out.clear();
        chunk();
        if (i == kChunks - 1) out.append("0\r\n\r\n");
        auto [write_ec, _] = co_await asio::async_write(socket, asio::buffer(out),
                                                        runtime::as_tuple(asio::use_awaitable));
        if (write_ec) co_return;
      }
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer go_;
  std::atomic<long> accepted_{0};
  std::thread thread_;
};

http::Request post(const std::string& url) {
  return http::Request{http::Method::Post, url, {{"content-type", "application/json"}}, R"({"model":"m"})"};
}

runtime::Async<bool> one_whole(std::shared_ptr<http::Client> client, std::string url) {
  auto response = co_await client->send(post(url));
  if (!response) co_return false;
  auto body = co_await response->read_to_end();
  co_return body&&* body == "ok";
}

runtime::Async<int> many_whole(std::shared_ptr<http::Client> client, std::string url, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) ok += co_await one_whole(client, url) ? 1 : 0;
  co_return ok;
}

size_t ignore_body(char*, size_t size, size_t count, void*) { return size * count; }

struct PerRequest {
  double wall_us;
  double cpu_us;
};

// `count` POSTs by one reused curl_easy handle; `ca_file` set for HTTPS.
PerRequest bare_curl(const std::string& url, int count, const std::string& ca_file = {}) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  const std::string body = R"({"model":"m"})";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignore_body);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (!ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    // Its best case: one bundle file and no directory keeps libcurl's CA cache on.
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_perform(easy);  // opens the connection
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (curl_easy_perform(easy) != CURLE_OK) std::abort();
  }
  PerRequest out{std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count,
                 (cpu_seconds() - cpu_start) * 1e6 / count};
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return out;
}

// The server runs in a child process: each side of 10,000 connections then
// has its own file-descriptor budget.
struct ServerProcess {
  pid_t pid = -1;
  unsigned short port = 0;
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

ServerProcess start_server() {
  ServerProcess process;
  std::tie(process.pid, process.port) =
      serve_in_child([] { return std::make_unique<Server>(); }, [] { t_uncounted = true; });
  return process;
}

void sequential(const ServerProcess& server) {
  constexpr int kRequests = 20'000;
  const std::string url = server.url("/whole");
  auto client = *http::Client::create({}, {});
  runtime::block_on(many_whole(client, url, 100));  // warm: runtime, connection

  double bare = bare_curl(url, kRequests).wall_us;

  auto start = Clock::now();
  auto ok = runtime::block_on(many_whole(client, url, kRequests));
  double in_task = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRequests;
  if (!ok || *ok != kRequests) std::abort();

  start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    if (!runtime::block_on(one_whole(client, url)).value_or(false)) std::abort();
  }
  double blocking = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRequests;

  std::printf("sequential whole POSTs (%d each, loopback, keep-alive)\n", kRequests);
  std::printf("  bare curl_easy_perform loop     %7.1f us/request\n", bare);
  std::printf("  ours, loop inside one task      %7.1f us/request  (%.2fx, goal <= 1.3x)\n", in_task,
              in_task / bare);
  std::printf("  ours, one blocking call each    %7.1f us/request  (%.2fx)\n", blocking, blocking / bare);
}

// The TLS server in a child process.
struct TlsServerProcess {
  pid_t pid = -1;
  unsigned short port = 0;
  std::string bundle;  // the system's roots and the server's certificate
  [[nodiscard]] std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

TlsServerProcess start_tls_server() {
  TlsServerProcess process;
  // Made before the fork so that both sides know the certificate.
  const std::string& certificate = testing::loopback_ca_file();
  process.bundle = certificate + ".bundle";
  {
    std::ofstream bundle(process.bundle);
    bundle << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf() << std::ifstream(certificate).rdbuf();
  }
  std::tie(process.pid, process.port) =
      serve_in_child([] { return std::make_unique<testing::TlsServer>(testing::TlsServer::Reply::OkThenClose); },
                     [] { t_uncounted = true; });
  return process;
}

runtime::Async<int> many_concurrent(std::shared_ptr<http::Client> client, std::string url, int count) {
  std::vector<runtime::Task<bool>> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back(runtime::spawn(runtime::pick_shard(), one_whole(client, url)));
  int ok = 0;
  for (auto& task : tasks) ok += (co_await std::move(task).join()).value_or(false) ? 1 : 0;
  co_return ok;
}

void https_new_connections(const TlsServerProcess& server) {
  constexpr int kRequests = 300;
  const std::string url = server.url("/whole");
  const PerRequest bare = bare_curl(url, kRequests, server.bundle);

  auto client = *http::Client::create({}, {}, server.bundle);
  runtime::block_on(many_whole(client, url, 10));  // warm: runtime, trust store of one shard
  double cpu_start = cpu_seconds();
  auto start = Clock::now();
  auto ok = runtime::block_on(many_whole(client, url, kRequests));
  const PerRequest ours{std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRequests,
                        (cpu_seconds() - cpu_start) * 1e6 / kRequests};
  if (!ok || *ok != kRequests) std::abort();

  std::printf("HTTPS, a new connection per request (%d each, loopback, system roots + test root)\n", kRequests);
  std::printf("  bare curl_easy_perform loop     %7.0f us/request  %7.0f us CPU  (%.0f connections/s)\n",
              bare.wall_us, bare.cpu_us, 1e6 / bare.wall_us);
  std::printf("  ours, loop inside one task      %7.0f us/request  %7.0f us CPU  (%.0f connections/s; %.2fx time, "
              "%.2fx CPU, goal <= 1.3x)\n",
              ours.wall_us, ours.cpu_us, 1e6 / ours.wall_us, ours.wall_us / bare.wall_us, ours.cpu_us / bare.cpu_us);

  // A fresh client: every shard loads its trust store once, then handshakes.
  auto fresh = *http::Client::create({}, {}, server.bundle);
  constexpr int kAtOnce = 100;
  cpu_start = cpu_seconds();
  start = Clock::now();
  ok = runtime::block_on(many_concurrent(fresh, url, kAtOnce));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok || *ok != kAtOnce) std::abort();
  std::printf("  %d new connections at once, one thread, fresh client: %.3f s, %.0f us CPU each\n", kAtOnce,
              seconds, (cpu_seconds() - cpu_start) * 1e6 / kAtOnce);
}

// `count` exchanges started from `threads` threads at once, in rounds; the
// exchanges per second of the best round.
double concurrent_throughput(const std::shared_ptr<http::Client>& client, const std::string& url, int count,
                             int threads) {
  constexpr int kRounds = 5;
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ok{0};
    const auto start = Clock::now();
    std::vector<std::thread> starters;
    for (int t = 0; t < threads; ++t) {
      starters.emplace_back([&, share = count / threads] {
        std::vector<runtime::Task<bool>> tasks;
        for (int i = 0; i < share; ++i) tasks.push_back(runtime::spawn(runtime::pick_shard(), one_whole(client, url)));
        for (auto& task : tasks) ok += std::move(task).wait().value_or(false) ? 1 : 0;
      });
    }
    for (auto& starter : starters) starter.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (ok.load() != count) std::abort();
    best = std::max(best, count / seconds);
  }
  return best;
}

void one_thread_against_eight(const ServerProcess& server) {
  constexpr int kExchanges = 1000;
  const std::string url = server.url("/whole");
  auto client = *http::Client::create({}, {});
  concurrent_throughput(client, url, kExchanges, 8);  // warm: connections on every shard
  const double one = concurrent_throughput(client, url, kExchanges, 1);
  const double eight = concurrent_throughput(client, url, kExchanges, 8);
  std::printf("%d concurrent exchanges (%zu runtime shards, best of 5 rounds)\n", kExchanges,
              runtime::shard_count());
  std::printf("  started from one thread         %9.0f exchanges/s\n", one);
  std::printf("  started from 8 threads          %9.0f exchanges/s\n", eight);
  std::printf("  one thread / 8 threads          %9.2f\n", one / eight);
}

std::atomic<int> g_first_chunks{0};
std::atomic<int> g_failed_early{0};

runtime::Async<long> stream_once(std::shared_ptr<http::Client> client, std::string url) {
  auto response = co_await client->send(post(url));
  if (!response || response->status() != 200) {
    if (!response) std::fprintf(stderr, "stream failed: %s\n", response.error().message.c_str());
    g_failed_early.fetch_add(1);
    co_return -1;
  }
  long events = 0;
  bool first = true;
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      if (first) g_failed_early.fetch_add(1);
      co_return -1;
    }
    if (!*chunk) co_return events;
    for (size_t at = (*chunk)->find("\n\n"); at != std::string::npos; at = (*chunk)->find("\n\n", at + 2))
      ++events;
    if (first) {
      first = false;
      g_first_chunks.fetch_add(1);
    }
  }
}

void concurrent_streams(const ServerProcess& server) {
  const std::string url = server.url("/stream");
  auto client = *http::Client::create({}, {});
  runtime::block_on(many_whole(client, server.url("/whole"), 1));  // start the runtime before measuring

  const long rss_before = resident_kb();
  const long long heap_before = g_live_bytes.load();
  const auto start = Clock::now();
  std::vector<runtime::Task<long>> tasks;
  tasks.reserve(kStreams);
  // Opened in waves, within what the listen queue holds.
  for (int opened = 0; opened < kStreams;) {
    const int wave = std::min(1000, kStreams - opened);
    for (int i = 0; i < wave; ++i)
      tasks.push_back(runtime::spawn(runtime::pick_shard(), stream_once(client, url)));
    opened += wave;
    while (g_first_chunks.load() + g_failed_early.load() < opened) std::this_thread::sleep_for(1ms);
  }
  const double open_s = std::chrono::duration<double>(Clock::now() - start).count();
  // Every stream is open and holds its first chunk; the rest is held back.
  const long rss_open = resident_kb();
  const long long heap_open = g_live_bytes.load();

  const auto release = Clock::now();
  runtime::block_on(one_whole(client, server.url("/go")));
  long events = 0;
  int failed = 0;
  for (auto& task : tasks) {
    auto result = std::move(task).wait();
    if (!result || *result != kChunks) {
      ++failed;
    } else {
      events += *result;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - release).count();

  std::printf("%d concurrent streams of %d chunks (%zu runtime shards)\n", kStreams, kChunks,
              runtime::shard_count());
  std::printf("  completed                       %d of %d (%.2f s to open all)\n", kStreams - failed,
              kStreams, open_s);
  std::printf("  our C++ heap per open stream    %7.2f KB  (goal < 20 KB; libcurl's malloc not counted)\n",
              static_cast<double>(heap_open - heap_before) / 1024.0 / kStreams);
  std::printf(
      "  process RSS with all open       %7.1f MB  (whole process, server and libcurl included; %.1f MB "
      "before)\n",
      static_cast<double>(rss_open) / 1024.0, static_cast<double>(rss_before) / 1024.0);
  std::printf("  chunks per second               %9.0f  (%ld chunks after release in %.2f s)\n",
              static_cast<double>(events - kStreams) / seconds, events - kStreams, seconds);
  if (failed) std::exit(1);
}

// The share of `callers` callers' requests, `each` one after another, that
// opened a connection, as `opened` counts them.
template <class Opened>
double share_opening(const std::shared_ptr<http::Client>& client, const std::string& url, int callers, int each,
                     Opened opened) {
  const auto round = [&] {
    std::vector<runtime::Task<int>> tasks;
    for (int i = 0; i < callers; ++i) {
      tasks.push_back(runtime::spawn(runtime::shard_executor(static_cast<std::size_t>(i) % runtime::shard_count()),
                                     many_whole(client, url, each)));
    }
    for (auto& task : tasks) {
      if (std::move(task).wait().value_or(0) != each) std::abort();
    }
  };
  round();  // warms the pools
  const long before = opened();
  round();
  return static_cast<double>(opened() - before) / (static_cast<double>(callers) * each);
}

void connection_reuse() {
  constexpr int kEach = 20;
  Server server;
  testing::TlsServer tls(testing::TlsServer::Reply::Ok);
  std::printf("requests opening a connection (%zu runtime shards, %d requests per caller after a warm round)\n",
              runtime::shard_count(), kEach);
  for (const int callers : {100, 300}) {
    auto plain = *http::Client::create({}, {});
    const double http = share_opening(plain, "http://127.0.0.1:" + std::to_string(server.port()) + "/whole",
                                      callers, kEach, [&] { return server.accepted(); });
    auto secure = *http::Client::create({}, {}, testing::loopback_ca_file());
    const double cpu_start = cpu_seconds();
    const double https =
        share_opening(secure, tls.url("/whole"), callers, kEach, [&] { return static_cast<long>(tls.connections()); });
    const double cpu_us = (cpu_seconds() - cpu_start) * 1e6 / (2.0 * callers * kEach);
    std::printf("  %3d callers   HTTP %5.1f%%   HTTPS %5.1f%%  (HTTPS: %.0f us process CPU per request, server included)\n",
                callers, 100 * http, 100 * https, cpu_us);
  }
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string_view(argv[1]) == "reuse") {
    raise_file_limit(1000);
    connection_reuse();
    return 0;
  }
  if (argc > 1) kStreams = std::atoi(argv[1]);
  raise_file_limit(kStreams);
  const ServerProcess server = start_server();
  const TlsServerProcess tls_server = start_tls_server();
  if (argc <= 2) {
    sequential(server);
    https_new_connections(tls_server);
    one_thread_against_eight(server);
    connection_reuse();
  }
  concurrent_streams(server);
  for (pid_t pid : {server.pid, tls_server.pid}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::remove(tls_server.bundle.c_str());
  return 0;
}
