// What a broken internal invariant becomes where native code meets the
// interpreter.
//
// The library throws InternalFailure only where its own code is wrong. No C++
// exception may cross into the interpreter, so every entry point runs its body
// through `guarded`, which raises the boundary's exception instead. That type
// derives from BaseException, so `except Exception` does not swallow a bug.
#pragma once

#include "python.h"

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace corvane::python {

// "_corvane.CorvaneInternalError", derived from BaseException; null with a
// Python error set when it cannot be created.
PyObject* internal_failure_type();

// "_corvane.CorvaneTaskError", derived from Exception: set on an asyncio
// Future whose task failed internally.
PyObject* task_failure_type();

// Sets the boundary exception with `message` (a fixed text when empty).
void raise_internal_failure(std::string_view message);

// The message of a task failure as set on a Future.
std::string task_failure_message(std::string_view message);

// Sets the Python error for the exception being handled.
void raise_current_exception();

// Runs `body`; a C++ exception escaping it becomes the boundary exception and
// `failed` is returned. The unwinding that ends a thread (CPython ending a
// daemon thread at shutdown) goes through untouched.
template <class F, class R>
R guarded(F&& body, R failed) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_current_exception();
  }
  return failed;
}

}  // namespace corvane::python
