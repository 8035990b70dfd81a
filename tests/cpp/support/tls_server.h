// An HTTPS/1.1 server on 127.0.0.1 for tests and benchmarks, one thread per
// connection, with a certificate for 127.0.0.1 made when first needed (no
// key or certificate is kept in the source tree).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::testing {

// A PEM file holding the self-signed certificate every TlsServer of this
// process presents: the one root a client must trust to reach them.
const std::string& loopback_ca_file();

class TlsServer {
 public:
  enum class Reply : std::uint8_t {
    Ok,             // "ok" to each request, keeping the connection open
    OkThenClose,    // "ok" with "Connection: close", so each request needs a new connection
    Never,          // reads the request and answers nothing until the client goes away
  };

  explicit TlsServer(Reply reply);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  [[nodiscard]] int connections() const { return connections_.load(); }
  [[nodiscard]] int requests() const { return requests_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  Reply reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::condition_variable all_closed_;
  std::vector<int> open_fds_;  // one per connection thread still running
  std::thread acceptor_;
};

}  // namespace corvane::testing
