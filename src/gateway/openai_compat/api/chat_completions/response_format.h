// `response_format`: a named JSON schema, else any object with a `type`.
//
// A malformed `json_schema` makes the value the simple form, which keeps the
// malformed member among its unknown members, so nothing is lost.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace corvane::openai {

struct JsonSchemaDefinition {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> schema;  // any JSON value but null
  json::Tri<bool> strict;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "JsonSchemaDefinition";
  static constexpr auto record_fields() {
    using R = JsonSchemaDefinition;
    return std::tuple{json::required("name", &R::name), json::optional("description", &R::description),
                      json::optional("schema", &R::schema), json::three_state("strict", &R::strict)};
  }
  friend bool operator==(const JsonSchemaDefinition&, const JsonSchemaDefinition&) = default;
};

struct ResponseFormatJsonSchema {
  std::string type;
  JsonSchemaDefinition json_schema;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ResponseFormatJsonSchema";
  static constexpr auto record_fields() {
    using R = ResponseFormatJsonSchema;
    return std::tuple{json::required("type", &R::type), json::required("json_schema", &R::json_schema)};
  }
  friend bool operator==(const ResponseFormatJsonSchema&, const ResponseFormatJsonSchema&) = default;
};

struct ResponseFormatSimple {
  std::string type;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ResponseFormatSimple";
  static constexpr auto record_fields() {
    return std::tuple{json::required("type", &ResponseFormatSimple::type)};
  }
  friend bool operator==(const ResponseFormatSimple&, const ResponseFormatSimple&) = default;
};

struct ChatCompletionResponseFormat
    : json::Union<"ChatCompletionResponseFormat", ResponseFormatJsonSchema, ResponseFormatSimple> {
  using Union::Union;
  using Union::operator=;

  [[nodiscard]] static json::Value to_value(const ChatCompletionResponseFormat& format);
};

}  // namespace corvane::openai
