// The OpenAI-compatible stream reader over bodies served by the mock provider.
#include "protocol/openai_compat/chat_completions/stream_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/async.h"
#include "protocol/stream_script.h"
#include "support/mock_provider.h"

namespace corvane::protocol {
namespace {

using corvane::testing::MockProvider;
using gateway::Error;
using testing::chunks;
using testing::json_string;
using testing::kind;
using testing::matches;

std::string chunk_event(std::string_view id) {
  return "data: {\"id\":\"" + std::string(id) +
         "\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[]}\n\n";
}

// What each call of `next` gave: "chunk <id>", "end", or the error's kind and text.
runtime::Async<std::vector<std::string>> outcomes(std::string url, int calls,
                                                  std::optional<std::uint64_t> read_timeout,
                                                  std::string secret) {
  auto client = *http::Client::create({}, http::ProxyConfig{});
  http::Request request{http::Method::Post, url + "/v1/chat/completions", {}, R"({"stream":true})"};
  auto response = co_await client->send(std::move(request));
  std::vector<std::string> seen;
  if (!response) {
    seen.push_back("send failed: " + response.error().message);
    co_return seen;
  }
  Secrets secrets;
  secrets.add(secret);
  ChatCompletionsStreamReader reader(std::move(*response), "mock", read_timeout, std::move(secrets));
  for (int i = 0; i < calls; ++i) {
    auto item = co_await reader.next();
    if (!item) {
      seen.push_back("error " + std::to_string(static_cast<int>(item.error().kind())) + ": " +
                     item.error().to_string());
    } else if (!*item) {
      seen.push_back("end");
    } else {
      seen.push_back("chunk " + (*item)->id);
    }
  }
  co_return seen;
}

struct Case {
  std::string name;
  std::string script;  // one mock script
  int calls;
  std::vector<std::string> expected;
  std::optional<std::uint64_t> read_timeout = std::nullopt;
  std::string secret = {};
};

TEST(ChatCompletionsStreamReader, EndsStallsAndTruncations) {
  const std::string a = chunk_event("a");
  const std::string b = chunk_event("b");
  const std::string truncated = "error " + kind(Error::Kind::StreamTruncated) + ": mock ended the stream before it was complete";
  const Case cases[] = {
      {"done ends cleanly and nothing after it is read",
       chunks({a, "data:  [DONE]  \n\n", b}), 3, {"chunk a", "end", "end"}},
      {"a chunk holding both choices and an error member is a chunk",
       chunks({"data: {\"id\":\"c\",\"object\":\"x\",\"created\":1,\"model\":\"m\",\"choices\":[],"
               "\"error\":{\"message\":\"m\"}}\n\n"}),
       1, {"chunk c"}},
      {"done as the first event", chunks({"data: [DONE]\n\n"}), 2, {"end", "end"}},
      {"crlf lines, comments and other fields count for nothing",
       chunks({": keep-alive\r\n", "event: x\r\nid: 1\r\n" + a.substr(0, a.size() - 2) + "\r\n\r\n",
               "data: [DONE]\r\n\r\n"}),
       2, {"chunk a", "end"}},
      {"a body that closes without done", chunks({a, b}), 4, {"chunk a", "chunk b", truncated, "end"}},
      {"an event whose blank line never came is still read", chunks({a.substr(0, a.size() - 1)}), 3,
       {"chunk a", truncated, "end"}},
      {"a done line without its final LF is dropped", chunks({a, "data: [DONE]"}), 3,
       {"chunk a", truncated, "end"}},
      {"a connection cut inside the body", chunks({a}, "truncate"), 3,
       {"chunk a", "error " + kind(Error::Kind::Network) + ": network error talking to mock: *", "end"}},
      {"a stall past the read limit", chunks({a}, "stall"), 3,
       {"chunk a", "error " + kind(Error::Kind::StreamStalled) + ": mock sent nothing for 1s", "end"}, 1},
      {"a zero read limit stalls any wait", chunks({}, "stall"), 2,
       {"error " + kind(Error::Kind::StreamStalled) + ": mock sent nothing for 0s", "end"}, 0},
      {"a line that is not UTF-8, even a comment",
       R"({"chunks": [{"base64": "OiD/Cg=="}], "end": "stall"})", 2,
       {"error " + kind(Error::Kind::Decode) +
            ": could not decode mock response: invalid utf-8 sequence of 1 bytes from index 2",
        "end"}},
      {"a payload that is not a chunk", chunks({"data: {\"id\":1}\n\n", a}), 2,
       {"error " + kind(Error::Kind::Decode) +
            ": could not decode mock response: invalid type: integer `1`, expected a string at line 1 column 7",
        "end"}},
  };
  MockProvider mock;
  for (const Case& c : cases) {
    mock.enqueue(c.script);
    auto got = runtime::block_on(outcomes(mock.url(), c.calls, c.read_timeout, c.secret));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_TRUE(matches(*got, c.expected)) << c.name << ": " << ::testing::PrintToString(*got);
  }
}

TEST(ChatCompletionsStreamReader, AKeepAliveCommentRestartsTheReadLimit) {
  MockProvider mock;
  const std::string a = chunk_event("a");
  mock.enqueue(R"({"chunks": [{"text": ": ping\n", "delay": 0.6}, {"text": ": ping\n", "delay": 0.6},)"
               R"( {"text": )" + json_string(a) + R"(, "delay": 0.6}, "data: [DONE]\n\n"]})");
  auto got = runtime::block_on(outcomes(mock.url(), 2, 1, ""));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"chunk a", "end"}));
}

TEST(ChatCompletionsStreamReader, AnErrorPayloadIsTheProvidersErrorWithItsCodeAndMessage) {
  const std::string groq =
      R"({"error":{"message":"Tool call validation failed: parameters for tool x did not match","type":"invalid_request_error","code":"tool_use_failed"}})";
  MockProvider mock;
  const std::string a = chunk_event("a");
  const std::string b = chunk_event("b");
  // With the event name, as one provider sends it, and without, as others do.
  for (const std::string& event : {"event: error\ndata: " + groq + "\n\n", "data: " + groq + "\n\n"}) {
    mock.enqueue(chunks({a, b, event, "data: [DONE]\n\n"}));
    auto got = runtime::block_on(outcomes(mock.url(), 4, std::nullopt, ""));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (std::vector<std::string>{
                        "chunk a", "chunk b",
                        "error " + kind(Error::Kind::InvalidRequest) +
                            ": mock returned HTTP 200: Tool call validation failed: parameters for tool x did not match",
                        "end"}));
  }
  // The code travels with the error.
  auto error = openai_stream_error("mock", groq);
  ASSERT_TRUE(error.has_value());
  ASSERT_NE(error->provider_error(), nullptr);
  EXPECT_EQ(error->provider_error()->code, "tool_use_failed");
  EXPECT_EQ(error->provider_error()->status, 200);
}

TEST(ChatCompletionsStreamReader, OnlyAnErrorObjectWithoutChoicesIsAnErrorPayload) {
  EXPECT_FALSE(openai_stream_error("p", R"({"error":"text"})").has_value());
  EXPECT_FALSE(openai_stream_error("p", R"({"choices":[],"error":{"message":"m"}})").has_value());
  EXPECT_FALSE(openai_stream_error("p", R"([{"error":{}}])").has_value());
  EXPECT_FALSE(openai_stream_error("p", "not json").has_value());
  auto error = openai_stream_error("p", R"({"error":{"message":"quota","code":"insufficient_quota"}})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), Error::Kind::InsufficientQuota);
  EXPECT_EQ(error->provider_error()->message, "quota");
}

}  // namespace
}  // namespace corvane::protocol
