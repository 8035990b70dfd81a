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

// Whether a request or reply translated to the neutral model keeps the wire
// record it came from, and the copies of its members that only a rendering in
// its own dialect reads (an Anthropic reply's blocks). A caller that only
// renders it for a provider or for its own caller reads neither, and for a
// record of many small elements they are the largest forms of all.
enum class KeepSnapshot : bool { No, Yes };

}  // namespace corvane::gateway
