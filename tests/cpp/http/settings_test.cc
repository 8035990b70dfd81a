// The settings every exchange is sent with, as far as they show outside:
// which trust store an HTTPS proxy's handshake takes, and how often it is
// read.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protocol/http/client.h"
#include "runtime/async.h"
#include "support/tls_proxy.h"
#include "support/http_call.h"
#include "support/tls_server.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TlsProxy;
using corvane::testing::TlsServer;


// Counts the times a file is opened, from now on.
class FileOpens {
 public:
  explicit FileOpens(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE), 0);
  }
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;
  ~FileOpens() { ::close(fd_); }

  // Each open is followed by its close, so no two events in a row are alike
  // (inotify would merge them).
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        opens_ += (event->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

// Each call through an HTTPS proxy to a host that closes its connections
// takes a new proxy connection and a new tunnel: two handshakes, both
// verified against the client's trust store, which a shard's pool reads
// once and keeps, for the proxy as for the host. Read for each proxy
// connection, it took the shard for as long as the read took, with every
// other exchange there waiting.
TEST(HttpSettings, AnHttpsProxysHandshakesTakeTheTrustStoreTheShardKeeps) {
  TlsServer origin(TlsServer::Reply::OkThenClose);
  TlsProxy proxy;
  auto client = *Client::create({.timeout = 10s}, ProxyConfig{.http = "", .https = proxy.url(), .no_proxy = ""},
                                corvane::testing::loopback_ca_file());
  FileOpens opens(corvane::testing::loopback_ca_file());
  constexpr int kCalls = 6;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(*runtime::block_on(runtime::shard_executor(0), corvane::testing::post_and_read(client, origin.url("/"))), "200 ok");
  }
  EXPECT_EQ(proxy.connections(), kCalls);
  EXPECT_EQ(origin.connections(), kCalls);
  EXPECT_EQ(opens.count(), 1);
}

}  // namespace
}  // namespace corvane::http
