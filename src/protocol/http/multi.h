// One libcurl multi handle, a connection pool, driven by one shard's event
// loop: the sockets it waits on, its timer, the connections named by the
// transfers on them, which of them it keeps idle, and the sweep that has
// libcurl let go of the descriptors of those closed under it.
//
// Of libcurl this relies on:
// - the multi_socket interface: libcurl says which sockets to wait on and
//   when to act (the socket and timer callbacks), and must not be called
//   from inside its own callbacks, where a transfer is neither added nor
//   removed;
// - libcurl owns a connection's sockets: it opens and closes them through
//   our callbacks, except a socket it never made a connection of, which it
//   closes itself and tells the socket callback of only afterwards;
// - readiness is reported on edges, so bytes that arrived while libcurl was
//   not reading a socket raise no new event;
// - CURLMOPT_MAXCONNECTS closes the idle connection made first as an
//   exchange ends past it, telling ages apart only to the millisecond;
//   CURLOPT_MAXAGE_CONN and dead connections are looked at only as a
//   transfer looks for a connection, or as any transfer starts, at most once
//   a second;
// - a transfer ends once curl_multi_info_read reports it done; CURLINFO_PRIVATE
//   names its Transfer.
//
// Internal to the HTTP client's sources: it pulls in Asio. The pool's rules
// are stated once, at the top of client.h.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>

#include "protocol/http/client.h"
#include "protocol/http/hold_back.h"
#include "protocol/http/idle_connections.h"
#include "protocol/http/libcurl.h"
#include "protocol/http/share.h"
#include "protocol/limits.h"
#include "runtime/runtime.h"

namespace corvane::http::detail {

class HostGate;
class Transfer;

// One libcurl multi handle (a connection pool) driven by one shard's event
// loop. libcurl owns the sockets: we only wait on them, and give each back
// (release) before forgetting it, so that pooled connections stay open.
class Multi final : public IdleConnections::Pool {
 public:
  static std::expected<std::unique_ptr<Multi>, Failure> create(asio::io_context& io, std::shared_ptr<Share> share,
                                                              std::shared_ptr<HostGate> gate,
                                                              std::shared_ptr<IdleConnections> idle);
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  ~Multi();

  IoExecutor executor() const { return io_.get_executor(); }
  CURLSH* share() const { return share_->handle(); }
  HostGate& gate() const { return *gate_; }
  IdleConnections& idle() const { return *idle_; }
  HoldBack& hold_back() { return hold_back_; }
  // Made by a parent process before it forked (see runtime::process_generation).
  [[nodiscard]] bool inherited() const { return generation_ != runtime::process_generation(); }

  CURLMcode add(CURL* easy);

  // Takes `transfer` out of the multi handle, with what it left of sockets
  // it never made a connection of (see forget_unconnected).
  void remove(const Transfer& transfer);

  // A transfer runs on the connection `key`: whether it is the first of
  // this multi's transfers on it (the connection goes from idle, or new, to
  // in use).
  bool join_connection(const std::string& key, const Transfer& transfer);

  // Whether the connection `key`, which a transfer has just joined (as its
  // first user when `first`), may stay open once its last exchange ends:
  // when its socket is known, so that it can be counted while idle, and
  // IdleConnections has room for it. A new connection is the one of the
  // sockets its transfer `opened` whose local port is `local_port`, and not
  // yet named (a socket has one name for its life). Its first user takes it
  // off the idle ones.
  bool may_keep(const std::string& key, bool first, int local_port,
                const std::vector<curl_socket_t>& opened);

  // An HTTP/2 connection's GOAWAY, as a transfer on it read one: the streams
  // above `last_stream` were never acted on, those up to it may have been.
  // Of several, the lowest counts: each says so of the streams above its
  // own (a server going away gracefully first names every stream, then the
  // last it took). Kept under the connection's name with libcurl's number
  // for it (CURLINFO_CONN_ID), so that a later connection given the same
  // name (the same ports) never inherits it; forgotten once the last
  // transfer leaves the connection.
  void note_goaway(const std::string& key, curl_off_t number, std::int64_t last_stream);
  [[nodiscard]] std::optional<std::int64_t> goaway(const std::string& key, curl_off_t number) const;

  // A transfer is done with the connection `key`: whether it was the last
  // on it. The last to leave one this pool keeps counts it as idle, unless
  // it is `moving` to another connection (libcurl found this one dead).
  bool leave_connection(const std::string& key, const Transfer& transfer, bool moving = false);

  // Drives libcurl after a change it asked to hear of. Never called from
  // inside libcurl. The readers of what this turn brought are woken each
  // once, after every turn the loop has ready now: a loop that finds many
  // sockets ready at once then wakes each reader's thread once for them all,
  // rather than once a socket.
  void act(curl_socket_t socket, int events);

  // Wakes the reader of `transfer` once the current turns are over (at once
  // outside a turn). The list holds the transfer: once finished, its owner
  // may let go of it from any thread.
  void wake_later(Transfer& transfer);

  // libcurl's timer callback: act on a timeout `timeout_ms` from now.
  void schedule(long timeout_ms);

  // libcurl's socket callback: wait on `socket` for what it wants now.
  void watch(curl_socket_t socket, int what);

  // libcurl's calls to open and close a connection's socket, which let this
  // multi know when a socket it keeps registered goes away, and hold the
  // home of the socket's host while it is open. A connection is ours alone: a
  // program this process starts (the gcloud tool, say) does not inherit it.
  // While connections to a host are being set up, a transfer wanting
  // another may be refused its socket (see HoldBack).
  curl_socket_t open_socket(const curl_sockaddr& address, Transfer& transfer);

  // libcurl closes a socket it never made a connection of (one still being
  // connected as its transfer goes, or a losing attempt) itself, not through
  // close_socket, and tells the socket callback only afterwards, when the
  // number may be another thread's socket already. So a transfer about to be
  // taken out of its multi first stops waiting on the sockets it is still
  // connecting (`forget_unconnected`, while they are open), and once out,
  // what is listed of the sockets it opened and never named goes (`drop`:
  // they are closed by then, through close_socket or not).
  void forget_unconnected(const Transfer& transfer);

  void drop_unconnected(const Transfer& transfer);

  // The sockets a transfer opened are set up: one is the connection it now
  // runs on, and the rest are closing. Transfers held back for them try again.
  void set_up(const std::vector<curl_socket_t>& opened);

  int close_socket(curl_socket_t socket);

 private:
  Multi(asio::io_context& io, std::shared_ptr<Share> share, std::shared_ptr<HostGate> gate,
        std::shared_ptr<IdleConnections> idle)
      : io_(io),
        share_(std::move(share)),
        gate_(std::move(gate)),
        idle_(std::move(idle)),
        timer_(io),
        idle_timer_(io),
        hold_back_(io),
        sweep_timer_(io) {}

  // A multi handle wired to this object. The client's HostGate bounds the
  // connections in use to a host across all its multis, so libcurl's own
  // per-host bound (which also counts idle connections, and closes one of
  // them to make room) never holds a transfer back. Which connections stay
  // open is the client's IdleConnections' to say: libcurl's bound on those
  // it keeps (which counts those in use too, closing the oldest idle one as
  // an exchange ends past it) binds only to close those closed under it
  // (see bound_pool).
  std::expected<MultiHandle, Failure> new_handle();

  // libcurl closes a connection past its age only when a later transfer
  // looks for one; a pool with no transfer left is closed whole once its
  // connections have idled that long. The timer is armed once per idle spell
  // rather than per transfer (each arming is a system call): as it fires, it
  // looks at when the pool last went idle.
  void close_when_idle();

  void close_idle_at(std::chrono::steady_clock::time_point due);

  // Closes every connection of the pool, through our socket callback;
  // whether it could (a new pool takes descriptors: the old one is kept
  // rather than none).
  bool replace_handle();

  // A connection closed under this pool (IdleConnections) keeps its
  // descriptor until libcurl closes it, which it does, as an exchange ends,
  // to the oldest idle connection once its pool holds more than its bound.
  // libcurl tells ages apart only to the millisecond (the first made wins a
  // tie), so the bound counts only those closed connections that are
  // plainly older than any kept idle and than the exchange ending: then
  // each exchange's end closes one of them. Sockets still being connected
  // count too, and only ever make the bound looser.
  void bound_pool();

  // One of this pool's connections was counted closed, on another thread
  // or this one: closed here, once the loop no longer waits on its socket
  // (the wait is on the open file, which a process forked meanwhile may
  // keep alive past the close). A pool with no exchange left then closes
  // the descriptors at once when nothing but such connections is left in
  // it; otherwise a sweep does (see sweep_soon), or its next exchanges
  // (bound_pool).
  void on_closed_under(std::function<void()> then) override;

  // libcurl lets go of a connection closed under it only as it looks at it:
  // as an exchange ends past its bound (bound_pool), as a transfer to its
  // host looks for one to reuse, or as any transfer starts, at most once a
  // second, when it drops every dead connection of the pool. A sweep is such
  // a start, of a transfer that is refused its socket at once (it sends
  // nothing); it is made as soon as libcurl would look, so that descriptors
  // of closed connections are let go of within about a second, whatever the
  // pool does meanwhile. Those waiting for it (after_sweep_) run as it ends.
  void sweep_soon();

  void sweep();

  // Takes the sweep out of the multi handle; whether it was in.
  bool end_sweep();

  // The sweep ended: those waiting for it go on. One that let go of nothing
  // while connections closed here remain (libcurl had looked less than a
  // second before) is made again; a few such in a row, and the pool's next
  // exchanges are left to it.
  void swept();

  void run_after_sweep();

  static EasyHandle new_sweep();

  struct Socket;
  using Sockets = std::unordered_map<curl_socket_t, Socket>;

  // What is listed of a socket that is closed, or being closed: a watch left
  // on it (already let go of where libcurl closed it unannounced), its
  // host's counts and home.
  void drop(Sockets::iterator listed);
  // `socket` is no longer being set up (it is a connection now, or closing):
  // the transfers held back for it try again.
  void done_setting_up(Socket& socket, bool connected);

  // The socket of the connection named `key`, while that socket is open and
  // still has this name: null otherwise.
  const curl_socket_t* named(const std::string& key) const;

  // Which of the sockets `opened` (by one transfer) is the connection whose
  // local port is `local_port`: only one whose own local port says so, even
  // when it is the only one still open.
  curl_socket_t socket_of(int local_port, const std::vector<curl_socket_t>& opened) const;

  struct Watch;

  void arm(const std::shared_ptr<Watch>& watch);

  // A wait on `watch` ended. Not called once the watch is gone, which is
  // also the case once this multi is gone.
  void ready(const std::shared_ptr<Watch>& watch, asio::error_code ec, int direction);

  // Stops waiting on a socket and hands it back to libcurl, which closes it
  // or keeps it in its pool.
  static void forget(Watch& watch);

  void collect_finished();

  asio::io_context& io_;
  std::uint64_t generation_ = runtime::process_generation();
  std::shared_ptr<Share> share_;  // outlives the multi handle, which is released first
  std::shared_ptr<HostGate> gate_;
  std::shared_ptr<IdleConnections> idle_;
  MultiHandle multi_;
  bool acting_ = false;
  bool wake_posted_ = false;  // to_wake_'s readers are to be woken by a call queued on the loop
  std::vector<std::shared_ptr<Transfer>> to_wake_;
  Timer timer_;
  Timer idle_timer_;
  static constexpr std::chrono::seconds kIdleAge{protocol::kIdleConnectionSeconds};
  bool idle_timer_armed_ = false;
  std::chrono::steady_clock::time_point idle_since_;
  long bound_ = INT_MAX;  // libcurl's bound on the connections it keeps (see bound_pool)
  std::size_t transfers_ = 0;  // in the multi handle now
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  // The sockets libcurl opened through open_socket and has not closed yet,
  // each with the name of its connection once a transfer has named it, and
  // the host it goes to.
  struct Socket {
    std::string name;
    std::string host;
    bool setting_up = false;  // opened, and its transfer has no connection yet
    const Transfer* opener = nullptr;  // the transfer it was opened for
    Clock::time_point opened_at{};
  };
  Sockets connections_;
  HoldBack hold_back_;  // the transfers held back for its hosts' setups
  // The sweep (see sweep_soon), and when a transfer last started.
  static constexpr std::chrono::milliseconds kLookInterval{1010};
  static constexpr int kFruitlessSweeps = 3;
  EasyHandle sweep_;
  Timer sweep_timer_;
  bool sweep_timer_armed_ = false;
  bool sweeping_ = false;
  std::size_t swept_from_ = 0;
  int fruitless_sweeps_ = 0;
  Clock::time_point last_start_{};
  std::vector<std::function<void()>> after_sweep_;
  std::unordered_map<std::string, curl_socket_t> named_;  // the named ones' sockets, by name
  // The transfers on each connection in use, by name.
  std::unordered_map<std::string, std::vector<const Transfer*>> users_;
  struct Goaway {
    curl_off_t number;  // libcurl's for the connection
    std::int64_t last_stream;
  };
  std::unordered_map<std::string, Goaway> goaways_;  // see note_goaway, by connection
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // lets queued calls see a destroyed multi
};
}  // namespace corvane::http::detail

// libcurl's call to close a socket of a multi's, with C linkage as a C
// library expects of it (see configure).
extern "C" int corvane_http_close_socket(void* multi, curl_socket_t socket);
