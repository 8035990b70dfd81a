// `tool_choice`: a named tool the model must call, a mode string, or any
// other JSON value kept as it came.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace corvane::openai {

struct ToolChoiceFunction {
  std::string name;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ToolChoiceFunction";
  static constexpr auto record_fields() {
    return std::tuple{json::required("name", &ToolChoiceFunction::name)};
  }
  friend bool operator==(const ToolChoiceFunction&, const ToolChoiceFunction&) = default;
};

struct ChatCompletionNamedToolChoice {
  std::string type;
  ToolChoiceFunction function;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionNamedToolChoice";
  static constexpr auto record_fields() {
    using R = ChatCompletionNamedToolChoice;
    return std::tuple{json::required("type", &R::type), json::required("function", &R::function)};
  }
  friend bool operator==(const ChatCompletionNamedToolChoice&,
                         const ChatCompletionNamedToolChoice&) = default;
};

// A mode ("auto", "none", "required" or any other string) is not compared with
// anything here; the request translation decides what it means.
struct ChatCompletionToolChoiceOption
    : json::Union<"ChatCompletionToolChoiceOption", ChatCompletionNamedToolChoice, std::string, json::Value> {
  using Union::Union;
  using Union::operator=;

  [[nodiscard]] static json::Value to_value(const ChatCompletionToolChoiceOption& choice);
};

}  // namespace corvane::openai
