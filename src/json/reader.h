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

// Whether `text` is one whole JSON object or array, only whitespace after it:
// a text that shows its own end, which no text cut short of it does.
[[nodiscard]] bool is_whole_document(std::string_view text);

}  // namespace corvane::json
