// Peak resident memory of a client facing a hostile provider, one process per
// case so that each peak is its own. Goal: under 300 MB in every case.
//
// 1. A whole reply declaring a 2 GB body and sending 1.2 GB of it.
// 2. A whole reply with no declared length sending 1.2 GB (chunked).
// 3. A stream sending one 1.2 GB line with no LF.
// 4. A stream whose caller stops reading after the first event while the
//    provider keeps sending as fast as it can, for 3 seconds.
//
// The server runs in its own process and makes its bytes as it sends them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "loopback.h"
#include "protocol/event_body.h"
#include "protocol/http/client.h"
#include "runtime/async.h"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHostileBytes = 1200ull * 1000 * 1000;  // 1.2 GB
constexpr long kGoalMb = 300;
constexpr std::size_t kPiece = 1 << 20;

std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Sends `total` bytes of `piece` repeated, as HTTP chunks when `chunked`.
void send_repeated(int fd, const std::string& piece, std::size_t total, bool chunked) {
  const std::string framed = chunked ? hex(piece.size()) + "\r\n" + piece + "\r\n" : piece;
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    if (!write_all(fd, framed)) return;
  }
}

void serve(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string path =
      head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
  const std::string xs(kPiece, 'x');
  if (path == "/declared") {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n");
    send_repeated(fd, xs, kHostileBytes, false);
  } else if (path == "/chunked") {
    write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    send_repeated(fd, xs, kHostileBytes, true);
  } else if (path == "/line") {
    write_all(fd,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
              "6\r\ndata: \r\n");
    send_repeated(fd, xs, kHostileBytes, true);
  } else {  // /flood: 1 KiB events without end
    std::string events;
    const std::string event = "data: " + std::string(1016, 'e') + "\n\n";
    while (events.size() < kPiece) events += event;
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    send_repeated(fd, events, SIZE_MAX / 2, true);
  }
  ::close(fd);
}

// Forks the server; returns its process id and port.
std::pair<pid_t, unsigned short> start_server() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("server");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) std::thread(serve, fd).detach();
    }
  }
  ::close(listener);
  return {pid, ntohs(address.sin_port)};
}

http::Request post(std::string url) { return http::Request{http::Method::Post, std::move(url), {}, "{}"}; }

runtime::Async<std::string> whole(std::string url) {
  auto client = *http::Client::create({}, {});
  auto response = co_await client->send(post(std::move(url)));
  if (!response) co_return "send failed: " + response.error().message;
  auto body = co_await response->read_to_end();
  if (body) co_return "read " + std::to_string(body->size()) + " bytes (no limit!)";
  co_return body.error().message;
}

runtime::Async<std::string> stream(std::string url, bool stop_reading) {
  auto client = *http::Client::create({}, {});
  auto response = co_await client->send(post(std::move(url)));
  if (!response) co_return "send failed: " + response.error().message;
  protocol::EventBody body(std::move(*response), "hostile", std::nullopt, "[DONE]");
  auto first = co_await body.next_data();
  if (stop_reading) {
    co_await runtime::sleep_for(3s);
    co_return first&&* first ? "read one event, then none for 3 s" : "no first event";
  }
  co_return first ? "no failure (no limit!)" : first.error().to_string();
}

// Runs one case in a child process; prints its outcome and peak memory.
template <class Run>
void measure(const char* name, Run run) {
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto outcome = runtime::block_on(run());
    std::printf("  outcome: %s\n", outcome ? outcome->c_str() : "the task failed");
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const long peak_mb = usage.ru_maxrss / 1024;
  std::printf("%-58s peak RSS %4ld MB (goal < %ld MB: %s) in %.1f s\n", name, peak_mb, kGoalMb,
              peak_mb < kGoalMb ? "met" : "MISSED",
              std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace
}  // namespace corvane::bench

int main() {
  using namespace corvane::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto [server, port] = start_server();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::printf("hostile providers, peak resident memory per client process\n");
  measure("whole reply declaring 2 GB, sending 1.2 GB", [&] { return whole(base + "/declared"); });
  measure("whole reply of 1.2 GB, no declared length", [&] { return whole(base + "/chunked"); });
  measure("stream sending one 1.2 GB line with no LF", [&] { return stream(base + "/line", false); });
  measure("stream whose caller stops reading while it floods", [&] { return stream(base + "/flood", true); });
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return 0;
}
