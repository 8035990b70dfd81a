/*
 * Gives a client one libcurl multi per shard, each made when it is first needed, and rebuilds them
 * all when the process generation changes after fork. for_host holds the host's home shard through
 * the gate, then creates that shard's multi on demand. Each multi shares the pool's DNS share,
 * gate and idle count, and its deleter posts destruction to the shard's io_context. forget_parents
 * abandons what a parent built instead of destroying it. release abandons a transfer on its own
 * shard.
 */
#include "protocol/http/pool.h"

#include <algorithm>
#include <utility>

#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "protocol/http/host_gate.h"
#include "protocol/http/idle_connections.h"
#include "protocol/http/multi.h"
#include "protocol/http/share.h"
#include "protocol/http/transfer.h"
#include "protocol/limits.h"
#include "runtime/async.h"
#include "runtime/fork_safe_mutex.h"

namespace corvane::http::detail {

Pool::Pool(std::shared_ptr<Share> share)
    : share_(std::move(share)),
      gate_(std::make_shared<HostGate>()),
      idle_(std::make_shared<IdleConnections>(protocol::kMaxIdleConnections)),
      multis_(runtime::shard_count()) {}

Pool::~Pool() {
  // This runs only in a forked child, so the parent's handles are abandoned rather than cleaned
  // up; the members are then empty when they are destroyed.
  if (generation_ != runtime::process_generation()) forget_parents();
}

std::expected<std::shared_ptr<Multi>, Failure> Pool::for_host(const std::string& host) {
  std::lock_guard lock(mutex_);
  // A changed generation marks a fork child. The new share is made first, so if that fails the
  // call returns the error and leaves the old members untouched.
  if (generation_ != runtime::process_generation()) {
    auto share = Share::create();
    if (!share) return std::unexpected(share.error());
    forget_parents();
    share_ = std::move(*share);
    gate_ = std::make_shared<HostGate>();
    idle_ = std::make_shared<IdleConnections>(protocol::kMaxIdleConnections);
    multis_.assign(runtime::shard_count(), nullptr);
    generation_ = runtime::process_generation();
  }
  // hold returns the host's current home shard, or the picked index when nothing holds the host.
  const std::size_t shard = gate_->hold(host, runtime::pick_shard_index());
  auto& multi = multis_[shard];
  if (!multi) {
    auto executor = runtime::shard_executor(shard);
    auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    auto made = Multi::create(io, share_, gate_, idle_);
    if (!made) {
      gate_->let_go(host);
      // Out of descriptors for a pool of its own, the host goes home to a
      // shard that has one, where the exchange can make room if it must.
      const auto has_pool = std::ranges::find_if(multis_, [](const auto& m) { return m != nullptr; });
      // Any other error, or no shard with a multi yet, is passed back to the caller.
      if (made.error().code != protocol::kOutOfResourcesCode || has_pool == multis_.end()) {
        return std::unexpected(made.error());
      }
      // The first hold was let go above, so the host is held again, this time offering the first
      // shard that already has a multi.
      return multis_[gate_->hold(host, static_cast<std::size_t>(has_pool - multis_.begin()))];
    }
    // Destroyed on its own shard, whichever thread lets go of it last.
    multi = std::shared_ptr<Multi>(made->release(),
                                   [ex = io.get_executor()](Multi* m) { asio::post(ex, [m] { delete m; }); });
  }
  return multi;
}

void Pool::forget_parents() {
  // std::exchange leaves each member empty, so nothing of the parent's remains for later clean-up
  // to act on.
  runtime::abandon(std::exchange(multis_, {}));
  runtime::abandon(std::exchange(share_, {}));
  runtime::abandon(std::exchange(gate_, {}));
  runtime::abandon(std::exchange(idle_, {}));
}

void release(std::shared_ptr<Transfer> transfer) {
  if (!transfer) return;
  // An inherited transfer belongs to a parent's multi; it is abandoned, not cleaned up.
  if (transfer->inherited()) {
    runtime::abandon(std::move(transfer));
    return;
  }
  {
    std::lock_guard lock(transfer->inbox);
    // Checked under the inbox lock, which finish also takes to set the flag.
    if (transfer->finished) return;
  }
  auto ex = transfer->executor();
  // dispatch runs abandon at once when already on the shard, else queues it there; the lambda
  // keeps the transfer alive until it runs.
  asio::dispatch(ex, [transfer = std::move(transfer)] { transfer->abandon(); });
}

}  // namespace corvane::http::detail
