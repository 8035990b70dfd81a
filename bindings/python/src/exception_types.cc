// The module's exception types, made by the front once per process; the core
// is handed these very objects when it is loaded.
#include "boundary.h"
#include "heap_object.h"
#include "native_error.h"

namespace corvane::python {
namespace {

// Created on first need and kept for the process; callers hold the lock.
PyObject* g_native_error = nullptr;
PyObject* g_internal_failure = nullptr;
PyObject* g_task_failure = nullptr;

PyObject* exception_type(PyObject*& cell, const char* name, const char* doc, PyObject* base) {
  return fill_once(cell, [&] { return PyErr_NewExceptionWithDoc(name, doc, base, nullptr); });
}

}  // namespace

PyObject* native_error_type() {
  return exception_type(g_native_error, "_corvane.CorvaneNativeError",
                        "Raised by the native layer with a wire-format JSON message; the Python wrapper translates "
                        "it into typed exceptions.",
                        PyExc_Exception);
}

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

}  // namespace corvane::python
