// The asyncio half of the calls: the Future, its done callback, and the
// completion that runs on the runtime's pool for blocking work.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "calls.h"
#include "heap_object.h"
#include "native_error.h"

namespace corvane::python {
namespace {

// Process-wide, filled under the lock on the first asyncio call.
PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;
PyObject* g_done_callback_type = nullptr;
PyObject* g_complete = nullptr;
PyObject* g_no_context = nullptr;  // {"context": None}

PyObject* module_function(const char* module, const char* name) {
  Ref imported(PyImport_ImportModule(module));
  return imported ? PyObject_GetAttrString(imported.get(), name) : nullptr;
}

// `future.cancelled()`; an error there is printed and counts as not cancelled.
bool cancelled(PyObject* future) {
  Ref answer(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!answer) {
    PyErr_WriteUnraisable(future);
    return false;
  }
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) {
    PyErr_WriteUnraisable(future);
    return false;
  }
  return truth == 1;
}

// The done callback: one per Future, holding the way to cancel its task.
struct DoneCallback {
  PyObject_HEAD;
  std::shared_ptr<CancelHook> inner;
};

PyObject* done_callback_call(PyObject* self, PyObject* args, PyObject* /*kwargs*/) {
  return guarded(
      [&]() -> PyObject* {
        PyObject* future = PyTuple_Size(args) == 1 ? PyTuple_GetItem(args, 0) : nullptr;
        if (future == nullptr) {
          PyErr_Clear();
          Py_RETURN_NONE;
        }
        auto& hook = reinterpret_cast<DoneCallback*>(self)->inner;
        if (cancelled(future) && hook && hook->cancel) hook->cancel();
        Py_RETURN_NONE;
      },
      static_cast<PyObject*>(nullptr));
}

PyType_Slot done_callback_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(done_callback_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(deallocate<DoneCallback>)},
    {0, nullptr},
};

PyType_Spec done_callback_spec = {
    "_corvane.DoneCallback", sizeof(DoneCallback), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, done_callback_slots,
};

PyObject* new_done_callback(std::shared_ptr<CancelHook> hook) {
  return allocate<DoneCallback>(reinterpret_cast<PyTypeObject*>(g_done_callback_type), std::move(hook));
}

// A chunk read for a Future, on its way to the loop's thread, where it is
// settled: kept when the Future takes it, else given back for the next read.
// Everything here is under the interpreter lock; note that calling Python
// code may let other threads run in between.
struct ChunkDelivery {
  ChunkDelivery(json_client::HandOff handed, Ref future, Ref setter, Ref value, Ref loop)
      : handed(std::move(handed)),
        future(std::move(future)),
        setter(std::move(setter)),
        value(std::move(value)),
        loop(std::move(loop)) {}

  json_client::HandOff handed;
  Ref future;
  Ref setter;
  Ref value;
  Ref loop;  // the Future's
  bool settled = false;     // its completion step has run (or was run early, on the loop's thread)
  bool taken_back = false;  // given back while its loop did not run: the step cancels the Future
};

constexpr const char* kDeliveryName = "corvane.chunk_delivery";

// Deliveries whose completion step is queued on their loop, not yet run nor
// taken back; and the loops whose own thread waits in a blocking stream read
// (each kept alive by that read, so that no other loop can take its place).
std::vector<std::shared_ptr<ChunkDelivery>> g_queued;
std::vector<PyObject*> g_blocked_loops;

// Out of the queue. Returned rather than destroyed there: dropping the last
// reference releases Python objects, whose finalizers may run Python code
// while the queue is being changed.
std::shared_ptr<ChunkDelivery> unqueue(const ChunkDelivery* delivery) {
  auto it = std::ranges::find_if(g_queued, [delivery](const auto& queued) { return queued.get() == delivery; });
  if (it == g_queued.end()) return nullptr;
  auto unqueued = std::move(*it);
  g_queued.erase(it);
  return unqueued;
}

bool blocked(PyObject* loop) { return std::ranges::find(g_blocked_loops, loop) != g_blocked_loops.end(); }

// `loop.is_running()`; an error there is printed and counts as not running,
// so that no read waits for that loop.
bool running(PyObject* loop) {
  Ref answer(PyObject_CallMethod(loop, "is_running", nullptr));
  const int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (truth < 0) {
    PyErr_WriteUnraisable(loop);
    return false;
  }
  return truth == 1;
}

// On the Future's loop's thread.
PyObject* settle(ChunkDelivery& delivery) {
  if (delivery.settled) Py_RETURN_NONE;
  delivery.settled = true;
  auto unqueued = unqueue(&delivery);
  if (!delivery.taken_back && cancelled(delivery.future.get())) {
    delivery.handed.give_back();
    Py_RETURN_NONE;
  }
  // Another reader has the chunk: the Future never will.
  if (delivery.taken_back || !delivery.handed.keep()) {
    return PyObject_CallMethod(delivery.future.get(), "cancel", nullptr);
  }
  return PyObject_CallFunctionObjArgs(delivery.setter.get(), delivery.value.get(), nullptr);
}

// Before a read, on the thread of `loop` (null on a thread that runs none).
void reclaim(PyObject* loop) {
  if (g_queued.empty()) return;
  const auto queued = g_queued;  // settling runs Python code, which may change the queue
  for (const auto& delivery : queued) {
    if (delivery->settled || delivery->taken_back) continue;
    if (delivery->loop.get() == loop) {
      Ref done(settle(*delivery));
      if (!done) PyErr_WriteUnraisable(delivery->future.get());
    } else if (delivery->handed.open() && !running(delivery->loop.get())) {
      if (delivery->settled || delivery->taken_back) continue;  // its step ran meanwhile
      delivery->handed.give_back();
      delivery->taken_back = true;
      (void)unqueue(delivery.get());
    }
  }
}

// The running loop of the calling thread (a new reference), or null.
PyObject* running_loop() {
  PyObject* loop = PyObject_CallNoArgs(g_get_running_loop);
  if (loop == nullptr) PyErr_Clear();
  return loop;
}

// The capsule's end: a delivery never settled (its loop closed) goes back.
void drop_delivery(PyObject* capsule) {
  auto* owner = static_cast<std::shared_ptr<ChunkDelivery>*>(PyCapsule_GetPointer(capsule, kDeliveryName));
  if (owner == nullptr) return;
  auto unqueued = unqueue(owner->get());
  delete owner;
}

// The completion step, on the loop's thread: complete(future, setter, value)
// for a whole value, or complete(delivery) for a stream read.
PyObject* complete(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 1) {
    auto* owner = static_cast<std::shared_ptr<ChunkDelivery>*>(PyCapsule_GetPointer(args[0], kDeliveryName));
    if (owner == nullptr) return nullptr;
    const std::shared_ptr<ChunkDelivery> delivery = *owner;
    return settle(*delivery);
  }
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "complete() takes 1 or 3 arguments");
    return nullptr;
  }
  if (cancelled(args[0])) Py_RETURN_NONE;
  return PyObject_CallFunctionObjArgs(args[1], args[2], nullptr);
}

PyMethodDef complete_def = {"complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete)),
                            METH_FASTCALL, nullptr};

bool ready() {
  if (g_no_context != nullptr) return true;
  if (g_get_running_loop == nullptr && !(g_get_running_loop = module_function("asyncio", "get_running_loop")))
    return false;
  if (g_copy_context == nullptr && !(g_copy_context = module_function("contextvars", "copy_context")))
    return false;
  if (g_done_callback_type == nullptr && !(g_done_callback_type = PyType_FromSpec(&done_callback_spec)))
    return false;
  if (g_complete == nullptr && !(g_complete = PyCFunction_NewEx(&complete_def, nullptr, nullptr))) return false;
  Ref kwargs(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", Py_None) < 0) return false;
  g_no_context = kwargs.release();
  return true;
}

void release(PendingCall& pending) {
  Py_CLEAR(pending.future);
  Py_CLEAR(pending.context);
  Py_CLEAR(pending.call_soon_threadsafe);
  Py_CLEAR(pending.set_result);
  Py_CLEAR(pending.set_exception);
  Py_CLEAR(pending.loop);
}

// On a thread of the blocking pool, holding the lock.
void deliver(PendingCall& pending, Outcome&& outcome) {
  // A stream handle closes here, and a held chunk goes back to its stream.
  if (std::holds_alternative<Stopped>(outcome) || cancelled(pending.future)) return;
  bool is_exception = false;
  Ref value(to_future_value(std::move(outcome), is_exception));
  if (!value) {
    PyErr_WriteUnraisable(pending.future);
    return;
  }
  auto* handed = std::get_if<json_client::HandOff>(&outcome);
  if (handed == nullptr) {
    PyObject* setter = is_exception ? pending.set_exception : pending.set_result;
    Ref args(PyTuple_Pack(4, g_complete, pending.future, setter, value.get()));
    Ref done(args ? PyObject_Call(pending.call_soon_threadsafe, args.get(), g_no_context) : nullptr);
    if (!done) PyErr_WriteUnraisable(pending.call_soon_threadsafe);
    return;
  }
  auto delivery = std::make_shared<ChunkDelivery>(
      std::move(*handed), Ref(Py_NewRef(pending.future)),
      Ref(Py_NewRef(is_exception ? pending.set_exception : pending.set_result)), std::move(value),
      Ref(Py_NewRef(pending.loop)));
  auto* owner = new std::shared_ptr<ChunkDelivery>(delivery);
  Ref capsule(PyCapsule_New(owner, kDeliveryName, drop_delivery));
  if (!capsule) {
    delete owner;
    PyErr_WriteUnraisable(pending.future);
    return;
  }
  // Asked first: Python code may run other threads, and the loop's thread may
  // start a blocking read meanwhile, which must then find this delivery queued.
  const bool runs = running(pending.loop);
  if (blocked(pending.loop)) {
    // The loop's own thread waits in a blocking stream read: nothing there can
    // cancel the Future before that read returns and settles this delivery,
    // so the chunk is the Future's, unless a reader took it back already.
    delivery->taken_back = !delivery->handed.keep();
  } else if (!runs) {
    // Stopped or closed: back for the next read at once. Should the loop run
    // again, the step cancels the Future.
    delivery->handed.give_back();
    delivery->taken_back = true;
  }
  if (!delivery->taken_back) g_queued.push_back(delivery);
  Ref args(PyTuple_Pack(2, g_complete, capsule.get()));
  Ref done(args ? PyObject_Call(pending.call_soon_threadsafe, args.get(), g_no_context) : nullptr);
  if (!done) PyErr_WriteUnraisable(pending.call_soon_threadsafe);
}

// Each thread of the blocking pool keeps one interpreter thread state for its
// life: making and freeing one per completion costs more than the rest of it.
thread_local PyThreadState* t_thread_state = nullptr;

void take_interpreter_lock() {
  if (t_thread_state == nullptr) {
    (void)PyGILState_Ensure();  // never released: the state stays with the thread
    t_thread_state = PyThreadState_Get();
  } else {
    PyEval_RestoreThread(t_thread_state);
  }
}

}  // namespace

std::shared_ptr<PendingCall> prepare_async(std::shared_ptr<CancelHook> hook) {
  if (!async_calls_open() || !ready()) return nullptr;
  Ref loop(PyObject_CallNoArgs(g_get_running_loop));
  if (!loop) return nullptr;
  Ref context(PyObject_CallNoArgs(g_copy_context));
  if (!context) return nullptr;
  Ref future(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  Ref callback(new_done_callback(std::move(hook)));
  if (!callback) return nullptr;
  Ref added(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return nullptr;
  Ref schedule(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
  Ref set_result(schedule ? PyObject_GetAttrString(future.get(), "set_result") : nullptr);
  Ref set_exception(set_result ? PyObject_GetAttrString(future.get(), "set_exception") : nullptr);
  if (!set_exception) return nullptr;
  auto pending = std::make_shared<PendingCall>();
  pending->future = future.release();
  pending->context = context.release();
  pending->call_soon_threadsafe = schedule.release();
  pending->set_result = set_result.release();
  pending->set_exception = set_exception.release();
  pending->loop = loop.release();
  return pending;
}

void finish_async(std::shared_ptr<PendingCall> pending, Outcome outcome) {
  // Never on a worker thread: taking the interpreter lock there would stall
  // every exchange of the shard behind the interpreter.
  asio::post(runtime::blocking_executor(), [pending = std::move(pending), outcome = std::move(outcome)]() mutable {
    switch (enter_interpreter()) {
      case Entry::kEntered:
        break;
      case Entry::kLater: {
        // A millisecond on, on a timer rather than holding a thread of the pool.
        auto timer = std::make_shared<asio::steady_timer>(runtime::blocking_executor(), std::chrono::milliseconds(1));
        timer->async_wait([timer, pending = std::move(pending), outcome = std::move(outcome)](
                              const std::error_code& /*unused*/) mutable {
          finish_async(std::move(pending), std::move(outcome));
        });
        return;
      }
      case Entry::kClosed:
        // Once shutdown has begun the Python objects are left alone (and leak).
        return;
    }
    take_interpreter_lock();
    try {
      deliver(*pending, std::move(outcome));
    } catch (...) {
      raise_current_exception();
      PyErr_WriteUnraisable(pending->future);
    }
    outcome = Stopped{};  // a stream not handed over closes while the lock is held
    release(*pending);
    (void)PyEval_SaveThread();
    leave_interpreter();
  });
}

void forget_parents_stream_reads() noexcept {
  // Left as they are: a fork handler has no business releasing Python objects.
  static auto* const forgotten = new std::vector<std::shared_ptr<ChunkDelivery>>();
  for (auto& delivery : g_queued) forgotten->push_back(std::move(delivery));
  g_queued.clear();
  g_blocked_loops.clear();
}

void reclaim_hand_offs() {
  if (g_no_context == nullptr) return;  // no asyncio call yet, so nothing is handed off
  Ref loop(running_loop());
  reclaim(loop.get());
}

BlockingStreamRead::BlockingStreamRead() {
  if (g_no_context == nullptr) return;
  loop_ = running_loop();
  if (loop_ != nullptr) g_blocked_loops.push_back(loop_);
  reclaim(loop_);
}

BlockingStreamRead::~BlockingStreamRead() {
  if (g_no_context == nullptr) return;
  if (auto it = std::ranges::find(g_blocked_loops, loop_); loop_ != nullptr && it != g_blocked_loops.end()) {
    g_blocked_loops.erase(it);
  }
  // What was read for this loop's Futures meanwhile, before any of them can
  // be cancelled; the read's own error stays pending.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  reclaim(loop_);
  PyErr_Restore(type, value, traceback);
  Py_XDECREF(loop_);
}

}  // namespace corvane::python
