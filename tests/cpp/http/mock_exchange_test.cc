// The HTTP client against the shared mock provider: the same server the
// Python tests script, so both sides agree on what goes over the wire.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "protocol/http/client.h"
#include "runtime/async.h"
#include "support/mock_provider.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using corvane::testing::MockProvider;
using runtime::Async;

struct Streamed {
  std::uint16_t status = 0;
  std::vector<std::string> chunks;
};

Async<std::expected<Streamed, Failure>> stream(std::shared_ptr<Client> client, Request request) {
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  Streamed out{response->status(), {}};
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return out;
    out.chunks.push_back(std::move(**chunk));
  }
}

json::Value last_request(const MockProvider& mock) {
  const auto requests = json::parse(mock.requests());
  EXPECT_TRUE(requests && requests->is_array() && !requests->as_array().empty());
  return requests->as_array().back();
}

TEST(HttpClientWithMock, StreamsABodyAsItArrivesAndSendsHeadersAndBodyAsGiven) {
  MockProvider mock;
  mock.enqueue(R"({"path": "/v1/chat/completions", "headers": [["x-request-id", "req-1"]],
                   "chunks": ["data: 1\n\n", {"text": "data: 2\n\n", "delay": 0.2}, "data: [DONE]\n\n"]})");
  auto client = *Client::create({}, ProxyConfig{});
  Request request{Method::Post,
                  mock.url() + "/v1/chat/completions",
                  {{"content-type", "application/json"}, {"authorization", "Bearer sk-test", true}},
                  R"({"model":"m","stream":true})"};
  auto result = runtime::block_on(stream(client, std::move(request)));
  ASSERT_TRUE(result && *result) << (result ? (*result).error().message : result.error().message);
  const Streamed& streamed = **result;
  EXPECT_EQ(streamed.status, 200);
  std::string body;
  for (const std::string& chunk : streamed.chunks) body += chunk;
  EXPECT_EQ(body, "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n");
  // The delayed event cannot have come in the same piece as the first one.
  EXPECT_GE(streamed.chunks.size(), 2U);

  const json::Value seen = last_request(mock);
  EXPECT_EQ(seen.as_object().find("body")->as_string(), R"({"model":"m","stream":true})");
  std::vector<std::string> names;
  for (const json::Value& header : seen.as_object().find("headers")->as_array()) {
    names.push_back(header.as_array()[0].as_string());
  }
  const auto at = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(at("content-type"), at("authorization"));
  EXPECT_EQ(std::find(names.begin(), names.end(), "Expect"), names.end());
}

TEST(HttpClientWithMock, ACancelledStreamIsSeenClosedByTheMock) {
  MockProvider mock;
  mock.enqueue(R"({"chunks": ["data: 1\n\n"], "end": "stall"})");
  auto client = *Client::create({}, ProxyConfig{});
  auto task =
      runtime::spawn(runtime::pick_shard(),
                     stream(client, Request{Method::Post, mock.url() + "/v1/chat/completions", {}, "{}"}));
  // Wait until the mock has the request, then give up on the exchange.
  for (int i = 0; i < 200 && mock.requests() == "[]"; ++i) std::this_thread::sleep_for(10ms);
  task.cancel();
  EXPECT_FALSE(std::move(task).wait().has_value());

  bool closed = false;
  for (int i = 0; i < 300 && !closed; ++i) {
    closed = last_request(mock).as_object().find("client_closed")->as_bool();
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace corvane::http
