// A broken internal invariant: the one exception type of the library.
//
// Failures a caller can cause are `Error` values. This is thrown only where
// the code itself is wrong (a built-in roster that does not load, a record
// that cannot be written); the Python binding catches it and raises its own
// internal-failure exception, and the process goes on.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace corvane {

class InternalFailure : public std::exception {
 public:
  explicit InternalFailure(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace corvane
