// The client configuration: the JSON text a caller hands to the Python
// `Client` constructor, read once at construction and fixed for the client's
// life.
//
// Unlike wire records, the configuration is closed: a member it does not
// declare, or one given twice, is refused rather than kept. Each record may
// also be written as an array of all its members in declaration order. A
// refusal describes a misplaced string without its characters, as the text
// travels in errors that applications log.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/error.h"
#include "json/record.h"

namespace corvane {

// One provider's settings under `providers`.
struct ProviderConfig {
  // The provider's static key; an empty text counts as none, leaving the key
  // to the roster's key variable.
  std::optional<std::string> api_key;
  // Replaces the roster's base URL for every request, used as given (even empty).
  std::optional<std::string> base_url;
  json::Object unknown_fields;  // stays empty: unknown members are refused

  static constexpr std::string_view record_name = "ProviderConfig";
  static constexpr bool deny_unknown_fields = true;
  static constexpr bool reads_sequence = true;
  static constexpr auto record_fields() {
    return std::tuple{
        json::optional("api_key", &ProviderConfig::api_key),
        json::optional("base_url", &ProviderConfig::base_url),
    };
  }
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

struct ClientConfig {
  static constexpr std::uint64_t kDefaultTimeoutSecs = 600;

  // A roster file of the caller's own; absent leaves it to CORVANE_SPECS.
  std::optional<std::string> specs_path;
  // The HTTP client's overall timeout per request, and the failover deadline.
  std::optional<std::uint64_t> timeout_secs;
  // The longest wait for the next piece of a streamed body; absent: no limit.
  std::optional<std::uint64_t> stream_read_timeout_secs;
  // When present (even empty), the only providers this client uses. A name
  // given twice keeps its place and takes the later settings.
  std::optional<json::Map<ProviderConfig>> providers;
  json::Object unknown_fields;  // stays empty: unknown members are refused

  static constexpr std::string_view record_name = "ClientConfig";
  static constexpr bool deny_unknown_fields = true;
  // A misplaced string may be a key: refusals never show its characters.
  static constexpr bool conceals_string_values = true;
  static constexpr bool reads_sequence = true;
  static constexpr auto record_fields() {
    return std::tuple{
        json::optional("specs_path", &ClientConfig::specs_path),
        json::optional("timeout_secs", &ClientConfig::timeout_secs),
        json::optional("stream_read_timeout_secs", &ClientConfig::stream_read_timeout_secs),
        json::optional("providers", &ClientConfig::providers),
    };
  }
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;

  // Reads a configuration text: one object (or four-element array) with only
  // whitespace around it. A refusal is the JSON reader's message and position.
  static std::expected<ClientConfig, json::Error> from_json(std::string_view text);

  // `timeout_secs`, or 600 seconds when absent.
  [[nodiscard]] std::uint64_t timeout() const noexcept { return timeout_secs.value_or(kDefaultTimeoutSecs); }
};

}  // namespace corvane
