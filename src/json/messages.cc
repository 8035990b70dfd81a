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

}  // namespace corvane::json::messages
