/*
 * Turns failures in native code into Python errors: an allocation failure becomes MemoryError, any
 * other exception becomes the internal-failure type carrying its message, or a fixed text when
 * there is none.
 */
#include "boundary.h"

#include <string>

#include "python.h"

namespace corvane::python {
namespace {

constexpr std::string_view kNoMessage = "an internal failure without a message";

}  // namespace

void raise_internal_failure(std::string_view message) {
  PyObject* type = internal_failure_type();
  // When the type cannot be created, that creation error stays set in place of the message.
  if (type == nullptr) return;
  if (message.empty()) message = kNoMessage;
  PyObject* text = to_str(message);
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

std::string task_failure_message(std::string_view message) {
  std::string out = "corvane task failed internally: ";
  out += message.empty() ? std::string_view("unknown error") : message;
  return out;
}

void raise_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure({});
  }
}

}  // namespace corvane::python
