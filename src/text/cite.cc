#include "text/cite.h"

#include <string>

#include "text/concat.h"

namespace corvane::text {

std::string cited(std::string_view text) {
  if (text.size() <= kMaxCitedBytes) return std::string(text);
  std::size_t cut = kMaxCitedBytes;
  // Back to the first byte of the character the cut falls in: a character
  // takes at most three bytes after its first.
  const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  for (int step = 0; step < 3 && continues(cut); ++step) --cut;
  // U+2026 HORIZONTAL ELLIPSIS
  return concat(text.substr(0, cut), "\xE2\x80\xA6 (", std::to_string(text.size() - cut), " more bytes)");
}

}  // namespace corvane::text
