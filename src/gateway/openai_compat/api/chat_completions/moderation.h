// A moderation verdict a provider may attach to a reply or a chunk. It is
// carried through untouched: nothing here acts on it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace corvane::openai {

// The three maps keep their keys in the order read (a repeated key keeps its
// first place and its last value), so a verdict is written back as it came.
struct ModerationResultBody {
  json::Map<bool> categories;
  json::Map<std::vector<std::string>> category_applied_input_types;
  json::Map<double> category_scores;
  bool flagged = false;
  std::string model;
  std::string type;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ModerationResultBody";
  static constexpr auto record_fields() {
    using R = ModerationResultBody;
    return std::tuple{json::required("categories", &R::categories),
                      json::required("category_applied_input_types", &R::category_applied_input_types),
                      json::required("category_scores", &R::category_scores),
                      json::required("flagged", &R::flagged),
                      json::required("model", &R::model),
                      json::required("type", &R::type)};
  }
  friend bool operator==(const ModerationResultBody&, const ModerationResultBody&) = default;
};

struct ChatCompletionModerationResults {
  std::string model;
  std::vector<ModerationResultBody> results;
  std::string type;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionModerationResults";
  static constexpr auto record_fields() {
    using R = ChatCompletionModerationResults;
    return std::tuple{json::required("model", &R::model), json::required("results", &R::results),
                      json::required("type", &R::type)};
  }
  friend bool operator==(const ChatCompletionModerationResults&,
                         const ChatCompletionModerationResults&) = default;
};

struct ChatCompletionModerationError {
  std::string code;
  std::string message;
  std::string type;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionModerationError";
  static constexpr auto record_fields() {
    using R = ChatCompletionModerationError;
    return std::tuple{json::required("code", &R::code), json::required("message", &R::message),
                      json::required("type", &R::type)};
  }
  friend bool operator==(const ChatCompletionModerationError&,
                         const ChatCompletionModerationError&) = default;
};

// Results first: an object that fits both reads as results.
struct ModerationOutcome
    : json::Union<"ModerationOutcome", ChatCompletionModerationResults, ChatCompletionModerationError> {
  using Union::Union;
  using Union::operator=;

  [[nodiscard]] static std::expected<ModerationOutcome, json::Error> from_value(const json::Value& value);
  // Adds `name` to `object` with the outcome as a JSON object.
  static void to_value(json::Object& object, std::string name, const ModerationOutcome& outcome);
};

struct ChatCompletionModeration {
  ModerationOutcome input;
  ModerationOutcome output;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionModeration";
  static constexpr auto record_fields() {
    return std::tuple{json::required("input", &ChatCompletionModeration::input),
                      json::required("output", &ChatCompletionModeration::output)};
  }
  friend bool operator==(const ChatCompletionModeration&, const ChatCompletionModeration&) = default;

  // A `moderation` member that is not absent: null, or the object.
  [[nodiscard]] static json::Value to_value(const json::Tri<ChatCompletionModeration>& moderation);
};

// Takes `moderation` out of a pass-through object (swap-removal) and reads it
// leniently: no member, a value of the wrong shape or one that does not read
// give absent, JSON null gives null. Never fails.
[[nodiscard]] json::Tri<ChatCompletionModeration> take_moderation_field(json::Object& object);

}  // namespace corvane::openai
