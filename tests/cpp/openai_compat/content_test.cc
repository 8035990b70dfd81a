/*
 * Tests for reading and writing chat-completion message content. A content part is read by trying
 * each typed form in turn and keeping the first whose members fit; anything else falls back to a
 * raw value. Content itself must be a string, a list of parts or null. Each test reads through
 * json::from_json or the request reader and then writes the result back. It compares either the
 * form chosen and the text written, or the error message with its position in the enclosing
 * request text. The last test checks that writing through a value gives the same text as writing
 * directly.
 */
#include "gateway/openai_compat/api/chat_completions/content.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "openai_compat/wire_testing.h"

namespace corvane::openai {
namespace {

using testing::Row;

// The form a content part was read as, then the part written back.
std::string part_form(std::string_view text) {
  // Indexed by the part's variant index, so the names must follow the order of the alternatives;
  // the file test below confirms that index 3 is the file part and index 4 the refusal.
  static constexpr const char* kForms[] = {"text", "image", "audio", "file", "refusal", "raw"};
  auto part = json::from_json<ChatCompletionRequestMessageContentPart>(text);
  // Every part read in this test succeeds, because anything that fits no typed form still reads as
  // raw.
  if (!part) return part.error().to_string();
  return std::string(kForms[part->index()]) + " " + json::to_json(*part);
}

TEST(RequestMessageContent, APartIsTheFirstFormItsMembersFitWhateverItsType) {
  // The `type` string is not checked: a part whose members fit the text form reads as text even
  // when tagged image_url, and a non-string type with text still falls through only if no typed
  // form fits.
  const Row rows[] = {
      {R"({"type":"text","text":"hi"})", R"(text {"type":"text","text":"hi"})"},
      {R"({"type":"image_url","text":"hi"})", R"(text {"type":"image_url","text":"hi"})"},
      {R"({"type":7,"text":"hi"})", R"(raw {"type":7,"text":"hi"})"},
      {R"({"type":"text"})", R"(raw {"type":"text"})"},
      {R"({"type":"text","text":null})", R"(raw {"type":"text","text":null})"},
      // A stray `text` beside `image_url` makes a text part; the image goes
      // among its unknown members, written after `text`.
      {R"({"type":"image_url","image_url":{"url":"u"},"text":"t"})",
       R"(text {"type":"image_url","text":"t","image_url":{"url":"u"}})"},
      // A repeated `type` fails every typed form; the raw value keeps the name
      // once, at its first place, with its later value.
      {R"({"type":"a","text":"t","type":"b"})", R"(raw {"type":"b","text":"t"})"},
      {R"({"type":"text","text":"t","x":1,"y":2,"x":3})", R"(text {"type":"text","text":"t","x":3,"y":2})"},
      // Images.
      {R"({"image_url":{"detail":"low","url":"u","w":1},"type":"image_url"})",
       R"(image {"type":"image_url","image_url":{"url":"u","detail":"low","w":1}})"},
      {R"({"type":"image_url","image_url":{"url":"u","detail":null}})",
       R"(image {"type":"image_url","image_url":{"url":"u"}})"},
      {R"({"type":"image_url","image_url":{"url":"u","detail":5}})",
       R"(raw {"type":"image_url","image_url":{"url":"u","detail":5}})"},
      {R"({"type":"image_url","image_url":"u"})", R"(raw {"type":"image_url","image_url":"u"})"},
      // Audio.
      {R"({"type":"input_audio","input_audio":{"format":"wav","data":"AA=="}})",
       R"(audio {"type":"input_audio","input_audio":{"data":"AA==","format":"wav"}})"},
      {R"({"type":"input_audio","input_audio":{"data":"AA=="}})",
       R"(raw {"type":"input_audio","input_audio":{"data":"AA=="}})"},
      // Files: every member optional, so an empty object is a file.
      {R"({"type":"file","file":{}})", R"(file {"type":"file","file":{}})"},
      {R"({"type":"file","file":{"filename":"a","file_id":null,"file_data":"d"}})",
       R"(file {"type":"file","file":{"file_data":"d","filename":"a"}})"},
      {R"({"type":"file","file":"f"})", R"(raw {"type":"file","file":"f"})"},
      {R"({"type":"file","file":{"file_id":1}})", R"(raw {"type":"file","file":{"file_id":1}})"},
      // Refusals.
      {R"({"refusal":"no","type":"refusal"})", R"(refusal {"type":"refusal","refusal":"no"})"},
      {R"({"type":"refusal","refusal":null})", R"(raw {"type":"refusal","refusal":null})"},
      // Anything else is kept as it is.
      {R"("plain")", R"(raw "plain")"},
      {"12.50", "raw 12.5"},
      {"null", "raw null"},
      {"[1,{}]", "raw [1,{}]"},
  };
  for (const Row& row : rows) EXPECT_EQ(part_form(row.given), row.want) << row.given;
}

TEST(RequestMessageContent, ContentIsTextOrAListAndNothingElse) {
  auto outcome = [](std::string_view content) {
    // The content starts at column 39 of this wrapper, so a bare 5 is reported at column 40, just
    // past the value.
    const std::string text = R"({"messages":[{"role":"user","content":)" + std::string(content) + "}]}";
    auto request = CreateChatCompletionRequest::from_json(text);
    if (!request) return request.error().to_string();
    // Writes the message back, showing the content exactly as it was kept.
    return json::to_json(request->messages[0]);
  };
  const Row rows[] = {
      {R"("")", R"({"role":"user","content":""})"},
      {"[]", R"({"role":"user","content":[]})"},
      {"null", R"({"role":"user","content":null})"},
      {R"(["s",1,null])", R"({"role":"user","content":["s",1,null]})"},
      {R"({"type":"text","text":"a part not in a list"})",
       "invalid input: data did not match any variant of untagged enum ChatCompletionRequestMessageContent "
       "at line 1 column 84"},
      {"5",
       "invalid input: data did not match any variant of untagged enum ChatCompletionRequestMessageContent "
       "at line 1 column 40"},
      {"true",
       "invalid input: data did not match any variant of untagged enum ChatCompletionRequestMessageContent "
       "at line 1 column 43"},
      // Faults of the JSON text inside the content are the reader's own.
      {R"([{"type":"text","text":"a"])", "invalid input: expected `,` or `}` at line 1 column 65"},
      {"[1e400]", "invalid input: number out of range at line 1 column 44"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(row.given), row.want) << row.given;
}

TEST(RequestMessageContent, ValueFormMatchesTheTextFormMemberForMember) {
  const std::string parts =
      R"([{"type":"text","text":"t","z":0},{"type":"image_url","image_url":{"url":"u","detail":"auto","k":[]},"y":1},)"
      R"({"type":"input_audio","input_audio":{"data":"d","format":"mp3"}},{"type":"file","file":{"file_id":"f"}},)"
      R"({"type":"refusal","refusal":"r"},{"b":1,"a":2}])";
  auto content = json::from_json<ChatCompletionRequestMessageContent>(parts);
  ASSERT_TRUE(content);
  // The text written back matches the input byte for byte, unknown members and their order
  // included.
  EXPECT_EQ(json::to_json(*content), parts);
  // The route through a json::Value must give the same text as the direct writer.
  EXPECT_EQ(json::to_string(ChatCompletionRequestMessageContent::to_value(*content)), parts);
  EXPECT_EQ(json::to_string(
                ChatCompletionRequestMessageContent::to_value(ChatCompletionRequestMessageContent("hi"))),
            R"("hi")");
  // A null held in the Tri wrapper writes as JSON null, not as a missing member.
  EXPECT_EQ(json::to_string(ChatCompletionRequestMessageContent::to_value(
                json::Tri<ChatCompletionRequestMessageContent>::null())),
            "null");

  const auto& list = std::get<std::vector<ChatCompletionRequestMessageContentPart>>(*content);
  // The per-part to_value includes the `type` tag alongside the part's own object.
  EXPECT_EQ(json::to_string(ChatCompletionRequestMessageContentPartFile::to_value(std::get<3>(list[3]))),
            R"({"type":"file","file":{"file_id":"f"}})");
  EXPECT_EQ(json::to_string(ChatCompletionRequestMessageContentPartRefusal::to_value(std::get<4>(list[4]))),
            R"({"type":"refusal","refusal":"r"})");
}

}  // namespace
}  // namespace corvane::openai
