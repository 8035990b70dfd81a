#include "native_error.h"

#include "heap_object.h"

namespace corvane::python {
namespace {

PyObject* g_native_error = nullptr;

}  // namespace

PyObject* native_error_type() {
  return fill_once(g_native_error, [] {
    return PyErr_NewExceptionWithDoc(
        "_corvane.CorvaneNativeError",
        "Raised by the native layer with a wire-format JSON message; the Python wrapper translates it into "
        "typed exceptions.",
        PyExc_Exception, nullptr);
  });
}

void raise_native_error(std::string_view wire_json) {
  PyObject* type = native_error_type();
  if (type == nullptr) return;
  Ref text(to_str(wire_json));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

PyObject* native_error_instance(std::string_view wire_json) {
  PyObject* type = native_error_type();
  if (type == nullptr) return nullptr;
  Ref text(to_str(wire_json));
  if (!text) return nullptr;
  return PyObject_CallFunctionObjArgs(type, text.get(), nullptr);
}

}  // namespace corvane::python
