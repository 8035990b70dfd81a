// Quoting a text from outside (a roster's key or value) in a message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

// A message quotes at most this many bytes of any one text it cites, so that
// a huge key makes a refusal that says where to look, not one as large as the
// file.
inline constexpr std::size_t kMaxCitedBytes = 1024;

// `text` whole when it is at most kMaxCitedBytes long; else its first
// kMaxCitedBytes bytes, fewer when that would cut a UTF-8 character, then
// "…" and how many bytes were left out: "abc… (2000 more bytes)".
[[nodiscard]] std::string cited(std::string_view text);

}  // namespace corvane::text
