#include "protocol/http/client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "protocol/http/idle_connections.h"
#include "protocol/http/redact_url.h"
#include "protocol/limits.h"
#include "runtime/async.h"
#include "runtime/detail/completion.h"
#include "runtime/fork_safe_mutex.h"

namespace corvane::http {
namespace detail {
namespace {

using runtime::detail::Completion;
using IoExecutor = asio::io_context::executor_type;
using HeadResult = std::expected<void, Failure>;
using ChunkResult = std::expected<std::optional<std::string>, Failure>;
using Clock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, IoExecutor>;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

constexpr char kProtocols[] = "http,https";
static_assert(protocol::kOverLimitCode == CURLE_FILESIZE_EXCEEDED);
static_assert(protocol::kOutOfResourcesCode == CURLE_OUT_OF_MEMORY);
// How long a client's shard keeps the trust store it loaded.
constexpr long kCaCacheSeconds = 24 * 60 * 60;

struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

Failure refused_setting(const char* what, const char* why, int code) {
  return Failure{std::string("libcurl refused ") + what + ": " + why + "; nothing was sent", code};
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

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

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header name must be an HTTP token, and a value may hold no control
// character but tab: either could start a new header line, end the head, or
// be read differently by the server and a proxy between.
std::expected<void, Failure> check_header(const Header& header) {
  if (header.name.empty() || !std::ranges::all_of(header.name, is_token_char)) {
    return std::unexpected(Failure{"a header name is not an HTTP token; nothing was sent", CURLE_BAD_FUNCTION_ARGUMENT});
  }
  const bool control = std::ranges::any_of(header.value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
  if (control) {
    return std::unexpected(Failure{"the value of header `" + header.name +
                                       "` holds a control character; nothing was sent",
                                   CURLE_BAD_FUNCTION_ARGUMENT});
  }
  return {};
}

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() && equals_ignoring_case(url.substr(0, scheme.size()), scheme);
}

// Whether the URL is written with the scheme http or https (in any case).
// Anything else, a URL without a scheme above all, is refused: libcurl would
// guess plain HTTP for it and send the credentials in the clear.
bool has_http_scheme(std::string_view url) { return has_scheme(url, "http://") || has_scheme(url, "https://"); }

// An endpoint as "scheme://host:port", lower-cased, the scheme's port filled
// in (a URL without a scheme, as a proxy may be written, is http).
std::string endpoint_key(std::string_view url) {
  std::string_view scheme = "http";
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
    scheme = url.substr(0, sep);
    url.remove_prefix(sep + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string key = std::string(scheme) + "://" + std::string(url);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t colon = key.rfind(':');
  const size_t bracket = key.rfind(']');  // an IPv6 address holds colons of its own
  if (colon < scheme.size() + 3 || (bracket != std::string::npos && colon < bracket)) {
    key += equals_ignoring_case(scheme, "https") ? ":443" : ":80";
  }
  return key;
}

// The host a request goes to, as the client's pool keys its connections: its
// scheme, host and port, and the proxy it goes through. Calls to one host
// through a proxy and straight to it are told apart, and so are hosts behind
// one proxy: libcurl tunnels to each of them on connections of its own.
std::string host_key(std::string_view url, std::string_view proxy) {
  std::string key = endpoint_key(url);
  if (!proxy.empty()) key.append(" through ").append(endpoint_key(proxy));
  return key;
}

// Whether this process is at its descriptor limit, or one short of it: an
// exchange that failed for want of a descriptor may have given back the
// one it had opened before the step that failed (a connection's socket
// before the trust store's file, say), and a resolver takes two at once.
bool short_of_descriptors() {
  std::array<int, 2> probes{-1, -1};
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
        easy(curl_easy_init()),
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
  // Refused a socket while another connection to its multiplexing host was
  // being set up (see Multi::open_socket); out of its multi meanwhile
  // (`held`), it tries again once that connection is up (rejoin), or once it
  // has waited kSetUpWait, when it is refused no more (`waited_for_set_up`):
  // a setup that slow may be stuck. One that found no descriptor left before
  // it had a connection (nothing sent) is held the same way while the
  // client closes an idle connection to make room, a few times at most.
  bool held_back = false;
  // Asked for a socket since it last had a connection: nothing of this
  // attempt was sent. libcurl asks again after a connection it had turns
  // out dead (a reused one the server had closed, an HTTP/2 stream the
  // server refused), to send the request anew.
  bool connecting = false;
  int moves = 0;  // times libcurl moved it to another connection
  static constexpr int kMovesBeforeFresh = 2;
  bool held = false;
  bool was_held = false;
  bool waited_for_set_up = false;
  int rooms_made = 0;
  static constexpr std::chrono::milliseconds kSetUpWait{1000};
  static constexpr int kMostRoomsMade = 4;
  std::string unstarted_error;  // why it ended before its multi had it, or as a setting was refused
  bool wake_queued = false;  // in its multi's list of transfers to wake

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
  // libcurl was told to pause (it keeps the bytes it offered) because
  // `pending` held the read-ahead allowance.
  bool paused = false;
  Completion<ChunkResult> chunk_waiter;

  [[nodiscard]] Failure failure() const {
    // libcurl reports a received header line over its limit as running out
    // of memory, and from 8.6 on as a value grown too large, in both cases
    // with no text of its own (where it has one, it names another limit).
#if LIBCURL_VERSION_NUM >= 0x080600
    const bool too_large = result == CURLE_TOO_LARGE && error[0] == '\0';
#else
    const bool too_large = false;
#endif
    if ((result == CURLE_OUT_OF_MEMORY || too_large) && !head_done) {
      return Failure{"a reply header was too large: libcurl takes at most " +
                         std::to_string(CURL_MAX_HTTP_HEADER) + " bytes in one header line",
                     static_cast<int>(result)};
    }
    std::string text = !unstarted_error.empty() ? unstarted_error
                       : error[0] != '\0'        ? std::string(error)
                                                 : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT && unstarted_error.empty() && (waited.count() > 0 || was_held)) {
      // libcurl counts its time from when it was handed the transfer, and
      // names the step it was at when little time was left to it (resolving
      // the host, say): the time is the call's, counted as its limit is.
      if (!text.starts_with("Operation timed out")) {
        text = "Operation timed out after " + std::to_string(since(counted_from).count()) +
               " milliseconds (" + text + ")";
      }
      if (waited.count() > 0) {
        text += ", having waited " + std::to_string(waited.count()) + " milliseconds for a connection to " + host;
      }
    }
    // The proxy's own text first, whole, before a URL of it is cut by its parts.
    std::string message = redact_urls(redact_user_info(text, proxy_user));
    if (result == CURLE_COULDNT_CONNECT && socket_error != 0) {
      message += " (could not open a socket: " + std::error_code(socket_error, std::generic_category()).message() + ")";
    }
    return Failure{std::move(message), static_cast<int>(result)};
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
  void wake();
  void resume();

  size_t take_header(std::string_view line);
  size_t take_body(std::string_view bytes);

 private:
  [[nodiscard]] std::chrono::milliseconds time_left() const;
  void begin();
  bool hold(CURLcode code);
  void give_up_at_time_limit(bool Transfer::*waiting, std::chrono::milliseconds at_most);
  void wait_in_line();
  void time_out_unstarted();
  void let_go_of_host();
};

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

}  // namespace detail
}  // namespace corvane::http

// libcurl's callbacks, with C linkage as a C library expects of them.
extern "C" {
static size_t corvane_http_on_header(char* data, size_t size, size_t count, void* user) {
  return static_cast<corvane::http::detail::Transfer*>(user)->take_header(std::string_view(data, size * count));
}
static size_t corvane_http_on_body(char* data, size_t size, size_t count, void* user) {
  return static_cast<corvane::http::detail::Transfer*>(user)->take_body(std::string_view(data, size * count));
}
// Called once a transfer has its connection, new or reused, before the
// request goes out; its two ends name the connection.
static int corvane_http_on_connection(void* transfer, char* remote_ip, char* local_ip, int remote_port,
                                      int local_port) {
  std::string key = std::string(local_ip) + " " + std::to_string(local_port) + " " + remote_ip + " " +
                    std::to_string(remote_port);
  return static_cast<corvane::http::detail::Transfer*>(transfer)->use_connection(std::move(key), local_port);
}
static int corvane_http_on_socket(CURL* easy, curl_socket_t socket, int what, void* multi, void* socket_data);
static int corvane_http_on_timer(CURLM* handle, long timeout_ms, void* multi);
static curl_socket_t corvane_http_open_socket(void* transfer, curlsocktype purpose, struct curl_sockaddr* address);
static int corvane_http_close_socket(void* multi, curl_socket_t socket);
static curl_socket_t corvane_http_refuse_socket(void*, curlsocktype, struct curl_sockaddr*);
static void corvane_http_lock(CURL* easy, curl_lock_data data, curl_lock_access access, void* share);
static void corvane_http_unlock(CURL* easy, curl_lock_data data, void* share);
}

namespace corvane::http {
namespace detail {

// What a client's shards share: DNS answers. Connections, TLS sessions and
// the loaded trust store stay with each shard's multi.
class Share {
 public:
  static std::expected<std::shared_ptr<Share>, Failure> create() {
    auto share = std::shared_ptr<Share>(new Share());
    CURLSH* handle = share->handle_.get();
    if (!handle) return std::unexpected(refused_setting("a share handle", "out of memory", CURLE_FAILED_INIT));
    // DNS answers only: TLS sessions shared between threads race inside the
    // TLS library with this libcurl (ThreadSanitizer: a session's certificate
    // chain copied on one shard while freed on another).
    CURLSHcode code = curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (code != CURLSHE_OK) {
      return std::unexpected(refused_setting("sharing", curl_share_strerror(code), CURLE_FAILED_INIT));
    }
    code = curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &corvane_http_lock);
    if (code == CURLSHE_OK) code = curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &corvane_http_unlock);
    if (code == CURLSHE_OK) code = curl_share_setopt(handle, CURLSHOPT_USERDATA, share.get());
    if (code != CURLSHE_OK) {
      return std::unexpected(refused_setting("share locking", curl_share_strerror(code), CURLE_FAILED_INIT));
    }
    return share;
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  [[nodiscard]] CURLSH* handle() const { return handle_.get(); }
  std::mutex& lock_for(curl_lock_data data) {
    return locks_[static_cast<std::size_t>(data) % locks_.size()];
  }

 private:
  Share() : handle_(curl_share_init()) {}
  ShareHandle handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// One libcurl multi handle (a connection pool) driven by one shard's event
// loop. libcurl owns the sockets: we only wait on them, and give each back
// (release) before forgetting it, so that pooled connections stay open.
class Multi final : public IdleConnections::Pool {
 public:
  static std::expected<std::unique_ptr<Multi>, Failure> create(asio::io_context& io, std::shared_ptr<Share> share,
                                                              std::shared_ptr<HostGate> gate,
                                                              std::shared_ptr<IdleConnections> idle) {
    std::unique_ptr<Multi> multi;
    try {
      // The shard's first timer opens the descriptors its loop waits with.
      multi.reset(new Multi(io, std::move(share), std::move(gate), std::move(idle)));
    } catch (const std::system_error& e) {
      if (!runtime::out_of_resources(e.code())) throw;
      return std::unexpected(
          Failure{std::string("could not set up the connection pool: ") + e.what(), protocol::kOutOfResourcesCode});
    }
    auto handle = multi->new_handle();
    if (!handle) return std::unexpected(handle.error());
    multi->multi_ = std::move(*handle);
    return multi;
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  ~Multi() {
    idle_->forget(*this);
    end_sweep();
    multi_.reset();
    run_after_sweep();  // those waiting for this pool to let go of descriptors: it has
    timer_.cancel();
    idle_timer_.cancel();
    sweep_timer_.cancel();
    for (auto& [socket, watch] : watches_) forget(*watch);
  }

  IoExecutor executor() const { return io_.get_executor(); }
  CURLSH* share() const { return share_->handle(); }
  HostGate& gate() const { return *gate_; }
  IdleConnections& idle() const { return *idle_; }
  // Made by a parent process before it forked (see runtime::process_generation).
  [[nodiscard]] bool inherited() const { return generation_ != runtime::process_generation(); }

  CURLMcode add(CURL* easy) {
    const CURLMcode code = curl_multi_add_handle(multi_.get(), easy);
    if (code == CURLM_OK) {
      ++transfers_;
      last_start_ = Clock::now();
    }
    return code;
  }

  // Takes `transfer` out of the multi handle, with what it left of sockets
  // it never made a connection of (see forget_unconnected).
  void remove(const Transfer& transfer) {
    forget_unconnected(transfer);
    curl_multi_remove_handle(multi_.get(), transfer.easy.get());
    drop_unconnected(transfer);
    if (--transfers_ == 0) close_when_idle();
  }

  // A transfer runs on the connection `key`: whether it is the first of
  // this multi's transfers on it (the connection goes from idle, or new, to
  // in use).
  bool join_connection(const std::string& key) { return users_[key]++ == 0; }

  // Whether the connection `key`, which a transfer has just joined (as its
  // first user when `first`), may stay open once its last exchange ends:
  // when its socket is known, so that it can be counted while idle, and
  // IdleConnections has room for it. A new connection is the one of the
  // sockets its transfer `opened` whose local port is `local_port`, and not
  // yet named (a socket has one name for its life). Its first user takes it
  // off the idle ones.
  bool may_keep(const std::string& key, bool first, int local_port,
                const std::vector<curl_socket_t>& opened) {
    const curl_socket_t* socket = named(key);
    const bool fresh = socket == nullptr;
    if (fresh) {
      if (!first) return false;  // in use already and never named: closed after its exchanges
      const auto found = connections_.find(socket_of(local_port, opened));
      if (found == connections_.end() || !found->second.name.empty()) return false;
      found->second.name = key;
      socket = &named_.insert_or_assign(key, found->first).first->second;
    }
    return !first || idle_->left_idle(*this, *socket, fresh);
  }

  // A transfer is done with the connection `key`: whether it was the last
  // on it. The last to leave one this pool keeps counts it as idle, unless
  // it is `moving` to another connection (libcurl found this one dead).
  bool leave_connection(const std::string& key, bool moving = false) {
    const auto found = users_.find(key);
    if (found == users_.end() || --found->second > 0) return false;
    users_.erase(found);
    // Still open once its exchange is over: libcurl keeps it in its pool.
    if (const curl_socket_t* socket = named(key); socket != nullptr && !moving) idle_->went_idle(*this, *socket);
    return true;
  }

  // Drives libcurl after a change it asked to hear of. Never called from
  // inside libcurl. The readers of what this turn brought are woken each
  // once, after every turn the loop has ready now: a loop that finds many
  // sockets ready at once then wakes each reader's thread once for them all,
  // rather than once a socket.
  void act(curl_socket_t socket, int events) {
    int running = 0;
    bound_pool();
    acting_ = true;
    curl_multi_socket_action(multi_.get(), socket, events, &running);
    collect_finished();
    acting_ = false;
    if (to_wake_.empty() || std::exchange(wake_posted_, true)) return;
    // The transfers listed hold this multi: it is alive when this runs.
    asio::post(io_, [this] {
      wake_posted_ = false;
      for (const auto& transfer : std::exchange(to_wake_, {})) transfer->wake();
    });
  }

  // Wakes the reader of `transfer` once the current turns are over (at once
  // outside a turn). The list holds the transfer: once finished, its owner
  // may let go of it from any thread.
  void wake_later(Transfer& transfer) {
    if (!acting_ && !wake_posted_) {
      transfer.wake();
    } else if (!std::exchange(transfer.wake_queued, true)) {
      to_wake_.push_back(transfer.shared_from_this());
    }
  }

  // libcurl's timer callback: act on a timeout `timeout_ms` from now.
  void schedule(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    if (timeout_ms == 0) {
      // "As soon as possible": a queued call costs no timer system calls.
      timer_.cancel();
      asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) act(CURL_SOCKET_TIMEOUT, 0);
      });
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this](asio::error_code ec) {
      if (!ec) act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // libcurl's socket callback: wait on `socket` for what it wants now.
  void watch(curl_socket_t socket, int what) {
    auto found = watches_.find(socket);
    if (what == CURL_POLL_REMOVE) {
      if (found == watches_.end()) return;
      if (connections_.contains(socket) && !found->second->waited_to_write) {
        // A connection going back to the pool stays registered until it is
        // closed (close_socket), so that the next transfer on it costs no
        // registration system calls. One once waited on for writing is
        // registered anew: the loop keeps reporting its write space, which
        // would wake the shard for nothing on every exchange.
        found->second->wanted = 0;
        return;
      }
      forget(*found->second);
      watches_.erase(found);
      return;
    }
    std::shared_ptr<Watch> watch;
    if (found != watches_.end()) {
      watch = found->second;
    } else {
      watch = std::make_shared<Watch>(io_);
      watch->socket = socket;
      asio::error_code ec;
      watch->descriptor.assign(socket, ec);
      if (ec) return;  // cannot be waited on: libcurl's own timeout ends the transfer
      watches_.emplace(socket, watch);
    }
    const bool newly_reading = (what & CURL_POLL_IN) && !(watch->wanted & CURL_POLL_IN);
    watch->wanted = what;
    arm(watch);
    // Readiness is reported on edges: bytes that arrived while libcurl was not
    // reading this socket (a paused transfer's, or a pooled connection's)
    // raise no new event, so look for them once.
    if (newly_reading) {
      pollfd probe{socket, POLLIN, 0};
      if (::poll(&probe, 1, 0) > 0) {
        asio::post(io_, [this, watch] {
          if (!watch->gone) act(watch->socket, CURL_CSELECT_IN);
        });
      }
    }
  }

  // libcurl's calls to open and close a connection's socket, which let this
  // multi know when a socket it keeps registered goes away, and hold the
  // home of the socket's host while it is open. A connection is ours alone: a
  // program this process starts (the gcloud tool, say) does not inherit it.
  //
  // libcurl multiplexes only over connections it knows speak HTTP/2, so a
  // burst past what those carry would open a connection for each exchange.
  // While new connections to a host that multiplexes are being set up, a
  // transfer wanting another is refused its socket while they could carry it
  // and those refused before it: it is held back (see Transfer::hold) and
  // tried again once they are up. To a host that does not, a few are set up
  // at once (kSetUpsAtOnce): a transfer held back meanwhile often finds one
  // of the host's connections idle when it tries again, where opening its
  // own would leave one more to close once the burst is over.
  curl_socket_t open_socket(const curl_sockaddr& address, Transfer& transfer) {
    if (const auto known = hosts_.find(transfer.host);
        known != hosts_.end() && known->second.setting_up > 0 &&
        (known->second.multiplexes
             ? known->second.held.size() < static_cast<std::size_t>(known->second.setting_up) * kStreamsPerConnection
             : known->second.setting_up >= kSetUpsAtOnce) &&
        transfer.opened.empty() && !transfer.waited_for_set_up && transfer.moves < Transfer::kMovesBeforeFresh) {
      transfer.held_back = true;
      return CURL_SOCKET_BAD;
    }
    transfer.held_back = false;
    const curl_socket_t socket = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (socket == CURL_SOCKET_BAD) return socket;
    // Its number still listed: libcurl closed that socket itself (below).
    if (const auto stale = connections_.find(socket); stale != connections_.end()) drop(stale);
    HostState& host = hosts_[transfer.host];
    ++host.sockets;
    ++host.setting_up;
    gate_->hold_again(transfer.host);
    connections_.insert_or_assign(socket, Socket{{}, transfer.host, true, &transfer});
    return socket;
  }

  // libcurl closes a socket it never made a connection of (one still being
  // connected as its transfer goes, or a losing attempt) itself, not through
  // close_socket, and tells the socket callback only afterwards, when the
  // number may be another thread's socket already. So a transfer about to be
  // taken out of its multi first stops waiting on the sockets it is still
  // connecting (`forget_unconnected`, while they are open), and once out,
  // what is listed of the sockets it opened and never named goes (`drop`:
  // they are closed by then, through close_socket or not).
  void forget_unconnected(const Transfer& transfer) {
    for (const curl_socket_t socket : transfer.opened) {
      const auto found = connections_.find(socket);
      if (found == connections_.end() || found->second.opener != &transfer || !found->second.name.empty()) continue;
      if (const auto watched = watches_.find(socket); watched != watches_.end()) {
        forget(*watched->second);
        watches_.erase(watched);
      }
    }
  }

  void drop_unconnected(const Transfer& transfer) {
    for (const curl_socket_t socket : transfer.opened) {
      const auto found = connections_.find(socket);
      if (found != connections_.end() && found->second.opener == &transfer && found->second.name.empty()) {
        drop(found);
      }
    }
  }

  // The sockets a transfer opened are set up: one is the connection it now
  // runs on, and the rest are closing. Transfers held back for them try again.
  void set_up(const std::vector<curl_socket_t>& opened) {
    for (const curl_socket_t socket : opened) {
      if (const auto found = connections_.find(socket); found != connections_.end())
        done_setting_up(found->second);
    }
  }

  // `transfer` was refused a socket to its host (open_socket): it tries again
  // once the host has no connection being set up.
  void hold_back(Transfer& transfer);

  // `host`'s connections carry several exchanges at once (HTTP/2), or one.
  void speaks(const std::string& host, bool multiplexing) {
    if (const auto found = hosts_.find(host); found != hosts_.end()) found->second.multiplexes = multiplexing;
  }

  int close_socket(curl_socket_t socket) {
    if (auto found = watches_.find(socket); found != watches_.end()) {
      forget(*found->second);
      watches_.erase(found);
    }
    if (auto found = connections_.find(socket); found != connections_.end()) {
      if (!found->second.name.empty()) {
        idle_->closing(*this, socket);
        if (const auto name = named_.find(found->second.name);
            name != named_.end() && name->second == socket) {
          named_.erase(name);
        }
      }
      drop(found);
    }
    return ::close(socket);
  }

 private:
  Multi(asio::io_context& io, std::shared_ptr<Share> share, std::shared_ptr<HostGate> gate,
        std::shared_ptr<IdleConnections> idle)
      : io_(io),
        share_(std::move(share)),
        gate_(std::move(gate)),
        idle_(std::move(idle)),
        timer_(io),
        idle_timer_(io),
        sweep_timer_(io) {}

  // A multi handle wired to this object. The client's HostGate bounds the
  // connections in use to a host across all its multis, so libcurl's own
  // per-host bound (which also counts idle connections, and closes one of
  // them to make room) never holds a transfer back. Which connections stay
  // open is the client's IdleConnections' to say: libcurl's bound on those
  // it keeps (which counts those in use too, closing the oldest idle one as
  // an exchange ends past it) binds only to close those closed under it
  // (see bound_pool).
  std::expected<MultiHandle, Failure> new_handle() {
    errno = 0;
    MultiHandle handle(curl_multi_init());
    if (!handle) {
      // libcurl opens a pair of sockets to wake its pool, which fails when
      // the process has no descriptors left.
      const int cause = errno;
      const std::error_code code(cause, std::generic_category());
      return std::unexpected(refused_setting("a connection pool", cause != 0 ? code.message().c_str() : "out of memory",
                                             runtime::out_of_resources(code) ? protocol::kOutOfResourcesCode
                                                                             : CURLE_FAILED_INIT));
    }
    CURLM* m = handle.get();
    CURLMcode code = curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &corvane_http_on_socket);
    if (code == CURLM_OK) code = curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    if (code == CURLM_OK) code = curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &corvane_http_on_timer);
    if (code == CURLM_OK) code = curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    if (code == CURLM_OK) code = curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(INT_MAX));
    if (code == CURLM_OK) code = curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, protocol::kMaxConnectionsPerHost);
    if (code != CURLM_OK) {
      return std::unexpected(
          refused_setting("the connection pool's settings", curl_multi_strerror(code), CURLE_FAILED_INIT));
    }
    return handle;
  }

  // libcurl closes a connection past its age only when a later transfer
  // looks for one; a pool with no transfer left is closed whole once its
  // connections have idled that long. The timer is armed once per idle spell
  // rather than per transfer (each arming is a system call): as it fires, it
  // looks at when the pool last went idle.
  void close_when_idle() {
    idle_since_ = std::chrono::steady_clock::now();
    if (!idle_timer_armed_) close_idle_at(idle_since_ + kIdleAge);
  }

  void close_idle_at(std::chrono::steady_clock::time_point due) {
    idle_timer_armed_ = true;
    idle_timer_.expires_at(due);
    idle_timer_.async_wait([this](asio::error_code ec) {
      if (ec) return;  // this multi is going
      idle_timer_armed_ = false;
      if (transfers_ != 0) return;  // busy again: armed anew when it next goes idle
      if (const auto due = idle_since_ + kIdleAge; std::chrono::steady_clock::now() < due) {
        close_idle_at(due);
        return;
      }
      replace_handle();
    });
  }

  // Closes every connection of the pool, through our socket callback;
  // whether it could (a new pool takes descriptors: the old one is kept
  // rather than none).
  bool replace_handle() {
    auto fresh = new_handle();
    if (!fresh) return false;
    end_sweep();
    std::swap(multi_, *fresh);
    bound_ = INT_MAX;
    fresh->reset();
    run_after_sweep();
    return true;
  }

  // A connection closed under this pool (IdleConnections) keeps its
  // descriptor until libcurl closes it, which it does, as an exchange ends,
  // to the oldest idle connection once its pool holds more than its bound.
  // libcurl tells ages apart only to the millisecond (the first made wins a
  // tie), so the bound counts only those closed connections that are
  // plainly older than any kept idle and than the exchange ending: then
  // each exchange's end closes one of them. Sockets still being connected
  // count too, and only ever make the bound looser.
  void bound_pool() {
    long bound = INT_MAX;
    if (closed_under() != 0) {
      const std::size_t oldest = std::min(idle_->oldest_closed_under(*this), connections_.size());
      if (oldest != 0) bound = std::max(1L, static_cast<long>(connections_.size() - oldest));
    }
    if (bound == bound_) return;
    if (curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, bound) == CURLM_OK) bound_ = bound;
  }

  // One of this pool's connections was counted closed, on another thread
  // or this one: closed here, once the loop no longer waits on its socket
  // (the wait is on the open file, which a process forked meanwhile may
  // keep alive past the close). A pool with no exchange left then closes
  // the descriptors at once when nothing but such connections is left in
  // it; otherwise a sweep does (see sweep_soon), or its next exchanges
  // (bound_pool).
  void on_closed_under(std::function<void()> then) override {
    asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_), then = std::move(then)]() mutable {
      if (!alive.lock()) {
        if (then) then();  // gone, with its connections
        return;
      }
      if (then) after_sweep_.push_back(std::move(then));
      idle_->close_closed(*this, [this](int socket) {
        const auto open = connections_.find(socket);
        if (open != connections_.end() && users_.contains(open->second.name)) return false;  // back in use
        if (const auto found = watches_.find(socket); found != watches_.end()) {
          forget(*found->second);
          watches_.erase(found);
        }
        return true;
      });
      const bool only_closed =
          transfers_ == 0 && !connections_.empty() && closed_under() >= connections_.size();
      if (!only_closed || !replace_handle()) sweep_soon();
    });
  }

  // libcurl lets go of a connection closed under it only as it looks at it:
  // as an exchange ends past its bound (bound_pool), as a transfer to its
  // host looks for one to reuse, or as any transfer starts, at most once a
  // second, when it drops every dead connection of the pool. A sweep is such
  // a start, of a transfer that is refused its socket at once (it sends
  // nothing); it is made as soon as libcurl would look, so that descriptors
  // of closed connections are let go of within about a second, whatever the
  // pool does meanwhile. Those waiting for it (after_sweep_) run as it ends.
  void sweep_soon() {
    if (sweeping_ || sweep_timer_armed_) return;
    const auto due = std::max(Clock::now(), last_start_ + kLookInterval);
    sweep_timer_armed_ = true;
    sweep_timer_.expires_at(due);
    sweep_timer_.async_wait([this](asio::error_code ec) {
      if (ec) return;  // this multi is going
      sweep_timer_armed_ = false;
      sweep();
    });
  }

  void sweep() {
    if (!sweep_) sweep_ = new_sweep();
    if (!sweep_ || curl_multi_add_handle(multi_.get(), sweep_.get()) != CURLM_OK) {
      run_after_sweep();  // nothing more to be done for them
      return;
    }
    sweeping_ = true;
    last_start_ = Clock::now();
    swept_from_ = closed_under();
  }

  // Takes the sweep out of the multi handle; whether it was in.
  bool end_sweep() {
    if (!std::exchange(sweeping_, false)) return false;
    curl_multi_remove_handle(multi_.get(), sweep_.get());
    return true;
  }

  // The sweep ended: those waiting for it go on. One that let go of nothing
  // while connections closed here remain (libcurl had looked less than a
  // second before) is made again; a few such in a row, and the pool's next
  // exchanges are left to it.
  void swept() {
    end_sweep();
    const std::size_t left = closed_under();
    fruitless_sweeps_ = left != 0 && left >= swept_from_ ? fruitless_sweeps_ + 1 : 0;
    run_after_sweep();
    if (left != 0 && fruitless_sweeps_ < kFruitlessSweeps) sweep_soon();
  }

  void run_after_sweep() {
    for (auto& then : std::exchange(after_sweep_, {})) then();
  }

  static EasyHandle new_sweep() {
    EasyHandle easy(curl_easy_init());
    if (!easy) return easy;
    CURL* e = easy.get();
    const bool set = curl_easy_setopt(e, CURLOPT_URL, "http://127.0.0.1:9/") == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, protocol::kIdleConnectionSeconds) == CURLE_OK &&
                     curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &corvane_http_refuse_socket) == CURLE_OK;
    if (!set) easy.reset();
    return easy;
  }

  void forget_if_unused(const std::string& host) {
    const auto found = hosts_.find(host);
    if (found != hosts_.end() && found->second.sockets == 0 && found->second.held.empty())
      hosts_.erase(found);
  }

  struct Socket;
  struct HostState;
  using Sockets = std::unordered_map<curl_socket_t, Socket>;

  // What is listed of a socket that is closed, or being closed: a watch left
  // on it (already let go of where libcurl closed it unannounced), its
  // host's counts and home.
  void drop(Sockets::iterator listed) {
    if (const auto watched = watches_.find(listed->first); watched != watches_.end()) {
      forget(*watched->second);
      watches_.erase(watched);
    }
    done_setting_up(listed->second);
    const std::string host = std::move(listed->second.host);
    connections_.erase(listed);
    if (const auto state = hosts_.find(host); state != hosts_.end()) --state->second.sockets;
    forget_if_unused(host);
    gate_->let_go(host);
  }
  // `socket` is no longer being set up (it is a connection now, or closing):
  // once none to its host is, the transfers held back for it try again.
  void done_setting_up(Socket& socket) {
    if (!std::exchange(socket.setting_up, false)) return;
    const auto found = hosts_.find(socket.host);
    if (found == hosts_.end() || --found->second.setting_up > 0) return;
    release_held(found->second);
  }

  // Called outside libcurl's callbacks, which must not add transfers.
  void release_held(HostState& host) {
    for (auto& held : std::exchange(host.held, {})) {
      asio::post(io_, [held = std::move(held)] {
        if (const auto transfer = held.lock()) transfer->rejoin();
      });
    }
  }

  // The socket of the connection named `key`, while that socket is open and
  // still has this name: null otherwise.
  const curl_socket_t* named(const std::string& key) const {
    const auto found = named_.find(key);
    if (found == named_.end()) return nullptr;
    const auto open = connections_.find(found->second);
    return open != connections_.end() && open->second.name == key ? &found->second : nullptr;
  }

  // Which of the sockets `opened` (by one transfer) is the connection whose
  // local port is `local_port`: only one whose own local port says so, even
  // when it is the only one still open.
  curl_socket_t socket_of(int local_port, const std::vector<curl_socket_t>& opened) const {
    for (const curl_socket_t socket : opened) {
      sockaddr_storage local{};
      socklen_t size = sizeof local;
      if (!connections_.contains(socket)) continue;
      if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
      if (local.ss_family != AF_INET && local.ss_family != AF_INET6) continue;
      const auto port = local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                                                    : reinterpret_cast<const sockaddr_in&>(local).sin_port;
      if (ntohs(port) == local_port) return socket;
    }
    return CURL_SOCKET_BAD;
  }

  struct Watch {
    explicit Watch(asio::io_context& io) : descriptor(io) {}
    asio::posix::basic_stream_descriptor<IoExecutor> descriptor;
    curl_socket_t socket = CURL_SOCKET_BAD;
    int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool waited_to_write = false;
    bool gone = false;
  };

  void arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [this, watch](asio::error_code ec) {
                                     watch->reading = false;
                                     if (!watch->gone) ready(watch, ec, CURL_POLL_IN);
                                   });
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->waited_to_write = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [this, watch](asio::error_code ec) {
                                     watch->writing = false;
                                     if (!watch->gone) ready(watch, ec, CURL_POLL_OUT);
                                   });
    }
  }

  // A wait on `watch` ended. Not called once the watch is gone, which is
  // also the case once this multi is gone.
  void ready(const std::shared_ptr<Watch>& watch, asio::error_code ec, int direction) {
    if (ec && ec != asio::error::operation_aborted) {
      if (watch->wanted == 0) return;  // an idle pooled connection: libcurl finds out when it next uses it
      act(watch->socket, CURL_CSELECT_ERR);
    } else if (!ec && (watch->wanted & direction)) {
      act(watch->socket, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    }
    if (!watch->gone) arm(watch);
  }

  // Stops waiting on a socket and hands it back to libcurl, which closes it
  // or keeps it in its pool.
  static void forget(Watch& watch) {
    watch.gone = true;
    asio::error_code ignored;
    watch.descriptor.cancel(ignored);
    watch.descriptor.release();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      if (message->easy_handle == sweep_.get()) {
        swept();
        continue;
      }
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      const CURLcode code = message->data.result;
      if (transfer) transfer->finish(code);
    }
  }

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
  };
  Sockets connections_;
  // What this pool knows of each host it keeps sockets to or holds back
  // transfers for: whether its connections multiplex, how many of its
  // sockets are being set up, and the transfers refused one meanwhile.
  struct HostState {
    long sockets = 0;
    long setting_up = 0;
    bool multiplexes = false;
    std::vector<std::weak_ptr<Transfer>> held;
  };
  std::unordered_map<std::string, HostState> hosts_;
  // The streams libcurl carries on one connection at most.
  static constexpr std::size_t kStreamsPerConnection = 100;
  // The connections set up at once to a host that does not multiplex.
  static constexpr long kSetUpsAtOnce = 4;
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
  std::unordered_map<std::string, int> users_;  // transfers on each connection in use, by name
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // lets queued calls see a destroyed multi
};

}  // namespace detail
}  // namespace corvane::http

extern "C" {
static int corvane_http_on_socket(CURL*, curl_socket_t socket, int what, void* multi, void*) {
  static_cast<corvane::http::detail::Multi*>(multi)->watch(socket, what);
  return 0;
}
static curl_socket_t corvane_http_open_socket(void* transfer, curlsocktype, struct curl_sockaddr* address) {
  return static_cast<corvane::http::detail::Transfer*>(transfer)->open_socket(*address);
}
static curl_socket_t corvane_http_refuse_socket(void*, curlsocktype, struct curl_sockaddr*) {
  return CURL_SOCKET_BAD;
}
static int corvane_http_close_socket(void* multi, curl_socket_t socket) {
  return static_cast<corvane::http::detail::Multi*>(multi)->close_socket(socket);
}
static int corvane_http_on_timer(CURLM*, long timeout_ms, void* multi) {
  static_cast<corvane::http::detail::Multi*>(multi)->schedule(timeout_ms);
  return 0;
}
static void corvane_http_lock(CURL*, curl_lock_data data, curl_lock_access, void* share) {
  static_cast<corvane::http::detail::Share*>(share)->lock_for(data).lock();
}
static void corvane_http_unlock(CURL*, curl_lock_data data, void* share) {
  static_cast<corvane::http::detail::Share*>(share)->lock_for(data).unlock();
}
}

namespace corvane::http {
namespace detail {

IoExecutor Transfer::executor() const { return multi->executor(); }

Transfer::~Transfer() {
  easy.reset();
  multi->gate().let_go(host);
}

bool Transfer::inherited() const { return multi->inherited(); }

void Multi::hold_back(Transfer& transfer) {
  const auto host = hosts_.find(transfer.host);
  if (host != hosts_.end() && host->second.setting_up > 0) {
    host->second.held.push_back(transfer.weak_from_this());
    return;
  }
  // Set up meanwhile (or given up): at once, outside libcurl's call.
  asio::post(io_, [held = transfer.weak_from_this()] {
    if (const auto t = held.lock()) t->rejoin();
  });
}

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
  if (next) asio::post(next->executor(), [next] { next->admit(); });
}

curl_socket_t Transfer::open_socket(const curl_sockaddr& address) {
  connecting = true;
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
      self->waited_for_set_up = true;
      self->rejoin();
      return;
    }
    (*self).*waiting = false;
    self->time_out_unstarted();
  });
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
    multi->hold_back(*this);
    wait = kSetUpWait;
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
  in_multi = false;
  multi->remove(*this);
  was_held = held = true;
  opened.clear();
  connecting = false;
  socket_error = 0;
  error[0] = '\0';
  give_up_at_time_limit(&Transfer::held, wait);
  return true;
}

void Transfer::rejoin() {
  if (!std::exchange(held, false)) return;  // out of time, or abandoned
  if (queue_timer) queue_timer->cancel();
  begin();
}

// The time limit ran out before the transfer was handed to its multi: the
// same failure as libcurl's when it runs out during the exchange.
void Transfer::time_out_unstarted() {
  unstarted_error = "Operation timed out after " + std::to_string(since(counted_from).count()) +
                    " milliseconds with 0 bytes received";
  if (lined_up) {
    unstarted_error += ", waiting for a connection to " + host + ": all " +
                       std::to_string(protocol::kMaxConnectionsPerHost) + " the client may open to it were in use";
  }
  finish(CURLE_OPERATION_TIMEDOUT);
}

// Gives back what the transfer holds of its host's connections.
void Transfer::let_go_of_host() {
  if (!connection.empty() && multi->leave_connection(std::exchange(connection, {}))) {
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
    if (++moves == kMovesBeforeFresh && !set_flag(CURLOPT_FRESH_CONNECT, true)) return CURL_PREREQFUNC_ABORT;
    if (multi->leave_connection(std::exchange(connection, {}), true) && std::exchange(holds_slot, true)) {
      multi->gate().leave(host);
    }
  }
  connection = std::move(key);
  held_back = connecting = false;
  multi->set_up(opened);
  const bool first = multi->join_connection(connection);
  // Two transfers on one connection at once: it multiplexes, unless the one
  // before is ending as this one begins, in one turn of libcurl's. Only a TLS
  // connection may speak HTTP/2; the next response head says which it is.
  if (!first && host.starts_with("https://")) multi->speaks(host, true);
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

void Transfer::finish(CURLcode code) {
  if (hold(code)) return;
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
  if (head_done) return total;  // trailers
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new head: an interim (1xx) one came before
    multi->speaks(host, line.starts_with("HTTP/2") || line.starts_with("HTTP/3"));  // says it for sure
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

void Transfer::resume() {
  {
    std::lock_guard lock(inbox);
    if (!paused) return;
    paused = false;
  }
  if (!in_multi) return;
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
  }
  multi->wake_later(*this);
  return bytes.size();
}

// Keeps `value` until the process ends without running its destructor: for
// what a parent process left behind across fork, whose clean-up would act on
// the parent's connections (a TLS close on a socket the parent still uses)
// and threads.
template <class T>
void leave_to_parent(T value) {
  (void)new T(std::move(value));  // NOLINT(cppcoreguidelines-owning-memory): never freed, on purpose
}

// A client's multi handles, one per shard, made when a shard first sends, and
// what they share. A child of fork starts over with its own.
class Pool {
 public:
  explicit Pool(std::shared_ptr<Share> share)
      : share_(std::move(share)),
        gate_(std::make_shared<HostGate>()),
        idle_(std::make_shared<IdleConnections>(protocol::kMaxIdleConnections)),
        multis_(runtime::shard_count()) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    if (generation_ != runtime::process_generation()) forget_parents();
  }

  // The pool of the shard that is home to `host` (see HostGate), holding
  // that home for one transfer: the caller's own shard when nothing holds it.
  std::expected<std::shared_ptr<Multi>, Failure> for_host(const std::string& host) {
    std::lock_guard lock(mutex_);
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
        if (made.error().code != protocol::kOutOfResourcesCode || has_pool == multis_.end()) {
          return std::unexpected(made.error());
        }
        return multis_[gate_->hold(host, static_cast<std::size_t>(has_pool - multis_.begin()))];
      }
      // Destroyed on its own shard, whichever thread lets go of it last.
      multi = std::shared_ptr<Multi>(made->release(),
                                     [ex = io.get_executor()](Multi* m) { asio::post(ex, [m] { delete m; }); });
    }
    return multi;
  }

 private:
  void forget_parents() {
    leave_to_parent(std::exchange(multis_, {}));
    leave_to_parent(std::exchange(share_, {}));
    leave_to_parent(std::exchange(gate_, {}));
    leave_to_parent(std::exchange(idle_, {}));
  }

  std::uint64_t generation_ = runtime::process_generation();
  std::shared_ptr<Share> share_;
  std::shared_ptr<HostGate> gate_;         // counts the connections in use of every multi below
  std::shared_ptr<IdleConnections> idle_;  // and those they keep idle
  runtime::ForkSafeMutex mutex_;
  std::vector<std::shared_ptr<Multi>> multis_;
};

namespace {

// Lets go of a transfer: taken out of its multi on its shard (closing the
// connection when the body was not read to its end), then freed. A finished
// one is out of its multi already, and its shard holds it for as long as it
// still touches it, so it is let go of here without waking the shard.
void release(std::shared_ptr<Transfer> transfer) {
  if (!transfer) return;
  if (transfer->inherited()) {
    leave_to_parent(std::move(transfer));
    return;
  }
  {
    std::lock_guard lock(transfer->inbox);
    if (transfer->finished) return;
  }
  auto ex = transfer->executor();
  asio::dispatch(ex, [transfer = std::move(transfer)] { transfer->abandon(); });
}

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

// Sets libcurl options one by one and keeps the first refusal: a setting our
// safety rests on (allowed protocols, TLS verification, no redirects) that
// did not take must stop the transfer before it sends anything.
class Settings {
 public:
  explicit Settings(CURL* easy) : easy_(easy) {}

  template <class T>
  Settings& set(CURLoption option, const char* name, T value) {
    if (refused_) return *this;
    if (CURLcode code = curl_easy_setopt(easy_, option, value); code != CURLE_OK) {
      refused_ = refused_setting(name, curl_easy_strerror(code), code);
    }
    return *this;
  }

  [[nodiscard]] std::expected<void, Failure> result() const {
    if (refused_) return std::unexpected(*refused_);
    return {};
  }

 private:
  CURL* easy_;
  std::optional<Failure> refused_;
};

std::expected<void, Failure> configure(Transfer& t, const Request& request, const std::string& proxy,
                                       const ProxyConfig& proxies, const std::string& ca_file) {
  if (!t.easy) return std::unexpected(refused_setting("a transfer", "out of memory", CURLE_FAILED_INIT));
  bool has_content_type = false;
  bool has_expect = false;
  auto append = [&t](const std::string& line) {
    curl_slist* longer = curl_slist_append(t.header_list.get(), line.c_str());
    if (!longer) return false;
    (void)t.header_list.release();  // now the head of `longer`
    t.header_list.reset(longer);
    return true;
  };
  for (const Header& header : request.headers) {
    if (auto checked = check_header(header); !checked) return checked;
    has_content_type |= equals_ignoring_case(header.name, "content-type");
    has_expect |= equals_ignoring_case(header.name, "expect");
    // libcurl drops a header written "Name:" and sends an empty one for "Name;".
    if (!append(header.name + (header.value.empty() ? ";" : ": " + header.value))) {
      return std::unexpected(refused_setting("a header", "out of memory", CURLE_OUT_OF_MEMORY));
    }
  }
  // No "Expect: 100-continue" round trip before a large body.
  bool listed = has_expect || append("Expect:");
  // libcurl would label a POST body as a form otherwise.
  if (request.method == Method::Post && !has_content_type) listed = listed && append("Content-Type:");
  if (!listed) return std::unexpected(refused_setting("a header", "out of memory", CURLE_OUT_OF_MEMORY));

  t.proxy_user = std::string(proxy_user_info(proxy));
  Settings settings(t.easy.get());
  settings.set(CURLOPT_PRIVATE, "CURLOPT_PRIVATE", static_cast<void*>(&t))
      .set(CURLOPT_URL, "the URL", request.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", kProtocols)
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", kProtocols)
      .set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L)
      .set(CURLOPT_VERBOSE, "CURLOPT_VERBOSE", 0L)
      .set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L)
      .set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", static_cast<long>(CURL_HTTP_VERSION_2TLS))
      .set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L)
      .set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L)
      // One bundle file and no directory: libcurl then keeps the parsed store
      // for the next handshake instead of reading the bundle again each time.
      .set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<const char*>(nullptr))
      .set(CURLOPT_CA_CACHE_TIMEOUT, "CURLOPT_CA_CACHE_TIMEOUT", kCaCacheSeconds)
      .set(CURLOPT_MAXAGE_CONN, "CURLOPT_MAXAGE_CONN", protocol::kIdleConnectionSeconds)
      // Until it has a connection that may be kept (see Multi::may_keep).
      .set(CURLOPT_FORBID_REUSE, "CURLOPT_FORBID_REUSE", 1L)
      .set(CURLOPT_SHARE, "CURLOPT_SHARE", t.multi->share())
      .set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", &corvane_http_on_connection)
      .set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", static_cast<void*>(&t))
      // While a TLS connection to the host is being made, wait to learn
      // whether it multiplexes (HTTP/2) rather than open one more: a burst of
      // calls then shares connections instead of taking one each. Plain http
      // is never multiplexed, and learns it only from a reply.
      .set(CURLOPT_PIPEWAIT, "CURLOPT_PIPEWAIT", has_scheme(request.url, "https://") ? 1L : 0L)
      // Always set, so that libcurl never reads the environment itself.
      .set(CURLOPT_PROXY, "the proxy", proxy.c_str())
      .set(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", proxies.no_proxy.c_str())
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L)
      .set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", static_cast<char*>(t.error))
      .set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", &corvane_http_on_header)
      .set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", static_cast<void*>(&t))
      .set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &corvane_http_on_body)
      .set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", static_cast<void*>(&t))
      .set(CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION", &corvane_http_open_socket)
      .set(CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", static_cast<void*>(&t))
      .set(CURLOPT_CLOSESOCKETFUNCTION, "CURLOPT_CLOSESOCKETFUNCTION", &corvane_http_close_socket)
      .set(CURLOPT_CLOSESOCKETDATA, "CURLOPT_CLOSESOCKETDATA", static_cast<void*>(t.multi.get()))
      .set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", t.header_list.get());
  if (!ca_file.empty()) settings.set(CURLOPT_CAINFO, "the CA file", ca_file.c_str());
  if (request.method == Method::Get) {
    settings.set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
  } else {
    settings.set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(t.body.size()))
        .set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", static_cast<const char*>(t.body.data()));
  }
  return settings.result();
}

}  // namespace
}  // namespace detail

using detail::ChunkResult;
using detail::HeadResult;
using detail::Transfer;
using runtime::detail::Completion;

Client::Client(ClientOptions options, ProxyConfig proxies, std::string ca_file, std::unique_ptr<detail::Pool> pool)
    : options_(options), proxies_(std::move(proxies)), ca_file_(std::move(ca_file)), pool_(std::move(pool)) {}

Client::~Client() = default;

std::expected<std::shared_ptr<Client>, Failure> Client::create(ClientOptions options) {
  auto proxies = ProxyConfig::from_environment();
  if (!proxies) return std::unexpected(Failure{std::move(proxies.error()), CURLE_URL_MALFORMAT});
  return create(options, std::move(*proxies));
}

std::expected<std::shared_ptr<Client>, Failure> Client::create(ClientOptions options, ProxyConfig proxies) {
  return create(options, std::move(proxies), {});
}

// libcurl's process-wide start, made once. Under a process lock rather than
// as a function's static: a fork made while it runs waits for it, where it
// would leave the child a start that never ends.
static CURLcode start_libcurl() {
  static constinit std::atomic<bool> started{false};
  static constinit CURLcode code = CURLE_OK;  // guarded by the lock until started
  if (started.load(std::memory_order_acquire)) return code;
  const std::lock_guard lock(runtime::process_lock(runtime::ProcessLock::kHttpLibrary));
  if (!started.load(std::memory_order_relaxed)) {
    code = curl_global_init(CURL_GLOBAL_DEFAULT);
    // The TLS library registers its own clean-up at exit as it starts; the
    // runtime's threads must be stopped before it runs.
    runtime::stop_at_exit();
    started.store(true, std::memory_order_release);
  }
  return code;
}

std::expected<std::shared_ptr<Client>, Failure> Client::create(ClientOptions options, ProxyConfig proxies,
                                                               std::string ca_file) {
  const CURLcode init = start_libcurl();
  if (init != CURLE_OK) return std::unexpected(Failure{curl_easy_strerror(init), init});
  auto share = detail::Share::create();
  if (!share) return std::unexpected(share.error());
  return std::shared_ptr<Client>(
      new Client(options, std::move(proxies), std::move(ca_file), std::make_unique<detail::Pool>(std::move(*share))));
}

namespace detail {
namespace {

// The waits are built outside the coroutines that await them: GCC 12 destroys
// a lambda's captures twice when the lambda is a temporary in a co_await
// expression.

runtime::Async<HeadResult> wait_for_head(std::shared_ptr<Transfer> transfer) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, HeadResult)>(
      [transfer = std::move(transfer)](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = transfer->executor();
        Completion<HeadResult> waiter(std::move(handler), ex);
        asio::dispatch(
            ex, [transfer, waiter = std::move(waiter)]() mutable { transfer->start(std::move(waiter)); });
        if (slot.is_connected()) {
          slot.assign([transfer, ex](asio::cancellation_type) {
            asio::dispatch(ex, [transfer] { transfer->abandon(); });
          });
        }
      },
      asio::use_awaitable);
}

// Waits in the transfer's inbox from the reader's own thread; the shard
// resumes the reader on the reader's executor.
runtime::Async<ChunkResult> wait_for_chunk(std::shared_ptr<Transfer> transfer) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code, ChunkResult)>(
      [transfer = std::move(transfer)](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Only the wait ends: bytes arriving later stay for the next call.
          // Emitted on the reader's thread, like the wait itself.
          slot.assign([transfer](asio::cancellation_type) {
            Completion<ChunkResult> waiter;
            {
              std::lock_guard lock(transfer->inbox);
              waiter = std::move(transfer->chunk_waiter);
            }
            if (waiter) waiter.post_aborted();
          });
        }
        transfer->wait_chunk(Completion<ChunkResult>(std::move(handler), transfer->executor()));
      },
      asio::use_awaitable);
}

}  // namespace
}  // namespace detail

Failure inherited_failure() {
  return Failure{"the connection was opened by the parent process before fork; the child does not use it",
                 CURLE_FAILED_INIT};
}

runtime::Async<std::expected<Response, Failure>> Client::send(Request request) const {
  if (!detail::has_http_scheme(request.url)) {
    co_return std::unexpected(
        Failure{"the URL does not start with http:// or https://; nothing was sent", CURLE_UNSUPPORTED_PROTOCOL});
  }
  static const std::string kNoProxy;
  const std::string& proxy = request.direct ? kNoProxy : proxies_.for_url(request.url);
  std::string host = detail::host_key(request.url, proxy);
  auto multi = pool_->for_host(host);
  if (!multi) co_return std::unexpected(multi.error());
  detail::PendingTransfer pending(std::make_shared<Transfer>(std::move(*multi), std::move(host),
                                                             std::move(request.body), options_.timeout));
  if (request.started) pending.get()->counted_from = std::min(*request.started, pending.get()->sent);
  if (auto configured = detail::configure(*pending.get(), request, proxy, proxies_, ca_file_); !configured) {
    co_return std::unexpected(configured.error());
  }
  HeadResult head = co_await detail::wait_for_head(pending.get());
  if (!head) co_return std::unexpected(head.error());
  co_return Response(pending.take());
}

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    detail::release(std::move(transfer_));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}
Response::~Response() { detail::release(std::move(transfer_)); }

std::uint16_t Response::status() const noexcept { return transfer_->status; }

const std::vector<Header>& Response::headers() const noexcept { return transfer_->headers; }

std::optional<std::string_view> Response::header(std::string_view name) const noexcept {
  for (const Header& header : transfer_->headers) {
    if (detail::equals_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::optional<std::expected<std::optional<std::string>, Failure>> Response::try_next_chunk() {
  if (transfer_->inherited()) return std::unexpected(inherited_failure());
  std::lock_guard lock(transfer_->inbox);
  return transfer_->ready();
}

runtime::Async<std::expected<std::optional<std::string>, Failure>> Response::next_chunk() {
  if (auto now = try_next_chunk()) co_return std::move(*now);
  co_return co_await detail::wait_for_chunk(transfer_);
}

namespace detail {
namespace {

// The value of a Content-Length header over `limit`, or nothing (within it,
// or not a length at all, which libcurl itself refuses).
std::optional<std::string_view> declared_over(std::optional<std::string_view> content_length,
                                              std::size_t limit) {
  if (!content_length || content_length->empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : *content_length) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > limit) return content_length;  // already over, however many digits follow
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value > limit) return content_length;
  return std::nullopt;
}

}  // namespace
}  // namespace detail

runtime::Async<std::expected<std::string, Failure>> Response::read_to_end() {
  constexpr std::size_t kLimit = protocol::kMaxReplyBodyBytes;
  if (auto declared = detail::declared_over(header("content-length"), kLimit)) {
    co_return std::unexpected(Failure{"the reply declares a body of " + std::string(*declared) +
                                          " bytes, over the limit of " + protocol::limit_text(kLimit) +
                                          " for a whole reply",
                                      protocol::kOverLimitCode});
  }
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return body;
    if ((*chunk)->size() > kLimit - body.size()) {
      co_return std::unexpected(Failure{
          "the reply body grew past the limit of " + protocol::limit_text(kLimit) + " for a whole reply",
          protocol::kOverLimitCode});
    }
    if (body.empty()) {
      body = std::move(**chunk);
    } else {
      body += **chunk;
    }
  }
}

Client::UserInfo Client::user_info(std::string_view url) const {
  return {url_user_info(url), proxy_user_info(proxies_.for_url(url))};
}

}  // namespace corvane::http
