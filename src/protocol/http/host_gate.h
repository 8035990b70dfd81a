// The client's gate to each host's connections: which shard is the host's
// home, how many of its connections are in use across the client's shards,
// and the transfers waiting in line for one.
//
// Of libcurl this relies on: it reuses, multiplexes and bounds connections
// only within one multi handle, and a multi handle may be driven by one
// thread alone; and a transfer whose shared connection fails under it is
// moved by libcurl to a fresh one, whatever the bound (take).
//
// The pool's rules are stated once, at the top of client.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "protocol/limits.h"

namespace corvane::http::detail {

class Transfer;

// Where a client's connections to each host live, how many of them are in
// use, and the transfers waiting for one.
//
// Every connection to a host lives in the pool of one shard, its home, and
// every exchange with the host runs there: libcurl reuses an idle connection,
// multiplexes over HTTP/2 and bounds the connections to the host only within
// one pool. A host keeps its home while anything holds it: a transfer to it,
// from its send until it is freed, or a socket open to it. Once nothing does,
// the next call's own shard becomes its home.
//
// A connection counts as in use from the moment a transfer is let in to open
// or reuse it until its last transfer ends: over HTTP/2 the transfers
// multiplexed onto a connection count once, as the connection. Let-ins are
// first come, first served; a transfer let in from the line is started on
// the host's home.
class HostGate {
 public:
  HostGate() = default;
  HostGate(const HostGate&) = delete;
  HostGate& operator=(const HostGate&) = delete;

  // The home of `host`, held for one more transfer or socket until `let_go`:
  // `preferred` when nothing holds the host.
  std::size_t hold(const std::string& host, std::size_t preferred) {
    std::lock_guard lock(mutex_);
    const auto [entry, made] = hosts_.try_emplace(host);
    if (made) entry->second.home = preferred;
    ++entry->second.holders;
    return entry->second.home;
  }

  // One more socket open to `host`, whose home a transfer holds meanwhile.
  void hold_again(const std::string& host) {
    std::lock_guard lock(mutex_);
    ++hosts_[host].holders;
  }

  void let_go(const std::string& host) {
    std::lock_guard lock(mutex_);
    const auto found = hosts_.find(host);
    if (found == hosts_.end()) return;
    --found->second.holders;
    forget_if_unused(found);
  }

  // Counts one more connection to `host` when the limit allows; otherwise
  // puts `transfer` in line and returns false.
  bool enter(const std::string& host, const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard lock(mutex_);
    Host& entry = hosts_[host];
    if (entry.waiting.empty() && entry.busy < protocol::kMaxConnectionsPerHost) {
      ++entry.busy;
      return true;
    }
    entry.waiting.push_back(Waiter{transfer.get(), transfer});
    return false;
  }

  // Counts one more connection whatever the limit: a transfer whose shared
  // connection failed under it, moved by libcurl to a fresh one.
  void take(const std::string& host) {
    std::lock_guard lock(mutex_);
    ++hosts_[host].busy;
  }

  // One connection to `host` is no longer in use: it goes to the first
  // transfer in line, else off the count.
  void leave(const std::string& host);

  // Takes `transfer` out of the line; false once it was let in.
  bool withdraw(const std::string& host, const Transfer& transfer) {
    std::lock_guard lock(mutex_);
    auto found = hosts_.find(host);
    if (found == hosts_.end()) return false;
    auto& waiting = found->second.waiting;
    const auto at = std::ranges::find(waiting, &transfer, &Waiter::id);
    if (at == waiting.end()) return false;
    waiting.erase(at);
    forget_if_unused(found);
    return true;
  }

 private:
  struct Waiter {
    const Transfer* id;
    std::weak_ptr<Transfer> transfer;
  };
  struct Host {
    long busy = 0;
    std::deque<Waiter> waiting;
    std::size_t home = 0;  // the shard whose pool keeps the host's connections
    long holders = 0;      // transfers and open sockets holding the home
  };
  using Hosts = std::unordered_map<std::string, Host>;

  void forget_if_unused(Hosts::iterator entry) {
    const Host& host = entry->second;
    if (host.busy == 0 && host.waiting.empty() && host.holders == 0) hosts_.erase(entry);
  }

  std::mutex mutex_;
  Hosts hosts_;
};

}  // namespace corvane::http::detail
