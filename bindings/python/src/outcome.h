// What an operation on the runtime ended with, held natively until it is
// handed to Python: nothing here needs the interpreter lock until then.
#pragma once

#include "python.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core.h"
#include "runtime/async.h"

namespace corvane::python {

struct EndOfStream {};
struct NativeFailure {
  std::string wire_json;
};
struct BrokenTask {
  std::string message;
};
struct Stopped {};  // the task was cancelled: nothing is delivered

// A stream read by async_next is handed off until its Future takes it, so
// that a chunk the Future never took goes back to the stream.
using Outcome = std::variant<std::string, std::shared_ptr<OpenStream>, EndOfStream, NativeFailure, BrokenTask,
                             Stopped, json_client::HandOff>;

inline Outcome to_outcome(json_client::HandOff&& handed) { return std::move(handed); }

template <class T>
Outcome to_outcome(std::expected<T, std::string>&& result) {
  if (!result) return NativeFailure{std::move(result.error())};
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (!*result) return EndOfStream{};
    return std::move(**result);
  } else {
    return std::move(*result);
  }
}

template <class T>
Outcome to_outcome(runtime::TaskResult<T>&& result) {
  if (result) return to_outcome(std::move(*result));
  if (result.error().kind == runtime::TaskFailure::Kind::Cancelled) return Stopped{};
  return BrokenTask{std::move(result.error().message)};
}

// The value a blocking call returns, or null with its exception set.
PyObject* to_return_value(Outcome&& outcome);

// The value to set on a Future and whether it is an exception; null with a
// Python error set when even that could not be built. A handed-off chunk
// stays in `outcome` until the Future takes it.
PyObject* to_future_value(Outcome&& outcome, bool& is_exception);

}  // namespace corvane::python
