#include "protocol/http/transfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "protocol/http/host_gate.h"
#include "protocol/http/multi.h"
#include "protocol/http/settings.h"
#include "protocol/limits.h"

namespace corvane::http::detail {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A received header value with every CR, LF and NUL left in it turned into a
// space, so that it cannot pose as a line break to whoever reads it later.
std::string clean_received_value(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Whether this process is at its descriptor limit, or a few short of it. By
// the time an exchange that failed for want of a descriptor is looked at,
// descriptors have come free: the one it had opened before the step that
// failed (a connection's socket before the trust store's file, say), and
// those other threads let go of meanwhile (a server's end of a connection
// closed to make room, a resolver's). A resolver takes two at once, and an
// HTTPS exchange a socket and the trust store's file.
bool short_of_descriptors() {
  std::array<int, 4> probes{-1, -1, -1, -1};
  bool short_of = false;
  for (int& probe : probes) {
    probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      short_of = errno == EMFILE || errno == ENFILE;
      break;
    }
  }
  for (const int probe : probes) {
    if (probe >= 0) ::close(probe);
  }
  return short_of;
}

// Past a year, a wait is as good as unbounded (and a timer's clock must not
// overflow).
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365);

}  // namespace

IoExecutor Transfer::executor() const { return multi->executor(); }

Transfer::~Transfer() {
  easy.reset();
  multi->gate().let_go(host);
}

bool Transfer::inherited() const { return multi->inherited(); }

curl_socket_t Transfer::open_socket(const curl_sockaddr& address) {
  connecting = true;
  // A connection set up while libcurl's account is on traces every TLS
  // record of its life: the account is kept for HTTP/2 exchanges alone
  // (see use_connection), once set up.
  curl_easy_setopt(easy.get(), CURLOPT_VERBOSE, 0L);
  const curl_socket_t socket = multi->open_socket(address, *this);
  socket_error = socket == CURL_SOCKET_BAD && !held_back ? errno : 0;
  if (socket != CURL_SOCKET_BAD) opened.push_back(socket);
  return socket;
}

void Transfer::start(Completion<HeadResult> waiter) {
  if (abandoned) {
    waiter.post_aborted();
    return;
  }
  head_waiter = std::move(waiter);
  if (!multi->gate().enter(host, shared_from_this())) {
    wait_in_line();
    return;
  }
  holds_slot = true;
  begin();
}

// Let in from the line: a connection to the host is this transfer's.
void Transfer::admit() {
  queued = false;
  waited = since(sent);
  if (queue_timer) queue_timer->cancel();
  holds_slot = true;
  bool gone = false;
  {
    std::lock_guard lock(inbox);
    gone = abandoned || finished;
  }
  if (gone) {
    let_go_of_host();
  } else {
    begin();
  }
}

std::chrono::milliseconds Transfer::time_left() const {
  // Rounded up, so that the exchange never ends before its time.
  return timeout - since(counted_from);
}

// Hands the transfer to its multi with what is left of its time limit.
void Transfer::begin() {
  long limit_ms = 0;  // none
  if (timeout.count() > 0) {
    const auto left = time_left();
    if (left.count() <= 0) {
      time_out_unstarted();
      return;
    }
    limit_ms = static_cast<long>(std::min<long long>(left.count(), LONG_MAX));
  }
  CURLcode set = curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, limit_ms);
  if (set != CURLE_OK) {
    let_go_of_host();
    head_waiter.post({}, std::unexpected(refused_setting("CURLOPT_TIMEOUT_MS", curl_easy_strerror(set), set)));
    return;
  }
  if (CURLMcode code = multi->add(easy.get()); code != CURLM_OK) {
    let_go_of_host();
    head_waiter.post({}, std::unexpected(Failure{curl_multi_strerror(code), CURLE_FAILED_INIT}));
    return;
  }
  in_multi = true;
}

// Waits for a connection to the host, giving up when the time limit is
// reached first.
void Transfer::wait_in_line() {
  queued = lined_up = true;
  give_up_at_time_limit(&Transfer::queued, kLongestWait);
}

// Out of its multi, waiting while `waiting` holds, the transfer ends when
// its time limit is reached first. Held, it goes on after `at_most`.
void Transfer::give_up_at_time_limit(bool Transfer::*waiting, std::chrono::milliseconds at_most) {
  if (timeout.count() > 0) at_most = std::min(at_most, time_left());
  if (at_most >= kLongestWait) return;
  queue_timer = std::make_unique<Timer>(executor());
  queue_timer->expires_after(at_most);
  queue_timer->async_wait([self = shared_from_this(), waiting](asio::error_code ec) {
    if (ec || !((*self).*waiting)) return;
    // Let in meanwhile, the transfer finds its time up as it begins.
    if (waiting == &Transfer::queued && !self->multi->gate().withdraw(self->host, *self)) return;
    if (waiting == &Transfer::held && (self->timeout.count() <= 0 || self->time_left().count() > 0)) {
      self->rejoin();  // asked again whether it is held (hold_left), now that its wait is up
      return;
    }
    self->time_out_unstarted();
  });
}

std::chrono::milliseconds Transfer::hold_left(std::optional<Clock::time_point> overdue) const {
  if (moves >= kMovesBeforeFresh) return {};
  std::chrono::milliseconds left = kMostHeld;
  if (overdue) {
    left = std::chrono::duration_cast<std::chrono::milliseconds>(*overdue - Clock::now());
  } else if (first_held) {
    left -= since(*first_held);
  }
  if (timeout.count() > 0) left = std::min(left, first_held ? hold_budget - since(*first_held) : time_left() / 4);
  return std::max(left, std::chrono::milliseconds{0});
}

// A transfer that could not open its connection for a reason another moment
// may not share (see held_back) leaves its multi, keeping its place among its
// host's connections, to be started again by rejoin: whether it does. Only
// one that sent nothing since it asked for a socket is held: one that never
// had a connection, or one libcurl was sending anew, on a fresh connection,
// after the one it had turned out dead. Started again, it is sent anew as
// libcurl would have.
bool Transfer::hold(CURLcode code) {
  const bool refused = std::exchange(held_back, false);
  const bool unsent = connection.empty() || connecting;
  if (code == CURLE_OK || code == CURLE_OPERATION_TIMEDOUT || !in_multi || !unsent) return false;
  auto wait = kLongestWait;
  if (refused && code == CURLE_COULDNT_CONNECT) {
    if (!first_held) {
      hold_budget = time_left() / 4;
      first_held = Clock::now();
    }
    wait = std::max(multi->hold_back().hold_left(*this), std::chrono::milliseconds{1});
    multi->hold_back().hold(*this);
  } else if (rooms_made < kMostRoomsMade && short_of_descriptors()) {
    // Whatever step ran out (a socket, the resolver's, the trust store's
    // file): the same exchange may go on once a descriptor is free.
    ++rooms_made;
    // Run on the thread of the pool that made room; this one may be busy.
    auto again = [ex = executor(), self = weak_from_this()] {
      asio::post(ex, [self] {
        if (const auto transfer = self.lock()) transfer->rejoin();
      });
    };
    if (!multi->idle().make_room(std::move(again))) return false;
  } else {
    return false;
  }
  step_out(wait);
  return true;
}

// Takes the transfer out of its multi, held until rejoin starts it again:
// at once when `wait` is 0, else when what it waits for calls rejoin, giving
// up after `wait` or at its time limit.
void Transfer::step_out(std::chrono::milliseconds wait) {
  in_multi = false;
  multi->remove(*this);
  held = true;
  held_since = Clock::now();
  opened.clear();
  connecting = false;
  socket_error = 0;
  error[0] = '\0';
  if (wait.count() == 0) {
    // Outside libcurl's call, which must not add transfers.
    asio::post(executor(), [self = weak_from_this()] {
      if (const auto transfer = self.lock()) transfer->rejoin();
    });
  } else {
    give_up_at_time_limit(&Transfer::held, wait);
  }
}

void Transfer::rejoin() {
  if (!std::exchange(held, false)) return;  // out of time, or abandoned
  held_for += since(held_since);
  if (queue_timer) queue_timer->cancel();
  begin();
}

// The time limit ran out before the transfer was handed to its multi: the
// same failure as libcurl's when it runs out during the exchange.
void Transfer::time_out_unstarted() {
  unstarted_error = "Operation timed out after " + std::to_string(since(counted_from).count()) +
                    " milliseconds with 0 bytes received";
  if (std::exchange(queued, false) || lined_up) {
    unstarted_error += ", waiting for a connection to " + host + ": all " +
                       std::to_string(protocol::kMaxConnectionsPerHost) + " the client may open to it were in use";
  } else if (std::exchange(held, false) || first_held) {
    unstarted_error += ", waiting for a connection to " + host + " while others to it were set up";
  }
  finish(CURLE_OPERATION_TIMEDOUT);
}

// Gives back what the transfer holds of its host's connections.
void Transfer::let_go_of_host() {
  if (!connection.empty() && multi->leave_connection(std::exchange(connection, {}), *this)) {
    multi->gate().leave(host);
  }
  if (std::exchange(holds_slot, false)) multi->gate().leave(host);
}

int Transfer::use_connection(std::string key, int local_port) {
  if (!connection.empty()) {
    // Moved off a connection: libcurl sends the request anew, the one it had
    // having turned out dead (a server ends a kept connection as it likes,
    // or refused the stream as it went away). The last to leave it takes its
    // count along. libcurl tries a few times at most, and a pool may keep
    // several connections that the server has ended unseen, its word still
    // on the way: moved twice, the transfer takes a fresh connection on any
    // further try, and so is not held back for one being set up, which it
    // could not share.
    // But a request whose stream a GOAWAY on that connection named was taken
    // by the server, which may have acted on it: it is not sent again.
    if (const auto last = multi->goaway(connection, connection_number); last && stream_id > 0 && stream_id <= *last) {
      unstarted_error = "the connection to " + host +
                        " ended before an answer came, after the server's GOAWAY counted this request among those it "
                        "took: it may have been acted on, so it is not sent again";
      taken_unanswered = true;
      return CURL_PREREQFUNC_ABORT;
    }
    if (++moves == kMovesBeforeFresh && !set_flag(CURLOPT_FRESH_CONNECT, true)) return CURL_PREREQFUNC_ABORT;
    if (multi->leave_connection(std::exchange(connection, {}), *this, true) && std::exchange(holds_slot, true)) {
      multi->gate().leave(host);
    }
  }
  held_back = connecting = false;
  stream_id = 0;
  if (curl_easy_getinfo(easy.get(), CURLINFO_CONN_ID, &connection_number) != CURLE_OK) connection_number = -1;
  const bool multiplexes = connection_multiplexes();
  // libcurl's account of the exchange names its stream and any GOAWAY read
  // (see send_again): heard on HTTP/2 connections only.
  if (!set_flag(CURLOPT_VERBOSE, multiplexes)) return CURL_PREREQFUNC_ABORT;
  multi->hold_back().speaks(host, multiplexes);
  multi->set_up(opened);
  connection = std::move(key);
  const bool first = multi->join_connection(connection, *this);
  if (first) {
    // The connection goes into use, counted by what this transfer holds.
    if (!std::exchange(holds_slot, false)) multi->gate().take(host);
  } else if (std::exchange(holds_slot, false)) {
    // Multiplexed onto a connection already counted.
    multi->gate().leave(host);
  }
  // Whichever of a connection's transfers ends last decides whether it
  // stays open (a transfer that never gets this far closes its connection);
  // once idle, it may be closed to make room for another (IdleConnections).
  const bool keep = multi->may_keep(connection, first, local_port, opened);
  return set_flag(CURLOPT_FORBID_REUSE, !keep) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

bool Transfer::connection_multiplexes() const { return tls_alpn(easy.get()) == "h2"; }

bool Transfer::set_flag(CURLoption option, bool on) {
  const CURLcode code = curl_easy_setopt(easy.get(), option, on ? 1L : 0L);
  if (code != CURLE_OK) unstarted_error = refused_setting("a connection setting", curl_easy_strerror(code), code).message;
  return code == CURLE_OK;
}

void Transfer::wait_chunk(Completion<ChunkResult> waiter) {
  std::unique_lock lock(inbox);
  if (auto now = ready()) {
    lock.unlock();
    waiter.post({}, std::move(*now));
  } else if (abandoned) {
    lock.unlock();
    waiter.post_aborted();
  } else {
    chunk_waiter = std::move(waiter);
  }
}

// libcurl sends a request anew when its HTTP/2 stream was refused, as those a
// GOAWAY leaves out are (lib/http2.c, http2_handle_stream_close), but only
// where that read's outcome stands: a write follows every read (cf_h2_recv
// sends what it owes the server: a SETTINGS ACK, a request queued behind),
// and when the server has closed, that write's error replaces what the read
// found. Once one such write failed, the bytes stay queued and every later
// read on that connection fails so. The streams a GOAWAY left out, which
// the server never acted on, thus fail. Such an exchange is sent again here,
// as libcurl would have: one whose stream lies above the last that a GOAWAY
// on its connection named, ended with its connection (as a send error, or
// any other end of it) with no byte of its answer come, a few times at most,
// within its own time. Nothing else that failed so is: a server that closed
// without a GOAWAY, or whose GOAWAY went unread, may have acted on what it
// was sent.
bool Transfer::send_again(CURLcode code) {
  if (!ended_by_connection(code) || !in_multi || answer_began || resent >= kMostResent || stream_id <= 0) {
    return false;
  }
  const auto last_stream = multi->goaway(connection, connection_number);
  if (!last_stream || stream_id <= *last_stream) return false;
  ++resent;
  step_out(std::chrono::milliseconds{0});  // the connection it had is left as it takes another
  return true;
}

// The body's length as the head declared it: none where a Transfer-Encoding
// overrides the Content-Length, or where that is not a length.
std::optional<std::uint64_t> Transfer::declared_length() const {
  const Header* length = nullptr;
  for (const Header& header : headers) {
    if (equals_ignoring_case(header.name, "transfer-encoding")) return std::nullopt;
    if (length == nullptr && equals_ignoring_case(header.name, "content-length")) length = &header;
  }
  return length != nullptr ? parse_length(length->value) : std::nullopt;
}

// Whether the body came whole, as the head declared its length: every byte of
// it is in, whatever then befell the connection. libcurl may fail such an
// exchange after it has ended (a write after the last read, see send_again).
bool Transfer::body_whole_as_declared() const {
  if (!head_done) return false;
  const auto declared = declared_length();
  return declared && *declared == body_received;
}

void Transfer::finish(CURLcode code) {
  // Refused a second sending (see use_connection): what ended it was its
  // connection's end, and nothing starts it again (not even a hold for a
  // descriptor, which would send it anew).
  if (code == CURLE_ABORTED_BY_CALLBACK && std::exchange(taken_unanswered, false)) {
    code = CURLE_RECV_ERROR;
  } else if (hold(code) || send_again(code)) {
    return;
  }
  if (ended_by_connection(code) && body_whole_as_declared()) {
    code = CURLE_OK;
    error[0] = '\0';
  }
  // Its owner may let go of it as soon as `finished` is set.
  const auto self = shared_from_this();
  if (std::exchange(in_multi, false)) multi->remove(*this);
  let_go_of_host();
  std::optional<Failure> no_head;
  {
    std::lock_guard lock(inbox);
    finished = true;
    result = code;
    if (head_waiter && !head_done) {
      if (code == CURLE_OK) {
        error[0] = '\0';
        std::snprintf(error, sizeof error, "the server sent no response head");
        result = CURLE_WEIRD_SERVER_REPLY;
      }
      no_head = failure();
    }
  }
  if (no_head) head_waiter.post({}, std::unexpected(std::move(*no_head)));
  multi->wake_later(*this);
}

void Transfer::abandon() {
  if (std::exchange(in_multi, false)) multi->remove(*this);
  if (std::exchange(held, false) && queue_timer) queue_timer->cancel();
  if (std::exchange(queued, false)) {
    if (queue_timer) queue_timer->cancel();
    // Let in meanwhile, it gives the connection back as it is let in.
    multi->gate().withdraw(host, *this);
  }
  let_go_of_host();
  if (head_waiter) head_waiter.post_aborted();
  Completion<ChunkResult> waiter;
  {
    std::lock_guard lock(inbox);
    abandoned = true;
    waiter = std::move(chunk_waiter);
  }
  if (waiter) waiter.post_aborted();
}

void Transfer::wake() {
  wake_queued = false;
  if (head_waiter && head_done) head_waiter.post({}, {});
  Completion<ChunkResult> waiter;
  std::optional<ChunkResult> now;
  {
    std::lock_guard lock(inbox);
    if (!chunk_waiter) return;
    now = ready();
    if (!now) return;
    waiter = std::move(chunk_waiter);
  }
  waiter.post({}, std::move(*now));
}

size_t Transfer::take_header(std::string_view line) {
  const size_t total = line.size();
  answer_began = true;
  if (head_done) return total;  // trailers
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new head: an interim (1xx) one came before
    return total;
  }
  std::string_view text = trim(line);
  if (text.empty()) {
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      status = static_cast<std::uint16_t>(code);
      head_done = true;
      multi->wake_later(*this);
    }
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().value.append(" ").append(clean_received_value(text));  // an obsolete folded line
    return total;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return total;
  headers.push_back(
      Header{std::string(text.substr(0, colon)), clean_received_value(trim(text.substr(colon + 1)))});
  return total;
}

namespace {

// The number the digits at `text`'s start spell (a stream's, below 2^31), and
// how many digits there are.
std::pair<std::int64_t, std::size_t> leading_number(std::string_view text) {
  std::int64_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && digits < 12 && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    value = value * 10 + (text[digits] - '0');
  }
  return {value, digits};
}

// Whether `text` starts with `prefix`, and if so takes it off.
bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

// Only two lines of libcurl's account count, each matched whole, so that no
// text a peer or a setting put into another line (a header libcurl shows
// with its stream, "[HTTP/2] [1] [name: value]") is taken for one of them.
void Transfer::take_text(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  // The tags libcurl may put first: a transfer's and connection's numbers,
  // a trace's name.
  while (text.starts_with('[') && !text.starts_with("[HTTP/2] ")) {
    const std::size_t end = text.find("] ");
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 2);
  }
  if (take_prefix(text, "[HTTP/2] [")) {
    // "[HTTP/2] [<id>] OPENED stream for <url>"
    const auto [id, digits] = leading_number(text);
    if (digits > 0 && text.substr(digits).starts_with("] OPENED stream for ")) stream_id = id;
    return;
  }
  // "received GOAWAY, error=<code>, last_stream=<id>", on the connection the
  // transfer reading it had attached: only this transfer's own is noted.
  if (!take_prefix(text, "received GOAWAY, error=")) return;
  const std::size_t code_digits = leading_number(text).second;
  text.remove_prefix(code_digits);
  if (code_digits == 0 || !take_prefix(text, ", last_stream=")) return;
  const auto [last, last_digits] = leading_number(text);
  if (last_digits == 0 || last_digits != text.size() || connection.empty()) return;
  curl_off_t number = -1;
  if (curl_easy_getinfo(easy.get(), CURLINFO_CONN_ID, &number) != CURLE_OK || number != connection_number) return;
  multi->note_goaway(connection, number, last);
}

void Transfer::resume() {
  {
    std::lock_guard lock(inbox);
    if (!paused) return;
    paused = false;
  }
  if (!in_multi) return;
  const runtime::LibraryCall in;
  // May hand over the bytes libcurl kept, and pause again, before it returns.
  if (const CURLcode code = curl_easy_pause(easy.get(), CURLPAUSE_CONT); code != CURLE_OK) finish(code);
}

size_t Transfer::take_body(std::string_view bytes) {
  {
    std::lock_guard lock(inbox);
    if (pending.size() >= protocol::kReadAheadBytes) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl offers these bytes again on resuming
    }
    pending.append(bytes);
    body_received += bytes.size();
  }
  multi->wake_later(*this);
  return bytes.size();
}

}  // namespace corvane::http::detail

extern "C" {
size_t corvane_http_on_header(char* data, size_t size, size_t count, void* user) {
  return static_cast<corvane::http::detail::Transfer*>(user)->take_header(std::string_view(data, size * count));
}
size_t corvane_http_on_body(char* data, size_t size, size_t count, void* user) {
  return static_cast<corvane::http::detail::Transfer*>(user)->take_body(std::string_view(data, size * count));
}
int corvane_http_on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Only libcurl's own account, read as it passes and never kept (it shows
  // the request's headers, secrets among them); the headers and bodies it
  // shows as such are not looked at.
  if (type == CURLINFO_TEXT) static_cast<corvane::http::detail::Transfer*>(user)->take_text({data, size});
  return 0;
}
// Called once a transfer has its connection, new or reused, before the
// request goes out; its two ends name the connection.
int corvane_http_on_connection(void* transfer, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  std::string key = std::string(local_ip) + " " + std::to_string(local_port) + " " + remote_ip + " " +
                    std::to_string(remote_port);
  return static_cast<corvane::http::detail::Transfer*>(transfer)->use_connection(std::move(key), local_port);
}
curl_socket_t corvane_http_open_socket(void* transfer, curlsocktype, struct curl_sockaddr* address) {
  return static_cast<corvane::http::detail::Transfer*>(transfer)->open_socket(*address);
}
}
