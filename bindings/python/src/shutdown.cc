#include "shutdown.h"

#include <pthread.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/runtime.h"

namespace corvane::python {
namespace {

std::atomic<bool> g_closed{false};
std::atomic<int> g_inside{0};
bool g_hooked = false;  // guarded by the interpreter lock

PyObject* at_exit(PyObject* /*module*/, PyObject* /*unused*/) {
  // Those inside may be waiting for the lock this thread holds.
  Py_BEGIN_ALLOW_THREADS;
  g_closed.store(true);
  while (g_inside.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  runtime::stop();
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef at_exit_def = {"_corvane_at_exit", at_exit, METH_NOARGS, nullptr};

// A child of fork has none of the parent's runtime threads, so none of them
// is inside the interpreter there.
extern "C" void corvane_python_after_fork_in_child() { g_inside.store(0); }

}  // namespace

bool hook_shutdown() {
  if (g_hooked) return true;
  if (const int failed = pthread_atfork(nullptr, nullptr, &corvane_python_after_fork_in_child); failed != 0) {
    errno = failed;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook(PyCFunction_NewEx(&at_exit_def, nullptr, nullptr));
  if (!hook) return false;
  Ref done(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return false;
  g_hooked = true;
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

bool shutdown_begun() noexcept { return g_closed.load(); }

void park_forever() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace corvane::python
