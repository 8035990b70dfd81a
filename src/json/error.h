// A failure to read JSON text (or a JSON value) as what was expected.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace corvane::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
  std::string message;               // e.g. "missing field `messages`"
  std::optional<Position> position;  // absent for failures read from a Value

  // The message, then " at line {} column {}" when there is a position.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace corvane::json
