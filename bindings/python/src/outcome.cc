/*
 * Converts a natively held Outcome for a blocking call, which gets a value or a set exception, or
 * for a Future, which gets a value plus an is_exception flag. python_value visits the variant and
 * raises for failures. to_future_value builds failure instances directly, and take_error turns any
 * error python_value raises into an instance.
 */
#include "outcome.h"

#include "boundary.h"
#include "chat_stream.h"
#include "native_error.h"
#include "shutdown.h"

namespace corvane::python {
namespace {

// Merges the lambdas so std::visit calls the one matching the held alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A next-chunk outcome as a Python value, or as an exception instance.
PyObject* chunk_value(const ChunkText& chunk, bool& is_exception) {
  // An error chunk gives an exception instance, and an empty optional gives None.
  is_exception = !chunk;
  if (!chunk) return native_error_instance(chunk.error());
  return *chunk ? to_str(**chunk) : Py_NewRef(Py_None);
}

PyObject* python_value(Outcome&& outcome) {
  return std::visit(Overloaded{
                        [](std::string& text) { return to_str(text); },
                        [](std::shared_ptr<OpenStream>& stream) { return ChatStream::wrap(std::move(stream)); },
                        [](EndOfStream&) { return Py_NewRef(Py_None); },
                        [](NativeFailure& f) -> PyObject* {
                          raise_native_error(f.wire_json);
                          return nullptr;
                        },
                        [](BrokenTask& b) -> PyObject* {
                          raise_internal_failure(b.message);
                          return nullptr;
                        },
                        [](json_client::HandOff& handed) -> PyObject* {
                          // keep() says whether this caller may still take the chunk; if so it is
                          // rewrapped as an expected and converted like any other read.
                          if (handed.keep()) return python_value(to_outcome(ChunkText(handed.outcome())));
                          raise_internal_failure("a stream read was taken back from its caller");
                          return nullptr;
                        },
                        [](Stopped&) -> PyObject* {
                          raise_exiting();  // only a stopped runtime cancels a blocking call
                          return nullptr;
                        },
                    },
                    outcome);
}

// The pending Python error as an exception instance, cleared.
PyObject* take_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a lazily set error, such as the one raise_native_error leaves, into an
  // exception object the Future can hold.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

}  // namespace

PyObject* to_return_value(Outcome&& outcome) { return python_value(std::move(outcome)); }

PyObject* to_future_value(Outcome&& outcome, bool& is_exception) {
  if (auto* handed = std::get_if<json_client::HandOff>(&outcome)) {
    return chunk_value(handed->outcome(), is_exception);
  }
  if (auto* failure = std::get_if<NativeFailure>(&outcome)) {
    is_exception = true;
    return native_error_instance(failure->wire_json);
  }
  if (auto* broken = std::get_if<BrokenTask>(&outcome)) {
    is_exception = true;
    // A broken task gets the task-failure type, not CorvaneNativeError.
    PyObject* type = task_failure_type();
    if (type == nullptr) return nullptr;
    Ref text(to_str(task_failure_message(broken->message)));
    return text ? PyObject_CallFunctionObjArgs(type, text.get(), nullptr) : nullptr;
  }
  // Stopped lands here too: python_value raises the exiting error, which the fallback below
  // returns as the Future's exception.
  is_exception = false;
  PyObject* value = python_value(std::move(outcome));
  if (value != nullptr) return value;
  // Wrapping the stream failed: the Future gets that error instead.
  is_exception = true;
  return take_error();
}

}  // namespace corvane::python
