// The process-wide runtime that carries all network work.
//
// It is created by the first call that needs it (never at import or at client
// construction) and lives until stop(), which runs by itself at process exit:
// one worker thread per processor this process may run on, each running its
// own single-threaded event loop (a shard), and a small separate pool for
// blocking work. The shards drive sockets and timers; a task spawned on a
// shard runs there, while a blocking call runs its operation on the calling
// thread's own loop, which a shard wakes when I/O it awaits is ready.
// Hand-offs between threads cost more than a whole request on loopback, so
// an operation never moves between threads.
//
// Threads do not survive fork: a child that inherits a started runtime
// forgets it (its threads are gone and its objects are shared with the
// parent) and builds a new one on its first call.
//
// The coroutine interface is in "runtime/async.h"; this header needs no Asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>

namespace corvane::runtime {

// The library's process-wide locks. Fork copies a lock as it is, so a child
// would find one held by a thread it does not have, and hang on it for good,
// with the data under it half changed. Every fork therefore waits until it can
// take them all, from the library's start on, and releases them in parent and
// child alike once it is done: the child finds each free and what it guards
// whole. A thread holding one of them takes only those listed after it, the
// order fork takes them in, and none is held across a wait for anything but
// another of them.
enum class ProcessLock : std::uint8_t {
  kBuiltinRoster,     // the built-in roster's one build
  kHttpLibrary,       // libcurl's process-wide start
  kRuntimeLifecycle,  // building and stopping the runtime
  kRuntimeTasks,      // the tasks not yet finished
  kToolRuns,          // the runs of the gcloud tool under way
  kInterner,          // the interned names
  kLogSink,           // the installed log sink
  kForkedLocks,       // a child's renewal of the locks its parent's threads held (ForkSafeMutex)
  kLongWaits,         // the threads kept for long waits and their work (run_long_wait)
  kSocketNumbers,     // the HTTP client's sockets opened, and its shards' waits on them given up
  kCount,
};

// The lock itself; never destroyed.
std::mutex& process_lock(ProcessLock which) noexcept;

// The number of shards the runtime has, or will have once started: the
// processors in this process's affinity mask.
std::size_t shard_count() noexcept;

// The shard the calling thread runs, if it is one of the runtime's workers.
std::optional<std::size_t> current_shard() noexcept;

// Whether the runtime's threads have been started.
bool started() noexcept;

// Stops the shared runtime for good: new work is refused (tasks started
// afterwards end Cancelled at once), exchanges in flight are abandoned (their
// tasks end Cancelled), worker threads are joined, or parked when one does
// not come back in time, before static destructors run. Idempotent; safe from
// an atexit handler and from any thread that is not a runtime thread. Also run
// automatically at process exit.
void stop() noexcept;

// Whether stop() has begun.
bool stopping() noexcept;

// Counts the forks this process descends from: 0 in the process that first
// used the runtime, one more in each child. An object tied to the runtime
// (a connection pool, an event loop) remembers the count it was made under;
// one made under another count belongs to a parent process and is never used
// or shut down in this one.
std::uint64_t process_generation() noexcept;

// Whether a failure says the process or the system ran out of something a
// call needs (descriptors, memory, buffer space), as when an event loop opens
// its first timer's descriptors: a failure of the request at hand, which a
// later one may not meet, rather than a fault of the library.
bool out_of_resources(const std::error_code& code) noexcept;

// Registers stop() to run at process exit, ahead of every exit handler
// registered before this call. A library whose exit handler tears down state
// the runtime's threads use (the TLS library's, say) calls this once right
// after initialising it, so that the threads are gone first.
void stop_at_exit() noexcept;

}  // namespace corvane::runtime
