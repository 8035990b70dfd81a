// A tool of a Messages request: a custom tool with its input schema, or any
// other tool definition (server tools and kinds without a record) kept as the
// JSON value it is.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gateway/anthropic/api/messages/cache_control.h"
#include "json/error.h"
#include "json/record.h"

namespace corvane::anthropic {

struct CustomTool {
  std::string name;
  std::optional<std::string> description;
  json::Value input_schema;  // any value, written as held
  std::optional<bool> strict;
  json::Tri<CacheControl> cache_control;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "CustomTool";
  static constexpr auto record_fields() {
    return std::tuple{json::required("name", &CustomTool::name),
                      json::optional("description", &CustomTool::description),
                      json::required("input_schema", &CustomTool::input_schema),
                      json::optional("strict", &CustomTool::strict),
                      json::three_state("cache_control", &CustomTool::cache_control)};
  }
  friend bool operator==(const CustomTool&, const CustomTool&) = default;
};

// An element that does not read as a custom tool is kept whole, so reading a
// list of tools fails only when the list is not an array.
using Tool = json::Union<"Tool", CustomTool, json::Value>;

[[nodiscard]] std::expected<std::vector<Tool>, json::Error> tools_from_value(const json::Value& value);

}  // namespace corvane::anthropic
