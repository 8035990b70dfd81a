// UTF-8 validation with the position and extent of the first fault, and the
// lossy decoding that makes outside bytes into text; writing one code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::text {

// Where a byte string stops being UTF-8.
struct Utf8Error {
  std::size_t valid_up_to;  // bytes before the fault, all valid
  // Bytes of the invalid sequence (1 to 3); absent when the text ends in the
  // middle of a sequence that was valid so far.
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}", or
  // "incomplete utf-8 byte sequence from index {}".
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Nothing when `bytes` is valid UTF-8, otherwise its first fault. An invalid
// sequence is the longest prefix of a well-formed one (so "\xE2\x82" followed
// by "x" is one fault of 2 bytes), which is how lossy decoders count
// replacement characters too.
[[nodiscard]] std::optional<Utf8Error> validate(std::string_view bytes) noexcept;

// `bytes` as valid UTF-8: each invalid sequence, as `validate` delimits it
// (a sequence cut short by the end counts as one), becomes U+FFFD. Bytes from
// outside (a provider's body, a header) go through this wherever they become
// text that leaves the library.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
void append_lossy_utf8(std::string_view bytes, std::string& out);

// Appends the UTF-8 bytes of `code_point` (at most U+10FFFF; a surrogate is
// written as its three bytes, which is not UTF-8: callers pair them first).
void append_utf8(std::uint32_t code_point, std::string& out);

}  // namespace corvane::text
