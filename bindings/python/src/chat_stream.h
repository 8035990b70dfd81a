// The Python class ChatStream: a handle over one open stream.
#pragma once

#include "python.h"

#include <memory>

namespace corvane {
class OpenStream;
}  // namespace corvane

namespace corvane::python {

struct ChatStream {
  PyObject_HEAD;
  std::shared_ptr<OpenStream> inner;

  // The type, created once per process; null with an error set on failure.
  static PyObject* type();
  // A new ChatStream owning `stream`; on failure null with an error set, and
  // the stream released.
  static PyObject* wrap(std::shared_ptr<OpenStream> stream);
};

}  // namespace corvane::python
