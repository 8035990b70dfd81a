/*
 * Checks ChoiceLogprobs and its lists of ChatCompletionTokenLogprob entries on each path that
 * reads or writes them: text in and out through round_trip, json::Value forms, the consuming forms
 * that move the lists, and take_logprobs_field, which pulls the `logprobs` member out of a parsed
 * object. Each table row pairs input text with either the text written back or the reader's error
 * text with its line and column. Reading as a record is strict and reports the first fault with
 * its position, while the take and from_taken paths turn any value that does not read into absent.
 * Known members are written in declaration order and unknown members follow in arrival order.
 */
#include "gateway/openai_compat/api/chat_completions/logprobs.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/reader.h"
#include "openai_compat/wire_testing.h"

namespace corvane::openai {
namespace {

using testing::round_trip;
using testing::Row;

// A `logprobs` object whose `content` holds the one entry given.
std::string entry(std::string_view e) { return R"({"content":[)" + std::string(e) + "]}"; }

TEST(TokenLogprobs, ReadAndWriteByTheMemberClasses) {
  // Columns count from the start of the whole text, and entry() adds the 12-character prefix
  // `{"content":[`. In the `token` row the entry object is 32 characters long, so the fault lands
  // on its closing brace at 12 + 32 = 44, the point where missing members are noticed. The second
  // `content` key ends at column 23, where the duplicate is reported.
  const Row rows[] = {
      {"{}", "{}"},
      {R"({"content":null})", R"({"content":null})"},
      {R"({"refusal":[],"content":null,"x":{}})", R"({"content":null,"refusal":[],"x":{}})"},
      {R"({"content":[],"content":[]})", "duplicate field `content` at line 1 column 23"},
      {R"({"content":"x"})", R"(invalid type: string "x", expected a sequence at line 1 column 14)"},
      {R"({"content":[[]]})",
       "invalid type: sequence, expected struct ChatCompletionTokenLogprob at line 1 column 12"},
      // bytes: always written, null when missing.
      {entry(R"({"token":"a","logprob":0,"top_logprobs":[]})"),
       entry(R"({"token":"a","bytes":null,"logprob":0.0,"top_logprobs":[]})")},
      {entry(R"({"token":"a","bytes":null,"logprob":-1,"top_logprobs":[]})"),
       entry(R"({"token":"a","bytes":null,"logprob":-1.0,"top_logprobs":[]})")},
      {entry(
           R"({"z":1,"logprob":-0.25,"top_logprobs":[{"logprob":-2,"bytes":[],"token":"b","top_logprobs":[],"y":2}],"token":"Hi","bytes":[72,105],"a":0})"),
       entry(
           R"({"token":"Hi","bytes":[72,105],"logprob":-0.25,"top_logprobs":[{"token":"b","bytes":[],"logprob":-2.0,"top_logprobs":[],"y":2}],"z":1,"a":0})")},
      // Required members, in declaration order.
      {entry(R"({"bytes":null,"top_logprobs":[]})"), "missing field `token` at line 1 column 44"},
      {entry(R"({"token":"a","logprob":0})"), "missing field `top_logprobs` at line 1 column 37"},
      {entry(R"({"token":"a","logprob":0,"top_logprobs":null})"),
       "invalid type: null, expected a sequence at line 1 column 56"},
      {entry(R"({"token":"a","logprob":0,"top_logprobs":[{"token":"b"}]})"),
       "missing field `logprob` at line 1 column 66"},
      {entry(R"({"token":"a","logprob":0,"top_logprobs":[7]})"),
       "invalid type: integer `7`, expected struct TopLogprob at line 1 column 54"},
      // Member kinds.
      {entry(R"({"token":"a","token":"b"})"), "duplicate field `token` at line 1 column 32"},
      {entry(R"({"token":1})"), "invalid type: integer `1`, expected a string at line 1 column 22"},
      {entry(R"({"token":"a","logprob":"x"})"),
       R"(invalid type: string "x", expected f64 at line 1 column 38)"},
      {entry(R"({"token":"a","logprob":null})"), "invalid type: null, expected f64 at line 1 column 39"},
      {entry(R"({"bytes":[255,256]})"), "invalid value: integer `256`, expected u8 at line 1 column 29"},
      {entry(R"({"bytes":[1.5]})"), "invalid type: floating point `1.5`, expected u8 at line 1 column 25"},
      {entry(R"({"bytes":[-1]})"), "invalid value: integer `-1`, expected u8 at line 1 column 24"},
      {entry(R"({"bytes":"Hi"})"), R"(invalid type: string "Hi", expected a sequence at line 1 column 25)"},
  };
  // round_trip yields either the rewritten text or the error text, so one comparison covers both
  // kinds of row. Streaming the given text names the failing row.
  for (const Row& row : rows) EXPECT_EQ(round_trip<ChoiceLogprobs>(row.given), row.want) << row.given;
}

// What a take gives and leaves: "absent", "null" or the record, then the object left.
std::string take(std::string_view object_text) {
  auto parsed = json::parse(object_text);
  EXPECT_TRUE(parsed) << object_text;
  json::Object& object = parsed->as_object();
  // Removes the `logprobs` member whether or not it reads, and the object's last member fills its
  // slot. The object is printed after the take to show this.
  const json::Tri<ChoiceLogprobs> taken = take_logprobs_field(object);
  // A Tri is absent, null or a value, and only the value state is written out as JSON.
  const std::string result = taken.is_absent() ? "absent"
                             : taken.is_null() ? "null"
                                               : json::to_json(taken.value());
  return result + " / " + json::to_string(*parsed);
}

// Any member that will not read is dropped and reported as absent instead of failing: a string, a
// number, a content entry missing `top_logprobs`, or a byte of 300 in `refusal`. In the second row
// `c`, the last member, moves into the removed member's place, while a member that was already
// last leaves the order as it was.
TEST(TokenLogprobs, TakeIsLenientAndLeavesTheRestSwapRemoved) {
  const Row rows[] = {
      {R"({"a":1,"b":2})", R"(absent / {"a":1,"b":2})"},
      {R"({"a":1,"logprobs":null,"b":2,"c":3})", R"(null / {"a":1,"c":3,"b":2})"},
      {R"({"a":1,"b":2,"logprobs":null})", R"(null / {"a":1,"b":2})"},
      {R"({"logprobs":"high","a":1})", R"(absent / {"a":1})"},
      {R"({"logprobs":[],"a":1})", R"(absent / {"a":1})"},
      {R"({"logprobs":5})", R"(absent / {})"},
      {R"({"logprobs":true})", R"(absent / {})"},
      {R"({"logprobs":{"content":"x"}})", R"(absent / {})"},
      {R"({"logprobs":{"content":[{"token":"a","logprob":0}]}})", R"(absent / {})"},
      {R"({"logprobs":{"refusal":[{"token":"a","logprob":0,"top_logprobs":[],"bytes":[300]}]}})",
       R"(absent / {})"},
      {R"({"x":0,"logprobs":{"k":1,"refusal":null,"content":[{"top_logprobs":[],"token":"a","logprob":1}]},"y":0})",
       R"({"content":[{"token":"a","bytes":null,"logprob":1.0,"top_logprobs":[]}],"refusal":null,"k":1} / {"x":0,"y":0})"},
      {R"({"logprobs":{}})", R"({} / {})"},
  };
  for (const Row& row : rows) EXPECT_EQ(take(row.given), row.want) << row.given;
}

// The consuming forms that carry a long list between the wire and the neutral
// reply read and write exactly as the copying ones.
TEST(TokenLogprobs, ConsumingFormsReadAndWriteAsTheCopyingOnes) {
  // An empty string stands for a member that was not there at all, so from_taken receives an empty
  // optional. Otherwise the parsed value is moved in.
  const auto taken = [](std::string_view given) {
    std::optional<json::Value> value;
    if (!given.empty()) value = *json::parse(given);
    json::Tri<ChoiceLogprobs> read = ChoiceLogprobs::from_taken(std::move(value));
    // to_value is only reached for the null and value states. Absent is named directly.
    return read.is_absent() ? std::string("absent") : json::to_string(ChoiceLogprobs::to_value(read));
  };
  // Leniency is the same as in the take: a scalar, an array, a list of the wrong kind or one bad
  // entry each make the whole record absent.
  const Row rows[] = {
      {"", "absent"},
      {"null", "null"},
      {"5", "absent"},
      {"[]", "absent"},
      {"{}", "{}"},
      {R"({"content":"x"})", "absent"},
      {R"({"refusal":{}})", "absent"},
      {R"({"content":[{"token":"a","logprob":0}]})", "absent"},
      {R"({"content":[{"token":"a","logprob":0,"top_logprobs":[]},7]})", "absent"},
      {R"({"refusal":[{"token":"a","logprob":0,"top_logprobs":[],"bytes":[300]}]})", "absent"},
      // Members keep their order around the lists, which are read apart.
      {R"({"k":1,"refusal":null,"content":[{"top_logprobs":[],"token":"a","logprob":1}],"z":[]})",
       R"({"content":[{"token":"a","bytes":null,"logprob":1.0,"top_logprobs":[]}],)"
       R"("refusal":null,"k":1,"z":[]})"},
      {R"({"content":null,"x":0,"refusal":[]})", R"({"content":null,"refusal":[],"x":0})"},
  };
  for (const Row& row : rows) EXPECT_EQ(taken(row.given), row.want) << row.given;

  // Already in the writer's own form: declaration order, doubles with a fraction or exponent, and
  // unknown members `r`, `u` and `x` at three depths. An exact match therefore shows the moved
  // lists lost nothing.
  const std::string text =
      R"({"content":[{"token":"Hi","bytes":[72,105],"logprob":-0.25,"top_logprobs":[{"token":"Hey",)"
      R"("bytes":null,"logprob":-1.5e-7,"r":1}],"u":2},{"token":"!","bytes":null,"logprob":-1.0,)"
      R"("top_logprobs":[]}],"refusal":null,"x":[]})";
  auto logprobs = json::from_json<ChoiceLogprobs>(text);
  ASSERT_TRUE(logprobs);
  // Moving the read result into a Tri selects the consuming overload of to_value.
  json::Tri<ChoiceLogprobs> consumed = std::move(*logprobs);
  EXPECT_EQ(json::to_string(ChoiceLogprobs::to_value(std::move(consumed))), text);
  // The null state writes as a bare JSON null.
  EXPECT_EQ(json::to_string(ChoiceLogprobs::to_value(json::Tri<ChoiceLogprobs>::null())), "null");
}

TEST(TokenLogprobs, ValueFormsMatchTheTextForm) {
  const std::string text =
      R"({"content":[{"token":"Hi","bytes":[72,105],"logprob":-0.25,"top_logprobs":[{"token":"Hey","bytes":null,"logprob":-1.5e-7,"r":1}],"u":2}],"refusal":null,"x":[]})";
  auto logprobs = json::from_json<ChoiceLogprobs>(text);
  ASSERT_TRUE(logprobs);
  // The copying to_value on the parsed record must give back the same text that went in.
  EXPECT_EQ(json::to_string(ChoiceLogprobs::to_value(*logprobs)), text);
  EXPECT_EQ(json::to_string(ChoiceLogprobs::to_value(json::Tri<ChoiceLogprobs>::null())), "null");

  // list_to_value appends one named member: a null list writes null, a default (absent) Tri writes
  // nothing, and a value writes the array. Members stay in call order, so `refusal` comes before
  // `content`.
  json::Object built;
  ChatCompletionTokenLogprob::list_to_value(built, "refusal", logprobs->refusal);
  ChatCompletionTokenLogprob::list_to_value(built, "absent", json::Tri<ChatCompletionTokenLogprob::List>());
  ChatCompletionTokenLogprob::list_to_value(built, "content", logprobs->content);
  EXPECT_EQ(json::to_string(built),
            R"({"refusal":null,"content":)" + json::to_json(logprobs->content.value()) + "}");

  // Reads the content list back from a parsed copy of its own text, and it must equal the original
  // entries.
  auto list =
      ChatCompletionTokenLogprob::list_from_value(*json::parse(json::to_json(logprobs->content.value())));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, logprobs->content.value());
  // A default json::Value is null, which reads successfully as a list Tri with no value.
  auto null_list = ChatCompletionTokenLogprob::list_from_value(json::Value());
  ASSERT_TRUE(null_list);
  EXPECT_FALSE(null_list->has_value());
  // The entry lacks `logprob`. Read from a value, the fault has no position.
  auto bad =
      ChatCompletionTokenLogprob::list_from_value(*json::parse(R"([{"token":"a","top_logprobs":[]}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "missing field `logprob`");

  // A logprob that is not finite is written as null, in both forms.
  ChatCompletionTokenLogprob infinite;
  // Only token and logprob are set. The expected text shows that a default entry writes null
  // `bytes` and an empty `top_logprobs`.
  infinite.token = "t";
  infinite.logprob = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::to_json(infinite), R"({"token":"t","bytes":null,"logprob":null,"top_logprobs":[]})");
  // The value path must render exactly as the text writer does, including the null for the
  // infinite logprob.
  EXPECT_EQ(json::to_string(json::to_value(infinite)), json::to_json(infinite));
}

}  // namespace
}  // namespace corvane::openai
