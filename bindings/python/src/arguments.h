// Reading a method's one text argument, with the interpreter's own wording for
// arity and keyword mistakes, before any work starts.
#pragma once

#include "python.h"

#include <optional>
#include <string>

namespace corvane::python {

// The function as errors show it ("Client.__new__()") and its one parameter.
struct Parameter {
  const char* function;
  const char* name;
};

// The argument of a fast call with keywords, copied out as UTF-8; nullopt
// with a TypeError or UnicodeEncodeError set.
std::optional<std::string> text_argument(const Parameter& parameter, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);

// The same for a call with an argument tuple and keyword dictionary.
std::optional<std::string> text_argument(const Parameter& parameter, PyObject* args, PyObject* kwargs);

}  // namespace corvane::python
