// The mock provider (tests/fixtures/mock_provider.py) as a child process that
// C++ tests point clients at and script over its control endpoints. The
// scripts and the request records are JSON; the fixture's documentation
// describes both.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

class MockProvider {
 public:
  // Starts the mock on 127.0.0.1 and waits for its port; fails the test if it cannot.
  MockProvider();
  // Serves HTTPS with the certificate chain and key in these PEM files. The
  // control calls below speak plain HTTP and do not reach such a mock.
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };
  explicit MockProvider(const Tls& tls);
  // Closes its stdin, which ends it, and waits for it.
  ~MockProvider();
  MockProvider(const MockProvider&) = delete;
  MockProvider& operator=(const MockProvider&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>" (https when serving TLS), without a trailing slash.
  [[nodiscard]] std::string url() const;

  // One HTTP/1.1 exchange on a fresh connection, for control and for
  // simple requests: the status (0 when the exchange failed) and the body as
  // sent (a chunked body keeps its framing).
  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply exchange(std::string_view method, std::string_view path, std::string_view body = {}) const;

  // Queues scripts: one JSON object, or a JSON array of them. Fails the test
  // when the mock refuses them.
  void enqueue(std::string_view scripts_json) const;
  // The requests received so far, as the JSON array the mock reports.
  [[nodiscard]] std::string requests() const;
  // Drops queued scripts and recorded requests.
  void reset() const;

 private:
  void start(std::vector<std::string> args);

  bool tls_ = false;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace corvane::testing
