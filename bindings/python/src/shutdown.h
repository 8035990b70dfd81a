// Interpreter shutdown and the runtime's threads.
//
// A runtime thread that asks for the interpreter lock once the interpreter is
// finalizing is ended by CPython in the middle of our code. So the first call
// that starts the runtime registers an exit hook; from the moment the hook
// runs, no runtime thread takes the lock again, and the hook waits for those
// already inside before it stops the runtime.
#pragma once

#include "python.h"

namespace corvane::python {

// Registers the exit hook, once per process (lock held). False with a Python
// error set when it cannot be registered.
bool hook_shutdown();

// Brackets a runtime thread's use of the interpreter: enter() is false once
// shutdown has begun, and the thread must then not touch the interpreter.
bool enter_interpreter() noexcept;
void leave_interpreter() noexcept;

// Whether the exit hook has run: the interpreter is on its way out.
bool shutdown_begun() noexcept;

// For a Python thread whose call the runtime abandoned at shutdown: it never
// returns to the interpreter (which would end it mid-call, or raise in a
// daemon thread while the process exits), and sleeps until the process ends.
[[noreturn]] void park_forever() noexcept;

}  // namespace corvane::python
