// The Anthropic Messages stream reader over bodies served by the mock provider.
#include "protocol/anthropic/messages/stream_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "protocol/stream_script.h"
#include "runtime/async.h"
#include "support/mock_provider.h"

namespace corvane::protocol {
namespace {

using corvane::testing::MockProvider;
using gateway::Error;
using testing::chunks;
using testing::kind;
using testing::matches;

// One event as Anthropic frames it: its kind on an event line, then its data.
std::string event(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

const std::string kStart = event(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m",)"
    R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":1}}})");
const std::string kPing = event("ping", R"({"type":"ping"})");
const std::string kDelta = event(
    "message_delta",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":2}})");
const std::string kStop = event("message_stop", R"({"type":"message_stop"})");

std::string text(std::string_view t) {
  return event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                          std::string(t) + R"("}})");
}

std::string error_event(std::string_view type, std::string_view message) {
  return event("error", R"({"type":"error","error":{"type":")" + std::string(type) + R"(","message":")" +
                            std::string(message) + R"("}})");
}

// "chunk <id>" then the text of its fragments, and " usage <total>" for a
// usage chunk; "end"; or the error's kind and text.
std::string describe(const gateway::Result<std::optional<gateway::GatewayChunk>>& item) {
  if (!item) return "error " + kind(item.error().kind()) + ": " + item.error().to_string();
  if (!*item) return "end";
  std::string out = "chunk " + (*item)->id;
  for (const auto& choice : (*item)->choices) {
    for (const auto& part : choice.parts) {
      if (const auto* t = std::get_if<gateway::ContentDelta::Text>(&part.value)) out += " " + t->text;
    }
  }
  if ((*item)->usage) out += " usage " + std::to_string((*item)->usage->total_tokens.value_or(0));
  return out;
}

struct Case {
  std::string name;
  std::string script;
  int calls;
  std::vector<std::string> expected;
  bool include_usage = false;
  std::optional<std::uint64_t> read_timeout = std::nullopt;
  std::string secret = {};
};

runtime::Async<std::vector<std::string>> outcomes(std::string url, const Case& c) {
  auto client = *http::Client::create({}, http::ProxyConfig{});
  http::Request request{http::Method::Post, url + "/v1/messages", {}, R"({"stream":true})"};
  auto response = co_await client->send(std::move(request));
  std::vector<std::string> seen;
  if (!response) {
    seen.push_back("send failed: " + response.error().message);
    co_return seen;
  }
  Secrets secrets;
  secrets.add(c.secret);
  MessagesStreamReader reader(std::move(*response), "mock", c.read_timeout, c.include_usage, std::move(secrets));
  for (int i = 0; i < c.calls; ++i) seen.push_back(describe(co_await reader.next()));
  co_return seen;
}

TEST(MessagesStreamReader, EndsAtMessageStopAndAfterAnyFailure) {
  const std::string truncated =
      "error " + kind(Error::Kind::StreamTruncated) + ": mock ended the stream before it was complete";
  const Case cases[] = {
      {"ping passes unseen; message_stop without a usage chunk ends in the same call",
       chunks({kStart, kPing, text("a"), kDelta, kStop}), 5,
       {"chunk msg_1", "chunk msg_1 a", "chunk msg_1", "end", "end"}},
      {"message_stop hands out the usage chunk when it was asked for, then the end",
       chunks({kStart, text("a"), kDelta, kStop}), 5,
       {"chunk msg_1", "chunk msg_1 a", "chunk msg_1", "chunk msg_1 usage 7", "end"}, true},
      {"nothing after message_stop is read, and a body left open does not matter",
       chunks({kStart, kStop, text("b")}, "stall"), 3, {"chunk msg_1", "end", "end"}, false, 1},
      {"an error event mid-stream is that read's error and the end follows",
       chunks({kStart, text("a"), error_event("overloaded_error", "Overloaded"), text("b"), kStop}), 4,
       {"chunk msg_1", "chunk msg_1 a",
        "error " + kind(Error::Kind::Overloaded) + ": mock returned HTTP 200: Overloaded", "end"}},
      {"an error event as the first event", chunks({error_event("api_error", "Internal server error")}), 2,
       {"error " + kind(Error::Kind::ProviderServer) + ": mock returned HTTP 200: Internal server error", "end"}},
      {"an error event echoing the credential has it replaced",
       chunks({error_event("authentication_error", "invalid x-api-key sk-ant-secret-9")}), 2,
       {"error " + kind(Error::Kind::Authentication) + ": mock returned HTTP 200: invalid x-api-key [redacted]",
        "end"},
       false, std::nullopt, "sk-ant-secret-9"},
      {"a body that closes before message_stop", chunks({kStart, text("a")}), 4,
       {"chunk msg_1", "chunk msg_1 a", truncated, "end"}},
      {"event data that is not JSON", chunks({kStart, "data: nope\n\n", kStop}), 3,
       {"chunk msg_1", "error " + kind(Error::Kind::Decode) + ": could not decode mock response: *", "end"}},
      {"a stall past the read limit", chunks({kStart}, "stall"), 3,
       {"chunk msg_1", "error " + kind(Error::Kind::StreamStalled) + ": mock sent nothing for 1s", "end"}, false, 1},
  };
  MockProvider mock;
  for (const Case& c : cases) {
    mock.enqueue(c.script);
    auto got = runtime::block_on(outcomes(mock.url(), c));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_TRUE(matches(*got, c.expected)) << c.name << ": " << ::testing::PrintToString(*got);
  }
}

}  // namespace
}  // namespace corvane::protocol
