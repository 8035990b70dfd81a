#include "shutdown.h"

#include <pthread.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>

#include "auth/gcloud_tool.h"
#include "core.h"
#include "native_error.h"
#include "runtime/runtime.h"

namespace corvane::python {
namespace {

std::atomic<bool> g_closed{false};
std::atomic<int> g_inside{0};
std::atomic<bool> g_gone{false};
bool g_hooked = false;       // guarded by the interpreter lock
bool g_gate_hooked = false;  // guarded by the interpreter lock

constexpr const char* kGateName = "corvane.exit_gate";

// Last in Py_FinalizeEx: nothing of Python runs any more. Runs on every exit
// that finalizes, an exit by a signal raised again after KeyboardInterrupt
// included, where the C library's exit handlers never run.
void at_finalized() {
  g_gone.store(true);
  // No call is left to wait for a token: the gcloud tool and what it started
  // must not run on past the interpreter.
  auth::end_tool_runs();
  runtime::stop();
}

// sys.is_finalizing(), read without importing anything; a failure counts as
// finalizing.
bool finalizing() {
  PyObject* is_finalizing = PySys_GetObject("is_finalizing");  // borrowed
  Ref answer(is_finalizing ? PyObject_CallNoArgs(is_finalizing) : nullptr);
  const bool result = !answer || PyObject_IsTrue(answer.get()) != 0;
  PyErr_Clear();
  return result;
}

bool hook_gate();

// Hooks the gate again once Python code let go of it (lock held); when it
// cannot, the next asyncio call tries.
extern "C" int corvane_python_rehook_gate(void* /*unused*/) {
  if (g_gate_hooked || g_closed.load() || finalizing()) return 0;
  if (hook_gate()) {
    g_gate_hooked = true;
  } else {
    PyErr_Clear();
  }
  return 0;
}

// Runs when the atexit module releases its handlers (lock held). At exit the
// interpreter does, from its own C code, after the last handler has run and
// before it starts finalizing; sys.is_finalizing() is not yet true then. Python
// code releases them too while the process goes on, from a running frame:
// `atexit._clear()`, which multiprocessing calls in every forked child from
// Python 3.12 on, and `atexit._run_exitfuncs()`. The gate then stays open and
// is hooked again as soon as the interpreter runs pending calls, so that it
// still closes at the exit.
void close_gate(PyObject* capsule) {
  // A handler that was never registered has nothing to close.
  if (PyCapsule_GetContext(capsule) != &g_gate_hooked) {
    PyErr_Clear();
    return;
  }
  if (PyEval_GetFrame() != nullptr) {
    g_gate_hooked = false;
    (void)Py_AddPendingCall(&corvane_python_rehook_gate, nullptr);
    return;
  }
  g_closed.store(true);
  // Those already inside may be waiting for the lock this thread holds.
  Py_BEGIN_ALLOW_THREADS;
  while (g_inside.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  Py_END_ALLOW_THREADS;
}

// The atexit handler itself does nothing: only its release matters.
PyObject* gate_handler(PyObject* /*capsule*/, PyObject* /*unused*/) { Py_RETURN_NONE; }

PyMethodDef gate_handler_def = {"_corvane_exit_gate", gate_handler, METH_NOARGS, nullptr};

// Registers the gate's handler with atexit; false with an error set.
bool hook_gate() {
  Ref capsule(PyCapsule_New(&g_closed, kGateName, close_gate));
  if (!capsule) return false;
  Ref handler(PyCFunction_NewEx(&gate_handler_def, capsule.get(), nullptr));
  if (!handler) return false;
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref done(PyObject_CallMethod(atexit.get(), "register", "O", handler.get()));
  if (!done) return false;
  return PyCapsule_SetContext(capsule.get(), &g_gate_hooked) == 0;
}

// A child of fork has none of the parent's threads: none of its runtime's is
// inside the interpreter, and none is reading a stream.
extern "C" void corvane_python_after_fork_in_child() {
  g_inside.store(0);
  forget_parents_stream_reads();
}

}  // namespace

bool hook_shutdown() {
  if (g_hooked) return true;
  if (const int failed = pthread_atfork(nullptr, nullptr, &corvane_python_after_fork_in_child); failed != 0) {
    errno = failed;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  // When the table is full, the runtime's own exit handler stops it instead,
  // later but still before the TLS library's clean-up.
  (void)Py_AtExit(at_finalized);
  g_hooked = true;
  return true;
}

bool async_calls_open() {
  if (g_gate_hooked && !g_closed.load()) return true;
  if (g_closed.load()) {
    raise_exiting();
    return false;
  }
  // A first asyncio call once atexit is done would find no gate to close.
  if (finalizing()) {
    raise_exiting();
    return false;
  }
  if (!hook_gate()) return false;
  g_gate_hooked = true;
  return true;
}

bool enter_interpreter() noexcept {
  g_inside.fetch_add(1);
  if (g_closed.load()) {
    g_inside.fetch_sub(1);
    return false;
  }
  return true;
}

void leave_interpreter() noexcept { g_inside.fetch_sub(1); }

bool interpreter_gone() noexcept { return g_gone.load(); }

void raise_exiting() {
  gateway::Error error(gateway::Error::Internal{
      "the Python interpreter is exiting, so the call cannot be served; make it before the interpreter exits"});
  raise_native_error(error.to_wire_json());
}

void park_forever() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace corvane::python
