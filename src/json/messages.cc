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

bool is_too_many_elements(std::string_view text) {
  // A member's name holds no backtick, so the first one after the opening
  // one closes it.
  if (!text.starts_with('`')) return false;
  const std::size_t close = text.find('`', 1);
  if (close == std::string_view::npos) return false;
  text.remove_prefix(close + 1);
  constexpr std::string_view kHolds = " holds more than its limit of ";
  if (!text.starts_with(kHolds)) return false;
  text.remove_prefix(kHolds.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  return digits > 0 && text.substr(digits).starts_with(" elements");
}

}  // namespace corvane::json::messages
