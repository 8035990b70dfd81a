#include "outcome.h"

#include "boundary.h"
#include "chat_stream.h"
#include "native_error.h"

namespace corvane::python {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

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
                        [](Stopped&) -> PyObject* {
                          raise_internal_failure("the call was stopped: the shared runtime is shutting down");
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
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

}  // namespace

PyObject* to_return_value(Outcome&& outcome) { return python_value(std::move(outcome)); }

PyObject* to_future_value(Outcome&& outcome, bool& is_exception) {
  if (auto* failure = std::get_if<NativeFailure>(&outcome)) {
    is_exception = true;
    return native_error_instance(failure->wire_json);
  }
  if (auto* broken = std::get_if<BrokenTask>(&outcome)) {
    is_exception = true;
    PyObject* type = task_failure_type();
    if (type == nullptr) return nullptr;
    Ref text(to_str(task_failure_message(broken->message)));
    return text ? PyObject_CallFunctionObjArgs(type, text.get(), nullptr) : nullptr;
  }
  is_exception = false;
  PyObject* value = python_value(std::move(outcome));
  if (value != nullptr) return value;
  // Wrapping the stream failed: the Future gets that error instead.
  is_exception = true;
  return take_error();
}

}  // namespace corvane::python
