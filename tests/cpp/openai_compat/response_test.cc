/*
 * Checks how CreateChatCompletionResponse reads a reply body and writes it back, both from text
 * with read_json/write_json and through a parsed json::Value with from_value/to_value. Each test
 * builds a body and compares either the rewritten JSON or the fault's text, whose line and column
 * count the characters read so far. The builders below assemble replies around the five required
 * members, so a case spells out only what differs. The tests cover per-list limits of 10000
 * elements, reply-wide limits shared across choices, member order and null handling, and
 * byte-for-byte round trips of a golden fixture.
 */
#include "gateway/openai_compat/api/chat_completions/response.h"

#include <gtest/gtest.h>

#include <string>

#include "openai_compat/wire_testing.h"

namespace corvane::openai {
namespace {

using testing::fixture;
using testing::Row;

// Reads `body` and, on success, writes it straight back. A row's expected text is therefore either
// the canonical rewriting or the fault message with its position, and input already in written
// order comes back unchanged.
std::string outcome(std::string_view body) {
  auto reply = CreateChatCompletionResponse::read_json(body);
  if (!reply) return reply.error().to_string();
  std::string out;
  reply->write_json(out);
  return out;
}

// A reply with its five required members, then `rest`.
std::string reply(std::string_view rest, std::string_view choices = "[]") {
  // Members come in the order the writer puts them (id, choices, created, model, object), so an
  // unchanged reply can serve as its own expected output. `rest` goes right after `object`, inside
  // the closing brace, so it must start with a comma, as every caller's does.
  return R"({"id":"i","choices":)" + std::string(choices) + R"(,"created":1,"model":"m","object":"o")" +
         std::string(rest) + "}";
}

// A reply with one choice holding `message`.
std::string with_message(std::string_view message, std::string_view choice_rest = "") {
  // `choice_rest` lands between `index` and `message`, so members such as `logprobs` sit where the
  // writer places them and the expected output can reuse this builder.
  return reply("", R"([{"finish_reason":"stop","index":0)" + std::string(choice_rest) + R"(,"message":)" +
                       std::string(message) + "}]");
}

// One complete choice. Together with the comma that follows it in a list, it sets the fixed stride
// used below to locate the 10001st choice.
constexpr std::string_view kChoice = R"({"finish_reason":"stop","index":0,"message":{"role":"assistant","content":"a"}})";

// A reply of `n` one-letter choices.
std::string reply_of_choices(std::size_t n) {
  std::string choices = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) choices += ',';
    choices += kChoice;
  }
  return reply("", choices + "]");
}

// Far beyond any real reply: no more than 10000 choices are held, from text or
// from a parsed value, and the fault names the member and its limit.
TEST(ChatCompletionResponse, ChoicesAreReadUpToTheirLimit) {
  // Exactly 10000 choices must still be accepted, so the limit is inclusive.
  const std::string at_limit = reply_of_choices(10'000);
  auto read = CreateChatCompletionResponse::read_json(at_limit);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->choices.size(), 10'000U);

  const std::string over = reply_of_choices(10'001);
  auto refused = CreateChatCompletionResponse::read_json(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "`choices` holds more than its limit of 10000 elements");
  // The fault is placed at the choice past the limit, before the rest is read.
  ASSERT_TRUE(refused.error().position);
  // The prefix before the first choice is 21 characters, and each of the 10000 accepted choices
  // takes kChoice.size() plus one comma, which gives the offset where the 10001st choice begins.
  // The column is one more because columns count characters read, so the fault lands on that
  // choice's opening brace.
  const std::size_t past_limit = std::string_view(R"({"id":"i","choices":[)").size() + 10'000 * (kChoice.size() + 1);
  EXPECT_EQ(refused.error().position->column, past_limit + 1);

  // The generic parser accepts the oversized body, so from_value enforces the limit again, with
  // the same message as the text reader.
  auto value = json::parse(over);
  ASSERT_TRUE(value);
  auto from_value = json::from_value<CreateChatCompletionResponse>(*value);
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().message, "`choices` holds more than its limit of 10000 elements");
}

// `n` copies of `element`, as a JSON array.
std::string array_of(std::size_t n, std::string_view element) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out + "]";
}

// A message's lists a provider fills one per thing it made hold at most
// 10000 records, from text or from a parsed value; one more fails naming the
// member and its limit.
TEST(ChatCompletionResponse, AMessagesListsAreReadUpToTheirLimit) {
  // Each case names a message member and one element to repeat. Annotations are tried both as an
  // empty object and as one with an unknown member, so annotations that are kept whole count
  // toward the limit like any other.
  struct Case {
    std::string_view member;
    std::string_view element;
  };
  const Case cases[] = {
      {"annotations", "{}"},
      {"annotations", R"({"a":0})"},
      {"tool_calls", R"({"id":"","function":{"arguments":"","name":""}})"},
  };
  for (const Case& c : cases) {
    // Builds a one-choice reply whose message holds `n` copies of the element under the case's
    // member.
    const auto body = [&](std::size_t n) {
      return with_message(R"({"role":"assistant",")" + std::string(c.member) + "\":" +
                          array_of(n, c.element) + "}");
    };
    auto read = CreateChatCompletionResponse::read_json(body(10'000));
    ASSERT_TRUE(read) << c.member << ": " << read.error().to_string();
    const std::string want = "`" + std::string(c.member) + "` holds more than its limit of 10000 elements";
    auto refused = CreateChatCompletionResponse::read_json(body(10'001));
    ASSERT_FALSE(refused) << c.member;
    EXPECT_EQ(refused.error().message, want);
    // json::parse is expected to succeed here, so value() is taken directly; only from_value
    // should refuse.
    auto from_value = json::from_value<CreateChatCompletionResponse>(json::parse(body(10'001)).value());
    ASSERT_FALSE(from_value) << c.member;
    EXPECT_EQ(from_value.error().message, want);
  }
}

// `n` members of distinct names, each holding 0, each after a comma.
std::string own_members(std::size_t n) {
  std::string out;
  // Names run "_0", "_1", and so on, so no repeat is merged and each call adds exactly `n` unknown
  // members; for example, own_members(2) gives ,"_0":0,"_1":0.
  for (std::size_t i = 0; i < n; ++i) out += ",\"_" + std::to_string(i) + "\":0";
  return out;
}

// The limits hold for the reply in all, not for each list or object alone:
// choices that each stay under them cannot together hold what one could not.
TEST(ChatCompletionResponse, ListsAndMembersAreBoundedForTheWholeReply) {
  // `rest` is placed after the message inside the choice, so anything passed there becomes the
  // choice's own members.
  const auto choice_of = [](std::string_view message, std::string_view rest = "") {
    return R"({"finish_reason":"stop","index":0,"message":)" + std::string(message) + std::string(rest) + "}";
  };
  const auto reply_of = [](const std::vector<std::string>& choices) {
    std::string list = "[";
    // A size above one means an element already follows the opening bracket, so a comma goes
    // before the next one.
    for (const std::string& c : choices) list += (list.size() > 1 ? "," : "") + c;
    return reply("", list + "]");
  };
  struct Case {
    std::string at_limit, over;
    std::string_view want;
  };
  // annotated and calling draw on one budget of 10000 records across the reply. 6000 annotations
  // plus 4000 tool calls pass, and the 4001st tool call is refused with a fault naming tool_calls,
  // the list whose read crossed the total.
  const auto annotated = [&](std::size_t n) {
    return choice_of(R"({"role":"assistant","annotations":)" + array_of(n, "{}") + "}");
  };
  const auto calling = [&](std::size_t n) {
    return choice_of(R"({"role":"assistant","tool_calls":)" +
                     array_of(n, R"({"id":"","function":{"arguments":"","name":""}})") + "}");
  };
  // The unknown members of a choice and of its message count alike.
  const auto wide = [&](std::size_t choice, std::size_t message) {
    // wide(c, m) gives a choice `c` unknown members and its message `m`. The at-limit case holds
    // 50000 in one choice and 50000 in the other's message, 100000 in all beside the known
    // members. The over case adds one more to the second choice itself.
    return choice_of(R"({"role":"assistant")" + own_members(message) + "}", own_members(choice));
  };
  // Each over body differs from its at-limit body by a single record, so every case shows the
  // exact point where the shared limit trips.
  const Case cases[] = {
      {reply_of({annotated(5'000), annotated(5'000)}), reply_of({annotated(5'000), annotated(5'001)}),
       "`annotations` takes the lists read past their limit of 10000 elements in all"},
      {reply_of({annotated(6'000), calling(4'000)}), reply_of({annotated(6'000), calling(4'001)}),
       "`tool_calls` takes the lists read past their limit of 10000 elements in all"},
      {reply_of({wide(50'000, 0), wide(0, 50'000)}), reply_of({wide(50'000, 0), wide(1, 50'000)}),
       "the objects and arrays read hold more than their limit of 100000 members and elements in all"},
  };
  // Only text reading is checked here, and only the message is compared, not the position.
  for (const Case& c : cases) {
    auto read = CreateChatCompletionResponse::read_json(c.at_limit);
    ASSERT_TRUE(read) << c.want << ": " << read.error().to_string();
    auto refused = CreateChatCompletionResponse::read_json(c.over);
    ASSERT_FALSE(refused) << c.want;
    EXPECT_EQ(refused.error().message, c.want);
  }
}

TEST(ChatCompletionResponse, ReadsAndWritesByTheMemberClasses) {
  // Each row pairs an input with what outcome() must return. Known members are written in a fixed
  // order whatever the input order, with unknown members after them in first-seen order. A
  // message's content and refusal are written as null when absent, and a tool call gains
  // "type":"function". A missing-field fault is placed after the object closes: in
  // {"id":"x","choices":[],"created":5,"object":"o"} the closing brace is the 48th character,
  // hence column 48. Because columns count characters consumed, an empty body reports column 0 and
  // a leading byte-order mark fails at column 1.
  const Row rows[] = {
      // The five required members, in any order, are all a reply needs.
      {R"({"object":"chat.completion","model":"m","created":5,"choices":[],"id":"x"})",
       R"({"id":"x","choices":[],"created":5,"model":"m","object":"chat.completion"})"},
      {R"({"id":"x","choices":[],"created":5,"object":"o"})", "missing field `model` at line 1 column 48"},
      {R"({"choices":[],"created":5,"object":"o"})", "missing field `id` at line 1 column 39"},
      {R"({"id":"x","choices":null,"created":5,"model":"m","object":"o"})",
       "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"id":"x","choices":[1],"created":5,"model":"m","object":"o"})",
       "invalid type: integer `1`, expected struct Choice at line 1 column 22"},
      {R"({"id":"x","choices":[],"created":1.5,"model":"m","object":"o"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
      {R"({"id":"x","choices":[],"created":-1,"model":"m","object":"o"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 35"},
      // Three-state members keep null; optional ones drop it.
      {reply(R"(,"moderation":null,"service_tier":null,"system_fingerprint":null,"usage":null)"),
       reply(R"(,"moderation":null,"service_tier":null)")},
      {reply(
           R"(,"usage":{"total_tokens":3,"prompt_tokens":2,"completion_tokens":1},"system_fingerprint":"fp")"),
       reply(
           R"(,"system_fingerprint":"fp","usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3})")},
      {reply(R"(,"service_tier":7)"), "invalid type: integer `7`, expected a string at line 1 column 76"},
      {reply(R"(,"usage":[])"),
       "invalid type: sequence, expected struct CompletionUsage at line 1 column 68"},
      {reply(R"(,"moderation":"flagged")"),
       R"(invalid type: string "flagged", expected struct ChatCompletionModeration at line 1 column 82)"},
      // Repeats: a known member fails, even after a first null; an unknown one
      // keeps its first place and its last value.
      {R"({"id":"x","id":"y"})", "duplicate field `id` at line 1 column 14"},
      {reply(R"(,"service_tier":null,"service_tier":"a")"),
       "duplicate field `service_tier` at line 1 column 94"},
      {reply(R"(,"a":1,"b":0,"a":2)"), reply(R"(,"a":2,"b":0)")},
      // Choices.
      {with_message(R"({"role":"assistant"})", R"(,"logprobs":null)"),
       with_message(R"({"content":null,"refusal":null,"role":"assistant"})", R"(,"logprobs":null)")},
      {reply("", R"([{"message":{"role":"r"},"index":4294967295,"finish_reason":"","k":[]}])"),
       reply(
           "",
           R"([{"finish_reason":"","index":4294967295,"message":{"content":null,"refusal":null,"role":"r"},"k":[]}])")},
      {reply("", R"([{"finish_reason":null,"index":0,"message":{"role":"r"}}])"),
       "invalid type: null, expected a string at line 1 column 42"},
      {reply("", R"([{"finish_reason":"stop","index":-1,"message":{"role":"r"}}])"),
       "invalid value: integer `-1`, expected u32 at line 1 column 55"},
      {reply("", R"([{"finish_reason":"stop","index":0,"message":null}])"),
       "invalid type: null, expected struct ChatCompletionResponseMessage at line 1 column 69"},
      {reply("", R"([{"finish_reason":"stop","message":{"role":"r"}}])"),
       "missing field `index` at line 1 column 68"},
      {reply("", R"([{"index":0}])"), "missing field `finish_reason` at line 1 column 32"},
      {reply("", R"([{"finish_reason":"stop","index":0,"logprobs":7,"message":{"role":"r"}}])"),
       "invalid type: integer `7`, expected struct ChoiceLogprobs at line 1 column 67"},
      // Messages.
      {with_message(R"({"content":"hi","refusal":"no","role":"assistant"})"),
       with_message(R"({"content":"hi","refusal":"no","role":"assistant"})")},
      {with_message(
           R"({"tool_calls":[],"x":1,"function_call":{"name":"f","arguments":"a"},"audio":null,"role":"r","refusal":"n","content":"c","annotations":[]})"),
       with_message(
           R"({"content":"c","refusal":"n","role":"r","annotations":[],"audio":null,"function_call":{"arguments":"a","name":"f"},"tool_calls":[],"x":1})")},
      {with_message(R"({"role":"assistant","content":[{"type":"text","text":"hi"}]})"),
       "invalid type: sequence, expected a string at line 1 column 95"},
      {with_message(R"({"content":"hi"})"), "missing field `role` at line 1 column 81"},
      {with_message(R"({"role":"r","annotations":null,"tool_calls":null,"audio":null,"function_call":null})"),
       with_message(R"({"content":null,"refusal":null,"role":"r","audio":null,"function_call":null})")},
      {with_message(R"({"role":"r","annotations":[],"tool_calls":[]})"),
       with_message(R"({"content":null,"refusal":null,"role":"r","annotations":[],"tool_calls":[]})")},
      {with_message(R"({"role":"r","annotations":[{"type":"url_citation","url_citation":null}]})"),
       "invalid type: null, expected struct AnnotationURLCitation at line 1 column 134"},
      {with_message(
           R"({"role":"r","annotations":[{"url_citation":{"url":"u","title":"t","start_index":0,"end_index":1},"type":"url_citation"}]})"),
       with_message(
           R"({"content":null,"refusal":null,"role":"r","annotations":[{"type":"url_citation","url_citation":{"end_index":1,"start_index":0,"title":"t","url":"u"}}]})")},
      {with_message(
           R"({"role":"r","annotations":[{"type":"t","url_citation":{"url":"u","title":"t","start_index":0}}]})"),
       "missing field `end_index` at line 1 column 158"},
      // An annotation that is no URL citation is kept whole, as it came; one
      // holding `url_citation` or of type "url_citation" is read, and refused,
      // as a citation.
      {with_message(
           R"({"role":"r","annotations":[{"type":"url_citation","url_citation":{"end_index":1,"start_index":0,"title":"t","url":"u"}},{"file":{"name":"filename.pdf","hash":"h","content":[]},"type":"file","z":1},{}]})"),
       with_message(
           R"({"content":null,"refusal":null,"role":"r","annotations":[{"type":"url_citation","url_citation":{"end_index":1,"start_index":0,"title":"t","url":"u"}},{"file":{"name":"filename.pdf","hash":"h","content":[]},"type":"file","z":1},{}]})")},
      {with_message(R"({"role":"r","annotations":[{"type":"file","url_citation":{"url":"u"}}]})"),
       "missing field `end_index` at line 1 column 133"},
      {with_message(
           R"({"role":"r","annotations":[{"url_citation":{"end_index":1,"start_index":0,"title":"t","url":"u"}}]})"),
       "missing field `type` at line 1 column 162"},
      {with_message(R"({"role":"r","annotations":[{"type":"url_citation","z":1}]})"),
       "missing field `url_citation` at line 1 column 121"},
      {with_message(R"({"role":"r","annotations":["note"]})"),
       R"(invalid type: string "note", expected struct Annotation at line 1 column 98)"},
      {with_message(R"({"role":"r","annotations":[null]})"),
       "invalid type: null, expected struct Annotation at line 1 column 96"},
      {with_message(R"({"role":"r","annotations":[{"type":"file","file":{"a":}}]})"),
       "expected value at line 1 column 120"},
      {with_message(R"({"role":"r","audio":{"id":"a","data":"d","expires_at":1}})"),
       "missing field `transcript` at line 1 column 121"},
      {with_message(
           R"({"role":"r","audio":{"transcript":"t","expires_at":18446744073709551615,"data":"d","id":"a"}})"),
       with_message(
           R"({"content":null,"refusal":null,"role":"r","audio":{"id":"a","data":"d","expires_at":18446744073709551615,"transcript":"t"}})")},
      {with_message(R"({"role":"r","function_call":{"name":"f"}})"),
       "missing field `arguments` at line 1 column 105"},
      {with_message(R"({"role":"r","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]})"),
       with_message(
           R"({"content":null,"refusal":null,"role":"r","tool_calls":[{"id":"c","type":"function","function":{"arguments":"{}","name":"f"}}]})")},
      {with_message(R"({"role":"r","tool_calls":[{"id":"c"}]})"),
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column "
       "102"},
      // The body as a whole.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n", "EOF while parsing a value at line 2 column 0"},
      {"[]", "invalid type: sequence, expected struct CreateChatCompletionResponse at line 1 column 0"},
      {"true",
       "invalid type: boolean `true`, expected struct CreateChatCompletionResponse at line 1 column 4"},
      {"<html>", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF" + reply(""), "expected value at line 1 column 1"},
      {"\n " + reply("") + " \r\n", reply("")},
      {reply("") + reply(""), "trailing characters at line 1 column 61"},
  };
  // Rows carry no names, so the given text is streamed on failure to show which row broke.
  for (const Row& row : rows) EXPECT_EQ(outcome(row.given), row.want) << row.given;
}

TEST(ChatCompletionResponse, GoldenReplyRoundTripsByteForByte) {
  // The fixture is read as raw bytes, and both the written text and the value form must match it
  // exactly. This pins member order, unknown members at every level and the exact text of numbers.
  const std::string golden = fixture("golden_reply.json");
  auto reply = CreateChatCompletionResponse::read_json(golden);
  ASSERT_TRUE(reply) << reply.error().to_string();
  std::string written;
  reply->write_json(written);
  EXPECT_EQ(written, golden);
  EXPECT_EQ(json::to_string(json::to_value(*reply)), golden);

  // Choices are held out of line and reached with `->`. The first fixture choice carries
  // annotations, audio and function_call.
  const ChatCompletionResponseMessage& message = reply->choices[0]->message;
  // The `score` kept inside url_citation and the `note` beside it show that unknown members
  // survive within a citation as well as on the annotation itself.
  EXPECT_EQ(json::to_string(Annotation::to_value(*message.annotations)),
            R"([{"type":"url_citation","url_citation":{"end_index":10,"start_index":0,"title":"Example",)"
            R"("url":"https://example.com","score":0.5},"note":"n"}])");
  EXPECT_EQ(
      json::to_string(ChatCompletionAudio::to_value(message.audio)),
      R"({"id":"audio_1","data":"UklGRg==","expires_at":1700000000,"transcript":"Hi there","voice":"alloy"})");
  EXPECT_EQ(json::to_string(FunctionCall::to_value(message.function_call)),
            R"({"arguments":"{}","name":"legacy","x":null})");
  // The second choice has neither member, and these to_value calls write an absent one as null.
  EXPECT_EQ(json::to_string(ChatCompletionAudio::to_value(reply->choices[1]->message.audio)), "null");
  EXPECT_EQ(json::to_string(FunctionCall::to_value(reply->choices[1]->message.function_call)), "null");
}

TEST(ChatCompletionResponse, TheValueFormKeepsAndRefusesTheAnnotationsTheTextFormDoes) {
  // Parses text into a generic value, then reads the annotations from that value. Faults from a
  // value carry no position, so the expected strings end without line and column.
  auto value_form = [](std::string_view text) {
    auto read = json::from_value<std::vector<MessageAnnotation>>(*json::parse(text));
    return read ? json::to_string(Annotation::to_value(*read)) : read.error().to_string();
  };
  const std::string kept =
      R"([{"type":"url_citation","url_citation":{"end_index":1,"start_index":0,"title":"t","url":"u"}},)"
      R"({"file":{"name":"filename.pdf","hash":"h","content":[]},"type":"file","z":1}])";
  EXPECT_EQ(value_form(kept), kept);
  // The type says file, but holding url_citation makes it read as a citation, and it is refused
  // for the missing end_index, just as the text reader does.
  EXPECT_EQ(value_form(R"([{"type":"file","url_citation":{"url":"u"}}])"), "missing field `end_index`");
  EXPECT_EQ(value_form(R"([{"type":"url_citation","url_citation":null}])"),
            "invalid type: null, expected struct AnnotationURLCitation");
  EXPECT_EQ(value_form(R"(["note"])"), R"(invalid type: string "note", expected struct Annotation)");
}

TEST(ChatCompletionResponse, AnUnknownMemberNamedLikeAKnownOneIsWrittenTwiceInTextOnceAsAValue) {
  // unknown_fields starts empty, so the insert below is the only unknown member.
  FunctionCall call{.arguments = "{}", .name = "f", .unknown_fields = {}};
  call.unknown_fields.insert("name", json::Value("g"));
  // The text writer emits the known members and then every unknown one without checking names, so
  // `name` appears twice.
  EXPECT_EQ(json::to_json(call), R"({"arguments":"{}","name":"f","name":"g"})");
  // In the value form, a later member of the same name replaces the earlier one, so only the
  // unknown "g" remains, in the known member's place.
  EXPECT_EQ(json::to_string(FunctionCall::to_value(call)), R"({"arguments":"{}","name":"g"})");
}

}  // namespace
}  // namespace corvane::openai
