#include "chat_stream.h"

#include "boundary.h"
#include "calls.h"
#include "heap_object.h"

namespace corvane::python {
namespace {

PyObject* g_type = nullptr;

std::shared_ptr<OpenStream> inner_of(PyObject* self) { return reinterpret_cast<ChatStream*>(self)->inner; }

PyObject* next(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] { return call_blocking(json_client::next_chunk(inner_of(self))); },
                 static_cast<PyObject*>(nullptr));
}

PyObject* async_next(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] { return call_async(json_client::next_held_chunk(inner_of(self))); },
                 static_cast<PyObject*>(nullptr));
}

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
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate<ChatStream>)},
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

PyObject* ChatStream::wrap(std::shared_ptr<OpenStream> stream) {
  PyObject* type = ChatStream::type();
  if (type == nullptr) return nullptr;
  return allocate<ChatStream>(reinterpret_cast<PyTypeObject*>(type), std::move(stream));
}

}  // namespace corvane::python
