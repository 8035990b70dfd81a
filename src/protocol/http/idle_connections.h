// The connections a client keeps idle for reuse, counted across its shards.
//
// Each shard's libcurl pool holds its own connections; this list counts the
// idle ones of them all together, in the order they went idle, so that a
// client keeps at most protocol::kMaxIdleConnections however its calls are
// spread over hosts and shards. A connection in use does not count: it takes
// a place again when it next goes idle. One that goes idle with every place
// taken takes the place of the connection idle longest, which its pool,
// whichever it is, is asked to close: a burst to one host leaves places for
// the next host's calls, and connections that outnumber the places while in
// use stay open as long as few enough are idle.
//
// Connections are named by their sockets, which no other connection can
// have while they are open: a pool takes its socket off the list before it
// closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace corvane::http::detail {

class IdleConnections {
 public:
  // A pool whose connections are listed. A connection closed here stays
  // its pool's descriptor until the pool closes it (see close_under_pool).
  // Only the pool's own thread closes its connections (close_closed), so
  // that whatever waits on a socket lets go of it before it is closed.
  class Pool {
   public:
    // Its connections closed here whose descriptors it still holds: always
    // the ones idle longest of all it has idle.
    [[nodiscard]] std::size_t closed_under() const { return closed_under_.load(std::memory_order_relaxed); }

   protected:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() = default;
    // One of its connections was counted closed, on whatever thread made
    // room, under the list's lock: must neither wait nor call the list. The
    // pool calls close_closed on its own thread soon, and has its libcurl
    // pool let go of the descriptors of those it closed; then runs `then`,
    // when given, on its own thread (or at once when the pool is gone).
    virtual void on_closed_under(std::function<void()> then) = 0;

   private:
    friend class IdleConnections;
    std::atomic<std::size_t> closed_under_{0};
  };

  explicit IdleConnections(std::size_t limit);
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // The connection on `socket`, of `pool`, went idle, kept for reuse. When
  // more than the limit now are, the one idle longest is counted closed and
  // its pool told.
  void went_idle(Pool& pool, int socket);

  // A call found no descriptor left for a new connection: the connection
  // idle longest, whichever pool keeps it, is counted closed, and `then` runs
  // once its pool has let go of its descriptor. With none idle, a pool still
  // holding descriptors of connections closed here is asked to let go of
  // them instead. False, and `then` dropped, when there is neither.
  bool make_room(std::function<void()> then);

  // On `pool`'s own thread: closes its connections counted closed and not
  // closed yet (close_under_pool), each once `release` (called under the
  // list's lock: must not call the list) has let go of it and said it is
  // still idle. One that went back into use meanwhile is no longer counted
  // closed: it takes a place again when it next goes idle.
  void close_closed(Pool& pool, const std::function<bool(int socket)>& release);

  // The connection on `socket`, of `pool`, went into use: no longer idle.
  // Nothing when it was not on the list. Whether it may be kept once its
  // exchange ends: one it kept already always may (it holds no descriptor
  // more); a `fresh` one not while as many of the pool's connections closed
  // here as there are places still wait for it to close their descriptors,
  // so that a pool cannot hold more than that many dead descriptors beyond
  // those in use and those idle (libcurl then closes the fresh one itself).
  // The pool reclaims those as its exchanges end; meanwhile the other pools
  // keep their connections as before.
  bool left_idle(Pool& pool, int socket, bool fresh);

  // `pool` is about to close `socket`: off the list, or off the connections
  // closed under it.
  void closing(Pool& pool, int socket);

  // How many of the connections closed under `pool` (by close_closed) went
  // idle before any connection it still keeps idle, and before now, by more
  // than kAgeResolution: those it can tell apart as its oldest idle ones.
  [[nodiscard]] std::size_t oldest_closed_under(const Pool& pool) const;

  // The finest difference in idle time a pool tells apart (libcurl counts
  // in whole milliseconds), with room for the moments between its clock
  // and ours.
  static constexpr std::chrono::milliseconds kAgeResolution{2};

  // `pool` is going: whatever of it is listed.
  void forget(Pool& pool);

  [[nodiscard]] std::size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    int socket;
    Pool* pool;
    Clock::time_point since;  // went idle
    bool shut = false;         // closed under its pool (closed_ only)
  };

  // Takes the entry for `socket` out of `entries`; whether it was there.
  static bool take_out(std::vector<Entry>& entries, int socket);
  // Counts the connection idle longest closed and tells its pool. Under the lock.
  void close_longest_idle(std::function<void()> then);

  std::size_t limit_;
  mutable std::mutex mutex_;
  std::vector<Entry> idle_;    // the longest idle first; at most limit_
  std::vector<Entry> closed_;  // counted closed, their descriptors still open
};

// Closes the connection on `socket` under the pool that holds it, on the
// pool's thread: its peer sees it closed at once, while the descriptor stays
// the pool's to close, so that its number cannot go to another file meanwhile.
// The pool finds the connection dead before it would reuse it.
void close_under_pool(int socket) noexcept;

}  // namespace corvane::http::detail
