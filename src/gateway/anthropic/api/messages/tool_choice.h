// How a Messages request lets the model use its tools, tagged by `type`:
// "auto", "any" and "none" share one body, "tool" names the tool; any other
// kind is kept whole.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/error.h"
#include "json/record.h"
#include "json/tagged.h"

namespace corvane::anthropic {

struct ToolChoiceMode {
  std::optional<bool> disable_parallel_tool_use;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ToolChoiceMode";
  static constexpr auto record_fields() {
    return std::tuple{json::optional("disable_parallel_tool_use", &ToolChoiceMode::disable_parallel_tool_use)};
  }
  friend bool operator==(const ToolChoiceMode&, const ToolChoiceMode&) = default;
};

struct ToolChoiceTool {
  std::string name;
  std::optional<bool> disable_parallel_tool_use;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ToolChoiceTool";
  static constexpr auto record_fields() {
    return std::tuple{json::required("name", &ToolChoiceTool::name),
                      json::optional("disable_parallel_tool_use", &ToolChoiceTool::disable_parallel_tool_use)};
  }
  friend bool operator==(const ToolChoiceTool&, const ToolChoiceTool&) = default;
};

// The three modes share a body type: build them by index,
// `ToolChoice(std::in_place_index<ToolChoice::Any>)`.
struct ToolChoice : json::Tagged<ToolChoiceMode, ToolChoiceMode, ToolChoiceMode, ToolChoiceTool> {
  using Tagged::Tagged;
  using Tagged::operator=;
  enum Variant : std::size_t { Auto, Any, None, Tool, Raw };
  static constexpr std::array<std::string_view, Raw> tags = {"auto", "any", "none", "tool"};
};

[[nodiscard]] std::expected<ToolChoice, json::Error> tool_choice_from_value(const json::Value& value);

}  // namespace corvane::anthropic
