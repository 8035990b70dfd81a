// A small HTTP/1.1 server on 127.0.0.1 for tests, one thread per connection.
//
// Each request is handed to the test's handler together with the connection,
// so that a test can answer with any bytes at any pace, stall, cut the body
// short, or wait to see the client close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as written on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name`, matched without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class Connection {
 public:
  Connection(int fd, ReceivedRequest request, int index = 0)
      : fd_(fd), request_(std::move(request)), index_(index) {}

  [[nodiscard]] const ReceivedRequest& request() const { return request_; }
  // How many requests came before this one on its connection.
  [[nodiscard]] int index() const { return index_; }

  // Writes raw bytes; false once the client is gone.
  bool write(std::string_view bytes);
  // A whole response with a Content-Length.
  bool respond(int status, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The head of a chunked response, then chunks one by one.
  bool start_chunked(int status, const std::vector<std::pair<std::string, std::string>>& headers = {});
  bool write_chunk(std::string_view data);
  bool end_chunked();

  // Closes the connection after this request.
  void close() { closed_ = true; }
  // Closes it with a reset (RST) rather than a FIN.
  void reset() { closed_ = reset_ = true; }
  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] bool was_reset() const { return reset_; }
  // Whether the client sends more on the connection within `limit`.
  bool more_within(std::chrono::milliseconds limit) const;

  // Waits until the client closes the connection; false if it did not within `limit`.
  bool wait_for_client_close(std::chrono::milliseconds limit);

 private:
  int fd_;
  ReceivedRequest request_;
  int index_ = 0;
  bool closed_ = false;
  bool reset_ = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(Connection&)>;

  explicit LoopbackServer(Handler handler);
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "/") const;

  [[nodiscard]] std::vector<ReceivedRequest> requests() const;
  [[nodiscard]] int connections() const { return connections_.load(); }
  // The most connections it had open at once.
  [[nodiscard]] std::size_t most_open() const {
    std::lock_guard lock(mutex_);
    return most_open_;
  }

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> open_fds_;
  std::size_t most_open_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace corvane::testing
