#include "shutdown.h"

#include <pthread.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <optional>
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
// Python code let go of the gate, and the interpreter could not take the
// request to hook it again: the runtime's threads stay out until it is hooked
// (nothing would close it at the exit), and the next of them asks again.
std::atomic<bool> g_held_out{false};
std::atomic<bool> g_rehook_due{false};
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

// Asks for the gate to be hooked again by the interpreter's main thread (any
// thread, lock or not). A request taken is run before the atexit handlers at
// the exit: the main thread lives on at the release, so the exit's run of
// pending requests is still to come. When the interpreter cannot take it (its
// queue is full), the runtime's threads are held out and ask again; the next
// asyncio call hooks the gate itself.
void ask_rehook() noexcept;

void hold_out() noexcept {
  g_held_out.store(true);
  g_rehook_due.store(true);
}

// The gate is hooked (lock held).
void hooked() {
  g_gate_hooked = true;
  g_rehook_due.store(false);
  g_held_out.store(false);
}

// Hooks the gate again once Python code let go of it (lock held, main thread).
// The interpreter runs such requests before it runs its atexit handlers at
// exit, so the gate is hooked again in time to close.
extern "C" int corvane_python_rehook_gate(void* /*unused*/) {
  if (g_gate_hooked || g_closed.load()) return 0;
  if (finalizing()) {
    // Too late for atexit: the runtime's threads stay out from now on.
    g_closed.store(true);
    return 0;
  }
  if (hook_gate()) {
    hooked();
  } else {
    PyErr_Clear();
    hold_out();
  }
  return 0;
}

void ask_rehook() noexcept {
  if (Py_AddPendingCall(&corvane_python_rehook_gate, nullptr) != 0) hold_out();
}

// `threading.main_thread()`'s `is_alive()` and whether the calling thread is
// it, or nullopt when the threading module is not loaded or cannot say.
struct MainThread {
  bool alive;
  bool current;
};
std::optional<MainThread> main_thread() {
  Ref name(PyUnicode_FromString("threading"));
  Ref threading(name ? PyImport_GetModule(name.get()) : nullptr);
  if (!threading) return std::nullopt;
  Ref main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  Ref alive(main ? PyObject_CallMethod(main.get(), "is_alive", nullptr) : nullptr);
  Ref ident(alive ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  Ref own(ident ? PyLong_FromUnsignedLong(PyThread_get_thread_ident()) : nullptr);
  if (!own) return std::nullopt;
  const int is_alive = PyObject_IsTrue(alive.get());
  const int is_current = PyObject_RichCompareBool(ident.get(), own.get(), Py_EQ);
  if (is_alive < 0 || is_current < 0) return std::nullopt;
  return MainThread{is_alive == 1, is_current == 1};
}

// Whether the atexit module's release of its handlers is the interpreter's
// exit (lock held). Every exit, however it began (the end of the main module,
// sys.exit, Py_Exit or PyErr_Print on SystemExit from C code under a running
// frame), finalizes through the same steps: it waits for the threading
// module's threads, marking the main thread ended, then runs the atexit
// handlers and lets go of them, and only then marks the interpreter
// finalizing. A release while the main thread lives is Python code's, from
// any thread: `atexit._clear()` (multiprocessing's fork children call it from
// Python 3.12 on) or `atexit._run_exitfuncs()`. A running frame tells only
// which code released them: an exit from C code runs under its caller's.
bool exit_releases() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const std::optional<MainThread> main = main_thread();
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  const bool from_c = PyEval_GetFrame() == nullptr;
  // Without the threading module, or on the main thread from the
  // interpreter's own C code with the wait for threads cut short (Ctrl-C),
  // the release without a frame is the exit's.
  if (!main) return from_c;
  return !main->alive || (main->current && from_c);
}

// Runs when the atexit module releases its handlers (lock held). At the exit
// the gate closes, before the interpreter starts finalizing: no runtime thread
// enters it again. A release by Python code leaves the gate open and has it
// hooked again, so that it still closes at the exit.
void close_gate(PyObject* capsule) {
  // A handler that was never registered has nothing to close.
  if (PyCapsule_GetContext(capsule) != &g_gate_hooked) {
    PyErr_Clear();
    return;
  }
  g_gate_hooked = false;
  if (!exit_releases()) {
    ask_rehook();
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
  hooked();
  return true;
}

Entry enter_interpreter() noexcept {
  g_inside.fetch_add(1);
  if (g_closed.load()) {
    g_inside.fetch_sub(1);
    return Entry::kClosed;
  }
  if (g_held_out.load()) {
    g_inside.fetch_sub(1);
    if (g_rehook_due.exchange(false)) ask_rehook();
    return Entry::kLater;
  }
  return Entry::kEntered;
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
