/*
 * Tests parse_stream_event, which reads one SSE data payload into a MessageStreamEvent and sets
 * the `failed` and `finished` flags of a StreamReaderStatus. It also covers write_stream_event,
 * content_block_delta_to_value and stream_error_from_event. The local `parse` folds one read into
 * an Outcome, so that a table row compares the written event or decode error together with both
 * flags in one equality. Further tests bound a message's content count and the members read per
 * event, map error event types to error kinds, and replay recorded SSE fixtures whole, cut short
 * and split at every byte.
 */
#include "gateway/anthropic/api/messages/stream_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anthropic/wire_testing.h"
#include "protocol/sse_replay.h"

namespace corvane::anthropic {
namespace {

using gateway::Error;
using testing::compact;
using testing::fixture;

// Equality is defaulted, so a row must match the text and both flags at once.
struct Outcome {
  std::string shown;  // the event written back, or the failure's display text
  bool failed = false;
  bool finished = false;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Flags print as suffixes, so a failed EXPECT shows which flag differed and not only the text.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.shown << (o.failed ? " [failed]" : "") << (o.finished ? " [finished]" : "");
}

// A fresh status for each call keeps one payload's flags from carrying into the next. The provider
// name set here appears in every fault's text. A failed read must be a Decode error, or the EXPECT
// inside reports it against the current row.
Outcome parse(std::string_view payload) {
  StreamReaderStatus status{.provider = "anthropic"};
  auto event = parse_stream_event(status, payload);
  std::string shown;
  if (event) {
    write_stream_event(*event, shown);
  } else {
    EXPECT_EQ(event.error().kind(), Error::Kind::Decode);
    shown = event.error().to_string();
  }
  return {shown, status.failed, status.finished};
}

// A successful read never sets `failed`. Rows pass `finished` as true only for events that end a
// stream, here message_stop and error.
Outcome ok(std::string_view written, bool finished = false) {
  return {std::string(written), false, finished};
}
// A decode fault sets `failed` but not `finished`. Its text is the fixed prefix built from the
// "anthropic" provider name plus the reader's detail.
Outcome fault(std::string_view detail) {
  return {"could not decode anthropic response: " + std::string(detail), true, false};
}

// The rows also show the bounds of `index`: 4294967295, the largest u32, is accepted. Negative
// values, 4294967296 and the float 1.0 are refused with serde-style messages. Faults raised while
// dispatching on `type` carry no position, while the JSON reader's own faults do.
TEST(MessageStreamEvent, PayloadsAndFlags) {
  // 126 brackets, plus the literal's own bracket and brace, nest 128 deep. The reader refuses at
  // column 128, the last opening character.
  const std::string nested_128 = std::string(126, '[') + R"([{"type":"ping"}])" + std::string(126, ']');
  const struct {
    std::string payload;
    Outcome want;
  } rows[] = {
      {R"({"type":"ping"})", ok(R"({"type":"ping"})")},
      {R"({"type":"ping","a":1,"b":2})", ok(R"({"type":"ping","b":2,"a":1})")},
      {R"({"a":1,"b":2,"type":"ping"})", ok(R"({"type":"ping","a":1,"b":2})")},
      {R"({"type":"message_stop"})", ok(R"({"type":"message_stop"})", true)},
      {R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})",
       ok(R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})", true)},
      {R"({"error":{"k":1,"message":"m","type":"t"},"type":"error","request_id":"r"})",
       ok(R"({"type":"error","error":{"type":"t","message":"m","k":1},"request_id":"r"})", true)},
      // Kinds without a record are kept whole.
      {R"({"x":[1],"type":"message_reset","y":{}})", ok(R"({"x":[1],"type":"message_reset","y":{}})")},
      {R"({"type":""})", ok(R"({"type":""})")},
      {R"({"type":"Ping"})", ok(R"({"type":"Ping"})")},
      {R"({"type":"content_block_delta","index":2,"delta":{"citation":{},"type":"citations_delta"}})",
       ok(R"({"type":"content_block_delta","index":2,"delta":{"citation":{},"type":"citations_delta"}})")},
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a","x":1,"y":2},"index":0})",
       ok(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","y":2,"x":1}})")},
      {R"({"type":"content_block_start","index":4294967295,"content_block":{"type":"text","text":""}})",
       ok(R"({"type":"content_block_start","index":4294967295,"content_block":{"type":"text","text":""}})")},
      {R"({"type":"content_block_stop","index":0})", ok(R"({"type":"content_block_stop","index":0})")},
      // Three-state members of a message delta stay apart.
      {R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":5}})",
       ok(R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":5}})")},
      {R"({"type":"message_delta","delta":{},"usage":{"cache_read_input_tokens":0,"output_tokens":5,"input_tokens":null,"k":1}})",
       ok(R"({"type":"message_delta","delta":{},"usage":{"output_tokens":5,"input_tokens":null,"cache_read_input_tokens":0,"k":1}})")},
      // Trailing whitespace only.
      {"{\"type\":\"ping\"} \t\r\n", ok(R"({"type":"ping"})")},
      {R"({"type":"ping"} x)", fault("trailing characters at line 1 column 17")},
      {R"({"type":"ping"}{})", fault("trailing characters at line 1 column 16")},
      // The event is read before what follows it is looked at.
      {R"({"type":5} x)", fault("`type` must be a string naming the variant, found 5")},
      // Dispatch faults carry no position.
      {"[1]", fault("missing field `type`")},
      {R"({"index":0})", fault("missing field `type`")},
      {R"({"type":5})", fault("`type` must be a string naming the variant, found 5")},
      {R"({"type":"content_block_delta"})", fault("missing field `index`")},
      {R"({"type":"content_block_start"})", fault("missing field `index`")},
      {R"({"type":"content_block_start","index":0})", fault("missing field `content_block`")},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})",
       fault("missing field `text`")},
      {R"({"type":"content_block_delta","index":0,"delta":{"text":"a"}})", fault("missing field `type`")},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
       fault("missing field `text`")},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":[]}})",
       fault("`type` must be a string naming the variant, found []")},
      {R"({"type":"content_block_stop","index":-1})", fault("invalid value: integer `-1`, expected u32")},
      {R"({"type":"content_block_stop","index":4294967296})",
       fault("invalid value: integer `4294967296`, expected u32")},
      {R"({"type":"content_block_stop","index":1.0})",
       fault("invalid type: floating point `1.0`, expected u32")},
      {R"({"type":"message_delta","delta":{},"usage":{}})", fault("missing field `output_tokens`")},
      // Members are visited in the order left by taking `type` out: `usage`
      // first here.
      {R"({"type":"message_delta","delta":[],"usage":{}})", fault("missing field `output_tokens`")},
      {R"({"type":"message_delta","delta":[],"usage":{"output_tokens":1}})",
       fault("invalid type: sequence, expected struct MessageDelta")},
      {R"({"type":"message_delta","delta":{},"usage":7})",
       fault("invalid type: integer `7`, expected struct MessageDeltaUsage")},
      {R"({"type":"message_delta","delta":{"stop_reason":1},"usage":{"output_tokens":1}})",
       fault("invalid type: integer `1`, expected a string")},
      {R"({"type":"message_start","message":"m"})",
       fault(R"(invalid type: string "m", expected struct Message)")},
      {R"({"type":"message_start","message":{}})", fault("missing field `id`")},
      {R"({"type":"error","error":null})", fault("invalid type: null, expected struct ErrorBody")},
      {R"({"type":"error","error":{"type":"overloaded_error"}})", fault("missing field `message`")},
      // The reader's own faults keep their position.
      {"", fault("EOF while parsing a value at line 1 column 0")},
      {R"({"type":"ping")", fault("EOF while parsing an object at line 1 column 14")},
      {nested_128, fault("recursion limit exceeded at line 1 column 128")},
  };
  // Streaming the payload names the failing row.
  for (const auto& row : rows) EXPECT_EQ(parse(row.payload), row.want) << row.payload;
}

// A message_start event's content blocks are bounded as a reply's are; the
// count is checked before any element is read.
TEST(MessageStreamEvent, MessageStartContentIsReadUpToItsLimit) {
  // The loop runs once with real text blocks and once with bare `0` elements that are not blocks
  // at all. Because the count is checked first, both fail with the same limit message at 10,001.
  for (const std::string_view block : {R"({"type":"text","text":""})", "0"}) {
    // event(n) builds a message_start whose content holds n copies of the block, comma-separated.
    const auto event = [&](std::size_t n) {
      std::string content = "[";
      for (std::size_t i = 0; i < n; ++i) content += std::string(i > 0 ? "," : "") + std::string(block);
      return R"({"type":"message_start","message":{"id":"i","type":"message","role":"assistant","content":)" +
             content + R"(],"model":"m","usage":{"input_tokens":1,"output_tokens":2}}})";
    };
    StreamReaderStatus status{.provider = "anthropic"};
    auto read = parse_stream_event(status, event(10'000));
    // 10,000 zeros would fail as soon as one element is read, so only the text block case must
    // succeed at exactly the limit.
    if (block != "0") {
      ASSERT_TRUE(read) << read.error().to_string();
    }
    // One element past the limit fails on the count, for both blocks alike.
    EXPECT_EQ(parse(event(10'001)),
              fault("`content` holds more than its limit of 10000 elements"));
  }
}

// An event's objects hold their members within the event's limit: the
// event's own, and those of its message, read into when the message is
// (where reading cannot stop, the event fails all the same).
TEST(MessageStreamEvent, MembersAreBoundedForTheWholeEvent) {
  // own(n) yields n members `_0`, `_1`, … each set to 0, each led by a comma, so they append after
  // the last existing member.
  const auto own = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += ",\"_" + std::to_string(i) + "\":0";
    return out;
  };
  // The event's type and message, the message's eight members and the
  // usage's two count too: 12.
  const auto event = [&](std::size_t in_event, std::size_t in_message) {
    // The message is closed before the event's extra members, so `in_message` members are counted
    // inside the message and `in_event` ones in the outer object.
    return R"({"type":"message_start","message":{"id":"i","type":"message","role":"assistant","content":[],)"
           R"("model":"m","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2})" +
           own(in_message) + "}" + own(in_event) + "}";
  };
  // The limit covers every object and array read in one event combined, not each object on its
  // own.
  const std::string want = "the objects and arrays read hold more than their limit of 100000 members and elements in all";
  StreamReaderStatus status{.provider = "anthropic"};
  // 50,000 event members plus 49,988 message members plus the fixed 12 make exactly 100,000, the
  // limit, so the read passes.
  auto read = parse_stream_event(status, event(50'000, 50'000 - 12));
  ASSERT_TRUE(read) << read.error().to_string();
  // The event's own members fail where the reading passes the limit.
  const Outcome own_refused = parse(event(100'001, 0));
  // With 100,001 members in the event itself, the reader stops mid-text, so the fault carries a
  // position whose column is not pinned here.
  EXPECT_TRUE(own_refused.failed);
  EXPECT_NE(own_refused.shown.find(want + " at line 1 column "), std::string::npos) << own_refused;
  // 50,000 plus 49,989 plus 12 makes 100,001. Crossing the limit inside the message yields the
  // fault with no position.
  EXPECT_EQ(parse(event(50'000, 50'001 - 12)), fault(want));
}

// A repeated `model` keeps the last value, "b". The written message also gains `stop_reason` and
// `stop_sequence` as null though the input had neither.
TEST(MessageStreamEvent, MessageStartReadsTheLastOfARepeatedMember) {
  EXPECT_EQ(
      parse(R"({"type":"message_start","message":{"id":"i","type":"message","role":"assistant","content":[],)"
            R"("model":"a","model":"b","usage":{"input_tokens":1,"output_tokens":0}}})"),
      ok(R"({"type":"message_start","message":{"id":"i","type":"message","role":"assistant","content":[],)"
         R"("model":"b","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":0}}})"));
}

// `partial_json` came before `type` in the input. The written delta puts `type` first, then
// `partial_json`, then the extra `k`, whose null is kept.
TEST(MessageStreamEvent, DeltaToValue) {
  StreamReaderStatus status{.provider = "p"};
  auto event = parse_stream_event(status, R"({"type":"content_block_delta","index":1,"delta":)"
                                          R"({"partial_json":"{","type":"input_json_delta","k":null}})");
  ASSERT_TRUE(event);
  const auto& delta = std::get<MessageStreamEvent::ContentBlockDelta>(*event).delta;
  EXPECT_EQ(delta.index(), ContentBlockDelta::InputJsonDelta);
  EXPECT_EQ(json::to_string(content_block_delta_to_value(delta)),
            R"({"type":"input_json_delta","partial_json":"{","k":null})");
}

// Error types map to kinds by exact, case-sensitive match. "Overloaded_error" and "" both fall to
// ProviderOther. Every case keeps the event's message, type and request_id in a ProviderError with
// status 200, no code and no retry_after.
TEST(MessageStreamEvent, ErrorEventsClassifyAsAnErrorWithStatus200) {
  const struct {
    std::string_view type;
    Error::Kind kind;
  } rows[] = {
      {"overloaded_error", Error::Kind::Overloaded},
      {"rate_limit_error", Error::Kind::RateLimited},
      {"api_error", Error::Kind::ProviderServer},
      {"timeout_error", Error::Kind::ProviderServer},
      {"billing_error", Error::Kind::InsufficientQuota},
      {"not_found_error", Error::Kind::NotFound},
      {"permission_error", Error::Kind::PermissionDenied},
      {"request_too_large", Error::Kind::ContextLengthExceeded},
      {"authentication_error", Error::Kind::Authentication},
      {"invalid_request_error", Error::Kind::InvalidRequest},
      {"Overloaded_error", Error::Kind::ProviderOther},
      {"", Error::Kind::ProviderOther},
  };
  for (const auto& row : rows) {
    // An error event must set `finished` on its own status.
    StreamReaderStatus status{.provider = "anthropic"};
    const std::string payload = R"({"type":"error","error":{"type":")" + std::string(row.type) +
                                R"(","message":"Something went wrong"},"request_id":"req_1"})";
    auto event = parse_stream_event(status, payload);
    ASSERT_TRUE(event) << payload;
    EXPECT_TRUE(status.finished);
    const Error error = stream_error_from_event("anthropic", *event);
    EXPECT_EQ(error.kind(), row.kind) << row.type;
    const gateway::ProviderError* provider = error.provider_error();
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(*provider, (gateway::ProviderError{.provider = "anthropic",
                                                 .status = 200,
                                                 .message = "Something went wrong",
                                                 .error_type = std::string(row.type),
                                                 .code = std::nullopt,
                                                 .request_id = "req_1",
                                                 .retry_after = std::nullopt}));
    EXPECT_EQ(error.to_string(), "anthropic returned HTTP 200: Something went wrong");
  }
  // An event that is no error event: no type, so the fallback, with the whole
  // written event as the message.
  StreamReaderStatus status{.provider = "p"};
  // A ping carries no error body. The fallback therefore uses the whole written event as the
  // message and leaves `error_type` empty.
  const Error other = stream_error_from_event("p", *parse_stream_event(status, R"({"type":"ping"})"));
  EXPECT_EQ(other.kind(), Error::Kind::ProviderOther);
  EXPECT_EQ(other.provider_error()->message, R"({"type":"ping"})");
  EXPECT_EQ(other.provider_error()->error_type, std::nullopt);
}

// The data of each event of an SSE body, as a stream reader takes it out.
std::vector<std::string> payloads(std::span<const std::string_view> chunks) {
  // replay yields each event's data and then a final "TRUNCATED" entry. That entry is checked and
  // dropped, so only payloads remain.
  std::vector<std::string> seen = protocol::testing::replay(std::nullopt, chunks);
  EXPECT_EQ(seen.back(), "TRUNCATED");
  seen.pop_back();
  return seen;
}

// Every event of the stream read and written back as it came (compact), the
// end flag set by the last only.
std::vector<Outcome> read_stream(std::string_view body) {
  std::vector<Outcome> events;
  // The whole body is given as a single chunk.
  for (const std::string& data : payloads(std::span<const std::string_view>(&body, 1))) {
    events.push_back(parse(data));
  }
  return events;
}

TEST(MessageStreamEvent, RealStreamsReadAndWriteBackWholly) {
  // Each fixture's events must write back as their compacted data, with `finished` set only on the
  // last event.
  for (std::string_view name : {"stream_server_tools.sse", "stream_error.sse"}) {
    const std::string body = fixture(name);
    const std::vector<std::string> data =
        payloads(std::span<const std::string_view>(std::array{std::string_view(body)}));
    const std::vector<Outcome> events = read_stream(body);
    ASSERT_EQ(events.size(), data.size());
    ASSERT_FALSE(events.empty());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i], ok(compact(data[i]), i + 1 == events.size())) << name << " event " << i;
    }
  }
  // The error stream ends in the error it stands for.
  StreamReaderStatus status{.provider = "anthropic"};
  // Reading the fixture again inside a lambda keeps its body's lifetime to this one step.
  const std::vector<std::string> data = [] {
    const std::string body = fixture("stream_error.sse");
    return payloads(std::span<const std::string_view>(std::array{std::string_view(body)}));
  }();
  // The error fixture's last payload is an error event; it maps to Overloaded and keeps the
  // request id it carries.
  const Error error = stream_error_from_event("anthropic", *parse_stream_event(status, data.back()));
  EXPECT_EQ(error.kind(), Error::Kind::Overloaded);
  EXPECT_EQ(error.provider_error()->request_id, "req_011CSHoEeqs5C35K2UUqR7Fy");
}

// Every strict prefix of each payload, the empty one included, must fail as an EOF fault rather
// than read as a shorter event.
TEST(MessageStreamEvent, EveryPrefixOfAPayloadIsCutShort) {
  for (std::string_view name : {"stream_server_tools.sse", "stream_error.sse"}) {
    const std::string body = fixture(name);
    for (const std::string& data :
         payloads(std::span<const std::string_view>(std::array{std::string_view(body)}))) {
      for (std::size_t n = 0; n < data.size(); ++n) {
        const Outcome cut = parse(std::string_view(data).substr(0, n));
        EXPECT_TRUE(cut.failed);
        EXPECT_TRUE(cut.shown.starts_with("could not decode anthropic response: EOF while parsing"))
            << cut.shown << " for " << data.substr(0, n);
      }
    }
  }
}

// Cutting the body in two at every offset from 0 to its full size, with one empty chunk at either
// end, must give exactly the events that reading it whole gives.
TEST(MessageStreamEvent, AStreamSplitAnywhereGivesTheSameEvents) {
  const std::string body = fixture("stream_server_tools.sse");
  const std::vector<Outcome> whole = read_stream(body);
  for (std::size_t at = 0; at <= body.size(); ++at) {
    const std::string_view chunks[] = {std::string_view(body).substr(0, at),
                                       std::string_view(body).substr(at)};
    std::vector<Outcome> split;
    for (const std::string& data : payloads(chunks)) split.push_back(parse(data));
    ASSERT_EQ(split, whole) << "split at " << at;
  }
}

}  // namespace
}  // namespace corvane::anthropic
