// Hexadecimal digits, as escapes in JSON strings, URLs and form bodies write them.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::text {

// The value of one hexadecimal digit of either case, or nothing for any other character.
constexpr std::optional<std::uint32_t> hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace corvane::text
