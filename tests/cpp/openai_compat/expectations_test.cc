// Every record of the chat-completions wire model names itself when a value of
// the wrong kind stands where it should be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/response.h"
#include "gateway/openai_compat/api/chat_completions/stream.h"

namespace corvane::openai {
namespace {

// The faults of reading one value as each record in turn.
template <class... Records>
struct RecordList {
  // Expands the pack once per record, so the vector holds the faults in the order the records are
  // given to RecordList. Each read is expected to fail, since only its error text is kept.
  static std::vector<std::string> faults_from_text(std::string_view text) {
    return {json::from_json<Records>(text).error().to_string()...};
  }
  // Works like the text form but starts from an already built json::Value, so the faults carry no
  // line and column.
  static std::vector<std::string> faults_from_value(const json::Value& value) {
    return {json::from_value<Records>(value).error().to_string()...};
  }
};

using AllRecords = RecordList<
    CreateChatCompletionRequest, ChatCompletionRequestMessage, ChatCompletionRequestMessageContentPartText,
    ChatCompletionRequestMessageContentPartImage, ImageUrl, ChatCompletionRequestMessageContentPartAudio,
    InputAudio, ChatCompletionRequestMessageContentPartFile, FileContent,
    ChatCompletionRequestMessageContentPartRefusal, ChatCompletionStreamOptions, ChatCompletionTool,
    FunctionObject, ChatCompletionNamedToolChoice, ToolChoiceFunction, ResponseFormatSimple,
    ResponseFormatJsonSchema, JsonSchemaDefinition, ChatCompletionMessageToolCall, Function,
    ChatCompletionMessageCustomToolCall, Custom, CreateChatCompletionResponse, Choice,
    ChatCompletionResponseMessage, Annotation, AnnotationURLCitation, ChatCompletionAudio, FunctionCall,
    ChoiceLogprobs, ChatCompletionTokenLogprob, TopLogprob, CompletionUsage, CompletionTokensDetails,
    PromptTokensDetails, ChatCompletionModeration, ChatCompletionModerationResults, ModerationResultBody,
    ChatCompletionModerationError, CreateChatCompletionStreamResponse, StreamChoice,
    ChatCompletionStreamResponseDelta, DeltaFunctionCall, ChatCompletionMessageToolCallChunk,
    ToolCallChunkFunction>;

// Each record is read from three wrong kinds of input and must report a type fault that names it.
// Comparing whole vectors also checks that the faults come out in pack order.
TEST(WireRecordExpectations, EveryRecordNamesItselfWhenMetByAValueOfTheWrongKind) {
  // Must list the records in exactly the order of AllRecords, because entry i of each expected
  // vector is compared with the fault of the i-th type in the pack.
  const std::vector<std::string> names = {"CreateChatCompletionRequest",
                                          "ChatCompletionRequestMessage",
                                          "ChatCompletionRequestMessageContentPartText",
                                          "ChatCompletionRequestMessageContentPartImage",
                                          "ImageUrl",
                                          "ChatCompletionRequestMessageContentPartAudio",
                                          "InputAudio",
                                          "ChatCompletionRequestMessageContentPartFile",
                                          "FileContent",
                                          "ChatCompletionRequestMessageContentPartRefusal",
                                          "ChatCompletionStreamOptions",
                                          "ChatCompletionTool",
                                          "FunctionObject",
                                          "ChatCompletionNamedToolChoice",
                                          "ToolChoiceFunction",
                                          "ResponseFormatSimple",
                                          "ResponseFormatJsonSchema",
                                          "JsonSchemaDefinition",
                                          "ChatCompletionMessageToolCall",
                                          "Function",
                                          "ChatCompletionMessageCustomToolCall",
                                          "Custom",
                                          "CreateChatCompletionResponse",
                                          "Choice",
                                          "ChatCompletionResponseMessage",
                                          "Annotation",
                                          "AnnotationURLCitation",
                                          "ChatCompletionAudio",
                                          "FunctionCall",
                                          "ChoiceLogprobs",
                                          "ChatCompletionTokenLogprob",
                                          "TopLogprob",
                                          "CompletionUsage",
                                          "CompletionTokensDetails",
                                          "PromptTokensDetails",
                                          "ChatCompletionModeration",
                                          "ChatCompletionModerationResults",
                                          "ModerationResultBody",
                                          "ChatCompletionModerationError",
                                          "CreateChatCompletionStreamResponse",
                                          "StreamChoice",
                                          "ChatCompletionStreamResponseDelta",
                                          "DeltaFunctionCall",
                                          "ChatCompletionMessageToolCallChunk",
                                          "ToolCallChunkFunction"};
  // Fixes the name count at 45, the number of types listed in AllRecords, so a name dropped from
  // this list stops the test here instead of showing up as a long vector mismatch.
  ASSERT_EQ(names.size(), 45u);

  std::vector<std::string> from_text, from_value, from_array;
  for (const std::string& name : names) {
    // Column 4 is just past the four characters of `true`: a scalar of the wrong kind is reported
    // after it has been read.
    from_text.push_back("invalid type: boolean `true`, expected struct " + name + " at line 1 column 4");
    from_value.push_back("invalid type: string \"x\", expected struct " + name);
    // Column 0 is the start of `[1]`: a sequence of the wrong kind is reported before its elements
    // are read, unlike the boolean case.
    from_array.push_back("invalid type: sequence, expected struct " + name + " at line 1 column 0");
  }
  EXPECT_EQ(AllRecords::faults_from_text("true"), from_text);
  EXPECT_EQ(AllRecords::faults_from_text("[1]"), from_array);
  // The value form has no text position, so each fault ends at the record's name.
  EXPECT_EQ(AllRecords::faults_from_value(json::Value("x")), from_value);
}

}  // namespace
}  // namespace corvane::openai
