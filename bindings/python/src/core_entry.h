// The narrow table between the module Python imports and the core.
//
// `_corvane` itself only defines the module, its types and its exceptions, so
// that importing it is quick and starts nothing. Everything that needs the
// client core, libcurl and libcurl's long chain of libraries lives in
// `_corvane_core.so` beside it, loaded by the first Client(). The two meet
// here: the front hands over the Python objects it made, and the core answers
// with the functions behind the types' slots and methods.
#pragma once

#include "python.h"

namespace corvane::python {

// A method called with the fast calling convention and keywords.
using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// What the front made at import; the core uses these very objects.
struct FrontObjects {
  PyObject* client_type;
  PyObject* chat_stream_type;
  PyObject* native_error_type;
  PyObject* internal_failure_type;
  PyObject* task_failure_type;
};

struct CoreEntry {
  newfunc client_new;
  destructor client_dealloc;
  FastMethod chat_completions;
  FastMethod async_chat_completions;
  FastMethod chat_completions_stream;
  FastMethod async_chat_completions_stream;
  PyCFunction next;
  PyCFunction async_next;
  destructor chat_stream_dealloc;
};

inline constexpr const char* kCoreFile = "_corvane_core.so";
inline constexpr const char* kCoreEntrySymbol = "corvane_core_entry";
using CoreEntryFunction = const CoreEntry* (*)(const FrontObjects* front);

// The front's way in: the core's table, loading the core on first use; null
// with ImportError set when it cannot be loaded.
const CoreEntry* core();

// The table once loaded: every object of the two types was made by the core,
// so their slots and methods find it loaded.
const CoreEntry& loaded_core() noexcept;

}  // namespace corvane::python
