// Running one operation on the shared runtime, in the two forms every request
// method has: blocking the calling thread with the interpreter lock released,
// or returning an asyncio Future at once.
#pragma once

#include "python.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "boundary.h"
#include "outcome.h"
#include "runtime/async.h"
#include "shutdown.h"

namespace corvane::python {

// Drives `op` to its end from the calling thread. Signal handlers do not run
// meanwhile: a Ctrl-C takes effect once the call has returned.
template <class T>
PyObject* call_blocking(runtime::Async<T> op) {
  if (!hook_shutdown()) return nullptr;
  std::optional<runtime::TaskResult<T>> result;
  std::exception_ptr failure;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    result.emplace(runtime::block_on(std::move(op)));
  } catch (...) {
    failure = std::current_exception();
  }
  // Abandoned by a runtime stopped after finalization: only a daemon thread
  // can be here, and the interpreter it would return to is gone.
  if (!failure && !*result && result->error().kind == runtime::TaskFailure::Kind::Cancelled && interpreter_gone()) {
    park_forever();
  }
  PyEval_RestoreThread(saved);
  if (failure) std::rethrow_exception(failure);
  return to_return_value(to_outcome(std::move(*result)));
}

// One asyncio call in flight: the Python objects its task holds until the
// Future has been completed (released under the lock), and how the Future's
// done callback cancels it. The methods the completion calls are looked up
// once, at the call.
struct PendingCall {
  PyObject* future = nullptr;
  PyObject* context = nullptr;  // the caller's context, carried but not used to complete
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  // The caller's running loop: known by the object itself, which the call
  // keeps alive, never by its thread, whose id a later thread may reuse.
  PyObject* loop = nullptr;
};

struct CancelHook {
  std::function<void()> cancel;  // set once the task is spawned; under the lock
};

// Steps of the asyncio form that need no template: the running loop, the
// Future and its done callback. Returns null (error set) when any fails, and
// then nothing is started.
std::shared_ptr<PendingCall> prepare_async(std::shared_ptr<CancelHook> hook);

// Hands the outcome to the runtime's blocking pool, which completes the Future
// on its loop's thread.
void finish_async(std::shared_ptr<PendingCall> pending, Outcome outcome);

// Before any stream read (lock held): what was read for a Future of the
// caller's own running loop is settled here, on that loop's thread, and what
// was read for a Future whose loop has stopped or closed is taken back for
// the stream's next read, so that no read waits for a loop that does not run.
void reclaim_hand_offs();

// Around a blocking stream read (lock held at both ends), reclaiming first.
// A chunk read for a Future of the loop this thread runs would wait for this
// thread to take it, while this thread waited behind it: so chunks read for
// that loop's Futures while this thread waits become theirs at once, and are
// set on them as the read returns.
class BlockingStreamRead {
 public:
  BlockingStreamRead();
  ~BlockingStreamRead();
  BlockingStreamRead(const BlockingStreamRead&) = delete;
  BlockingStreamRead& operator=(const BlockingStreamRead&) = delete;

 private:
  PyObject* loop_ = nullptr;  // owned; null on a thread that runs no loop
};

template <class T>
runtime::Async<void> settle(runtime::Task<T> operation, std::shared_ptr<PendingCall> pending) {
  auto result = co_await std::move(operation).join();
  finish_async(std::move(pending), to_outcome(std::move(result)));
}

// Returns a new Future on the running loop; the operation is under way from
// then on, whether or not the Future is ever awaited.
template <class T>
PyObject* call_async(runtime::Async<T> op) {
  if (!hook_shutdown()) return nullptr;
  auto hook = std::make_shared<CancelHook>();
  std::shared_ptr<PendingCall> pending = prepare_async(hook);
  if (!pending) return nullptr;
  PyObject* future = Py_NewRef(pending->future);
  auto shard = runtime::pick_shard();
  auto operation = runtime::spawn(shard, std::move(op));
  hook->cancel = [operation] { operation.cancel(); };
  runtime::spawn(shard, settle(operation, std::move(pending)));
  return future;
}

}  // namespace corvane::python
