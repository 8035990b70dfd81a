// Extended thinking of a Messages request, tagged by `type`: "enabled" with a
// token budget, "adaptive", "disabled"; any other kind is kept whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/error.h"
#include "json/record.h"
#include "json/tagged.h"

namespace corvane::anthropic {

// Read when `type` is "enabled": budget_tokens is required, so an enabled config without it fails
// to read, while display may be left out.
struct ThinkingEnabled {
  std::uint32_t budget_tokens = 0;  // an integer: 1024.0 does not read
  std::optional<std::string> display;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ThinkingEnabled";
  static constexpr auto record_fields() {
    return std::tuple{json::required("budget_tokens", &ThinkingEnabled::budget_tokens),
                      json::optional("display", &ThinkingEnabled::display)};
  }
  friend bool operator==(const ThinkingEnabled&, const ThinkingEnabled&) = default;
};

// Like ThinkingEnabled without a budget; an absent display stays nullopt.
struct ThinkingAdaptive {
  std::optional<std::string> display;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ThinkingAdaptive";
  static constexpr auto record_fields() {
    return std::tuple{json::optional("display", &ThinkingAdaptive::display)};
  }
  friend bool operator==(const ThinkingAdaptive&, const ThinkingAdaptive&) = default;
};

struct ThinkingDisabled {
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "ThinkingDisabled";
  static constexpr auto record_fields() { return std::tuple{}; }
  friend bool operator==(const ThinkingDisabled&, const ThinkingDisabled&) = default;
};

// The `type` tag picks the record, so "enabled" reads ThinkingEnabled and "disabled" reads
// ThinkingDisabled; members not declared go to the record's unknown_fields.
struct ThinkingConfig : json::Tagged<ThinkingEnabled, ThinkingAdaptive, ThinkingDisabled> {
  using Tagged::Tagged;
  using Tagged::operator=;
  // Variant must list the kinds in the order of the Tagged alternatives and of tags; Raw counts
  // the named kinds, sizing tags at three, and indexes the kind kept whole.
  enum Variant : std::size_t { Enabled, Adaptive, Disabled, Raw };
  static constexpr std::array<std::string_view, Raw> tags = {"enabled", "adaptive", "disabled"};
};

[[nodiscard]] std::expected<ThinkingConfig, json::Error> thinking_config_from_value(const json::Value& value);

}  // namespace corvane::anthropic
