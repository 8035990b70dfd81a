#include "protocol/http/hold_back.h"

#include <algorithm>
#include <utility>

#include <asio/post.hpp>

#include "protocol/http/transfer.h"

namespace corvane::http::detail {

bool HoldBack::holds_back(const Transfer& transfer) {
  const auto known = hosts_.find(transfer.host);
  return known != hosts_.end() && holds_back(known->second, transfer);
}

std::chrono::milliseconds HoldBack::hold_left(const Transfer& transfer) const {
  const auto known = hosts_.find(transfer.host);
  return known != hosts_.end() ? hold_left(known->second, transfer) : transfer.hold_left(std::nullopt);
}

Clock::time_point HoldBack::opened(const std::string& host) {
  HostState& state = hosts_[host];
  ++state.sockets;
  const auto now = Clock::now();
  // Opened while a setup under way seems stuck: in its place (a setup
  // opened while others are merely full would otherwise seem stuck as soon,
  // and those waiting for it would open yet another).
  const bool replacement =
      std::ranges::any_of(state.setting_up, [&](const auto& setup) { return seems_stuck(state, setup, now); });
  state.setting_up.emplace(now, replacement);
  return now;
}

void HoldBack::set_up(const std::string& host, Clock::time_point opened_at, bool connected) {
  const auto found = hosts_.find(host);
  if (found == hosts_.end()) return;
  HostState& state = found->second;
  if (const auto at = state.setting_up.find(opened_at); at != state.setting_up.end()) state.setting_up.erase(at);
  if (connected) state.last_set_up = Clock::now() - opened_at;
  const std::size_t under_way = state.setting_up.size();
  release_held(host, under_way < kSetUpsAtOnce ? kSetUpsAtOnce - under_way : 0);
}

void HoldBack::closed(const std::string& host) {
  if (const auto state = hosts_.find(host); state != hosts_.end()) --state->second.sockets;
  forget_if_unused(host);
}

void HoldBack::hold(Transfer& transfer) {
  if (const auto host = hosts_.find(transfer.host); host != hosts_.end() && !host->second.setting_up.empty()) {
    // Held again once its wait for setups that seem stuck ran out: listed once.
    const std::weak_ptr<Transfer> self = transfer.weak_from_this();
    std::erase_if(host->second.held, [&](const std::weak_ptr<Transfer>& listed) {
      return !listed.owner_before(self) && !self.owner_before(listed);
    });
    host->second.held.push_back(self);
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

bool HoldBack::holds_back(HostState& host, const Transfer& transfer) {
  if (host.setting_up.empty() || !transfer.opened.empty() || hold_left(host, transfer).count() <= 0) return false;
  if (may_multiplex(host, transfer.host)) return still_held(host) < live_setups(host) * kStreamsPerConnection;
  return host.setting_up.size() >= kSetUpsAtOnce;
}

// A setup that may carry the transfer is waited for until it runs
// Transfer::kMostHeld past what the host's last setup took: one that slow
// may be stuck. The transfer waits for the first that does not seem so.
std::chrono::milliseconds HoldBack::hold_left(const HostState& host, const Transfer& transfer) {
  std::optional<Clock::time_point> until;
  if (may_multiplex(host, transfer.host) && !host.setting_up.empty()) {
    const auto now = Clock::now();
    for (const auto& setup : host.setting_up) {  // the oldest first
      if (!seems_stuck(host, setup, now)) {
        // One opened in place of stuck ones: as long as the transfer may wait.
        until = setup.second ? Clock::time_point::max() : overdue(host, setup.first);
        break;
      }
    }
    if (!until) return {};  // every one seems stuck
  }
  return transfer.hold_left(until);
}

Clock::time_point HoldBack::overdue(const HostState& host, Clock::time_point opened) {
  return opened + host.last_set_up.value_or(kUnknownSetUp) + Transfer::kMostHeld;
}

// Waits are counted in whole milliseconds: a setup due within the next one
// is as good as overdue, or a transfer would be held for it for nothing.
bool HoldBack::seems_stuck(const HostState& host, const std::pair<const Clock::time_point, bool>& setup,
                           Clock::time_point now) {
  return !setup.second && overdue(host, setup.first) - now < std::chrono::milliseconds{1};
}

std::size_t HoldBack::live_setups(const HostState& host) {
  const auto now = Clock::now();
  return static_cast<std::size_t>(std::ranges::count_if(
      host.setting_up, [&](const auto& setup) { return !seems_stuck(host, setup, now); }));
}

std::size_t HoldBack::still_held(HostState& host) {
  std::erase_if(host.held, [](const std::weak_ptr<Transfer>& listed) {
    const auto transfer = listed.lock();
    return !transfer || !transfer->held;
  });
  return host.held.size();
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
