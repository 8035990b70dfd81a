/*
 * Parses JSON text into Values with a cursor `pos_` over `text_`. Scalars are read in place, and
 * strings point into the text unless an escape forces a copy into scratch. Arrays and objects are
 * sized by counting their remaining items ahead once kCountedAhead are read, and counts found on
 * the way are kept in container_lengths_ by bracket offset. Every fail_* returns false so a caller
 * can return it directly, and error() turns the fault's byte index into a line and column.
 * enter/leave bound the nesting depth, and a HoldBudget, when one is current, limits how many
 * items are read.
 */
#include "json/text_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/debug_quote.h"
#include "json/hold_budget.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace corvane::json::detail {

// ---- faults ---------------------------------------------------------------

bool TextReader::fail_at_peek(std::string_view message) {
  // Places the fault just past the byte that was only peeked, as if it had been taken, capped at
  // the text's end so a fault at end of input stays in range.
  failed_ = placed_ = true;
  fault_index_ = std::min(pos_ + 1, text_.size());
  message_.assign(message);
  return false;
}

bool TextReader::fail_at_taken(std::string_view message) {
  failed_ = placed_ = true;
  // The fault lies on the last byte taken: `pos_` is already one past it.
  fault_index_ = pos_;
  message_.assign(message);
  return false;
}

bool TextReader::fail_unplaced(std::string message) {
  failed_ = true;
  // Leaves the fault without a position; place() or the place_after_* helpers may give it one
  // later, and a fault placed once is never moved.
  placed_ = false;
  message_ = std::move(message);
  return false;
}

void TextReader::place() noexcept {
  if (placed_) return;
  placed_ = true;
  fault_index_ = pos_;
}

void TextReader::place_after_object() noexcept {
  if (placed_) return;
  // Moves the fault past the closing brace when one comes next, so it lands after the object it
  // concerns.
  if (peek_ws() == '}') take();
  place();
}

void TextReader::place_after_array() noexcept {
  if (placed_) return;
  const int c = peek_ws();
  // After an element, the fault lands past a closing bracket, or past a comma and the whitespace
  // after it, which puts it at the start of the next element.
  if (c == ']') {
    take();
  } else if (c == ',') {
    take();
    peek_ws();
  }
  place();
}

Error TextReader::error() const {
  Error e{message_, std::nullopt};
  if (placed_) {
    const std::string_view seen = text_.substr(0, fault_index_);
    const std::size_t last_lf = seen.rfind('\n');
    const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    // The line is one plus the newlines before the fault, and the column is the byte count from
    // the line start. For "{\n  x" with the fault peeked at `x` (index 4, placed at 5), the line
    // is 2 and the column 3, the third byte of that line.
    e.position = Position{1 + static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n')),
                          fault_index_ - line_start};
  }
  return e;
}

// ---- scalars --------------------------------------------------------------

bool TextReader::read_ident(std::string_view rest) {
  // Each byte is taken before it is compared, so a mismatch is placed on the wrong byte itself.
  for (const char expected : rest) {
    const int c = peek();
    if (c < 0) return fail_at_taken("EOF while parsing a value");
    take();
    if (c != static_cast<unsigned char>(expected)) return fail_at_taken("expected ident");
  }
  return true;
}

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Tells an overflowing decimal number from an underflowing one: the decimal
// exponent of its first non-zero digit decides.
bool overflows(std::string_view digits_and_exponent) {
  // Finds the decimal exponent of the first non-zero mantissa digit: integer digits minus that
  // digit's index minus one, plus the written exponent.
  std::size_t i = 0;
  if (digits_and_exponent[i] == '-') ++i;
  long long integer_digits = 0;
  long long first_nonzero = -1;  // index among all mantissa digits
  long long index = 0;
  bool after_point = false;
  for (; i < digits_and_exponent.size(); ++i) {
    const char c = digits_and_exponent[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (!after_point) ++integer_digits;
    if (c != '0' && first_nonzero < 0) first_nonzero = index;
    ++index;
  }
  long long exponent = 0;
  if (i < digits_and_exponent.size()) {
    ++i;
    bool negative = false;
    if (digits_and_exponent[i] == '+' || digits_and_exponent[i] == '-')
      negative = digits_and_exponent[i++] == '-';
    for (; i < digits_and_exponent.size(); ++i) {
      // Clamping at a billion keeps a very long exponent from overflowing while still deciding the
      // sign of the result.
      exponent = std::min(exponent * 10 + (digits_and_exponent[i] - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  // An all-zero mantissa cannot overflow.
  if (first_nonzero < 0) return false;
  // "1e400" gives 1-0-1+400 = 400, an overflow. "12.5e-400" gives 2-0-1-400 = -399, an underflow,
  // which the caller reads as zero.
  return integer_digits - first_nonzero - 1 + exponent >= 0;
}

}  // namespace

bool TextReader::read_number(Number& out) {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) take();

  int c = peek();
  if (c < 0) return fail_at_taken("EOF while parsing a value");
  // Reached only after a minus sign, since callers enter read_number on '-' or a digit. The stray
  // byte is taken so the fault sits on it.
  if (!is_digit(c)) {
    take();
    return fail_at_taken("invalid number");
  }
  take();
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  bool fits = true;
  // JSON forbids leading zeros: "01" fails at the second digit.
  if (c == '0') {
    if (is_digit(peek())) return fail_at_peek("invalid number");
  } else {
    while (is_digit(c = peek())) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // The test is significand*10+digit > max, rearranged so it cannot wrap. Once it fails, the
      // remaining digits are skipped, and the number is read as a double from its text.
      if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
      if (fits) significand = significand * 10 + digit;
      take();
    }
  }

  // An integer too long for 64 bits is read as a double rather than rejected.
  bool is_float = !fits;
  if (peek() == '.') {
    take();
    if (!is_digit(peek()))
      return peek() < 0 ? fail_at_peek("EOF while parsing a value") : fail_at_peek("invalid number");
    while (is_digit(peek())) take();
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    take();
    if (peek() == '+' || peek() == '-') take();
    c = peek();
    if (c < 0) return fail_at_taken("EOF while parsing a value");
    // The byte after the exponent sign is taken before the digit test, so a fault like "1e+x" is
    // placed on the `x`.
    take();
    if (!is_digit(c)) return fail_at_taken("invalid number");
    while (is_digit(peek())) take();
    is_float = true;
  }

  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::U64;
      out.u = significand;
      return true;
    }
    // -0 and magnitudes beyond the signed range read as doubles.
    if (significand != 0 &&
        significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Number::Kind::I64;
      // The subtraction wraps in unsigned arithmetic, so a significand of 2^63 becomes the minimum
      // int64 and smaller ones become their negatives.
      out.i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
  }

  const std::string_view number = text_.substr(start, pos_ - start);
  double d = 0;
  // The double is parsed from the whole source slice, sign included, rather than from
  // `significand`, which may have stopped accumulating.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (overflows(number)) return fail_at_taken("number out of range");
    // An underflow reads as zero with the number's sign; only an overflow fails.
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return fail_at_taken("invalid number");
  }
  out.kind = Number::Kind::Double;
  out.d = d;
  return true;
}

// ---- strings --------------------------------------------------------------

bool TextReader::read_hex4(std::uint16_t& out) {
  // Hex digits accumulate most significant first: "00e9" gives 0xe9.
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int c = peek();
    if (c < 0) return fail_at_taken("EOF while parsing a string");
    take();
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return fail_at_taken("invalid escape");
    }
    out = static_cast<std::uint16_t>(out * 16 + v);
  }
  return true;
}

// After the backslash was taken.
bool TextReader::read_escape(std::string& scratch) {
  const int c = peek();
  if (c < 0) return fail_at_taken("EOF while parsing a string");
  take();
  switch (c) {
    case '"': scratch += '"'; return true;
    case '\\': scratch += '\\'; return true;
    case '/': scratch += '/'; return true;
    case 'b': scratch += '\b'; return true;
    case 'f': scratch += '\f'; return true;
    case 'n': scratch += '\n'; return true;
    case 'r': scratch += '\r'; return true;
    case 't': scratch += '\t'; return true;
    case 'u': break;
    default: return fail_at_taken("invalid escape");
  }
  std::uint16_t first;
  if (!read_hex4(first)) return false;
  // A trailing surrogate cannot come first.
  if (first >= 0xdc00 && first <= 0xdfff) return fail_at_taken("lone leading surrogate in hex escape");
  // Code units outside the surrogate ranges are whole code points and go straight to UTF-8.
  if (first < 0xd800 || first > 0xdbff) {
    text::append_utf8(first, scratch);
    return true;
  }
  // A leading surrogate: the trailing one must follow as another escape.
  for (const char expected : {'\\', 'u'}) {
    // The fault is placed on a byte other than the expected backslash or `u`, and the byte is not
    // consumed.
    const int next = peek();
    if (next < 0) return fail_at_taken("EOF while parsing a string");
    if (next != expected) return fail_at_peek("unexpected end of hex escape");
    take();
  }
  std::uint16_t second;
  if (!read_hex4(second)) return false;
  if (second < 0xdc00 || second > 0xdfff) return fail_at_taken("lone leading surrogate in hex escape");
  text::append_utf8(0x10000 + ((static_cast<std::uint32_t>(first) - 0xd800) << 10) + (second - 0xdc00),
                    scratch);
  return true;
}

namespace {

// Skips the bytes of a string that stand for themselves: everything but the
// quote, the backslash and control characters. Clears `ascii` on meeting a
// byte above 0x7f. Strings are most of what a chat request holds, so this
// looks at 16 bytes at a time where the processor allows.
std::size_t skip_plain(const char* data, std::size_t pos, std::size_t size, bool& ascii) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1f);
  while (pos + 16 <= size) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    // max(byte, 0x1f) equals 0x1f exactly when the byte is at most 0x1f, which is an unsigned
    // "below space" test SSE2 lacks directly.
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(bytes, below_space), below_space));
    const auto stop_mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    // Sets a bit for each byte with its high bit set, which means a byte above 0x7f.
    const auto high_mask = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (stop_mask == 0) {
      ascii &= high_mask == 0;
      pos += 16;
      continue;
    }
    const int stop = __builtin_ctz(stop_mask);
    // Only bytes before the stop count toward `ascii`. With stop_mask 0b1000 the stop is byte 3,
    // and high bits 0 to 2 are checked through mask 0b111.
    ascii &= (high_mask & ((1U << stop) - 1)) == 0;
    return pos + static_cast<std::size_t>(stop);
  }
#endif
  for (; pos < size; ++pos) {
    const auto b = static_cast<unsigned char>(data[pos]);
    if (b == '"' || b == '\\' || b < 0x20) break;
    ascii &= b < 0x80;
  }
  return pos;
}

}  // namespace

// Called with the opening quote already taken. `out` points into the text when there is no escape
// and into `scratch` otherwise, so it stays valid only while both are unchanged.
bool TextReader::read_string(std::string_view& out, std::string& scratch) {
  const std::size_t start = pos_;
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  bool escaped = false;
  bool ascii = true;
  // Plain bytes are copied into scratch only when an escape ends a run, never byte by byte.
  std::size_t run = pos_;  // start of the bytes not yet copied to scratch
  for (;;) {
    pos_ = skip_plain(data, pos_, size, ascii);
    if (pos_ == size) return fail_at_taken("EOF while parsing a string");
    const char b = data[pos_];
    if (b == '"') break;
    if (b == '\\') {
      if (!escaped) {
        // Scratch is cleared only once an escape is met, so a string without escapes leaves the
        // caller's buffer alone.
        scratch.clear();
        escaped = true;
      }
      scratch.append(data + run, pos_ - run);
      take();
      if (!read_escape(scratch)) return false;
      run = pos_;
      continue;
    }
    take();
    return fail_at_taken("control character (\\u0000-\\u001F) found while parsing a string");
  }
  // `raw` spans the source bytes between the quotes, escapes as written. UTF-8 validation of it
  // runs only when a byte above 0x7f was seen, and a failure is placed after the closing quote.
  const std::string_view raw = text_.substr(start, pos_ - start);
  take();  // the closing quote
  if (escaped) {
    // `pos_` is past the closing quote here, so the quote itself is left out of the last run.
    scratch.append(data + run, pos_ - 1 - run);
    out = scratch;
  } else {
    out = raw;
  }
  // Escapes only ever produce valid UTF-8; the raw bytes around them are
  // checked once the string is complete.
  if (!ascii && text::validate(raw)) return fail_at_taken("invalid unicode code point");
  return true;
}

bool TextReader::read_string(std::string& out) {
  std::string_view view;
  if (!read_string(view, out)) return false;
  // When `view` already points into `out`, the escaped text is in place; otherwise the unescaped
  // text is copied from the source.
  if (view.data() != out.data()) out.assign(view);
  return true;
}

// ---- containers -----------------------------------------------------------

// Before each member or element: stops at the closing bracket (not taken),
// else takes the comma that separates the item from the one before it.
bool TextReader::next_item(char close, std::string_view eof_message, std::string_view no_comma_message,
                           bool& first, bool& done) {
  // An empty container ends at once. A comma before the first item is not taken here, and the
  // caller's key or value check then rejects it.
  int c = peek_ws();
  done = c == close;
  if (done) return true;
  if (c == ',' && !first) {
    take();
    c = peek_ws();
  } else if (c < 0) {
    return fail_at_peek(eof_message);
  } else if (!first) {
    return fail_at_peek(no_comma_message);
  }
  first = false;
  // A comma followed directly by the closing bracket is a trailing comma.
  if (c == close) return fail_at_peek("trailing comma");
  if (c < 0) return fail_at_peek("EOF while parsing a value");
  return true;
}

bool TextReader::next_member(bool& first, bool& done) {
  if (!next_item('}', "EOF while parsing an object", "expected `,` or `}`", first, done)) return false;
  if (done) return true;
  // Takes the key's opening quote, which is the precondition of read_string.
  if (peek() != '"') return fail_at_peek("key must be a string");
  take();
  return true;
}

bool TextReader::member_colon() {
  const int c = peek_ws();
  if (c == ':') {
    take();
    return true;
  }
  return c < 0 ? fail_at_peek("EOF while parsing an object") : fail_at_peek("expected `:`");
}

bool TextReader::end_object() {
  take();  // next_member stopped at the `}`
  return true;
}

bool TextReader::next_element(bool& first, bool& done) {
  return next_item(']', "EOF while parsing a list", "expected `,` or `]`", first, done);
}

bool TextReader::end_array() {
  take();  // next_element stopped at the `]`
  return true;
}

// ---- whole values ---------------------------------------------------------

bool TextReader::parse_value(Value& out) {
  // The first non-whitespace byte picks the kind. Literals and numbers are read whole here, and
  // containers go to their own parsers.
  const int c = peek_ws();
  switch (c) {
    case 'n':
      take();
      if (!read_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      take();
      if (!read_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      take();
      if (!read_ident("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      take();
      std::string s;
      if (!read_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': return parse_array(out);
    case '{': return parse_object(out);
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::U64: out = Value(n.u); break;
          case Number::Kind::I64: out = Value(n.i); break;
          case Number::Kind::Double: out = Value(n.d); break;
        }
        return true;
      }
      if (c < 0) return fail_at_peek("EOF while parsing a value");
      return fail_at_peek("expected value");
  }
}

bool TextReader::parse_array(Value& out) {
  if (!enter()) return false;
  const std::size_t open = pos_;
  take();
  Array in_place;
  bool reading_in_place = false;
  HoldBudget* const budget = HoldBudget::current();
  // When an earlier look-ahead has already counted this array, it is built in place from the
  // start.
  if (const std::optional<Counted> known = take_counted(open)) {
    in_place.reserve(room_within(budget, known->items));
    reading_in_place = true;
  }
  // element_stack_ is shared by all arrays being read. Entries above `base` belong to this array,
  // and those below belong to enclosing ones.
  const std::size_t base = element_stack_.size();
  bool first = true;
  bool done = false;
  bool ok = true;
  while (ok) {
    if (!(ok = next_element(first, done)) || done) break;
    // The budget is charged before each element is parsed. When it runs out, the fault is placed
    // on the byte that starts the element.
    if (budget && !budget->take_member()) {
      ok = fail_at_peek(budget->message());
      break;
    }
    if (reading_in_place) {
      ok = parse_nested(in_place.emplace_back());
      continue;
    }
    Value item;
    if (!(ok = parse_nested(item))) break;
    element_stack_.push_back(std::move(item));
    // After kCountedAhead elements, the rest are counted once and the array moves to in-place
    // reading, so short arrays never pay for the look-ahead.
    if (element_stack_.size() - base == kCountedAhead) {
      in_place.reserve(kCountedAhead + room_within(budget, count_rest().items));
      const auto stacked = element_stack_.begin() + static_cast<std::ptrdiff_t>(base);
      in_place.insert(in_place.end(), std::make_move_iterator(stacked),
                      std::make_move_iterator(element_stack_.end()));
      element_stack_.erase(stacked, element_stack_.end());
      reading_in_place = true;
    }
  }
  leave();
  const auto items = element_stack_.begin() + static_cast<std::ptrdiff_t>(base);
  if (ok) {
    end_array();
    if (reading_in_place) {
      out = Value(std::move(in_place));
    } else {
      out = Value(Array(std::make_move_iterator(items), std::make_move_iterator(element_stack_.end())));
    }
  }
  // This runs on failure too, so this array's elements never stay on the shared stack.
  element_stack_.erase(items, element_stack_.end());
  return ok;
}

std::optional<TextReader::Counted> TextReader::take_counted(std::size_t open) {
  if (container_lengths_.empty()) return std::nullopt;
  const auto known = container_lengths_.find(open);
  if (known == container_lengths_.end()) return std::nullopt;
  const Counted counted = known->second;
  // The entry is erased so that each recorded count is used only once.
  container_lengths_.erase(known);
  return counted;
}

// Counts the items of the array or object being read that follow the one
// just read, without reading them: an item starts at a byte that is neither
// whitespace nor a separator (a member's colon included), and commas part
// items. Nested arrays and objects with more than kCountedAhead items are
// counted on the way and kept for when the reader gets there. The text is
// not checked: on text that is not JSON the count may be off, which only
// makes the container's first allocation too small or too large; the reading
// that follows finds the fault.
TextReader::Counted TextReader::count_rest() {
  struct Open {
    std::size_t offset;
    std::size_t items;
    bool array;
    bool in_value;  // a value has started since the last comma
  };
  std::vector<Open> opens;
  // The scan starts inside the item just read (in_value set), so its own remaining bytes do not
  // count as a new item.
  Open top{pos_, 0, true, true};  // the element just read
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  for (std::size_t i = pos_; i < size; ++i) {
    const char c = data[i];
    Open& current = opens.empty() ? top : opens.back();
    switch (c) {
      case ' ':
      case '\n':
      case '\t':
      case '\r':
      case ':': break;
      case ',': current.in_value = false; break;
      case ']':
      case '}': {
        // The bracket closing the container being read ends the count, for example ", 7, [1,2],
        // 9]" gives 3 items. The second value is the number of bytes scanned.
        if (opens.empty()) return {top.items, i - pos_};
        const Open closed = opens.back();
        opens.pop_back();
        // Only nested containers large enough to be counted by the reader anyway are recorded,
        // keyed by the offset of their opening bracket.
        if (closed.items > kCountedAhead) {
          container_lengths_[closed.offset] = {closed.items, i - closed.offset};
        }
        break;
      }
      default:
        if (!current.in_value) {
          current.in_value = true;
          ++current.items;
        }
        if (c == '[' || c == '{') {
          // Deeper than the reader allows: it will fail there anyway.
          if (opens.size() == static_cast<std::size_t>(kAllowance)) return {top.items, i - pos_};
          opens.push_back(Open{i, 0, c == '[', false});
        } else if (c == '"') {
          bool ascii = true;
          // Skips a whole string, stepping over the byte after each backslash, so brackets and
          // commas inside strings are not counted.
          for (++i; i < size; ++i) {
            i = skip_plain(data, i, size, ascii);
            if (i == size || data[i] == '"') break;
            if (data[i] == '\\') ++i;
          }
        }
        break;
    }
  }
  // The text ended before the container closed, so everything to the end counts.
  return {top.items, size - pos_};
}

bool TextReader::parse_object(Value& out) {
  if (!enter()) return false;
  const std::size_t open = pos_;
  take();
  Object members;
  bool sized = false;
  HoldBudget* const budget = HoldBudget::current();
  if (const std::optional<Counted> known = take_counted(open)) {
    // room_for_members turns the counted items into the member room reserved, within the budget.
    members.reserve(room_within(budget, room_for_members(*known)));
    sized = true;
  }
  std::string scratch;
  bool first = true;
  bool done = false;
  bool ok = true;
  while (ok) {
    if (!(ok = next_member(first, done)) || done) break;
    std::string_view name;
    if (!(ok = read_string(name, scratch))) break;
    if (budget && !budget->take_member()) {
      // The budget is charged once the name has been read, so the fault is placed just after the
      // name.
      ok = fail_at_taken(budget->message());
      break;
    }
    if (!(ok = member_colon())) break;
    // The name is copied before the value is read: both may use `scratch`.
    std::string key(name);
    Value value;
    if (!(ok = parse_nested(value))) break;
    // A repeated name keeps its first place and takes the last value.
    members.insert(std::move(key), std::move(value));
    // As for arrays, the look-ahead runs once, after kCountedAhead distinct members.
    if (!sized && members.size() == kCountedAhead) {
      members.reserve(members.size() + room_within(budget, room_for_members(count_rest())));
      sized = true;
    }
  }
  leave();
  if (ok) {
    end_object();
    out = Value(std::move(members));
  }
  return ok;
}

bool TextReader::parse_nested(Value& out) {
  // When keep_nested_text_ is set, nested arrays and objects are checked by skip_value and kept as
  // their exact source text, brackets included; scalars are still parsed.
  if (!keep_nested_text_) return parse_value(out);
  const int c = peek_ws();
  if (c != '[' && c != '{') return parse_value(out);
  const std::size_t start = pos_;
  if (!skip_value()) return false;
  out = Value(KeptText{std::string(text_.substr(start, pos_ - start))});
  return true;
}

// Checks the same grammar as parse_value, with the same faults and depth limit, but builds
// nothing.
bool TextReader::skip_value() {
  const int c = peek_ws();
  switch (c) {
    case 'n': take(); return read_ident("ull");
    case 't': take(); return read_ident("rue");
    case 'f': take(); return read_ident("alse");
    case '"': {
      take();
      std::string scratch;
      std::string_view ignored;
      return read_string(ignored, scratch);
    }
    case '[': {
      if (!enter()) return false;
      take();
      bool first = true;
      bool done = false;
      bool ok = true;
      while ((ok = next_element(first, done)) && !done && (ok = skip_value())) {
      }
      leave();
      return ok && end_array();
    }
    case '{': {
      if (!enter()) return false;
      take();
      std::string scratch;
      bool first = true;
      bool done = false;
      bool ok = true;
      while (ok) {
        if (!(ok = next_member(first, done)) || done) break;
        std::string_view name;
        ok = read_string(name, scratch) && member_colon() && skip_value();
      }
      leave();
      return ok && end_object();
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number ignored;
        return read_number(ignored);
      }
      if (c < 0) return fail_at_peek("EOF while parsing a value");
      return fail_at_peek("expected value");
  }
}

// ---- wrong kinds ----------------------------------------------------------

namespace {

void describe_number(const Number& n, std::string& out) {
  switch (n.kind) {
    case Number::Kind::U64:
      out += "integer `";
      write_u64(n.u, out);
      break;
    case Number::Kind::I64:
      out += "integer `";
      write_i64(n.i, out);
      break;
    case Number::Kind::Double:
      out += "floating point `";
      write_double(n.d, out);
      break;
  }
  out += '`';
}

}  // namespace

bool TextReader::fail_invalid_type(std::string_view expected) {
  std::string message = "invalid type: ";
  // Reads the offending scalar whole to describe it, while an array or object is only peeked. A
  // fault while reading it wins over the type fault.
  const int c = peek_ws();
  switch (c) {
    case 'n':
      take();
      if (!read_ident("ull")) return false;
      message += "null";
      break;
    case 't':
    case 'f':
      take();
      if (!read_ident(c == 't' ? "rue" : "alse")) return false;
      message += c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      take();
      std::string scratch;
      std::string_view s;
      if (!read_string(s, scratch)) return false;
      message += "string";
      // When conceal_strings_ is set, the message says only "string" and leaves the contents out.
      if (!conceal_strings_) {
        message += ' ';
        write_debug_quoted(s, message);
      }
      break;
    }
    case '[': message += "sequence"; break;
    case '{': message += "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        describe_number(n, message);
        break;
      }
      if (c < 0) return fail_at_peek("EOF while parsing a value");
      return fail_at_peek("expected value");
  }
  message += ", expected ";
  message += expected;
  // The fault is placed at the cursor: after a scalar, or at the bracket of an array or object,
  // which has not been taken.
  fail_unplaced(std::move(message));
  place();
  return false;
}

bool TextReader::fail_unsigned(const Number& n, std::string_view expected) {
  // A double is the wrong type, for example "invalid type: floating point `1.5`". An integer is
  // the wrong value, as with a negative integer, giving "invalid value: integer `-3`".
  std::string message = n.kind == Number::Kind::Double ? "invalid type: " : "invalid value: ";
  describe_number(n, message);
  message += ", expected ";
  message += expected;
  fail_unplaced(std::move(message));
  place();
  return false;
}

}  // namespace corvane::json::detail
