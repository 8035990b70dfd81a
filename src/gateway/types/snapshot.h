// The whole wire record a neutral request or reply was translated from.
#pragma once

#include <cstdint>

#include "json/value.h"

namespace corvane::gateway {

enum class Dialect : std::uint8_t { OpenAiCompat, Anthropic };

struct WireSnapshot {
  json::Value json;  // an object: the record as its writer would write it
  Dialect dialect = Dialect::OpenAiCompat;

  friend bool operator==(const WireSnapshot&, const WireSnapshot&) = default;
};

}  // namespace corvane::gateway
