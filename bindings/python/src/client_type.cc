/*
 * Defines the Python Client type made by the front module, whose slots and methods each forward to
 * the function table of the separately loaded core. Construction goes through core(), which loads
 * the core library on first use and returns null with ImportError set when it cannot. Every other
 * entry uses loaded_core(), because a Client object can only exist once construction has
 * succeeded. The type is built once per process from its spec and kept in g_type.
 */
#include "client_type.h"

#include "core_entry.h"
#include "heap_object.h"

namespace corvane::python {
namespace {

// Process-wide cache of the type, filled by fill_once under the interpreter lock; null until the
// first ClientObject::type() succeeds.
PyObject* g_type = nullptr;

// The slots and methods run in the core, loaded by the first construction.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Only the constructor can run before the core is loaded, so it alone checks for a null table; a
  // null here is returned with ImportError already set by core().
  const CoreEntry* entry = core();
  return entry != nullptr ? entry->client_new(type, args, kwargs) : nullptr;
}
void client_dealloc(PyObject* self) { loaded_core().client_dealloc(self); }

PyObject* chat_completions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return loaded_core().chat_completions(self, args, nargs, kwnames);
}
PyObject* async_chat_completions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return loaded_core().async_chat_completions(self, args, nargs, kwnames);
}
PyObject* chat_completions_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return loaded_core().chat_completions_stream(self, args, nargs, kwnames);
}
PyObject* async_chat_completions_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return loaded_core().async_chat_completions_stream(self, args, nargs, kwnames);
}

// Casts a fast-call function to PyCFunction through a plain function-pointer type; the
// METH_FASTCALL | METH_KEYWORDS flag in each entry makes CPython call it with its real
// four-argument signature.
template <class F>
PyCFunction fast(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef methods[] = {
    {"chat_completions", fast(chat_completions), METH_FASTCALL | METH_KEYWORDS,
     "chat_completions($self, request_json)\n--\n\n"
     "Blocks on the shared runtime with the interpreter lock (GIL) released. No\n"
     "`asyncio.run` is involved, so it works inside notebooks and scripts alike\n"
     "and reuses pooled connections across calls."},
    {"async_chat_completions", fast(async_chat_completions), METH_FASTCALL | METH_KEYWORDS,
     "async_chat_completions($self, request_json)\n--\n\n"},
    {"chat_completions_stream", fast(chat_completions_stream), METH_FASTCALL | METH_KEYWORDS,
     "chat_completions_stream($self, request_json)\n--\n\n"
     "Opens a stream, blocking: the blocking client's half, mirroring\n"
     "`chat_completions`..."},
    {"async_chat_completions_stream", fast(async_chat_completions_stream), METH_FASTCALL | METH_KEYWORDS,
     "async_chat_completions_stream($self, request_json)\n--\n\n"
     "...and the async client's. The asyncio client needs a method of its own\n"
     "rather than awaiting the blocking one, because opening a stream is a POST\n"
     "whose response headers the provider may hold back. Blocking inside a\n"
     "coroutine holds the thread for that whole time, and the event loop is\n"
     "that thread, so every other task, timer and callback stops until the\n"
     "response line arrives.\n"
     "\n"
     "Releasing the GIL does not help: it is the loop that is blocked, not the\n"
     "interpreter."},
    {nullptr, nullptr, 0, nullptr},
};

// Py_tp_new routes Client(config_json) through client_new, so the first construction is what loads
// the core.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Client(config_json)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Final (no Py_TPFLAGS_BASETYPE), no instance dictionary, no weak references
// and no garbage-collector support: the object holds no Python objects.
PyType_Spec spec = {"builtins.Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

// A failed build leaves g_type null, so a later call tries again.
PyObject* ClientObject::type() {
  return fill_once(g_type, [] { return PyType_FromSpec(&spec); });
}

}  // namespace corvane::python
