// An HTTPS/1.1 server on 127.0.0.1 for tests and benchmarks, one thread per
// connection, with a certificate for 127.0.0.1 made when first needed (no
// key or certificate is kept in the source tree).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;  // OpenSSL's SSL

namespace corvane::testing {

// Bytes [offset, offset + size) of an endless run of numbered 16-byte
// records ("%015zu\n"), in which a byte lost, repeated or moved shows.
std::string numbered_bytes(std::size_t offset, std::size_t size);

// A PEM file holding the self-signed certificate every TlsServer of this
// process presents: the one root a client must trust to reach them.
const std::string& loopback_ca_file();

class TlsServer {
 public:
  enum class Reply : std::uint8_t {
    Ok,           // "ok" to each request, keeping the connection open
    OkThenClose,  // "ok" with "Connection: close", so each request needs a new connection
    Never,        // reads the request and answers nothing until the client goes away
    // Speaks HTTP/2 only, answering each request for "/<n>" with n bytes of
    // numbered_bytes, made as they are sent, and one for "/hold" with a head
    // and a body that never comes.
    Http2Numbered,
  };

  // With `end_after`, each connection ends after that many requests, as
  // servers end kept connections: an HTTP/1.1 one closes once it has
  // answered, without saying so first; an HTTP/2 one sends GOAWAY naming
  // the last stream it will answer, and closes once those are done.
  explicit TlsServer(Reply reply, int end_after = 0);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  [[nodiscard]] int connections() const { return connections_.load(); }
  [[nodiscard]] int requests() const { return requests_.load(); }
  // Body bytes handed to the connections so far (Http2Numbered).
  [[nodiscard]] std::size_t body_bytes_sent() const { return body_bytes_sent_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  void serve_http2(ssl_st* ssl);

  Reply reply_;
  int end_after_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<std::size_t> body_bytes_sent_{0};
  std::mutex mutex_;
  std::condition_variable all_closed_;
  std::vector<int> open_fds_;  // one per connection thread still running
  std::thread acceptor_;
};

}  // namespace corvane::testing
