// The content of one request message: a text, or an ordered list of parts.
//
// Nothing on the wire names a part's kind: every typed part accepts any
// string as its `type`, and a part becomes the first kind, in the order of
// the union, whose other members are present and of the right shape. Any
// other item is kept as the JSON value it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace corvane::openai {

// type accepts any string, so only a string text member decides this arm. For example,
// {"type":"image_url","text":"x"} reads as a text part because this arm comes first.
struct ChatCompletionRequestMessageContentPartText {
  std::string type;
  std::string text;
  // Holds members beyond record_fields, so a part with extra members still reads and keeps them.
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionRequestMessageContentPartText";
  static constexpr auto record_fields() {
    using R = ChatCompletionRequestMessageContentPartText;
    return std::tuple{json::required("type", &R::type), json::required("text", &R::text)};
  }
  friend bool operator==(const ChatCompletionRequestMessageContentPartText&,
                         const ChatCompletionRequestMessageContentPartText&) = default;
};

// Only url is required; detail stays absent when not sent.
struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ImageUrl";
  static constexpr auto record_fields() {
    return std::tuple{json::required("url", &ImageUrl::url), json::optional("detail", &ImageUrl::detail)};
  }
  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// The image_url member must read as an ImageUrl; an object lacking url fails this arm, and the
// item is tried against the later arms.
struct ChatCompletionRequestMessageContentPartImage {
  std::string type;
  ImageUrl image_url;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionRequestMessageContentPartImage";
  static constexpr auto record_fields() {
    using R = ChatCompletionRequestMessageContentPartImage;
    return std::tuple{json::required("type", &R::type), json::required("image_url", &R::image_url)};
  }
  friend bool operator==(const ChatCompletionRequestMessageContentPartImage&,
                         const ChatCompletionRequestMessageContentPartImage&) = default;
};

// Both members are required strings; the data is kept as sent, unread.
struct InputAudio {
  std::string data;
  std::string format;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "InputAudio";
  static constexpr auto record_fields() {
    return std::tuple{json::required("data", &InputAudio::data),
                      json::required("format", &InputAudio::format)};
  }
  friend bool operator==(const InputAudio&, const InputAudio&) = default;
};

// Read only when input_audio holds both data and format.
struct ChatCompletionRequestMessageContentPartAudio {
  std::string type;
  InputAudio input_audio;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionRequestMessageContentPartAudio";
  static constexpr auto record_fields() {
    using R = ChatCompletionRequestMessageContentPartAudio;
    return std::tuple{json::required("type", &R::type), json::required("input_audio", &R::input_audio)};
  }
  friend bool operator==(const ChatCompletionRequestMessageContentPartAudio&,
                         const ChatCompletionRequestMessageContentPartAudio&) = default;
};

// Every member optional: an empty object is a file.
struct FileContent {
  std::optional<std::string> file_data;
  std::optional<std::string> file_id;
  std::optional<std::string> filename;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "FileContent";
  static constexpr auto record_fields() {
    return std::tuple{json::optional("file_data", &FileContent::file_data),
                      json::optional("file_id", &FileContent::file_id),
                      json::optional("filename", &FileContent::filename)};
  }
  friend bool operator==(const FileContent&, const FileContent&) = default;
};

// FileContent accepts an empty object, so any item with a string type and an object file reads as
// a file part. This holds even when it also carries a refusal, since this arm is tried before the
// refusal arm.
struct ChatCompletionRequestMessageContentPartFile {
  std::string type;
  FileContent file;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionRequestMessageContentPartFile";
  static constexpr auto record_fields() {
    using R = ChatCompletionRequestMessageContentPartFile;
    return std::tuple{json::required("type", &R::type), json::required("file", &R::file)};
  }
  friend bool operator==(const ChatCompletionRequestMessageContentPartFile&,
                         const ChatCompletionRequestMessageContentPartFile&) = default;

  // Writes the part with the generic record writer, extra members included.
  [[nodiscard]] static json::Value to_value(const ChatCompletionRequestMessageContentPartFile& part);
};

// The last typed arm: an item with a string refusal that also matches an earlier arm, such as one
// with a string text, takes that earlier kind.
struct ChatCompletionRequestMessageContentPartRefusal {
  std::string type;
  std::string refusal;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionRequestMessageContentPartRefusal";
  static constexpr auto record_fields() {
    using R = ChatCompletionRequestMessageContentPartRefusal;
    return std::tuple{json::required("type", &R::type), json::required("refusal", &R::refusal)};
  }
  friend bool operator==(const ChatCompletionRequestMessageContentPartRefusal&,
                         const ChatCompletionRequestMessageContentPartRefusal&) = default;

  // Writes the part with the generic record writer.
  [[nodiscard]] static json::Value to_value(const ChatCompletionRequestMessageContentPartRefusal& part);
};

// The raw arm reads every value, so a list item never fails.
using ChatCompletionRequestMessageContentPart =
    json::Union<"ChatCompletionRequestMessageContentPart", ChatCompletionRequestMessageContentPartText,
                ChatCompletionRequestMessageContentPartImage, ChatCompletionRequestMessageContentPartAudio,
                ChatCompletionRequestMessageContentPartFile, ChatCompletionRequestMessageContentPartRefusal,
                json::Value>;

// A string reads as a text; an array reads as parts, each item read on its own.
struct ChatCompletionRequestMessageContent
    : json::Union<"ChatCompletionRequestMessageContent", std::string,
                  std::vector<ChatCompletionRequestMessageContentPart>> {
  using Union::Union;
  using Union::operator=;

  // A content that is not absent: null, a string, or an array of parts.
  [[nodiscard]] static json::Value to_value(const json::Tri<ChatCompletionRequestMessageContent>& content);
  // Moving lets the writer take the parts rather than copy them.
  [[nodiscard]] static json::Value to_value(json::Tri<ChatCompletionRequestMessageContent>&& content);
};

}  // namespace corvane::openai
