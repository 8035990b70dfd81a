#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/kept_text.h"

namespace corvane::json {
namespace {

// What each byte becomes inside a string: 0 for itself, 'u' for a \u00xx
// escape, else the letter that follows the backslash.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// Whether any of the eight bytes at `p` is below 0x20, a '"' or a '\\' (the
// classic word tests for a zero byte and for a byte below a bound, both exact).
bool any_to_escape(const char* p) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t control = word - kOnes * 0x20;
  return ((((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (control & ~word)) & kHighs) !=
         0;
}

void write_value(const Value& value, std::string& out);

void write_array(const Array& array, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const Value& element : array) {
    if (!first) out.push_back(',');
    first = false;
    write_value(element, out);
  }
  out.push_back(']');
}

void write_object(const Object& object, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const Member& member : object) {
    if (!first) out.push_back(',');
    first = false;
    write_string(member.name, out);
    out.push_back(':');
    write_value(member.value, out);
  }
  out.push_back('}');
}

void write_value(const Value& value, std::string& out) {
  if (const std::string* kept = value.if_kept_text()) {
    write_kept_text(*kept, out);
    return;
  }
  switch (value.kind()) {
    case Value::Kind::Null: out.append("null"); return;
    case Value::Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return;
    case Value::Kind::U64: write_u64(*value.if_u64(), out); return;
    case Value::Kind::I64: write_i64(*value.if_i64(), out); return;
    case Value::Kind::Double: write_double(*value.if_double(), out); return;
    case Value::Kind::String: write_string(*value.if_string(), out); return;
    case Value::Kind::Array: write_array(*value.if_array(), out); return;
    case Value::Kind::Object: write_object(*value.if_object(), out); return;
  }
}

}  // namespace

void write(const Value& value, std::string& out) { write_value(value, out); }

std::string to_string(const Value& value) {
  std::string out;
  write_value(value, out);
  return out;
}

namespace {

// Writes `text` escaped at `t`, which has room for six bytes per byte of it;
// returns the end.
char* write_escaped(std::string_view text, char* t) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    // Most text needs no escape: copy it eight bytes at a time.
    while (end - p >= 8 && !any_to_escape(p)) {
      std::memcpy(t, p, 8);
      t += 8;
      p += 8;
    }
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    const char escape = kEscapes[c];
    if (escape == 0) {
      *t++ = static_cast<char>(c);
    } else if (escape == 'u') {
      const char code[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      std::memcpy(t, code, sizeof code);
      t += sizeof code;
    } else {
      *t++ = '\\';
      *t++ = escape;
    }
  }
  return t;
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  // A byte takes at most six once escaped. Long text goes in blocks, so the
  // room made ahead of the writing stays small.
  constexpr std::size_t kBlock = 4096;
  out.push_back('"');
  while (!text.empty()) {
    const std::string_view block = text.substr(0, kBlock);
    text.remove_prefix(block.size());
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 6 * block.size(), [&](char* buffer, std::size_t) {
      return write_escaped(block, buffer + at) - buffer;
    });
  }
  out.push_back('"');
}

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  // The shortest digits that read back, as [-]d[.ddd]e±XX.
  char sci[32];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  std::size_t n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // the 'e'
  const char exponent_sign = *p++;
  int exponent = 0;
  std::from_chars(p, sci_end, exponent);
  if (exponent_sign == '-') exponent = -exponent;

  // Laid out in a buffer: the longest text is 24 bytes (a sign, "0.0000" and 17 digits, or 17 digits,
  // a point and an exponent).
  char text[40];
  char* t = text;
  if (negative) *t++ = '-';
  const double magnitude = std::fabs(d);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent < 0) {
      *t++ = '0';
      *t++ = '.';
      for (int i = -1; i > exponent; --i) *t++ = '0';
      std::memcpy(t, digits, n);
      t += n;
    } else {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (n <= whole) {
        std::memcpy(t, digits, n);
        t += n;
        for (std::size_t i = n; i < whole; ++i) *t++ = '0';
        *t++ = '.';
        *t++ = '0';
      } else {
        std::memcpy(t, digits, whole);
        t += whole;
        *t++ = '.';
        std::memcpy(t, digits + whole, n - whole);
        t += n - whole;
      }
    }
  } else {
    *t++ = digits[0];
    if (n > 1) {
      *t++ = '.';
      std::memcpy(t, digits + 1, n - 1);
      t += n - 1;
    }
    *t++ = 'e';
    *t++ = exponent < 0 ? '-' : '+';
    t = std::to_chars(t, text + sizeof text, exponent < 0 ? -exponent : exponent).ptr;
  }
  out.append(text, t);
}

void write_u64(std::uint64_t n, std::string& out) {
  char text[20];
  out.append(text, std::to_chars(text, text + sizeof text, n).ptr);
}

void write_i64(std::int64_t n, std::string& out) {
  char text[20];
  out.append(text, std::to_chars(text, text + sizeof text, n).ptr);
}

}  // namespace corvane::json
