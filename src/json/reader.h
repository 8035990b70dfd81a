// Reading JSON text into a Value.
#pragma once

#include <expected>
#include <string_view>

#include "json/error.h"
#include "json/value.h"

namespace corvane::json {

// Objects and arrays may nest this deep, the outermost included; one more
// level fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

// Reads `text` as one whole JSON value: only whitespace may follow it. A name
// repeated inside one object keeps its first position and its last value.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

}  // namespace corvane::json
