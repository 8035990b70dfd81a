// A function the model may call, as the chat-completions format declares it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace corvane::openai {

struct FunctionObject {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> parameters;  // any JSON value but null
  json::Tri<bool> strict;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "FunctionObject";
  static constexpr auto record_fields() {
    return std::tuple{
        json::required("name", &FunctionObject::name),
        json::optional("description", &FunctionObject::description),
        json::optional("parameters", &FunctionObject::parameters),
        json::three_state("strict", &FunctionObject::strict),
    };
  }
  friend bool operator==(const FunctionObject&, const FunctionObject&) = default;
};

}  // namespace corvane::openai
