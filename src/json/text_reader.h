// The one-pass cursor over JSON text that both the Value reader and the record
// codec drive.
//
// Faults are kept in the reader rather than returned: every step returns false
// once something went wrong, and the caller unwinds. A fault's position is
// reckoned from a byte count: a syntax fault at a byte the reader looked at but
// did not take counts that byte (`fail_at_peek`); a fault that rules about
// records find counts the bytes taken (`fail_at_taken`). Record rules that are
// broken deep inside a value (a missing or repeated member, a union that no arm
// reads) are found before the enclosing object or array has been closed:
// those start unplaced and the nearest enclosing container finishes its
// closing step, then places them (`place_after_object` / `place_after_array`).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/error.h"
#include "json/value.h"

namespace corvane::json::detail {

// The three forms a JSON number can take.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, Double } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

class TextReader {
 public:
  // Nesting allowance: a 128th level of objects and arrays fails.
  static constexpr int kAllowance = 128;

  explicit TextReader(std::string_view text) noexcept : text_(text) {}

  [[nodiscard]] std::string_view text() const noexcept { return text_; }

  // Where reading stands, to come back to after trying a reading that failed.
  struct Mark {
    std::size_t pos;
    int depth;
  };
  [[nodiscard]] Mark mark() const noexcept { return {pos_, depth_}; }
  // Returns to `m` and forgets the fault met since.
  void rewind(Mark m) noexcept {
    pos_ = m.pos;
    depth_ = m.depth;
    failed_ = placed_ = false;
    fault_index_ = 0;
    message_.clear();
  }

  // For a provider's reply or stream event: the arrays and objects inside the
  // value parse_value reads (not that value itself) are checked and kept as
  // their text (Value::KeptText) rather than read into trees.
  void keep_nested_text() noexcept { keep_nested_text_ = true; }
  [[nodiscard]] bool keeps_nested_text() const noexcept { return keep_nested_text_; }

  // For text that may hold secrets (a caller's configuration): a value of the
  // wrong kind that is a string is described without its characters.
  void conceal_string_values() noexcept { conceal_strings_ = true; }
  [[nodiscard]] std::size_t taken() const noexcept { return pos_; }

  // The next byte without taking it, or -1 at the end of the text.
  [[nodiscard]] int peek() const noexcept {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  }
  // Skips whitespace, then peeks.
  int peek_ws() noexcept {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  void take() noexcept { ++pos_; }

  // Faults. Each returns false so that callers can `return r.fail_...(...)`.
  bool fail_at_peek(std::string_view message);
  bool fail_at_taken(std::string_view message);
  bool fail_unplaced(std::string message);
  [[nodiscard]] bool placed() const noexcept { return placed_; }
  // Places an unplaced fault at the bytes taken so far.
  void place() noexcept;
  // The closing steps that run before an unplaced fault from inside an object
  // or array is placed: whitespace is skipped and the closing bracket taken.
  void place_after_object() noexcept;
  void place_after_array() noexcept;
  [[nodiscard]] Error error() const;

  // Nesting: at a `{` or `[` not yet taken.
  bool enter() noexcept {
    if (--depth_ == 0) return fail_at_peek("recursion limit exceeded");
    return true;
  }
  void leave() noexcept { ++depth_; }

  // Values. Each starts at the value's first byte, whitespace skipped.
  bool parse_value(Value& out);
  // A value inside another: read as parse_value reads it, but an array or
  // object is kept as its text when keep_nested_text is set.
  bool parse_nested(Value& out);
  // Reads past one value, checking it as parse_value would.
  bool skip_value();
  // After an opening `"` was taken. The text is decoded; `out` views either
  // the input (no escapes) or `scratch`.
  bool read_string(std::string_view& out, std::string& scratch);
  bool read_string(std::string& out);
  // After the first letter of `null`, `true` or `false` was taken.
  bool read_ident(std::string_view rest);
  // At a digit or at `-` (not taken).
  bool read_number(Number& out);

  // Separators of objects: `first` is cleared on the first member. Stops at
  // a `"` (taken: a name follows) or at the closing `}` (not taken: false
  // result with no fault).
  bool next_member(bool& first, bool& done);
  bool member_colon();
  bool end_object();
  bool next_element(bool& first, bool& done);
  bool end_array();

  // Long containers are given their size once, not grown step by step: one
  // that grows past kCountedAhead items has the rest of its text counted
  // ahead (count_rest: the items that follow the one just read in the array
  // or object being read, without reading them, and the bytes of text they
  // span); one of more items met while counting ahead keeps its count for
  // when the reader gets there (take_counted, by the offset of its `[` or
  // `{`, taken once).
  static constexpr std::size_t kCountedAhead = 256;
  struct Counted {
    std::size_t items;
    std::size_t bytes;  // of the text they span
  };
  [[nodiscard]] Counted count_rest();
  [[nodiscard]] std::optional<Counted> take_counted(std::size_t open);
  // How many items of `item_size` bytes to make room for ahead of reading
  // them: the count, but never more than kRoomPerByte bytes per byte of their
  // text (with the text itself, at most 8 bytes per byte), so that text of
  // many tiny items that do not read cannot take more memory than reading
  // them would have. An object's members get less (kMemberRoomPerByte): its
  // text may repeat a few names, which read as a few members, and the room
  // comes on top of the whole reply's other parts.
  static constexpr std::size_t kRoomPerByte = 7;
  static constexpr std::size_t kMemberRoomPerByte = 6;
  [[nodiscard]] static std::size_t room_for(Counted counted, std::size_t item_size,
                                            std::size_t room_per_byte = kRoomPerByte) {
    return std::min(counted.items, counted.bytes * room_per_byte / item_size);
  }
  [[nodiscard]] static std::size_t room_for_members(Counted counted) {
    return room_for(counted, Object::reserved_bytes_per_member(), kMemberRoomPerByte);
  }

  // For a value of the wrong kind: reads it to describe it (objects and arrays
  // are not read) and fails with "invalid type: {}, expected {}".
  bool fail_invalid_type(std::string_view expected);
  // "invalid value: {}, expected {}" / "invalid type: {}, expected {}" for a
  // number that does not fit an unsigned member of the given width.
  bool fail_unsigned(const Number& n, std::string_view expected);

 private:
  bool next_item(char close, std::string_view eof_message, std::string_view no_comma_message, bool& first,
                 bool& done);
  bool parse_object(Value& out);
  bool parse_array(Value& out);
  bool read_escape(std::string& scratch);
  bool read_hex4(std::uint16_t& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = kAllowance;

  bool failed_ = false;
  bool placed_ = false;
  std::size_t fault_index_ = 0;
  std::string message_;

  bool conceal_strings_ = false;
  bool keep_nested_text_ = false;

  // Elements of the arrays of values being read, innermost last: a short array
  // is built once at its end with its exact size; a long one is counted ahead
  // and reads its remaining elements in place, so that it is never held twice
  // (stack and result) at once.
  std::vector<Value> element_stack_;
  // Item counts of long arrays and objects further on, found while counting
  // ahead for an enclosing one, by the offset of their `[` or `{`: each byte
  // is counted ahead at most once however deep long containers nest.
  std::unordered_map<std::size_t, Counted> container_lengths_;
};

}  // namespace corvane::json::detail
