/*
 * Validation walks the bytes once, skipping ASCII eight bytes at a time, and reports the first
 * fault as the length of the valid prefix plus the faulty sequence's length, or no length when the
 * input ends mid-sequence. The lossy functions call validate again on each remaining suffix,
 * copying the valid prefix and one U+FFFD per fault. append_utf8 encodes a single code point by
 * its magnitude.
 */
#include "text/utf8.h"

#include <cstring>

namespace corvane::text {

std::string Utf8Error::describe() const {
  if (error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> validate(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Most text is ASCII: skip it a word at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // A set high bit in any of the eight bytes ends the fast path so the byte-wise code below
      // finds it; memcpy reads the word without an alignment requirement.
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    if (i == n) break;
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 could only start overlong two-byte forms and 0xF5 and above only code points
    // past U+10FFFF, so they, like stray continuation bytes, are one-byte faults.
    const std::size_t width = lead >= 0xc2 && lead <= 0xdf   ? 2
                              : lead >= 0xe0 && lead <= 0xef ? 3
                              : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                             : 0;
    if (width == 0) return Utf8Error{i, 1};
    if (i + 1 == n) return Utf8Error{i, std::nullopt};
    // The second byte's range also rules out overlong forms, surrogates and
    // code points above U+10FFFF.
    const unsigned lo = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    if (p[i + 1] < lo || p[i + 1] > hi) return Utf8Error{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k == n) return Utf8Error{i, std::nullopt};
      // error_len is k: the lead and k-1 good continuation bytes. E2 82 78 gives a fault of 2
      // bytes at i.
      if ((p[i + k] & 0xc0) != 0x80) return Utf8Error{i, static_cast<std::uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

void append_lossy_utf8(std::string_view bytes, std::string& out) {
  for (;;) {
    const std::optional<Utf8Error> fault = validate(bytes);
    if (!fault) {
      out.append(bytes);
      return;
    }
    out.append(bytes.substr(0, fault->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // A sequence cut off by the end turns the whole tail into one U+FFFD and ends the loop;
    // otherwise decoding resumes right after the faulty bytes. "a\xE2\x82x" gives "a", U+FFFD,
    // then "x".
    bytes.remove_prefix(fault->error_len ? fault->valid_up_to + *fault->error_len : bytes.size());
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  append_lossy_utf8(bytes, out);
  return out;
}

// U+00E9 becomes C3 A9: 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) = 0xA9.
void append_utf8(std::uint32_t code_point, std::string& out) {
  const auto byte = [&](std::uint32_t b) { out += static_cast<char>(b); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xc0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    byte(0xe0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3f));
    byte(0x80 | (code_point & 0x3f));
  } else {
    byte(0xf0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3f));
    byte(0x80 | ((code_point >> 6) & 0x3f));
    byte(0x80 | (code_point & 0x3f));
  }
}

}  // namespace corvane::text
