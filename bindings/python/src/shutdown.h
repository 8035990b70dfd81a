// Interpreter exit and the runtime's threads.
//
// Python code may call us until the interpreter has finished finalizing: from
// atexit handlers in any order of registration, from weakref finalizers, from
// __del__ methods run while the modules are torn down. So the runtime is
// stopped by a hook at the very end of finalization (Py_AtExit), after all of
// them and before the TLS library's own clean-up at process exit.
//
// A runtime thread that asks for the interpreter lock once the interpreter is
// finalizing is ended by CPython in the middle of our code. The threads that
// complete asyncio Futures therefore stop entering the interpreter just before
// finalization begins, however the exit began: their gate closes when the
// atexit module lets go of its handlers at the exit, which it does after
// running the last of them and while Python threads can still take the lock.
// Python code that has it let go without exiting (multiprocessing's fork
// children do, from any thread) leaves the gate open and hooked again.
//
// Only the main interpreter loads the module: the runtime's threads complete
// Futures in it, and the module's types and caches are the process's.
#pragma once

#include "python.h"

namespace corvane::python {

// Arranges, once per process (lock held), for the runtime to stop at the end
// of finalization and for a forked child to forget the parent's threads.
// Needs no Python code, so it works during finalization; false with OSError
// set when it cannot be arranged.
bool hook_shutdown();

// For an asyncio call, before anything starts (lock held): true when its
// Future can still be completed; else false with CorvaneNativeError set.
bool async_calls_open();

// Brackets a runtime thread's use of the interpreter. Unless it entered, the
// thread must not touch the interpreter: never again once the gate has closed,
// and not yet while it is held out (the thread tries again shortly).
enum class Entry { kEntered, kLater, kClosed };
Entry enter_interpreter() noexcept;
void leave_interpreter() noexcept;

// In a forked child: the reads the parent's threads and loops had under way
// on its streams are not the child's.
void forget_parents_stream_reads() noexcept;

// Whether finalization has ended: no Python thread can run again.
bool interpreter_gone() noexcept;

// Raises CorvaneNativeError saying the interpreter is exiting.
void raise_exiting();

// For a Python thread whose call the runtime abandoned once the interpreter
// was gone: it never returns to the interpreter (which would end it mid-call,
// or touch freed state) and sleeps until the process ends.
[[noreturn]] void park_forever() noexcept;

}  // namespace corvane::python
