/*
 * Passes a connection freed at a host to the first transfer in its line that still exists, or,
 * with none, takes it off the host's count.
 */
#include "protocol/http/host_gate.h"

#include <asio/post.hpp>

#include "protocol/http/transfer.h"

namespace corvane::http::detail {

void HostGate::leave(const std::string& host) {
  std::shared_ptr<Transfer> next;
  {
    std::lock_guard lock(mutex_);
    auto found = hosts_.find(host);
    if (found == hosts_.end()) return;
    auto& waiting = found->second.waiting;
    while (!next && !waiting.empty()) {
      next = waiting.front().transfer.lock();
      waiting.pop_front();
    }
    if (!next) {
      --found->second.busy;
      forget_if_unused(found);
    }
  }
  // Busy stays as it was, since the connection goes to `next`; admit is posted after the lock is
  // released, to run on the transfer's own executor.
  if (next) asio::post(next->executor(), [next] { next->admit(); });
}

}  // namespace corvane::http::detail
