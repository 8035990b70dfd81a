/*
 * Reads JSON text into a Value through TextReader, accepting only whitespace after the value.
 */
#include "json/reader.h"

#include "json/text_reader.h"

namespace corvane::json {

std::expected<Value, Error> parse(std::string_view text) {
  detail::TextReader r(text);
  Value value;
  if (r.parse_value(value)) {
    // A negative peek means the text is used up; any other character is reported where it stands.
    if (r.peek_ws() < 0) return value;
    r.fail_at_peek("trailing characters");
  }
  return std::unexpected(r.error());
}

bool is_whole_document(std::string_view text) {
  const auto value = parse(text);
  // A scalar such as "3" parses but gives false.
  return value && (value->is_object() || value->is_array());
}

}  // namespace corvane::json
