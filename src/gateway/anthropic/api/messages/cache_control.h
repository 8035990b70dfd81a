// A prompt-cache marker, the value of a `cache_control` member. The member is
// three-state wherever it appears: absent (omitted), null (written as null),
// or this record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/error.h"
#include "json/record.h"

namespace corvane::anthropic {

struct CacheControl {
  std::string type;  // any text; the renderer writes "ephemeral"
  std::optional<std::string> ttl;
  json::Object unknown_fields;

  static constexpr std::string_view record_name = "CacheControl";
  static constexpr auto record_fields() {
    return std::tuple{json::required("type", &CacheControl::type), json::optional("ttl", &CacheControl::ttl)};
  }
  friend bool operator==(const CacheControl&, const CacheControl&) = default;
};

// The value of a `cache_control` member that is present: null, or the record
// (anything else fails "invalid type: {}, expected struct CacheControl").
[[nodiscard]] std::expected<json::Tri<CacheControl>, json::Error> cache_control_from_value(
    const json::Value& value);
// The value of a `cache_control` member that is not absent.
[[nodiscard]] json::Value cache_control_to_value(const json::Tri<CacheControl>& cache_control);

}  // namespace corvane::anthropic
