// Compact JSON text: no whitespace outside strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace corvane::json {

void write(const Value& value, std::string& out);
[[nodiscard]] std::string to_string(const Value& value);

// The pieces, for writers of records.
// A string in double quotes: `"` and `\` escaped, \b \t \n \f \r, other
// controls as lower-case \u00xx, everything else ("/" and non-ASCII) as is.
void write_string(std::string_view text, std::string& out);
// The shortest text that reads back as `d`: 1.0, -0.0, 0.00001, 1e+16,
// 1.5e-7; `null` when not finite.
void write_double(double d, std::string& out);
void write_u64(std::uint64_t n, std::string& out);
void write_i64(std::int64_t n, std::string& out);

}  // namespace corvane::json
