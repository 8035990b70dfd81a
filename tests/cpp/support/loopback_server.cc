/*
 * Serves the test HTTP server. An acceptor thread takes each loopback connection, adds its
 * descriptor to the shared open list, and starts a thread that reads requests one after another.
 * That thread records each request under the mutex and hands it, wrapped in a Connection, to the
 * test's handler. Connection frames replies either with Content-Length or as chunks. Its close and
 * reset flags decide, once the handler returns, whether the connection ends and whether it ends
 * with an RST. Destruction stops the acceptor first, then shuts down every open connection so the
 * serving threads leave their reads and can be joined.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "support/loopback_listener.h"

namespace corvane::testing {
namespace {

// Compares byte by byte after tolower; strings of different lengths never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Any status not listed gets the reason phrase "Status"; the numeric code is still correct.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Builds only the status line and header lines, without the blank line that ends the head, so each
// caller appends its own framing header and the terminating CRLF.
std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  return out;
}

// Reads one request from `fd`, keeping bytes past it in `buffer`.
std::optional<ReceivedRequest> read_request(int fd, std::string& buffer) {
  // Appends one recv of up to 16 KiB; it returns false when the peer closed or recv failed, which
  // abandons the request.
  auto fill = [&]() {
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  // Bytes left in the buffer by an earlier pipelined read count toward this head.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  ReceivedRequest request;
  std::string_view text(buffer.data(), end);
  size_t line_end = text.find("\r\n");
  std::string_view line = text.substr(0, line_end);
  // For the request line "POST /x HTTP/1.1", sp1 is 4 and sp2 is 7, so the target is substr(5, 2),
  // giving "/x".
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t content_length = 0;
  // text stops before the final CRLF, so the last header line finds no CRLF, line_end becomes
  // npos, and the loop ends after handling that line.
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = text.find("\r\n", start);
    line = text.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // The last Content-Length seen wins; without one the body is empty.
    if (equals_ignoring_case(name, "content-length")) content_length = std::stoul(std::string(value));
    request.headers.emplace_back(std::move(name), std::string(value));
  }
  // Drops the head together with its four terminating bytes, leaving the body and anything sent
  // after it.
  buffer.erase(0, end + 4);
  while (buffer.size() < content_length) {
    if (!fill()) return std::nullopt;
  }
  request.body = buffer.substr(0, content_length);
  // Bytes past the body stay in the buffer for the next call on this connection.
  buffer.erase(0, content_length);
  return request;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Connection::respond(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  // For example, respond(200, "hi") writes "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
  return write(head(status, headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               std::string(body));
}

bool Connection::start_chunked(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  return write(head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

bool Connection::write_chunk(std::string_view data) {
  char size[32];
  // The chunk size is written in hexadecimal: a 26-byte chunk starts with "1a\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return write(std::string(size) + std::string(data) + "\r\n");
}

// A zero-size chunk with no trailers ends the body.
bool Connection::end_chunked() { return write("0\r\n\r\n"); }

bool Connection::more_within(std::chrono::milliseconds limit) const {
  pollfd p{fd_, POLLIN, 0};
  // Also true on hang-up or error, because poll reports those events even though only POLLIN was
  // asked for.
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

bool Connection::wait_for_client_close(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a poll error loops back, and the deadline check then ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char byte;
    // Anything the client still sends is read and discarded one byte at a time; only 0 or an error
    // counts as closed.
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n <= 0) return true;  // closed (or reset)
  }
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = listen_on_loopback(port_, "LoopbackServer");
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // The flag is set before the shutdown so that accept4, failing after it, returns instead of
  // retrying.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Shutdown wakes serving threads blocked in recv; each thread then closes its own descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined outside the lock, because each serve takes mutex_ before it returns.
  for (auto& thread : threads) thread.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counts every connection ever accepted; most_open_ keeps the peak size of open_fds_.
    ++connections_;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    most_open_ = std::max(most_open_, open_fds_.size());
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  std::string buffer;
  // index counts requests on this connection from 0. The loop ends when read_request fails, either
  // because the client closed or because the head or body came short.
  for (int index = 0; auto request = read_request(fd, buffer); ++index) {
    {
      std::lock_guard lock(mutex_);
      // The copy is recorded before the handler runs, so requests() shows it even while the
      // handler blocks.
      requests_.push_back(*request);
    }
    // Read here, before the request is moved into the Connection.
    const auto connection_header = request->header("connection");
    Connection connection(fd, std::move(*request), index);
    handler_(connection);
    if (connection.was_reset()) {
      // A zero linger time makes the close below send RST instead of FIN.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (connection.closed() || (connection_header && equals_ignoring_case(*connection_header, "close")))
      break;
  }
  // The descriptor leaves open_fds_ under the same lock as its close, so the destructor never
  // shuts down a number already closed here.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace corvane::testing
