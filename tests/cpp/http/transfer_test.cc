// What an exchange does when the connection it was given ends under it: a
// request the server did not act on is sent again, one it may have acted on
// never is.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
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
// what the client writes next draws a reset. libcurl writes after each read
// (what it owes the server), and fails the streams left on the connection
// with that write's error: those the GOAWAY left out, which the server never
// acted on, and those answered whole. The ones left out are sent again on a
// new connection, and each request is answered once at most. A reply is
// delivered once it came whole as its length declared, or as a JSON
// document read whole shows by its form; one that shows neither may be lost
// (nothing outside libcurl tells its end from a cut), so only then may more
// than a few calls fail, each of them one the server answered.
TEST(HttpTransfer, StreamsAGoawayLeftOutAreSentAgainAndNoOtherIs) {
  struct Case {
    const char* name;
    bool content_length;
    bool json;
    const char* reply;
  };
  for (const Case& c : {Case{"declared lengths", true, false, "200 00"},
                        Case{"JSON documents", false, true, R"(200 {"n":"00"})"},
                        Case{"neither", false, false, "200 00"}}) {
    SCOPED_TRACE(c.name);
    TlsServer server(
        TlsServer::Reply::Http2Numbered,
        {.end_after = 5, .close_at_once = true, .content_length = c.content_length, .json = c.json});
    auto client = *Client::create({.timeout = 20s}, ProxyConfig{}, corvane::testing::loopback_ca_file());
    constexpr int kCallers = 10;
    constexpr int kCallsEach = 160;
    std::vector<std::vector<std::string>> replies(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCallsEach; ++i) {
          const std::string path = "/2?call=" + std::to_string(t) + "-" + std::to_string(i);
          replies[t].push_back(*runtime::block_on(
              corvane::testing::post_and_read(client, server.url(path), &json::is_whole_document)));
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
        if (replies[t][i] != c.reply) {
          ++failed;
          if (first_failure.empty()) first_failure = replies[t][i];
          // Only a reply the server sent may be lost, never a request it left out.
          EXPECT_EQ(server.answered(path), 1) << path << ": " << replies[t][i];
        }
      }
    }
    if (c.content_length || c.json) {
      EXPECT_LE(failed, kCallers * kCallsEach / 100) << first_failure;
    }
  }
}

// An HTTP/2 server that takes each connection's 5th request, acts on it, and
// then ends the connection without answering it: cleanly (close_notify) with
// no GOAWAY, or after a GOAWAY naming that request's stream, cleanly or with
// a reset. It may have been acted on: libcurl does not send it again after a
// clean end (an HTTP/2 error, not a failed read), and after a GOAWAY that
// named it, it must not be sent again either, whatever libcurl then finds
// as it reads or writes; those the GOAWAY left out after it may be. (A
// kept connection reset with no GOAWAY has libcurl send its request again,
// as the README says.) One caller after another reuses each connection for
// its 5th request; ten at once send further ones beside it.
TEST(HttpTransfer, ARequestAServerTookAndClosedUnderIsNotSentAgain) {
  struct Case {
    const char* name;
    bool goaway;
    bool reset;
  };
  for (const Case& c : {Case{"no GOAWAY, close_notify", false, false},
                        Case{"a GOAWAY naming it, close_notify", true, false},
                        Case{"a GOAWAY naming it, a reset", true, true}}) {
    for (const int callers_count : {1, 10}) {
      SCOPED_TRACE(std::string(c.name) + ", callers: " + std::to_string(callers_count));
      TlsServer server(TlsServer::Reply::Http2Numbered, {.end_after = 5,
                                                         .close_at_once = true,
                                                         .last_unanswered = true,
                                                         .goaway_naming_unanswered = c.goaway,
                                                         .reset_unanswered = c.reset});
      auto client = *Client::create({.timeout = 20s}, ProxyConfig{}, corvane::testing::loopback_ca_file());
      const int calls_each = callers_count == 1 ? 20 : 160;
      std::vector<std::thread> callers;
      for (int t = 0; t < callers_count; ++t) {
        callers.emplace_back([&, t] {
          for (int i = 0; i < calls_each; ++i) {
            const std::string path = "/2?call=" + std::to_string(t) + "-" + std::to_string(i);
            (void)runtime::block_on(corvane::testing::post_and_read(client, server.url(path)));
          }
        });
      }
      for (auto& caller : callers) caller.join();
      int twice = 0;
      for (int t = 0; t < callers_count; ++t) {
        for (int i = 0; i < calls_each; ++i) {
          const std::string path = "/2?call=" + std::to_string(t) + "-" + std::to_string(i);
          if (server.answered(path) > 1) ++twice;
        }
      }
      EXPECT_EQ(twice, 0);
    }
  }
}

// A reply that ends short of the length its head declared is cut short, even
// when what came is a whole JSON document: the declared length is the word on
// where the body ends, its form only a stand-in where none was declared.
TEST(HttpTransfer, AReplyShortOfItsDeclaredLengthIsNeverWhole) {
  TlsServer server(TlsServer::Reply::Http2Numbered, {.content_length = true, .json = true, .declared_extra = 10});
  auto client = *Client::create({.timeout = 20s}, ProxyConfig{}, corvane::testing::loopback_ca_file());
  // 15 numbered bytes hold no line break, so the body is a valid document.
  for (int i = 0; i < 5; ++i) {
    const std::string reply =
        *runtime::block_on(corvane::testing::post_and_read(client, server.url("/15"), &json::is_whole_document));
    EXPECT_TRUE(reply.starts_with("body: ")) << reply;
  }
}

}  // namespace
}  // namespace corvane::http
