/*
 * Turns wire-format JSON into a CorvaneNativeError, either raised as pending or built as an
 * instance; if the type or the string cannot be made, that step's error stays set.
 */
#include "native_error.h"

namespace corvane::python {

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
