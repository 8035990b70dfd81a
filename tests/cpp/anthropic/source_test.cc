/*
 * Checks that source_from_value reads each kind of media source object and writes it back through
 * value_round_trip, which also checks that the text and value writers agree. Known kinds come out
 * with `type` first, then the kind's own members, then any extra members. Kinds it does not
 * recognise, including a differently cased or empty `type`, pass through member for member.
 * Malformed input fails with text naming the missing or mistyped member. Any value that is not an
 * object reports a missing `type`.
 */
#include "gateway/anthropic/api/messages/source.h"

#include <gtest/gtest.h>

#include "anthropic/wire_testing.h"

namespace corvane::anthropic {
namespace {

using testing::Row;
using testing::value_round_trip;

// Extra members keep the order left after `type` is taken out, and taking it out moves the last
// member into its place. In the third row `U2` lands where `type` stood and so comes before `U1`.
// When `type` is already last, as in the fifth row, the others keep their order.
TEST(Source, ReadsEachKindAndKeepsOthersWhole) {
  const Row rows[] = {
      {R"({"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="})",
       R"({"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="})"},
      {R"({"data":"%PDF","type":"base64","media_type":"application/pdf"})",
       R"({"type":"base64","media_type":"application/pdf","data":"%PDF"})"},
      {R"({"type":"url","url":"https://example.com/a.png","U1":1,"U2":[2]})",
       R"({"type":"url","url":"https://example.com/a.png","U2":[2],"U1":1})"},
      {R"({"url":"u","type":"url","U1":1})", R"({"type":"url","url":"u","U1":1})"},
      {R"({"url":"u","U1":1,"U2":2,"type":"url"})", R"({"type":"url","url":"u","U1":1,"U2":2})"},
      {R"({"type":"text","media_type":"text/plain","data":""})",
       R"({"type":"text","media_type":"text/plain","data":""})"},
      {R"({"type":"file","file_id":"file_011CNha8iCJcU1wXNR6q4V8w"})",
       R"({"type":"file","file_id":"file_011CNha8iCJcU1wXNR6q4V8w"})"},
      // Unknown kinds pass through exactly, wherever `type` stands.
      {R"({"media_type":"image/png","type":"BASE64","data":"x"})",
       R"({"media_type":"image/png","type":"BASE64","data":"x"})"},
      {R"({"type":"","url":"u"})", R"({"type":"","url":"u"})"},
      {R"({"file_id":"f","type":"content_block","content":[{"type":"text","text":"t"}]})",
       R"({"file_id":"f","type":"content_block","content":[{"type":"text","text":"t"}]})"},
      // Faults.
      {R"({"type":"file"})", "missing field `file_id`"},
      {R"({"type":"text"})", "missing field `media_type`"},
      {R"({"type":"base64","media_type":"image/png"})", "missing field `data`"},
      {R"({"type":"base64","media_type":"image/png","data":12})",
       "invalid type: integer `12`, expected a string"},
      {R"({"type":"url","url":null})", "invalid type: null, expected a string"},
      {R"({"type":5,"url":"u"})", "`type` must be a string naming the variant, found 5"},
      {R"({"type":null})", "`type` must be a string naming the variant, found null"},
      {R"({"type":["url"]})", R"(`type` must be a string naming the variant, found ["url"])"},
      {R"("https://example.com")", "missing field `type`"},
      {"7", "missing field `type`"},
      {"null", "missing field `type`"},
      {R"(["url"])", "missing field `type`"},
  };
  // value_round_trip gives either the written text or the fault's display text, so one string
  // comparison covers both outcomes. Streaming the given text names the failing row.
  for (const Row& row : rows)
    EXPECT_EQ(value_round_trip(row.given, source_from_value), row.want) << row.given;
}

// source_to_value must give the same member order and extra members as the text writer, here the
// unknown `k` with its array.
TEST(Source, ValueWriterGivesTheSameObject) {
  auto source = source_from_value(json::parse(R"({"type":"url","url":"u","k":[1]})").value());
  ASSERT_TRUE(source);
  EXPECT_EQ(json::to_string(source_to_value(*source)), R"({"type":"url","url":"u","k":[1]})");
}

}  // namespace
}  // namespace corvane::anthropic
