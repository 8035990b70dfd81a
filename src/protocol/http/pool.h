// A client's connection pool: one libcurl multi handle per shard, made as a
// shard first sends, the gate to each host's connections and the count of
// idle ones they share; and the letting go of a transfer by its owner.
//
// Of libcurl this relies on: connections are kept and reused only within one
// multi handle, which cannot share them with another that runs transfers at
// once, so each host's connections live in one multi (see HostGate); and a
// handle's clean-up acts on its connections (a TLS close), so what a parent
// process left behind across fork is never cleaned up in the child.
//
// The pool's rules are stated once, at the top of client.h.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "protocol/http/client.h"
#include "runtime/fork_safe_mutex.h"
#include "runtime/runtime.h"

namespace corvane::http::detail {

class HostGate;
class IdleConnections;
class Multi;
class Share;
class Transfer;

// A client's multi handles, one per shard, made when a shard first sends, and
// what they share. A child of fork starts over with its own.
class Pool {
 public:
  explicit Pool(std::shared_ptr<Share> share);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // The pool of the shard that is home to `host` (see HostGate), holding
  // that home for one transfer: the caller's own shard when nothing holds it.
  std::expected<std::shared_ptr<Multi>, Failure> for_host(const std::string& host);

 private:
  void forget_parents();

  std::uint64_t generation_ = runtime::process_generation();
  std::shared_ptr<Share> share_;
  std::shared_ptr<HostGate> gate_;         // counts the connections in use of every multi below
  std::shared_ptr<IdleConnections> idle_;  // and those they keep idle
  runtime::ForkSafeMutex mutex_;
  std::vector<std::shared_ptr<Multi>> multis_;
};

// Lets go of a transfer: taken out of its multi on its shard (closing the
// connection when the body was not read to its end), then freed. A finished
// one is out of its multi already, and its shard holds it for as long as it
// still touches it, so it is let go of here without waking the shard.
void release(std::shared_ptr<Transfer> transfer);

// Owns a transfer until its response takes it; lets go of it on any other
// way out, cancellation included.
class PendingTransfer {
 public:
  explicit PendingTransfer(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  PendingTransfer(const PendingTransfer&) = delete;
  PendingTransfer& operator=(const PendingTransfer&) = delete;
  ~PendingTransfer() { release(std::move(transfer_)); }
  [[nodiscard]] const std::shared_ptr<Transfer>& get() const { return transfer_; }
  std::shared_ptr<Transfer> take() { return std::move(transfer_); }

 private:
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace corvane::http::detail
