#include "protocol/http/hold_back.h"

#include <algorithm>
#include <utility>

#include <asio/post.hpp>

#include "protocol/http/transfer.h"

namespace corvane::http::detail {

bool HoldBack::holds_back(const Transfer& transfer) const {
  const auto known = hosts_.find(transfer.host);
  return known != hosts_.end() && holds_back(known->second, transfer);
}

void HoldBack::opened(const std::string& host) {
  HostState& state = hosts_[host];
  ++state.sockets;
  ++state.setting_up;
}

void HoldBack::set_up(const std::string& host) {
  const auto found = hosts_.find(host);
  if (found == hosts_.end()) return;
  --found->second.setting_up;
  release_held(host, static_cast<std::size_t>(std::max(0L, kSetUpsAtOnce - found->second.setting_up)));
}

void HoldBack::closed(const std::string& host) {
  if (const auto state = hosts_.find(host); state != hosts_.end()) --state->second.sockets;
  forget_if_unused(host);
}

void HoldBack::hold(Transfer& transfer) {
  if (const auto host = hosts_.find(transfer.host); host != hosts_.end() && host->second.setting_up > 0) {
    host->second.held.push_back(transfer.weak_from_this());
    return;
  }
  // Set up meanwhile (or given up): at once, outside libcurl's call.
  asio::post(io_, [held = transfer.weak_from_this()] {
    if (const auto t = held.lock()) t->rejoin();
  });
}

void HoldBack::speaks(const std::string& host, bool multiplexing) {
  if (const auto found = hosts_.find(host); found != hosts_.end()) {
    found->second.speaks = multiplexing ? Speaks::Multiplexing : Speaks::OneAtATime;
  }
}

void HoldBack::release_held(const std::string& key, std::size_t count) {
  const auto found = hosts_.find(key);
  if (found == hosts_.end()) return;
  HostState& host = found->second;
  if (may_multiplex(host, key)) count = host.held.size();
  while (count > 0 && !host.held.empty()) {
    auto transfer = host.held.front().lock();
    host.held.pop_front();
    if (!transfer || !transfer->held) continue;  // gone, or let go of already
    --count;
    asio::post(io_, [transfer = std::move(transfer)] { transfer->rejoin(); });
  }
  forget_if_unused(key);
}

bool HoldBack::holds_back(const HostState& host, const Transfer& transfer) {
  if (host.setting_up == 0 || !transfer.opened.empty() || transfer.hold_left().count() <= 0) return false;
  if (may_multiplex(host, transfer.host)) {
    return host.held.size() < static_cast<std::size_t>(host.setting_up) * kStreamsPerConnection;
  }
  return host.setting_up >= kSetUpsAtOnce;
}

bool HoldBack::may_multiplex(const HostState& host, const std::string& key) {
  return host.speaks == Speaks::Multiplexing || (host.speaks == Speaks::Unknown && key.starts_with("https://"));
}

void HoldBack::forget_if_unused(const std::string& host) {
  const auto found = hosts_.find(host);
  if (found != hosts_.end() && found->second.sockets == 0 && found->second.held.empty())
    hosts_.erase(found);
}

}  // namespace corvane::http::detail
