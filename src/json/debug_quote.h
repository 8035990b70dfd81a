// Quoting a text for a human-readable message.
#pragma once

#include <string>
#include <string_view>

namespace corvane::json {

// Writes `text` in double quotes the way messages quote values: `"` and `\`
// after a backslash; \t \r \n \0; `\u{hex}` (lower case, no leading zeros)
// for characters that are not printable and for combining marks; every other
// character as it is. Bytes that are not UTF-8 are written as U+FFFD.
void write_debug_quoted(std::string_view text, std::string& out);

// A text from outside (a roster's key or value) as a message quotes it: cut
// as text::cited cuts it, then written as above.
[[nodiscard]] std::string quoted_citation(std::string_view text);

}  // namespace corvane::json
