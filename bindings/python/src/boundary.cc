#include "boundary.h"

#include <string>

#include "heap_object.h"
#include "python.h"

namespace corvane::python {
namespace {

constexpr std::string_view kNoMessage = "an internal failure without a message";

// Created on first need and kept for the process; callers hold the lock.
PyObject* g_internal_failure = nullptr;
PyObject* g_task_failure = nullptr;

PyObject* exception_type(PyObject*& cell, const char* name, const char* doc, PyObject* base) {
  return fill_once(cell, [&] { return PyErr_NewExceptionWithDoc(name, doc, base, nullptr); });
}

}  // namespace

PyObject* internal_failure_type() {
  return exception_type(g_internal_failure, "_corvane.CorvaneInternalError",
                        "A broken invariant inside corvane's native code: a bug, not a request failure.",
                        PyExc_BaseException);
}

PyObject* task_failure_type() {
  return exception_type(g_task_failure, "_corvane.CorvaneTaskError",
                        "Set on an asyncio Future whose native task failed internally: a bug in corvane.",
                        PyExc_Exception);
}

void raise_internal_failure(std::string_view message) {
  PyObject* type = internal_failure_type();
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
