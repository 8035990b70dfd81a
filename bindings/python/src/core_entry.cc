// The core's side of the table: the front's objects stand for the types and
// exceptions everywhere in the core.
#include "core_entry.h"

#include "boundary.h"
#include "chat_stream.h"
#include "client_methods.h"
#include "client_type.h"
#include "native_error.h"

namespace corvane::python {
namespace {

FrontObjects g_front{};  // set once, before any other call into the core

constexpr CoreEntry kEntry = {
    client_new,
    client_dealloc,
    chat_completions,
    async_chat_completions,
    chat_completions_stream,
    async_chat_completions_stream,
    stream_next,
    stream_async_next,
    chat_stream_dealloc,
};

}  // namespace

PyObject* ClientObject::type() { return g_front.client_type; }
PyObject* ChatStream::type() { return g_front.chat_stream_type; }
PyObject* native_error_type() { return g_front.native_error_type; }
PyObject* internal_failure_type() { return g_front.internal_failure_type; }
PyObject* task_failure_type() { return g_front.task_failure_type; }

}  // namespace corvane::python

extern "C" __attribute__((visibility("default"))) const corvane::python::CoreEntry* corvane_core_entry(
    const corvane::python::FrontObjects* front) {
  corvane::python::g_front = *front;
  return &corvane::python::kEntry;
}
