#include "chat_stream.h"

#include "core_entry.h"
#include "heap_object.h"

namespace corvane::python {
namespace {

PyObject* g_type = nullptr;

// The reads and the release run in the core: a ChatStream exists only once
// the core has made it.
PyObject* next(PyObject* self, PyObject* unused) { return loaded_core().next(self, unused); }
PyObject* async_next(PyObject* self, PyObject* unused) { return loaded_core().async_next(self, unused); }
void chat_stream_dealloc(PyObject* self) { loaded_core().chat_stream_dealloc(self); }

PyMethodDef methods[] = {
    {"next", next, METH_NOARGS,
     "next($self)\n--\n\n"
     "The next chunk as JSON, or `None` once the stream ends. Blocks on the\n"
     "shared runtime with the GIL released, exactly as `chat_completions` does."},
    {"async_next", async_next, METH_NOARGS, "async_next($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const char kDoc[] =
    "A handle over one streamed reply. The iteration protocol is Python's —\n"
    "the wrapper file `_client` wraps this in `__next__` and `__anext__`, so that the\n"
    "blocking and asyncio clients each get the idiom they already use for whole replies.";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    // The last holder of the stream closes its HTTP response.
    {Py_tp_dealloc, reinterpret_cast<void*>(chat_stream_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Final, and no constructor: only the binding makes these.
PyType_Spec spec = {
    "builtins.ChatStream", sizeof(ChatStream), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots,
};

}  // namespace

PyObject* ChatStream::type() {
  return fill_once(g_type, [] { return PyType_FromSpec(&spec); });
}

}  // namespace corvane::python
