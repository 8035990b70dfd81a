#include "client_type.h"

#include "arguments.h"
#include "boundary.h"
#include "calls.h"
#include "heap_object.h"
#include "native_error.h"

namespace corvane::python {
namespace {

PyObject* g_type = nullptr;

std::shared_ptr<const Client> inner_of(PyObject* self) { return reinterpret_cast<ClientObject*>(self)->inner; }

// The constructor runs whole with the interpreter lock held: building a client
// reads the roster and the environment but needs no runtime and no network.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> PyObject* {
        auto config_json = text_argument({"Client.__new__()", "config_json"}, args, kwargs);
        if (!config_json) return nullptr;
        auto built = Client::from_json(*config_json);
        config_json.reset();
        if (!built) {
          raise_native_error(built.error().to_wire_json());
          return nullptr;
        }
        // On a failed allocation the native client is destroyed with its handle.
        return allocate<ClientObject>(type, std::shared_ptr<const Client>(std::move(*built)));
      },
      static_cast<PyObject*>(nullptr));
}

// Each method: its argument checked first (so a wrong one fails even where no
// loop runs), then the operation with its own clone of the client.
template <auto Operation, bool Async>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* function) {
  return guarded(
      [&]() -> PyObject* {
        auto request_json = text_argument({function, "request_json"}, args, nargs, kwnames);
        if (!request_json) return nullptr;
        if constexpr (Async) {
          return call_async(Operation(inner_of(self), std::move(*request_json)));
        } else {
          return call_blocking(Operation(inner_of(self), std::move(*request_json)));
        }
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* chat_completions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method<json_client::chat_completions, false>(self, args, nargs, kwnames, "Client.chat_completions()");
}
PyObject* async_chat_completions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method<json_client::chat_completions, true>(self, args, nargs, kwnames, "Client.async_chat_completions()");
}
PyObject* chat_completions_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method<json_client::chat_completions_stream, false>(self, args, nargs, kwnames,
                                                             "Client.chat_completions_stream()");
}
PyObject* async_chat_completions_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return method<json_client::chat_completions_stream, true>(self, args, nargs, kwnames,
                                                            "Client.async_chat_completions_stream()");
}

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

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Client(config_json)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate<ClientObject>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Final (no Py_TPFLAGS_BASETYPE), no instance dictionary, no weak references
// and no garbage-collector support: the object holds no Python objects.
PyType_Spec spec = {"builtins.Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT, slots};

}  // namespace

PyObject* ClientObject::type() {
  return fill_once(g_type, [] { return PyType_FromSpec(&spec); });
}

}  // namespace corvane::python
