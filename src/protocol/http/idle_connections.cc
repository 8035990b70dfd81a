#include "protocol/http/idle_connections.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace corvane::http::detail {
// Looks from the newest: most often the one that went idle last.
bool IdleConnections::take_out(std::vector<Entry>& entries, int socket) {
  const auto found =
      std::find_if(entries.rbegin(), entries.rend(), [socket](const auto& entry) { return entry.socket == socket; });
  if (found == entries.rend()) return false;
  entries.erase(std::next(found).base());
  return true;
}

IdleConnections::IdleConnections(std::size_t limit) : limit_(limit) { idle_.reserve(limit + 1); }

void IdleConnections::went_idle(Pool& pool, int socket) {
  std::lock_guard lock(mutex_);
  // Counted closed already (back in use before its pool got to close it,
  // and done again): its pool closes it now.
  if (std::ranges::any_of(closed_, [socket](const Entry& entry) { return entry.socket == socket; })) return;
  idle_.push_back(Entry{socket, &pool, Clock::now()});
  if (idle_.size() > limit_) close_longest_idle(nullptr);
}

void IdleConnections::close_longest_idle(std::function<void()> then) {
  const Entry longest = idle_.front();
  idle_.erase(idle_.begin());
  closed_.push_back(longest);
  longest.pool->closed_under_.fetch_add(1, std::memory_order_relaxed);
  longest.pool->on_closed_under(std::move(then));
}

bool IdleConnections::make_room(std::function<void()> then) {
  std::lock_guard lock(mutex_);
  if (!idle_.empty()) {
    close_longest_idle(std::move(then));
    return true;
  }
  if (closed_.empty()) return false;
  closed_.front().pool->on_closed_under(std::move(then));
  return true;
}

void IdleConnections::close_closed(Pool& pool, const std::function<bool(int socket)>& release) {
  std::lock_guard lock(mutex_);
  std::erase_if(closed_, [&](Entry& entry) {
    if (entry.pool != &pool || entry.shut) return false;
    if (!release(entry.socket)) {
      pool.closed_under_.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    // Under the lock: its pool, which takes a socket off the list before it
    // closes it, cannot have closed it yet.
    close_under_pool(entry.socket);
    entry.shut = true;
    return false;
  });
}

bool IdleConnections::left_idle(Pool& pool, int socket, bool fresh) {
  std::lock_guard lock(mutex_);
  take_out(idle_, socket);
  return !fresh || pool.closed_under() < limit_;
}

void IdleConnections::closing(Pool& pool, int socket) {
  std::lock_guard lock(mutex_);
  if (take_out(idle_, socket)) return;
  if (take_out(closed_, socket)) pool.closed_under_.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t IdleConnections::oldest_closed_under(const Pool& pool) const {
  std::lock_guard lock(mutex_);
  Clock::time_point before = Clock::now();
  // The list is oldest first: the pool's first entry is its oldest kept.
  if (const auto kept = std::ranges::find(idle_, &pool, &Entry::pool); kept != idle_.end()) {
    before = std::min(before, kept->since);
  }
  return static_cast<std::size_t>(std::ranges::count_if(closed_, [&](const Entry& entry) {
    return entry.pool == &pool && entry.shut && entry.since < before - kAgeResolution;
  }));
}

void IdleConnections::forget(Pool& pool) {
  std::lock_guard lock(mutex_);
  std::erase_if(idle_, [&pool](const Entry& entry) { return entry.pool == &pool; });
  std::erase_if(closed_, [&pool](const Entry& entry) { return entry.pool == &pool; });
  pool.closed_under_.store(0, std::memory_order_relaxed);
}

std::size_t IdleConnections::size() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

// libcurl has no call that closes one connection of its pool. Putting in
// the connection's place a socket whose peer is gone closes the connection
// (the last reference to it goes) while the descriptor number stays taken.
// libcurl then finds the connection closed by its peer, as it looks before
// reusing it: reading it gives the end at once. A request already on its
// way fails to be sent (with no signal: libcurl sends without one), which
// libcurl retries on a new connection.
void close_under_pool(int socket) noexcept {
  static const int kPeerGone = [] {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    ::close(pair[1]);
    return pair[0];
  }();
  if (kPeerGone < 0 || ::dup3(kPeerGone, socket, O_CLOEXEC) < 0) {
    // Without a descriptor to spare: the peer still sees the connection end.
    ::shutdown(socket, SHUT_RDWR);
  }
}

}  // namespace corvane::http::detail
