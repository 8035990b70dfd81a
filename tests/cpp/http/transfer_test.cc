// What an exchange does when the connection it was given ends under it: a
// request the server did not act on is sent again, one it may have acted on
// never is.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/http/client.h"
#include "runtime/async.h"
#include "support/http_call.h"
#include "support/tls_server.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TlsServer;


// An HTTP/2 server that ends each connection after its 5th request: its
// GOAWAY names the last stream it answered, and it closes at once, so that
// what the client sends next draws a reset. The streams it left out were not
// acted on, and may be sent again on a new connection; each request is
// answered once at most, and all but a few calls get their reply.
//
// Disabled: with libcurl 8.14 a third to a half of the calls fail "Send
// failure" (10 callers). libcurl owes the server a frame as it reads the
// replies and the GOAWAY together (the ACK of the server's SETTINGS, read
// late; a stream's WINDOW_UPDATE), and writes it after the read, in the same
// call, onto the reset connection. That error replaces the read's outcome
// for every stream left on the connection: an answered one whose reply was
// delivered whole (lib/http2.c cf_h2_recv: the egress after a stream's end),
// and one the GOAWAY refused, which libcurl sends again only on a receive
// error (lib/multi.c: a send error while performing is not retried). What
// is owed stays buffered, so each later read on that connection fails alike.
TEST(HttpTransfer, DISABLED_StreamsAGoawayLeftOutAreSentAgainAndNoOtherIs) {
  TlsServer server(TlsServer::Reply::Http2Numbered, {.end_after = 5, .close_at_once = true});
  auto client = *Client::create({.timeout = 20s}, ProxyConfig{}, corvane::testing::loopback_ca_file());
  constexpr int kCallers = 10;
  constexpr int kCallsEach = 160;
  std::vector<std::vector<std::string>> replies(kCallers);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string path = "/2?call=" + std::to_string(t) + "-" + std::to_string(i);
        replies[t].push_back(*runtime::block_on(corvane::testing::post_and_read(client, server.url(path))));
      }
    });
  }
  for (auto& caller : callers) caller.join();
  int failed = 0;
  std::string first_failure;
  for (int t = 0; t < kCallers; ++t) {
    for (int i = 0; i < kCallsEach; ++i) {
      const std::string path = "/2?call=" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_LE(server.answered(path), 1) << path;
      if (replies[t][i] != "200 00") {
        ++failed;
        if (first_failure.empty()) first_failure = replies[t][i];
      }
    }
  }
  EXPECT_LE(failed, kCallers * kCallsEach / 100) << first_failure;
}

}  // namespace
}  // namespace corvane::http
