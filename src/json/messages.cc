/*
 * Builds the fault texts that record and tagged-union readers report, each by appending a member
 * name, a limit or a value to a fixed phrase, and recognizes the three limit texts again.
 * is_past_a_limit strips those fixed phrases off the front of a text piece by piece, so its pieces
 * must match too_many_elements, too_many_listed and too_many_members word for word. A phrase
 * changed in one place only makes a limit fault read as an ordinary one.
 */
#include "json/messages.h"

#include "json/writer.h"

namespace corvane::json::messages {

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out += name;
  out += '`';
  return out;
}

std::string no_matching_variant(std::string_view union_name) {
  std::string out = "data did not match any variant of untagged enum ";
  out += union_name;
  return out;
}

std::string tag_not_a_string(const Value& found) {
  std::string out = "`type` must be a string naming the variant, found ";
  // The found value is appended as compact JSON after the fixed text.
  write(found, out);
  return out;
}

std::string too_many_elements(std::string_view name, std::size_t limit) {
  std::string out = "`";
  out += name;
  out += "` holds more than its limit of ";
  out += std::to_string(limit);
  out += " elements";
  return out;
}

std::string too_many_listed(std::string_view name, std::size_t limit) {
  std::string out = "`";
  out += name;
  out += "` takes the lists read past their limit of ";
  out += std::to_string(limit);
  out += " elements in all";
  return out;
}

std::string too_many_members(std::size_t limit) {
  std::string out = "the objects and arrays read hold more than their limit of ";
  out += std::to_string(limit);
  out += " members and elements in all";
  return out;
}

namespace {

// The digits at the head of `text`, taken off it; false when there are none.
bool take_digits(std::string_view& text) {
  // Counts ASCII digits only; for "32 elements" it removes "32", leaves " elements" and returns
  // true.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  text.remove_prefix(digits);
  return digits > 0;
}

bool take(std::string_view& text, std::string_view part) {
  if (!text.starts_with(part)) return false;
  text.remove_prefix(part.size());
  return true;
}

}  // namespace

bool is_past_a_limit(std::string_view text) {
  // Matched first because it is the only limit message without a backticked name; text after the
  // final phrase is not checked.
  if (take(text, "the objects and arrays read hold more than their limit of ")) {
    return take_digits(text) && take(text, " members and elements in all");
  }
  // A member's name holds no backtick, so the first one after the opening
  // one closes it.
  if (!take(text, "`")) return false;
  // For "`tools` holds more than its limit of 8 elements", dropping through this backtick leaves "
  // holds more than its limit of 8 elements".
  const std::size_t close = text.find('`');
  if (close == std::string_view::npos) return false;
  text.remove_prefix(close + 1);
  if (take(text, " holds more than its limit of ")) return take_digits(text) && take(text, " elements");
  return take(text, " takes the lists read past their limit of ") && take_digits(text) &&
         take(text, " elements in all");
}

}  // namespace corvane::json::messages
