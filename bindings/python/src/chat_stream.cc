#include "chat_stream.h"

#include "boundary.h"
#include "calls.h"

namespace corvane::python {
namespace {

PyObject* g_type = nullptr;

std::shared_ptr<OpenStream> inner_of(PyObject* self) { return reinterpret_cast<ChatStream*>(self)->inner; }

PyObject* next(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] { return call_blocking(json_client::next_chunk(inner_of(self))); },
                 static_cast<PyObject*>(nullptr));
}

PyObject* async_next(PyObject* self, PyObject* /*unused*/) {
  return guarded([&] { return call_async(json_client::next_chunk(inner_of(self))); },
                 static_cast<PyObject*>(nullptr));
}

void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  try {
    // The last holder closes the stream's HTTP response here.
    reinterpret_cast<ChatStream*>(self)->inner.~shared_ptr();
  } catch (...) {
    raise_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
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
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Final, and no constructor: only the binding makes these.
PyType_Spec spec = {
    "builtins.ChatStream", sizeof(ChatStream), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots,
};

}  // namespace

PyObject* ChatStream::type() {
  if (g_type == nullptr) {
    PyObject* created = PyType_FromSpec(&spec);
    if (created == nullptr) return nullptr;
    if (g_type == nullptr) {
      g_type = created;
    } else {
      Py_DECREF(created);
    }
  }
  return g_type;
}

PyObject* ChatStream::wrap(std::shared_ptr<OpenStream> stream) {
  auto* type = reinterpret_cast<PyTypeObject*>(ChatStream::type());
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<ChatStream*>(self)->inner) std::shared_ptr<OpenStream>(std::move(stream));
  return self;
}

}  // namespace corvane::python
