// The HTTP client: requests through libcurl, driven by the shared runtime.
//
// One `Client` is one connection pool, whatever threads, event loops and
// shards its calls come from. libcurl keeps, reuses, multiplexes (HTTP/2)
// and bounds connections only within one multi handle, which may be driven
// by one thread alone, and it cannot share its connections between handles
// that run transfers at once. So every connection to a host (its scheme,
// host and port, or its proxy's) lives in the multi handle of one shard, the
// host's home, and every exchange with that host runs there, whoever sent
// it: an idle connection to the host is always where the next call looks,
// and one is opened only when none is idle. A host keeps its home while a
// transfer to it or a socket open to it holds it; after that the next
// caller's own shard becomes its home, so that hosts spread over the shards
// and one caller's exchanges run where it does. The callers themselves stay
// where they are: the home wakes them as it already woke a blocking caller's
// own loop, and bytes already received are taken without a hand-off.
//
// Across the homes the client bounds its connections together: at most
// protocol::kMaxConnectionsPerHost open to one host (in use, idle or being
// closed: libcurl's own bound, which closes an idle one to make room, with a
// first-come line for those in use), at most protocol::kMaxIdleConnections
// idle in all, the one idle longest closed to make room (IdleConnections),
// whose descriptor libcurl lets go of within about a second. A call that
// finds no descriptor left has an idle connection closed to make room before
// it fails.
//
// A request is never written to an HTTP/1.x connection that carries another
// exchange, nor to a connection still being set up, and so no reply reaches
// a call other than the one that sent its request: libcurl (8.14 on) knows
// per connection whether it multiplexes, and hands a transfer only a
// connection set up whole (see transfer.h). While a host's
// connections are being set up, a call wanting another may be held back
// for one of them (HTTP/2), which began before its own would and can carry
// it beside the calls held before it, until that setup runs 250 ms past the
// time the host's last one took (then it may be stuck, and the call is held
// for another setup under way that can carry it, or opens its own, which
// those after it wait for): so a burst opens about one connection for each
// 100 of its calls. Or it is held for one of the host's connections to go
// idle (HTTP/1.1), 250 ms at most in all, counted from its first hold.
// Neither holds it in all for more than a quarter of the time it had left
// when first held; it then opens its own.
//
// A request that went out on a kept connection found dead before a byte of
// its answer came is sent again, a few times at most (libcurl's rule; not
// one a GOAWAY read on that connection counted among those the server took:
// see use_connection in transfer.cc), as is one on an HTTP/2 stream the
// server refused or a GOAWAY left out (libcurl's rule too, which it keeps
// only where a read finds the stream so: see send_again in transfer.cc). A
// reply that came whole (its declared length, or its own form) is delivered
// whatever then befalls its connection.
//
// A send resolves once the response head is in; the body is then
// read chunk by chunk, or whole. Only http and https are spoken,
// redirects are returned rather than followed, TLS is verified against the
// system's store, bodies are handed over exactly as they arrive (no
// decompression), and proxies are taken from the environment once, when the
// client is built.
//
// Only URLs written with an http:// or https:// scheme are sent; anything
// else is refused before a connection is made. The trust store is loaded once
// per client and shard (libcurl's CA cache), for the hosts and for an HTTPS
// proxy alike, and DNS answers are shared between the client's shards.
//
// A shard's loop never blocks on a slow step but one: that first load of the
// trust store by each of its pools (again once a pool idle for
// protocol::kIdleConnectionSeconds is made anew), about 30 ms for the
// system's, which the exchanges on that shard wait out. So a call runs past
// its time limit by at most about that, through a proxy or not, on a machine
// whose shards get their processor time.
//
// A transport failure is a value carrying libcurl's code and description,
// with any credential in a URL (user information, query) or in the proxy's
// user information removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/http/proxy.h"
#include "runtime/async_fwd.h"

namespace corvane::http {

struct Header {
  std::string name;
  std::string value;
  // A credential: never logged or shown.
  bool sensitive = false;

  friend bool operator==(const Header&, const Header&) = default;
};

enum class Method : std::uint8_t { Get, Post };

struct Request {
  Method method = Method::Post;
  std::string url;
  // Sent in this order; libcurl adds Host, Accept (*/*) and Content-Length.
  std::vector<Header> headers;
  std::string body;
  // Sent straight to its host, whatever proxy the client was given.
  bool direct = false;
  // When the call this exchange serves began: the client's time limit counts
  // from there rather than from the send, so that time the call spent before
  // it (waiting for an access token) comes out of the exchange's. Unset: from
  // the send.
  std::optional<std::chrono::steady_clock::time_point> started = std::nullopt;
};

// A failure to exchange bytes with the server.
struct Failure {
  std::string message;
  // libcurl's CURLcode for it; for a request refused before libcurl saw it,
  // the code libcurl gives the same fault (1 for an unsupported scheme, 43
  // for a header it cannot send).
  int code = 0;
};

// What a response received before a fork gives its reader in the child, which
// never uses the parent's connections.
Failure inherited_failure();

namespace detail {
class Transfer;
class Pool;
}  // namespace detail

// A response whose head has arrived. Dropping it abandons the exchange: a body
// not read to its end closes the connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  [[nodiscard]] std::uint16_t status() const noexcept;
  // Every header of the final response, in the order received.
  [[nodiscard]] const std::vector<Header>& headers() const noexcept;
  // The first value of the header `name`, matched without regard to case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const noexcept;

  // The body bytes received since the last call, waiting for at least one;
  // nothing once the body has ended. Cancelling a wait loses no bytes. May be
  // awaited on any executor: bytes already received are taken on the
  // caller's thread, and a wait is woken by the transfer's shard. At most
  // about protocol::kReadAheadBytes wait unread: the transfer pauses until a
  // call takes them.
  runtime::Async<std::expected<std::optional<std::string>, Failure>> next_chunk();

  // What next_chunk would give without waiting: bytes already received, the
  // end, or the failure; none when it would have to wait.
  std::optional<std::expected<std::optional<std::string>, Failure>> try_next_chunk();

  // The rest of the body, whole. A body declared (Content-Length) or found
  // to be larger than protocol::kMaxReplyBodyBytes is a failure naming the
  // limit; a declared one is refused before its body is read. One whose
  // connection failed under it is a failure too, unless it came whole as
  // declared, or, declaring no length, `whole_as_it_stands` says its own
  // form shows it whole (a JSON document ends itself): over HTTP/2 libcurl
  // may fail an exchange after its last byte, having ended the stream, for
  // what it then wrote.
  runtime::Async<std::expected<std::string, Failure>> read_to_end(
      bool (*whole_as_it_stands)(std::string_view body) = nullptr);

 private:
  friend class Client;
  explicit Response(std::shared_ptr<detail::Transfer> transfer);
  std::shared_ptr<detail::Transfer> transfer_;
};

struct ClientOptions {
  // Covers the whole exchange from its send: waiting for a connection,
  // reading the body included. Zero: none.
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
};

class Client {
 public:
  // Reads the proxy variables of the environment. Starts no thread.
  static std::expected<std::shared_ptr<Client>, Failure> create(ClientOptions options = {});
  // The same with proxies given explicitly.
  static std::expected<std::shared_ptr<Client>, Failure> create(ClientOptions options, ProxyConfig proxies);
  // The same trusting only the certificate authorities of the PEM file
  // `ca_file` instead of the system's store (empty: the system's store).
  static std::expected<std::shared_ptr<Client>, Failure> create(ClientOptions options, ProxyConfig proxies,
                                                                std::string ca_file);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends `request` and resolves when the response head has arrived, whatever
  // its status. May be called from any task or blocking call; the exchange
  // runs on its host's home shard, which wakes the caller when the head is
  // in. With every connection the client may open to the host in use, it
  // waits in line for one, within its time limit. Cancelling it abandons
  // the exchange.
  runtime::Async<std::expected<Response, Failure>> send(Request request) const;

  [[nodiscard]] const ClientOptions& options() const noexcept { return options_; }

  // The user information ("user:password", as written) libcurl turns into
  // credentials of its own for a request to `url`: the URL's, sent to the
  // server, and that of the proxy chosen for it, sent to the proxy. Empty
  // where there is none.
  struct UserInfo {
    std::string_view server;
    std::string_view proxy;
  };
  [[nodiscard]] UserInfo user_info(std::string_view url) const;

 private:
  Client(ClientOptions options, ProxyConfig proxies, std::string ca_file, std::unique_ptr<detail::Pool> pool);

  ClientOptions options_;
  ProxyConfig proxies_;
  std::string ca_file_;
  std::unique_ptr<detail::Pool> pool_;
};

}  // namespace corvane::http
