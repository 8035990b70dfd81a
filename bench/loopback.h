// A loopback server for the benchmarks that serve their own replies, and a
// client on a roster that points at it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client.h"

namespace corvane::bench {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

// Sends all of `bytes`; false once the peer has gone.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one request off the connection `fd`, its head byte by byte up to the
// blank line (small, and it keeps the body apart) and its body through
// `buffer`; false once the connection has ended.
inline bool read_request(int fd, std::vector<char>& buffer) {
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head.push_back(c);
  if (!head.ends_with("\r\n\r\n")) return false;
  const std::size_t at = head.find("ontent-Length: ");
  std::size_t left = at == std::string::npos ? 0 : std::stoull(head.substr(at + 15));
  while (left > 0) {
    const ssize_t n = ::read(fd, buffer.data(), std::min(left, buffer.size()));
    if (n <= 0) return false;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Listens on 127.0.0.1, on a port the system picks, and runs `serve` with the
// listening socket on a thread of its own. Returns the port.
inline unsigned start_loopback_server(void (*serve)(int listener)) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  check(listener >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(::listen(listener, 16) == 0, "listen");
  socklen_t length = sizeof address;
  check(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
  std::thread(serve, listener).detach();
  return ntohs(address.sin_port);
}

// One HTTP answer that every request gets, for the benchmarks that measure a
// call against one shape of reply at a time and swap in the next.
inline std::mutex answer_mutex;
inline std::string answer;

// Serves requests on one kept-alive connection at a time, forever, each with
// the answer of the moment: run it with start_loopback_server.
inline void serve_answer(int listener) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    while (read_request(fd, buffer)) {
      const std::lock_guard lock(answer_mutex);
      if (!write_all(fd, answer)) break;
    }
    ::close(fd);
  }
}

// Makes `body` the answer: a JSON body, or an event stream when `stream`,
// with the status `status`.
inline void answer_with(const std::string& body, bool stream, int status = 200) {
  std::string next = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Failed") + "\r\nContent-Type: ";
  next += stream ? "text/event-stream" : "application/json";
  next += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::lock_guard lock(answer_mutex);
  answer = std::move(next);
  answer.shrink_to_fit();
}

// Ends the benchmark when a call it measures failed.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "the call failed: %s\n", what.substr(0, 500).c_str());
  std::exit(1);
}

// A client on the roster `text`, written to the file `path`, with no key
// variables set; the process ends when it cannot be built.
inline std::shared_ptr<const Client> client_on_roster(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ClientConfig config;
  config.specs_path = path;
  auto client = Client::create(std::move(config), [](const char*) { return std::optional<std::string>(); });
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().to_string().c_str());
    std::exit(1);
  }
  return *client;
}

// A client whose roster serves the models `oa/m` (OpenAI-compatible) and
// `an/m` (Anthropic Messages), whole and streamed, from the server on `port`;
// the roster is written to the file `path`.
inline std::shared_ptr<const Client> client_for_both_protocols(unsigned port, const std::string& path) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  std::string text = "providers:\n  oa:\n    base_url: " + base + "\n    auth: none\n    models:\n";
  text += "      oa/m:\n        supported_apis:\n";
  text += "          - {api: openai_compat_chat_completions}\n";
  text += "          - {api: openai_compat_chat_completions_stream}\n";
  text += "  an:\n    base_url: " + base + "\n    auth: none\n    models:\n";
  text += "      an/m:\n        supported_apis:\n";
  text += "          - {api: anthropic_messages}\n";
  text += "          - {api: anthropic_messages_stream}\n";
  return client_on_roster(path, text);
}

}  // namespace corvane::bench
