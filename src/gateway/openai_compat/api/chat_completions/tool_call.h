// A tool call of a request message or of a reply message: the function form
// (arguments as unparsed JSON text) or the custom form (free text input).
//
// The form is decided only by which members are present and of the right
// shape, the function form first; `type` is never compared with anything.
// Some providers leave `type` out of the function form altogether; such a
// call reads as a function call of type "function", and is written with it.
// The custom form keeps `type` required, so a call without one that carries
// no readable `function` still fits neither form.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace corvane::openai {

struct Function {
  std::string arguments;  // JSON text, carried unparsed
  std::string name;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "Function";
  static constexpr auto record_fields() {
    return std::tuple{json::required("arguments", &Function::arguments),
                      json::required("name", &Function::name)};
  }
  friend bool operator==(const Function&, const Function&) = default;
};

struct ChatCompletionMessageToolCall {
  std::string id;
  std::string type = "function";
  Function function;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionMessageToolCall";
  static constexpr auto record_fields() {
    using R = ChatCompletionMessageToolCall;
    return std::tuple{json::required("id", &R::id), json::defaulted("type", &R::type),
                      json::required("function", &R::function)};
  }
  friend bool operator==(const ChatCompletionMessageToolCall&,
                         const ChatCompletionMessageToolCall&) = default;
};

struct Custom {
  std::string input;
  std::string name;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "Custom";
  static constexpr auto record_fields() {
    return std::tuple{json::required("input", &Custom::input), json::required("name", &Custom::name)};
  }
  friend bool operator==(const Custom&, const Custom&) = default;
};

struct ChatCompletionMessageCustomToolCall {
  std::string id;
  std::string type;
  Custom custom;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ChatCompletionMessageCustomToolCall";
  static constexpr auto record_fields() {
    using R = ChatCompletionMessageCustomToolCall;
    return std::tuple{json::required("id", &R::id), json::required("type", &R::type),
                      json::required("custom", &R::custom)};
  }
  friend bool operator==(const ChatCompletionMessageCustomToolCall&,
                         const ChatCompletionMessageCustomToolCall&) = default;

  [[nodiscard]] static json::Value to_value(const ChatCompletionMessageCustomToolCall& call);
};

// No raw arm: a value that fits neither form fails the whole read.
struct ChatCompletionMessageToolCallUnion
    : json::Union<"ChatCompletionMessageToolCallUnion", ChatCompletionMessageToolCall,
                  ChatCompletionMessageCustomToolCall> {
  using Union::Union;
  using Union::operator=;
  static constexpr std::string_view listed_as = "tool_calls";

  [[nodiscard]] static std::expected<ChatCompletionMessageToolCallUnion, json::Error> from_value(
      const json::Value& value);
  [[nodiscard]] static json::Value to_value(const ChatCompletionMessageToolCallUnion& call);
  [[nodiscard]] static json::Value list_to_value(
      const std::vector<ChatCompletionMessageToolCallUnion>& calls);
};

}  // namespace corvane::openai
