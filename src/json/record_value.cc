/*
 * Appends to `out` a short description of a JSON value: null, a boolean, a number in backticks, a
 * debug-quoted string, "sequence" for an array or "map" for an object. The kind is taken from
 * as_written(value), the payload from the value's own accessors, and the wording matches what
 * TextReader::fail_invalid_type builds from raw text.
 */
#include "json/debug_quote.h"
#include "json/record.h"

namespace corvane::json::detail {

void describe_value(const Value& value, std::string& out) {
  switch (as_written(value).kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += value.as_bool() ? "boolean `true`" : "boolean `false`"; break;
    case Value::Kind::U64:
      out += "integer `";
      write_u64(value.as_u64(), out);
      out += '`';
      break;
    case Value::Kind::I64:
      out += "integer `";
      write_i64(value.as_i64(), out);
      out += '`';
      break;
    case Value::Kind::Double:
      out += "floating point `";
      write_double(value.as_double(), out);
      out += '`';
      break;
    case Value::Kind::String:
      out += "string ";
      write_debug_quoted(value.as_string(), out);
      break;
    case Value::Kind::Array: out += "sequence"; break;
    case Value::Kind::Object: out += "map"; break;
  }
}

}  // namespace corvane::json::detail
