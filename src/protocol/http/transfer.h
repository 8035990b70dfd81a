// One exchange, from its send to the end of its body: its easy handle, the
// head and body libcurl hands it, the inbox its reader takes the body from,
// and what it holds of its host's connections.
//
// Of libcurl this relies on:
// - the header callback gets each line of every head, interim (1xx) ones
//   included, and the trailers after the final one; the body callback's
//   CURL_WRITEFUNC_PAUSE pauses the transfer, and libcurl offers the same
//   bytes again once curl_easy_pause lets it go on;
// - CURLOPT_PREREQFUNCTION is called once a transfer has its connection, new
//   or reused and set up whole, before the request goes out; refused there,
//   nothing is sent and the transfer ends with CURLE_ABORTED_BY_CALLBACK;
// - libcurl knows per connection whether it multiplexes, and hands a
//   transfer only a connection that is set up whole, and one already in use
//   only when that one multiplexes and carries fewer streams than its limit
//   (url.c, url_match_fully_connected and url_match_multiplex_needs): so a
//   request never goes out on an HTTP/1.x connection that carries another
//   exchange, nor on one still being set up;
// - a reused connection found dead (a silent close, a refused HTTP/2 stream)
//   has libcurl send the request anew: it asks for a socket again (the
//   open-socket callback) and calls the PREREQ callback with the new
//   connection; a socket refused there ends the try with
//   CURLE_COULDNT_CONNECT, nothing of it sent;
// - it does so only where a read finds the connection dead: where a write
//   does, the transfer ends with CURLE_SEND_ERROR (see send_again), and on
//   HTTP/2 that write may follow the read that ended the stream whole;
// - with CURLOPT_VERBOSE set, its account of an HTTP/2 exchange names the
//   stream a transfer opened ("[HTTP/2] [<id>] OPENED stream for") and a
//   GOAWAY read ("received GOAWAY, error=<code>, last_stream=<id>") to the
//   transfer that read it: one on that connection, or one checking whether
//   that connection is alive before it takes it, which has it attached
//   meanwhile (CURLINFO_CONN_ID names it); each is a line of its own, after
//   at most a few "[...] " tags; a connection set up while it is off traces
//   nothing of its TLS records;
// - CURLOPT_TIMEOUT_MS counts from when the transfer is added to its multi,
//   so a transfer taken out and added again is given what is left of its time.
//
// Internal to the HTTP client's sources: it pulls in Asio. The pool's rules
// are stated once, at the top of client.h.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "protocol/http/client.h"
#include "protocol/http/libcurl.h"
#include "protocol/http/redact_url.h"
#include "runtime/detail/completion.h"

namespace corvane::http::detail {

using runtime::detail::Completion;
using HeadResult = std::expected<void, Failure>;
using ChunkResult = std::expected<std::optional<std::string>, Failure>;

class Multi;
class HostGate;

// One exchange, from its send to the end of its body. It is configured on the
// sender's thread; once handed to its multi, libcurl's side of it is touched
// only on that multi's shard. The head (status and headers) is fixed before
// the sender resumes and only read afterwards. The body goes to the reader
// through the inbox, from whatever thread the reader runs on (a shard, or a
// blocking caller's own loop): bytes already there are taken without a
// hand-off, and a reader that has to wait is woken once per turn of the
// shard's loop, with everything that turn brought. Once the inbox holds the
// read-ahead allowance, the transfer pauses until a reader takes it.
//
// Before it is handed to its multi, a transfer takes one of its client's
// connections to its host (see HostGate), waiting in line when all are in
// use; its time limit runs from its send, so whatever it waited is taken off
// the time it is given to run.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // Made holding the home of `host_key` (HostGate::hold), whose pool `owner` is.
  Transfer(std::shared_ptr<Multi> owner, std::string host_key, std::string request_body,
           std::chrono::milliseconds time_limit)
      : multi(std::move(owner)),
        easy(new_easy()),
        body(std::move(request_body)),
        timeout(time_limit),
        host(std::move(host_key)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Removed from its multi by then (see abandon and finish); the easy handle
  // goes before the multi and share handles it used.
  ~Transfer();

  IoExecutor executor() const;

  std::shared_ptr<Multi> multi;
  EasyHandle easy;
  HeaderList header_list;
  std::string body;        // the request body, which libcurl reads in place
  std::string proxy_user;  // the proxy's user information, kept out of failure texts
  char error[CURL_ERROR_SIZE] = {};
  // Why the last socket this exchange asked for could not be opened (an
  // errno value), which libcurl's own text leaves out; zero when it was
  // opened, or refused by the pool rather than by the system.
  int socket_error = 0;

  // The exchange's time limit (none when zero), counted from `counted_from`:
  // the send, or the start of the call it serves when that came earlier.
  std::chrono::milliseconds timeout;
  Clock::time_point sent = Clock::now();
  Clock::time_point counted_from = sent;

  // The host's connections, on its home shard: the key the client's HostGate
  // keeps them under (see host_key); whether this transfer holds one of them that no
  // connection carries yet (taken before it has a connection, or handed on
  // by a connection it left); the connection it runs on (empty before one),
  // and the sockets it opened, one of which a new connection is; and, while
  // it waits in line, when it gives up.
  std::string host;
  bool queued = false;
  bool lined_up = false;                // waited in line at some point
  std::chrono::milliseconds waited{0};  // in line, before it was let in
  bool holds_slot = false;
  std::string connection;
  std::vector<curl_socket_t> opened;
  std::unique_ptr<Timer> queue_timer;

  bool in_multi = false;
  // Refused a socket while connections to its host were being set up (see
  // Multi::open_socket); out of its multi meanwhile (`held`), it tries again
  // when one of them is up or one of the host's connections goes idle
  // (rejoin). Waiting for a setup that may carry it (HTTP/2) costs a call
  // nothing, as that setup began before its own would: it waits until that
  // setup runs kMostHeld past the time the host's last one took, as it may
  // be stuck, and is then asked again, as a call that has just come is,
  // whether another setup under way may carry it (see HoldBack). Waiting
  // for a connection to go idle (HTTP/1.1) costs a call at most kMostHeld in
  // all, counted from its first hold. Neither takes more than a quarter of
  // the time the call had left when it was first held: past that it opens
  // its own connection, so that a call is never much slower for having been
  // held than had it opened its own at once, and never runs out of time for
  // it. One that found no descriptor
  // left before it had a connection (nothing sent) is held while the client
  // closes an idle connection to make room, a few times at most.
  bool held_back = false;
  // Asked for a socket since it last had a connection: nothing of this
  // attempt was sent. libcurl asks again after a connection it had turns
  // out dead (a reused one the server had closed, an HTTP/2 stream the
  // server refused), to send the request anew.
  bool connecting = false;
  // Times libcurl moved it to another connection. Moved off dead connections
  // twice, it takes a connection of its own on every further try
  // (CURLOPT_FRESH_CONNECT), and so is never held back for a setup, which it
  // could not share.
  int moves = 0;
  static constexpr int kMovesBeforeFresh = 2;
  // Its HTTP/2 stream on the connection it was last given (0: none yet), as
  // libcurl's account of the exchange says (see take_text), and libcurl's
  // number for that connection (CURLINFO_CONN_ID).
  std::int64_t stream_id = 0;
  curl_off_t connection_number = -1;
  // Its connection ended under it after a GOAWAY counted its stream among
  // those the server took: libcurl's sending it again was refused.
  bool taken_unanswered = false;
  // Sent again by send_again, which libcurl would have done itself.
  int resent = 0;
  static constexpr int kMostResent = 5;
  bool held = false;
  std::optional<Clock::time_point> first_held;
  std::chrono::milliseconds hold_budget{0};  // a quarter of the time it had left when first held
  std::chrono::milliseconds held_for{0};  // in all, out of its multi
  Clock::time_point held_since{};
  int rooms_made = 0;
  static constexpr std::chrono::milliseconds kMostHeld{250};
  static constexpr int kMostRoomsMade = 4;
  std::string unstarted_error;  // why it ended before its multi had it, or as a setting was refused
  bool wake_queued = false;  // in its multi's list of transfers to wake

  bool answer_began = false;  // a byte of the answer came: a line of a head
  bool head_done = false;
  std::uint16_t status = 0;
  std::vector<Header> headers;
  Completion<HeadResult> head_waiter;

  // The inbox: what the shard hands to the reader, under `inbox`.
  std::mutex inbox;
  bool abandoned = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Body bytes received and not yet taken.
  std::string pending;
  std::uint64_t body_received = 0;  // in all
  // libcurl was told to pause (it keeps the bytes it offered) because
  // `pending` held the read-ahead allowance.
  bool paused = false;
  Completion<ChunkResult> chunk_waiter;

  [[nodiscard]] Failure failure() const {
    // libcurl reports a received header line over its limit as a value grown
    // too large (or, on some paths, as running out of memory), with no text
    // of its own (where it has one, it names another limit).
    const bool too_large = result == CURLE_TOO_LARGE && error[0] == '\0';
    if ((result == CURLE_OUT_OF_MEMORY || too_large) && !head_done) {
      return Failure{"a reply header was too large: libcurl takes at most " +
                         std::to_string(CURL_MAX_HTTP_HEADER) + " bytes in one header line",
                     static_cast<int>(result)};
    }
    std::string text = !unstarted_error.empty() ? unstarted_error
                       : error[0] != '\0'        ? std::string(error)
                                                 : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT && unstarted_error.empty()) {
      // libcurl counts from when it was last handed the transfer, and names
      // the step it was at when little time was left to it (resolving the
      // host, say): the time is the call's, counted as its limit is.
      text = with_call_time(text, since(counted_from)) + waiting_text();
    }
    // The proxy's own text first, whole, before a URL of it is cut by its parts.
    std::string message = redact_urls(redact_user_info(text, proxy_user));
    if (result == CURLE_COULDNT_CONNECT && socket_error != 0) {
      message += " (could not open a socket: " + std::error_code(socket_error, std::generic_category()).message() + ")";
    }
    return Failure{std::move(message), static_cast<int>(result)};
  }

  // How long the call waited for a connection before this try, for the
  // text of a timeout: in line for one of its host's, or held back while
  // others were set up. Empty when it did not.
  [[nodiscard]] std::string waiting_text() const {
    const auto total = waited + held_for;
    if (total.count() <= 0 && !first_held) return {};
    return ", having waited " + std::to_string(total.count()) + " milliseconds for a connection to " + host;
  }

  // What a reader gets when nothing is pending: the end, or the failure.
  // Under `inbox`.
  [[nodiscard]] ChunkResult end() const {
    if (result != CURLE_OK) return std::unexpected(failure());
    return std::nullopt;
  }

  // What a reader can take without waiting: bytes, or the end once the body
  // is over. Under `inbox`. Taking the bytes of a paused transfer has it go
  // on, on its own shard: libcurl is only driven there.
  std::optional<ChunkResult> ready() {
    if (!pending.empty()) {
      if (paused) asio::post(executor(), [self = shared_from_this()] { self->resume(); });
      return std::exchange(pending, {});
    }
    if (finished) return end();
    return std::nullopt;
  }

  // Made by a parent process before it forked: its connection and TLS state
  // are the parent's, never to be used or shut down here.
  [[nodiscard]] bool inherited() const;

  curl_socket_t open_socket(const curl_sockaddr& address);
  void start(Completion<HeadResult> waiter);
  void admit();
  void wait_chunk(Completion<ChunkResult> waiter);
  void finish(CURLcode code);
  bool set_flag(CURLoption option, bool on);
  void rejoin();
  void abandon();
  int use_connection(std::string key, int local_port);
  // Whether the connection libcurl has just given this transfer speaks
  // HTTP/2, as its own TLS handshake settled.
  [[nodiscard]] bool connection_multiplexes() const;
  void wake();
  void resume();
  // How much longer the transfer may be held back for a setup (see
  // held_back); zero: not at all. Held for a setup that may carry it, until
  // that setup is `overdue`; otherwise kMostHeld in all.
  [[nodiscard]] std::chrono::milliseconds hold_left(std::optional<Clock::time_point> overdue) const;

  // The body's length as its head declares it (see transfer.cc).
  [[nodiscard]] std::optional<std::uint64_t> declared_length() const;

  size_t take_header(std::string_view line);
  void take_text(std::string_view text);
  size_t take_body(std::string_view bytes);

 private:
  [[nodiscard]] std::chrono::milliseconds time_left() const;
  void begin();
  bool hold(CURLcode code);
  bool send_again(CURLcode code);
  void step_out(std::chrono::milliseconds wait);
  [[nodiscard]] bool body_whole_as_declared() const;
  void give_up_at_time_limit(bool Transfer::*waiting, std::chrono::milliseconds at_most);
  void wait_in_line();
  void time_out_unstarted();
  void let_go_of_host();
};

}  // namespace corvane::http::detail

// libcurl's callbacks for a transfer, with C linkage as a C library expects
// of them (see configure).
extern "C" {
size_t corvane_http_on_header(char* data, size_t size, size_t count, void* user);
size_t corvane_http_on_body(char* data, size_t size, size_t count, void* user);
int corvane_http_on_debug(CURL* easy, curl_infotype type, char* data, size_t size, void* user);
int corvane_http_on_connection(void* transfer, char* remote_ip, char* local_ip, int remote_port, int local_port);
curl_socket_t corvane_http_open_socket(void* transfer, curlsocktype purpose, struct curl_sockaddr* address);
}
