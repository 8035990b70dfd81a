/*
 * White_Space membership is a binary search over the generated sorted ranges. Trimming decodes one
 * character at a time from each end with a small local decoder and stops at the first character
 * that is not white space or cannot be decoded, so bytes that are not UTF-8 are always kept.
 */
#include "text/white_space.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "text/unicode_tables.h"

namespace corvane::text {
namespace {

struct Decoded {
  char32_t c;
  std::size_t length;
};

// The character that starts at `at`, or nothing for bytes that are not UTF-8.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t c = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut short by the end of the text counts as undecodable, so the trim loops stop
  // there.
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return Decoded{c, length};
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  const auto ranges = white_space_ranges();
  // upper_bound finds the first range starting after c, so only the range before it can hold c; a
  // range starting exactly at c is that previous range.
  const auto after = std::ranges::upper_bound(ranges, c, {}, &CodeRange::first);
  return after != ranges.begin() && c <= std::prev(after)->last;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::optional<Decoded> d = decode_at(text, begin);
    if (!d || !is_white_space(d->c)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The start of the last character: up to three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::optional<Decoded> d = decode_at(text, start);
    if (!d || start + d->length != end || !is_white_space(d->c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace corvane::text
