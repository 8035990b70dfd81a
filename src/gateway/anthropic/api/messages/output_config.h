// The output settings of a Messages request: a structured-output format and an
// effort level.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/error.h"
#include "json/record.h"

namespace corvane::anthropic {

struct OutputFormat {
  std::string type;
  // Null reads as absent; a held null (set by the renderer) is written as null.
  std::optional<json::Value> schema;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "OutputFormat";
  static constexpr auto record_fields() {
    return std::tuple{json::required("type", &OutputFormat::type), json::optional("schema", &OutputFormat::schema)};
  }
  friend bool operator==(const OutputFormat&, const OutputFormat&) = default;
};

struct OutputConfig {
  std::optional<OutputFormat> format;
  std::optional<std::string> effort;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "OutputConfig";
  static constexpr auto record_fields() {
    return std::tuple{json::optional("format", &OutputConfig::format),
                      json::optional("effort", &OutputConfig::effort)};
  }
  friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

[[nodiscard]] std::expected<OutputConfig, json::Error> output_config_from_value(const json::Value& value);

}  // namespace corvane::anthropic
