#include "json/error.h"

#include "text/utf8.h"

namespace corvane::json {

// Messages quote names and values from the text read, which a Value built by
// code need not hold as UTF-8; the text handed on always is.
std::string Error::to_string() const {
  std::string text = text::lossy_utf8(message);
  if (!position) return text;
  text.append(" at line ").append(std::to_string(position->line));
  text.append(" column ").append(std::to_string(position->column));
  return text;
}

}  // namespace corvane::json
