// The asyncio half of the calls: the Future, its done callback, and the
// completion that runs on the runtime's pool for blocking work.
#include <algorithm>
#include <thread>
#include <vector>

#include <asio/post.hpp>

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
// settled: kept when the Future takes it, else put back for the next read.
// The stream stays locked until then. Everything here is under the lock.
struct ChunkDelivery {
  json_client::HeldChunk held;
  Ref future;
  Ref setter;
  Ref value;
  std::thread::id loop_thread;
  bool settled = false;
};

constexpr const char* kDeliveryName = "corvane.chunk_delivery";

// Deliveries whose completion step is queued on their loop, and the threads
// waiting in a blocking stream read.
std::vector<ChunkDelivery*> g_queued;
std::vector<std::thread::id> g_blocked_readers;

PyObject* settle(ChunkDelivery& delivery) {
  if (delivery.settled) Py_RETURN_NONE;
  delivery.settled = true;
  std::erase(g_queued, &delivery);
  if (cancelled(delivery.future.get())) {
    delivery.held.put_back();
    Py_RETURN_NONE;
  }
  PyObject* done = PyObject_CallFunctionObjArgs(delivery.setter.get(), delivery.value.get(), nullptr);
  if (done) {
    (void)delivery.held.keep();
  } else {
    delivery.held.put_back();
  }
  return done;
}

// Runs, on the loop's own thread, the queued steps of its Futures' reads.
void settle_queued_for(std::thread::id loop_thread) {
  std::vector<ChunkDelivery*> mine;
  for (ChunkDelivery* delivery : g_queued) {
    if (delivery->loop_thread == loop_thread) mine.push_back(delivery);
  }
  for (ChunkDelivery* delivery : mine) {
    Ref done(settle(*delivery));
    if (!done) PyErr_WriteUnraisable(delivery->future.get());
  }
}

// The capsule's end: a delivery never settled (its loop closed) goes back.
void drop_delivery(PyObject* capsule) {
  auto* delivery = static_cast<ChunkDelivery*>(PyCapsule_GetPointer(capsule, kDeliveryName));
  if (delivery == nullptr) return;
  std::erase(g_queued, delivery);
  delete delivery;
}

// The completion step, on the loop's thread: complete(future, setter, value)
// for a whole value, or complete(delivery) for a stream read.
PyObject* complete(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 1) {
    auto* delivery = static_cast<ChunkDelivery*>(PyCapsule_GetPointer(args[0], kDeliveryName));
    return delivery != nullptr ? settle(*delivery) : nullptr;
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
  auto* held = std::get_if<json_client::HeldChunk>(&outcome);
  if (held == nullptr) {
    PyObject* setter = is_exception ? pending.set_exception : pending.set_result;
    Ref args(PyTuple_Pack(4, g_complete, pending.future, setter, value.get()));
    Ref done(args ? PyObject_Call(pending.call_soon_threadsafe, args.get(), g_no_context) : nullptr);
    if (!done) PyErr_WriteUnraisable(pending.call_soon_threadsafe);
    return;
  }
  auto delivery = std::make_unique<ChunkDelivery>(ChunkDelivery{
      std::move(*held), Ref(Py_NewRef(pending.future)),
      Ref(Py_NewRef(is_exception ? pending.set_exception : pending.set_result)), std::move(value),
      pending.loop_thread});
  // The loop's own thread waits in a blocking stream read: it cannot run the
  // step before its read is served, and nothing can cancel the Future until
  // it settles this delivery on its way back, so the chunk is the Future's.
  if (std::ranges::find(g_blocked_readers, delivery->loop_thread) != g_blocked_readers.end()) {
    (void)delivery->held.keep();
  }
  Ref capsule(PyCapsule_New(delivery.get(), kDeliveryName, drop_delivery));
  if (!capsule) {
    PyErr_WriteUnraisable(pending.future);
    return;
  }
  ChunkDelivery* queued = delivery.release();
  Ref args(PyTuple_Pack(2, g_complete, capsule.get()));
  Ref done(args ? PyObject_Call(pending.call_soon_threadsafe, args.get(), g_no_context) : nullptr);
  if (!done) {
    PyErr_WriteUnraisable(pending.call_soon_threadsafe);
    return;
  }
  g_queued.push_back(queued);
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
  pending->loop_thread = std::this_thread::get_id();
  return pending;
}

void finish_async(std::shared_ptr<PendingCall> pending, Outcome outcome) {
  // Never on a worker thread: taking the interpreter lock there would stall
  // every exchange of the shard behind the interpreter.
  asio::post(runtime::blocking_executor(), [pending = std::move(pending), outcome = std::move(outcome)]() mutable {
    // Once shutdown has begun the Python objects are left alone (and leak).
    if (!enter_interpreter()) return;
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

void forget_blocked_readers() noexcept { g_blocked_readers.clear(); }

BlockingStreamRead::BlockingStreamRead() : thread_(std::this_thread::get_id()) {
  settle_queued_for(thread_);
  g_blocked_readers.push_back(thread_);
}

BlockingStreamRead::~BlockingStreamRead() {
  auto it = std::ranges::find(g_blocked_readers, thread_);
  if (it != g_blocked_readers.end()) g_blocked_readers.erase(it);
  // What was read for this loop's Futures meanwhile, before any of them can
  // be cancelled; the read's own error stays pending.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  settle_queued_for(thread_);
  PyErr_Restore(type, value, traceback);
}

}  // namespace corvane::python
