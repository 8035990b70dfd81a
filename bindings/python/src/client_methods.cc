// The core's half of the Client type: construction, the four request methods
// and release.
#include "client_methods.h"

#include "arguments.h"
#include "boundary.h"
#include "calls.h"
#include "client_type.h"
#include "core.h"
#include "heap_object.h"
#include "native_error.h"

namespace corvane::python {
namespace {

std::shared_ptr<const Client> inner_of(PyObject* self) { return reinterpret_cast<ClientObject*>(self)->inner; }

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

}  // namespace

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

void client_dealloc(PyObject* self) { deallocate<ClientObject>(self); }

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

}  // namespace corvane::python
