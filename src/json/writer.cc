#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    const char escape = kEscapes[static_cast<unsigned char>(*p)];
    if (escape == 0) continue;
    out.append(run, p);
    run = p + 1;
    if (escape == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      const char code[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(code, sizeof code);
    } else {
      const char code[2] = {'\\', escape};
      out.append(code, sizeof code);
    }
  }
  out.append(run, end);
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
