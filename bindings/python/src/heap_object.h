// The life of the module's heap-type objects that hold one native handle in a
// member `inner`: made through the type's allocation, released at dealloc.
#pragma once

#include "python.h"

#include <new>
#include <utility>

#include "boundary.h"

namespace corvane::python {

// Fills a process-wide cell on first need (the caller holds the lock); null
// with a Python error set when `make` fails.
template <class Make>
PyObject* fill_once(PyObject*& cell, Make&& make) {
  if (cell == nullptr) {
    PyObject* made = make();
    if (made == nullptr) return nullptr;
    if (cell == nullptr) {
      cell = made;
    } else {
      Py_DECREF(made);
    }
  }
  return cell;
}

// A new object of `type` owning `inner`; null with an error set when the
// allocation fails, `inner` then released.
template <class Object, class Inner>
PyObject* allocate(PyTypeObject* type, Inner inner) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<Object*>(self)->inner) Inner(std::move(inner));
  return self;
}

// The dealloc slot: releases `inner` (the last holder destroys the native
// object) and frees the object. It cannot raise, so a failure goes to the
// interpreter's unraisable hook.
template <class Object>
void deallocate(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  try {
    using Inner = decltype(Object::inner);
    reinterpret_cast<Object*>(self)->inner.~Inner();
  } catch (...) {
    raise_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

}  // namespace corvane::python
