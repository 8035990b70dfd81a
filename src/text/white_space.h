// White space in the Unicode sense (the White_Space property), which counts
// the no-break spaces and the line and paragraph separators too.
#pragma once

#include <string_view>

namespace corvane::text {

[[nodiscard]] bool is_white_space(char32_t c) noexcept;

// `text` without the white space at its start and end. Bytes that are not
// UTF-8 count as text, never as white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace corvane::text
