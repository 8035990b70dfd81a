// The delta of a content_block_delta stream event, tagged by `type`; a delta
// of any other kind is kept whole.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"
#include "json/tagged.h"

namespace corvane::anthropic {

// Each delta record keeps the members it does not list in unknown_fields, so they survive a read
// and a later write.
struct TextDelta {
  std::string text;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "TextDelta";
  static constexpr auto record_fields() { return std::tuple{json::required("text", &TextDelta::text)}; }
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};

// partial_json stays text and is not parsed here. It is a fragment of a tool call's input as the
// stream sends it.
struct InputJsonDelta {
  std::string partial_json;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "InputJsonDelta";
  static constexpr auto record_fields() {
    return std::tuple{json::required("partial_json", &InputJsonDelta::partial_json)};
  }
  friend bool operator==(const InputJsonDelta&, const InputJsonDelta&) = default;
};

struct ThinkingDelta {
  std::string thinking;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ThinkingDelta";
  static constexpr auto record_fields() {
    return std::tuple{json::required("thinking", &ThinkingDelta::thinking)};
  }
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};

struct SignatureDelta {
  std::string signature;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "SignatureDelta";
  static constexpr auto record_fields() {
    return std::tuple{json::required("signature", &SignatureDelta::signature)};
  }
  friend bool operator==(const SignatureDelta&, const SignatureDelta&) = default;
};

// Four tagged kinds, held inline since each is a single string plus its unknown members.
struct ContentBlockDelta : json::Tagged<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta> {
  using Tagged::Tagged;
  using Tagged::operator=;
  // The enumerators follow the order of the Tagged alternatives. Raw comes after them and is the
  // index of a delta whose type matches no tag; it also sizes the tags array at four.
  enum Variant : std::size_t { TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta, Raw };
  // Paired by position: the tag at index i names the alternative at index i, so reordering one
  // list without the other misreads every delta.
  static constexpr std::array<std::string_view, Raw> tags = {"text_delta", "input_json_delta",
                                                             "thinking_delta", "signature_delta"};
};

[[nodiscard]] json::Value content_block_delta_to_value(const ContentBlockDelta& delta);
// The same, taking the delta apart rather than copying what it holds.
[[nodiscard]] json::Value content_block_delta_to_value(ContentBlockDelta&& delta);

}  // namespace corvane::anthropic
