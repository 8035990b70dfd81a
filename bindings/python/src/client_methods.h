// The core's half of the Python types: what their slots and methods do, which
// the core's entry table hands to the front.
#pragma once

#include "python.h"

namespace corvane::python {

// Client
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void client_dealloc(PyObject* self);
PyObject* chat_completions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* async_chat_completions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* chat_completions_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* async_chat_completions_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);

// ChatStream
PyObject* stream_next(PyObject* self, PyObject* unused);
PyObject* stream_async_next(PyObject* self, PyObject* unused);
void chat_stream_dealloc(PyObject* self);

}  // namespace corvane::python
