#include "json/debug_quote.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "text/cite.h"
#include "text/unicode_tables.h"

namespace corvane::json {
namespace {

// One step of UTF-8 decoding: a character, or a fault covering the longest
// prefix of a well-formed sequence (at least one byte).
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Any lead below 0xC2 or above 0xF4 is a one-byte fault. For the bytes E0 80, the lead sets low to
// 0xA0, so 0x80 fails with length 1: only E0 is replaced, and 0x80 is then read as its own fault.
Decoded decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t code_point = 0;
  // The allowed range of the second byte narrows for some leads: no overlong
  // forms, no surrogates, nothing above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // When the text ends inside a sequence, the fault covers the bytes that were read.
    if (at + i == text.size()) return {0, i, false};
    const std::uint8_t next = byte(i);
    if (next < low || next > high) return {0, i, false};
    // Only the second byte has a narrowed range; later bytes take the full 80 to BF range.
    low = 0x80;
    high = 0xBF;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {code_point, length, true};
}

bool escaped(char32_t c) {
  const auto ranges = text::debug_escaped_ranges();
  // std::upper_bound needs the ranges sorted by first. Only the range just before the bound can
  // hold c.
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                      [](char32_t x, const text::CodeRange& r) { return x < r.first; });
  return after != ranges.begin() && c <= std::prev(after)->last;
}

void write_escape(char32_t c, std::string& out) {
  switch (c) {
    case U'\0': out.append("\\0"); return;
    case U'\t': out.append("\\t"); return;
    case U'\r': out.append("\\r"); return;
    case U'\n': out.append("\\n"); return;
    case U'"': out.append("\\\""); return;
    case U'\\': out.append("\\\\"); return;
    default: break;
  }
  char hex[8];
  out.append("\\u{");
  out.append(hex, std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16).ptr);
  out.push_back('}');
}

}  // namespace

void write_debug_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet written that stand as they are
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
        ++i;
        continue;
      }
      out.append(text.substr(run, i - run));
      write_escape(byte, out);
      run = ++i;
      continue;
    }
    const Decoded d = decode(text, i);
    if (d.valid && !escaped(d.code_point)) {
      i += d.length;
      continue;
    }
    out.append(text.substr(run, i - run));
    if (d.valid) {
      write_escape(d.code_point, out);
    } else {
      // One U+FFFD is written per fault, and the fault covers d.length bytes.
      out.append("\xEF\xBF\xBD");  // U+FFFD REPLACEMENT CHARACTER
    }
    run = i += d.length;
  }
  out.append(text.substr(run));
  out.push_back('"');
}

std::string quoted_citation(std::string_view text) {
  std::string out;
  write_debug_quoted(text::cited(text), out);
  return out;
}

}  // namespace corvane::json
