// An HTTPS proxy on 127.0.0.1 for tests: the client speaks TLS to it (the
// loopback identity of tls_server.h) and asks for a tunnel with CONNECT,
// which it opens to 127.0.0.1 at the port asked for, whatever host is named.
// One thread per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class TlsProxy {
 public:
  TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;
  ~TlsProxy();

  // "https://127.0.0.1:{port}", for a client's proxy settings.
  [[nodiscard]] std::string url() const;
  // Connections whose TLS handshake completed.
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<int> fds_;  // every socket of a connection still served
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace corvane::testing
