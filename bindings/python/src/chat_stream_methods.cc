// The core's half of the ChatStream type: the two reads, wrapping an open
// stream, and release.
#include "boundary.h"
#include "calls.h"
#include "chat_stream.h"
#include "client_methods.h"
#include "core.h"
#include "heap_object.h"

namespace corvane::python {
namespace {

std::shared_ptr<OpenStream> inner_of(PyObject* self) { return reinterpret_cast<ChatStream*>(self)->inner; }

}  // namespace

PyObject* stream_next(PyObject* self, PyObject* /*unused*/) {
  return guarded(
      [&] {
        BlockingStreamRead read;
        return call_blocking(json_client::next_chunk(inner_of(self)));
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* stream_async_next(PyObject* self, PyObject* /*unused*/) {
  return guarded(
      [&] {
        reclaim_hand_offs();
        return call_async(json_client::next_hand_off(inner_of(self)));
      },
      static_cast<PyObject*>(nullptr));
}

// The last holder of the stream closes its HTTP response.
void chat_stream_dealloc(PyObject* self) { deallocate<ChatStream>(self); }

PyObject* ChatStream::wrap(std::shared_ptr<OpenStream> stream) {
  PyObject* type = ChatStream::type();
  if (type == nullptr) return nullptr;
  return allocate<ChatStream>(reinterpret_cast<PyTypeObject*>(type), std::move(stream));
}

}  // namespace corvane::python
