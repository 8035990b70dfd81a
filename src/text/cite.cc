#include "text/cite.h"

#include <string>

#include "text/concat.h"
#include "url/user_info.h"

namespace corvane::text {

std::string cited(std::string_view from_outside) {
  // A quoted text may be, or hold, a URL with a password in it.
  const std::string hidden = url::hide_passwords(from_outside);
  const std::string_view text = hidden;
  if (text.size() <= kMaxCitedBytes) return hidden;
  std::size_t cut = kMaxCitedBytes;
  // Back to the first byte of the character the cut falls in: a character
  // takes at most three bytes after its first.
  const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  for (int step = 0; step < 3 && continues(cut); ++step) --cut;
  // U+2026 HORIZONTAL ELLIPSIS
  return concat(text.substr(0, cut), "\xE2\x80\xA6 (", std::to_string(text.size() - cut), " more bytes)");
}

}  // namespace corvane::text
