// ASCII control characters in texts that become URLs, paths or header lines.
#pragma once

#include <algorithm>
#include <string_view>

namespace corvane::text {

// C0 and DEL: a NUL ends the C string that the system and libcurl read, a line
// break ends a header line, and a URL parser drops or refuses the others.
[[nodiscard]] constexpr bool is_control(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

[[nodiscard]] constexpr bool has_control(std::string_view text) noexcept { return std::ranges::any_of(text, is_control); }

}  // namespace corvane::text
