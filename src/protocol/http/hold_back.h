// Hold back: while connections to a host are being set up, a transfer that
// asks for another may be refused its socket. Held back (see Transfer::hold),
// it tries again when one of them is up or one of the host's connections
// goes idle, and opens its own once it has been held for as long as it may
// be (Transfer::hold_left). To a host whose connections multiplex (or may:
// one reached over TLS whose first is still being set up) it waits while
// those being set up could carry it and those held before it, which costs
// it nothing: they were started before its own would be. A setup counts so
// until it runs Transfer::kMostHeld past the time the host's last setup took
// (kUnknownSetUp before one is known): one that slow may be stuck. A
// transfer held for setups that all seem stuck by then is asked again, as
// one that has just come is: so a burst opens about one connection for each
// kStreamsPerConnection of its transfers, and as many again should those
// setups seem stuck, rather than one for each transfer: those opened in
// place of stuck ones are never taken for stuck themselves (the host may
// just have grown slower than its last setup), and transfers wait for them
// within their own bound rather than open wave after wave. To a host that
// does not, a few are set up at once (kSetUpsAtOnce): a transfer held back
// meanwhile often finds one of the host's connections idle when it tries
// again, where opening its own would leave one more to close once the
// burst is over.
//
// Of libcurl this relies on: it multiplexes only over connections it knows
// speak HTTP/2 (its own wait for a connection being set up,
// CURLOPT_PIPEWAIT, stays off), so a burst past what those carry would open
// a connection for each exchange; it carries at most 100 streams on one
// connection; a socket refused by the open-socket callback ends the
// transfer's try before anything is sent; and a transfer is never added to
// a multi from inside libcurl's callbacks, so those held back are let go
// through the shard's loop.
//
// Internal to the HTTP client's sources: it pulls in Asio. The pool's rules
// are stated once, at the top of client.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <unordered_map>

#include <asio/io_context.hpp>

#include "protocol/http/libcurl.h"

namespace corvane::http::detail {

class Transfer;

// What one multi knows of each host it keeps sockets to or holds back
// transfers for: whether its connections multiplex, how many of its
// sockets are being set up, and the transfers refused one meanwhile.
class HoldBack {
 public:
  explicit HoldBack(asio::io_context& io) : io_(io) {}
  HoldBack(const HoldBack&) = delete;
  HoldBack& operator=(const HoldBack&) = delete;

  // Whether `transfer`, asking for a socket to its host, is held back for
  // the connections being set up to it.
  [[nodiscard]] bool holds_back(const Transfer& transfer);

  // How much longer `transfer` may be held back for its host's setups.
  [[nodiscard]] std::chrono::milliseconds hold_left(const Transfer& transfer) const;

  // A socket to `host` was opened, and is being set up: when.
  Clock::time_point opened(const std::string& host);

  // A socket to `host` opened at `opened_at` is no longer being set up: it
  // is a connection now (`connected`), or closing. The transfers held back
  // for it try again.
  void set_up(const std::string& host, Clock::time_point opened_at, bool connected);

  // A socket to `host` was closed.
  void closed(const std::string& host);

  // `transfer` was refused a socket to its host (Multi::open_socket): it
  // tries again once the host has no connection being set up.
  void hold(Transfer& transfer);

  // A connection to `host` carries several exchanges at once (HTTP/2), or
  // one: what the next to be set up will most likely do.
  void speaks(const std::string& host, bool multiplexing);

  // Lets `count` of the transfers held back for `host`'s setups try again:
  // all of them to a host whose connections may multiplex. Called outside
  // libcurl's callbacks, which must not add transfers.
  void release_held(const std::string& key, std::size_t count);

 private:
  enum class Speaks : std::uint8_t { Unknown, OneAtATime, Multiplexing };
  struct HostState {
    long sockets = 0;
    // When each socket being set up was opened, and whether it was opened in
    // place of setups that all seemed stuck (see seems_stuck).
    std::multimap<Clock::time_point, bool> setting_up;
    std::optional<Clock::duration> last_set_up;   // how long the last to become a connection took
    Speaks speaks = Speaks::Unknown;              // as its connection last used did
    std::deque<std::weak_ptr<Transfer>> held;
  };

  // Whether `transfer`, asking for a socket to `host`, is held back for the
  // connections being set up to it (see Multi::open_socket).
  static bool holds_back(HostState& host, const Transfer& transfer);
  static std::chrono::milliseconds hold_left(const HostState& host, const Transfer& transfer);

  static bool may_multiplex(const HostState& host, const std::string& key);

  // When a setup to `host` begun at `opened` seems stuck, and whether
  // `setup` does `now`. One opened in place of setups that all seemed stuck
  // never does: the host may have grown slower than its last setup, and a
  // transfer waits for it within its own bound rather than open yet another.
  static Clock::time_point overdue(const HostState& host, Clock::time_point opened);
  static bool seems_stuck(const HostState& host, const std::pair<const Clock::time_point, bool>& setup,
                          Clock::time_point now);

  // How many of `host`'s setups under way may still carry transfers: those
  // that do not seem stuck.
  static std::size_t live_setups(const HostState& host);

  // How many transfers are held for `host`'s setups now (dropping from the
  // list those that have gone, or gone on).
  static std::size_t still_held(HostState& host);

  void forget_if_unused(const std::string& host);

  asio::io_context& io_;
  std::unordered_map<std::string, HostState> hosts_;
  // The streams libcurl carries on one connection at most.
  static constexpr std::size_t kStreamsPerConnection = 100;
  // The connections set up at once to a host that does not multiplex.
  static constexpr std::size_t kSetUpsAtOnce = 4;
  // What a host's setup is taken to need before one has been seen through.
  static constexpr std::chrono::milliseconds kUnknownSetUp{750};
};

}  // namespace corvane::http::detail
