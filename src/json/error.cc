#include "json/error.h"

namespace corvane::json {

std::string Error::to_string() const {
  if (!position) return message;
  std::string text = message;
  text.append(" at line ").append(std::to_string(position->line));
  text.append(" column ").append(std::to_string(position->column));
  return text;
}

}  // namespace corvane::json
