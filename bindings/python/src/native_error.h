// CorvaneNativeError: every failure of the native layer, carried to Python as
// the wire-format JSON text of the Error.
#pragma once

#include "python.h"

#include <string_view>

namespace corvane::python {

// The exception type, created once per process on first need; null with a
// Python error set when it cannot be created.
PyObject* native_error_type();

// Sets a pending CorvaneNativeError whose one argument is `wire_json`; the
// exception object itself is made when the interpreter needs it.
void raise_native_error(std::string_view wire_json);

// A new CorvaneNativeError instance (for a Future), or null with an error set.
PyObject* native_error_instance(std::string_view wire_json);

}  // namespace corvane::python
