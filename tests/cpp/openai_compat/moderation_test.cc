/*
 * Checks the moderation verdict of a chat completion reply. ModerationOutcome is read by shape, as
 * a results form or else an error form, and ChatCompletionModeration requires both `input` and
 * `output` outcomes. take_moderation_field removes the `moderation` member from a parsed object.
 * Tables pair input text with either a tagged rewrite or the reader's error text. Inside a whole
 * reply a verdict that does not read fails the reply, while the take path turns any such verdict
 * into absent, and the value forms must write the same text as the text forms.
 */
#include "gateway/openai_compat/api/chat_completions/moderation.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/response.h"
#include "json/reader.h"
#include "openai_compat/wire_testing.h"

namespace corvane::openai {
namespace {

using testing::Row;

// The only fault reported when neither form reads. It does not carry which member of which form
// failed.
constexpr std::string_view kNoForm = "data did not match any variant of untagged enum ModerationOutcome";

// Prefixes the chosen form: variant index 0 is the results form, and any other index is the error
// form.
std::string outcome_form(std::string_view text) {
  auto outcome = json::from_json<ModerationOutcome>(text);
  if (!outcome) return outcome.error().to_string();
  return std::string(outcome->index() == 0 ? "results " : "error ") + json::to_json(*outcome);
}

// One result body with the members given first, then whatever is missing of
// the six known ones.
std::string body(std::string_view first) {
  // The argument must end with a comma, since the five remaining members are appended straight
  // after it.
  return "{" + std::string(first) +
         R"("category_applied_input_types":{},"category_scores":{},"flagged":false,"model":"m","type":"t"})";
}

// The results form is tried first, so a shape holding both sets of members reads as results, with
// `code` and `message` kept as unknown members written after the known ones. An error shape keeps
// `model` as unknown. In `categories` a repeated key keeps its first place and its last value, and
// scores are rewritten as doubles, 1 as 1.0 and 1e2 as 100.0. A failure is reported at the end of
// the whole outcome: `{"code":1,"message":"x","type":"t"}` is 35 characters, hence column 35.
TEST(Moderation, AnOutcomeIsResultsThenErrorByShape) {
  const std::string no_form = std::string(kNoForm) + " at line 1 column ";
  const Row rows[] = {
      {R"({"type":"t","results":[],"model":"m"})", R"(results {"model":"m","results":[],"type":"t"})"},
      {R"({"type":"t","message":"busy","code":"c"})", R"(error {"code":"c","message":"busy","type":"t"})"},
      {R"({"model":"m","results":[],"type":"t","code":"c","message":"x"})",
       R"(results {"model":"m","results":[],"type":"t","code":"c","message":"x"})"},
      {R"({"code":"c","model":"m","message":"x","type":"t"})",
       R"(error {"code":"c","message":"x","type":"t","model":"m"})"},
      {R"({"model":"m","type":"t","results":[)" +
           body(R"("categories":{"hate":true,"sex":false,"hate":false},)") + "]}",
       R"(results {"model":"m","results":[{"categories":{"hate":false,"sex":false},"category_applied_input_types":{},"category_scores":{},"flagged":false,"model":"m","type":"t"}],"type":"t"})"},
      {R"({"model":"m","type":"t","results":[{"category_scores":{"a":1,"b":0.25,"c":1e2},"categories":{},"category_applied_input_types":{"a":["text","image"],"b":[]},"flagged":true,"model":"m","type":"t","id":7}]})",
       R"(results {"model":"m","results":[{"categories":{},"category_applied_input_types":{"a":["text","image"],"b":[]},"category_scores":{"a":1.0,"b":0.25,"c":100.0},"flagged":true,"model":"m","type":"t","id":7}],"type":"t"})"},
      // Shapes of neither form.
      {R"({"code":1,"message":"x","type":"t"})", no_form + "35"},
      {R"({"model":"m","type":"t","results":[{"categories":{},"category_applied_input_types":{},"category_scores":{},"flagged":"yes","model":"m","type":"t"}]})",
       no_form + "148"},
      {R"({"model":"m","type":"t","results":[)" + body(R"("categories":{"a":1},)") + "]}", no_form + "153"},
      {R"({"model":"m","results":[]})", no_form + "26"},
      {R"({"code":"c","message":"x","type":"t","type":"t"})", no_form + "48"},
      {"null", no_form + "4"},
      {"[]", no_form + "2"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome_form(row.given), row.want) << row.given;
}

TEST(Moderation, AReplyFailsWholeOnAVerdictThatDoesNotRead) {
  auto outcome = [](std::string_view moderation) {
    // The text before the verdict is 73 characters, so `{}` closes at column 75. A verdict with
    // only `input` (9 + 37 + 1 characters) closes at 120, where its missing member is reported.
    const std::string body = R"({"id":"i","choices":[],"created":1,"model":"m","object":"o","moderation":)" +
                             std::string(moderation) + "}";
    auto reply = CreateChatCompletionResponse::read_json(body);
    if (!reply) return reply.error().to_string();
    std::string out;
    reply->write_json(out);
    // Keeps only the text from the `moderation` key on, which ends with the verdict and the
    // reply's closing brace.
    return out.substr(out.find("\"moderation\""));
  };
  constexpr std::string_view kError = R"({"code":"c","message":"x","type":"t"})";
  const std::string error(kError);
  // The known `input` and `output` are written first and the unknown `extra` after them.
  EXPECT_EQ(outcome(R"({"input":)" + error + R"(,"extra":1,"output":)" + error + "}"),
            R"("moderation":{"input":)" + error + R"(,"output":)" + error + R"(,"extra":1}})");
  EXPECT_EQ(outcome(R"({"input":)" + error + "}"), "missing field `output` at line 1 column 120");
  EXPECT_EQ(outcome("{}"), "missing field `input` at line 1 column 75");
  // Null matches neither outcome form, and the fault falls at column 86, just past the first null
  // (73 + 13).
  EXPECT_EQ(outcome(R"({"input":null,"output":null})"), std::string(kNoForm) + " at line 1 column 86");
  EXPECT_EQ(outcome(R"({"input":)" + error + R"(,"input":)" + error + "}"),
            "duplicate field `input` at line 1 column 127");
  // A syntax fault inside the verdict is reported as a syntax fault, not as a form mismatch.
  EXPECT_EQ(outcome(R"({"input":{"code":"c",}})"), "trailing comma at line 1 column 95");
}

std::string take(std::string_view object_text) {
  auto parsed = json::parse(object_text);
  EXPECT_TRUE(parsed) << object_text;
  // Takes from the object in place, so the printed object shows what the take left behind.
  const json::Tri<ChatCompletionModeration> taken = take_moderation_field(parsed->as_object());
  const std::string result = taken.is_absent() ? "absent"
                             : taken.is_null() ? "null"
                                               : json::to_json(taken.value());
  return result + " / " + json::to_string(*parsed);
}

// Anything that does not read as a full verdict is removed and reported as absent: a string, an
// empty object, a missing `output`, or an integer `code`. The last member fills the removed
// member's place, as `C` does in the second row.
TEST(Moderation, TakeIsLenientAndLeavesTheRestSwapRemoved) {
  const std::string error = R"({"code":"c","message":"x","type":"t"})";
  const Row rows[] = {
      {R"({"A":1,"B":2})", R"(absent / {"A":1,"B":2})"},
      {R"({"A":1,"moderation":null,"B":2,"C":3})", R"(null / {"A":1,"C":3,"B":2})"},
      {R"({"A":1,"B":2,"moderation":"flagged"})", R"(absent / {"A":1,"B":2})"},
      {R"({"moderation":{},"A":1})", R"(absent / {"A":1})"},
      {R"({"moderation":[]})", R"(absent / {})"},
      {R"({"moderation":{"input":)" + error + "}}", R"(absent / {})"},
      {R"({"moderation":{"input":)" + error + R"(,"output":{"code":5,"message":"x","type":"t"}}})",
       R"(absent / {})"},
      {R"({"moderation":{"output":)" + error + R"(,"k":[1],"input":)" + error + "},\"A\":0}",
       R"({"input":)" + error + R"(,"output":)" + error + R"(,"k":[1]} / {"A":0})"},
  };
  for (const Row& row : rows) EXPECT_EQ(take(row.given), row.want) << row.given;
}

TEST(Moderation, AVerdictSurvivesTheTripThroughAValueAndBack) {
  const std::string text =
      R"({"input":{"model":"omni","results":[{"categories":{"hate":false,"violence":true},)"
      R"("category_applied_input_types":{"hate":["text"],"violence":["text","image"]},)"
      R"("category_scores":{"hate":0.001,"violence":1.0},"flagged":true,"model":"omni","type":"m","id":"r"}],)"
      R"("type":"results","v":1},"output":{"code":"c","message":"down","type":"error","model":"m"},"extra":{"z":0}})";
  auto read = json::from_json<ChatCompletionModeration>(text);
  ASSERT_TRUE(read);
  json::Object carrier;
  // A member placed ahead of `moderation` shows that the verdict is found by name, not by
  // position.
  carrier.insert("before", json::Value(1));
  carrier.insert("moderation", ChatCompletionModeration::to_value(*read));
  // Unknown members at every depth keep their places through the value form: `id`, `v`, the
  // error's `model` and `extra`.
  EXPECT_EQ(json::to_string(carrier.find("moderation") ? *carrier.find("moderation") : json::Value()), text);
  // Taking it from the carrier reads the verdict back from the value form, and the result must
  // equal the record read from text.
  const json::Tri<ChatCompletionModeration> taken = take_moderation_field(carrier);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken.value(), *read);
  EXPECT_EQ(json::to_string(ChatCompletionModeration::to_value(json::Tri<ChatCompletionModeration>::null())),
            "null");

  json::Object outcome;
  // Writes one outcome as a member named by the caller. Here it is the error form, with its
  // unknown `model` after the known members.
  ModerationOutcome::to_value(outcome, "output", read->output);
  EXPECT_EQ(json::to_string(outcome),
            R"({"output":{"code":"c","message":"down","type":"error","model":"m"}})");
  auto back = ModerationOutcome::from_value(outcome.find("output") ? *outcome.find("output") : json::Value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, read->output);
  // A string matches neither form. Read from a value, the fault carries no position.
  auto neither = ModerationOutcome::from_value(json::Value("x"));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().to_string(), kNoForm);

  // A score that is not finite is written as null in both forms.
  ModerationResultBody result;
  // The infinite score is the body's only set value. A default body writes empty maps, false and
  // empty strings.
  result.category_scores.insert("x", std::numeric_limits<double>::infinity());
  EXPECT_EQ(
      json::to_json(result),
      R"({"categories":{},"category_applied_input_types":{},"category_scores":{"x":null},"flagged":false,"model":"","type":""})");
  EXPECT_EQ(json::to_string(json::to_value(result)), json::to_json(result));
}

}  // namespace
}  // namespace corvane::openai
