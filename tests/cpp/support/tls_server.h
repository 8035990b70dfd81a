// An HTTPS server on 127.0.0.1 for tests and benchmarks, speaking HTTP/1.1
// or HTTP/2 as each connection's ALPN offer says, one thread per
// connection, with a certificate for 127.0.0.1 made when first needed (no
// key or certificate is kept in the source tree).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace corvane::testing {

// Bytes [offset, offset + size) of an endless run of numbered 16-byte
// records ("%015zu\n"), in which a byte lost, repeated or moved shows.
std::string numbered_bytes(std::size_t offset, std::size_t size);

// A PEM file holding the self-signed certificate every TlsServer of this
// process presents: the one root a client must trust to reach them.
const std::string& loopback_ca_file();

// The server side of that identity: a TLS context presenting it, which
// offers HTTP/1.1 in ALPN.
ssl_ctx_st* loopback_tls_context();

class TlsServer {
 public:
  enum class Reply : std::uint8_t {
    Ok,           // "ok" to each request, keeping the connection open
    OkThenClose,  // "ok" with "Connection: close", so each request needs a new connection
    Never,        // reads the request and answers nothing until the client goes away
    // Speaks HTTP/2 only, answering each request for "/<n>" with n bytes of
    // numbered_bytes, made as they are sent, and one for "/hold" with a head
    // and a body that never comes.
    Http2Numbered,
    // Answers each request for "/<n>" with n bytes of numbered_bytes over
    // whichever protocol its connection took: an HTTP/1.1 connection reads
    // requests sent back to back before their replies and answers each in
    // turn, in order, as servers do.
    Numbered,
  };

  // What each new connection offers in ALPN, whatever the client offers: a
  // client that offers neither speaks HTTP/1.1.
  enum class Offer : std::uint8_t {
    Http11,
    Http2,
    // h2 alone and http/1.1 alone by turns, the first connection h2: one host
    // behind a load balancer whose backends differ.
    Alternating,
  };

  // How end_http1 ends the open HTTP/1.1 connections, as a restart does.
  enum class Ending : std::uint8_t {
    // An idle one at once, one answering once that reply is sent, and one
    // that has answered nothing yet once it has answered its first: what
    // was sent behind the reply goes unanswered.
    AfterReply,
    // All at once, whatever they were reading or sending.
    Abruptly,
  };

  struct Options {
    // Each connection ends after that many requests, as servers end kept
    // connections: an HTTP/1.1 one closes once it has answered, without
    // saying so first; an HTTP/2 one sends GOAWAY naming the last stream it
    // will answer, and closes once those are done. 0: never.
    int end_after = 0;
    // Http2Numbered offers h2 whatever this says.
    Offer offer = Offer::Http11;
    // Waited by each connection before its TLS handshake: a slow setup.
    std::chrono::milliseconds handshake_delay{0};
    // That many connections, the first, set up without the delay: a server
    // that slows down once a burst reaches it.
    int fast_handshakes = 0;
    // Waited before each HTTP/1.1 reply: a slow answer.
    std::chrono::milliseconds answer_delay{0};
    // Over HTTP/2, each connection holds its replies until it has this many
    // requests, then sends them all in one write, the streams' frames
    // interleaved: a client reads many streams' bytes at once. 0: each at once.
    int batch = 0;
    // A connection closes as soon as it is done (an HTTP/2 one ended by
    // end_after once its GOAWAY's streams are answered), without reading
    // what the client sent meanwhile: the client's next bytes, or those
    // already there, draw a reset.
    bool close_at_once = false;
    // Http2Numbered replies declare their length (Content-Length), as most
    // servers do for a body they have whole before they send it.
    bool content_length = false;
    // Http2Numbered replies are JSON documents, {"n":"<the numbered bytes>"}.
    bool json = false;
    // Over HTTP/2, the end_after-th request of each connection is taken (it
    // counts as answered: the server acted on it) but its reply never sent:
    // no GOAWAY, the connection closes cleanly (TLS close_notify) as a
    // server that stops in the middle of its work does.
    bool last_unanswered = false;
    // With last_unanswered, a GOAWAY naming that request's stream goes out
    // before the close: the streams after it were never acted on, it was.
    bool goaway_naming_unanswered = false;
    // With last_unanswered, the connection ends with a TCP reset (no
    // close_notify) rather than cleanly: a server process that crashed.
    bool reset_unanswered = false;
    // Added to each declared Content-Length: a server that declares more
    // than it sends.
    int declared_extra = 0;
  };

  explicit TlsServer(Reply reply, int end_after = 0);
  TlsServer(Reply reply, Options options);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  [[nodiscard]] int connections() const { return connections_.load(); }
  [[nodiscard]] int requests() const { return requests_.load(); }
  // How many times an HTTP/2 request for `path` was answered.
  [[nodiscard]] int answered(const std::string& path);
  // Body bytes handed to the connections so far (Http2Numbered, Numbered).
  [[nodiscard]] std::size_t body_bytes_sent() const { return body_bytes_sent_.load(); }

  // Together, a server restarted on the same port to speak another
  // protocol: new connections offer `offer` from now on, the open ones going
  // on (an old server serving out its connections for a while); then the
  // HTTP/1.1 connections open now end as `ending` says.
  void offer(Offer offer);
  void end_http1(Ending ending);

 private:
  void accept_loop();
  void serve(int fd, int n);
  void serve_http1(ssl_st* ssl, int fd, unsigned generation);
  void serve_http2(ssl_st* ssl);
  // Whether the HTTP/1.1 connections opened at `generation` were ended since.
  [[nodiscard]] bool ended_since(unsigned generation) const { return generation_.load() != generation; }

  Reply reply_;
  Options options_;
  int end_after_;
  std::atomic<Offer> offer_;
  std::atomic<unsigned> generation_{0};  // times the HTTP/1.1 connections were ended
  std::atomic<Ending> ending_{Ending::AfterReply};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<std::size_t> body_bytes_sent_{0};
  std::mutex mutex_;
  std::condition_variable all_closed_;
  std::vector<int> open_fds_;   // one per connection thread still running
  std::vector<int> http1_fds_;  // those of them speaking HTTP/1.1
  std::map<std::string, int> answered_;  // HTTP/2 requests answered, by path
  std::thread acceptor_;
};

}  // namespace corvane::testing
