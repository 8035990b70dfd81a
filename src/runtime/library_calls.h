// Calls into the C libraries whose process-wide locks a fork copies as they
// are: libcurl and OpenSSL (which libcurl drives in its handshakes, and which
// signs service-account assertions). A thread inside one of them may hold such
// a lock (OpenSSL's store of algorithms, say, taken in every handshake, or
// libcurl's process-wide start), and fork copies the lock held into a child
// that lacks the thread, where the child's first use of it waits for good.
//
// The rule: a child never waits on a lock that a thread of its parent held at
// the fork. So every call this library makes into libcurl or OpenSSL on any
// thread, but for libcurl's one start (under ProcessLock::kHttpLibrary), runs
// inside a LibraryCall, and a fork waits until no thread is inside one, keeps
// them out until it is done, and lets them in again in parent and child alike.
//
// How long a fork may wait: for each thread inside one, the rest of that one
// call. None waits for anything but the processor there: libcurl is driven
// through its non-blocking interface, never waits on the network, and never
// waits for its resolver's threads (see new_easy, in the HTTP client); the
// longest such call seen is a handshake step that loads a trust store, a few
// tens of milliseconds. A thread that forks from inside a call (from one of
// libcurl's callbacks) does not wait for itself.
//
// Entering costs a thread-local count and an uncontended mutex of the
// thread's own: one per shard, and a few that the other threads share.
#pragma once

namespace corvane::runtime {

// While one lives, a fork waits. Held on one thread, for one call (a step of
// libcurl, say) and never across a wait for anything but the processor and
// the locks that only threads inside one take (libcurl's share of DNS
// answers, say): threads outside the runtime share a few lanes, and one
// waiting to enter must not hold what a thread inside waits for. Nests: only
// the outermost one on a thread counts.
class LibraryCall {
 public:
  LibraryCall() noexcept;
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

namespace detail {
// The fork's side, run by the runtime's fork handlers: waits until no other
// thread is inside a LibraryCall and keeps them out, ahead of the process
// locks, which a thread inside one may take (a socket's number, a log event);
// then lets them in again, after the process locks, in parent and child.
void close_library_calls() noexcept;
void open_library_calls() noexcept;
}  // namespace detail

}  // namespace corvane::runtime
