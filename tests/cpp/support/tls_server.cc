#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "support/loopback_listener.h"

namespace corvane::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  require(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A server context presenting a fresh self-signed certificate for 127.0.0.1,
// and the certificate written to a file for clients to trust.
struct Identity {
  std::unique_ptr<SSL_CTX, ContextFree> context;
  std::string ca_file;

  Identity() {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key");
    std::unique_ptr<X509, CertFree> cert(X509_new());
    require(cert && X509_set_version(cert.get(), 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    require(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    require(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    char path[] = "/tmp/corvane-test-ca-XXXXXX";
    const int fd = ::mkstemp(path);
    require(fd >= 0, "temporary file");
    FILE* out = ::fdopen(fd, "w");
    require(out && PEM_write_X509(out, cert.get()) == 1, "writing the certificate");
    std::fclose(out);
    ca_file = path;

    context.reset(SSL_CTX_new(TLS_server_method()));
    require(context != nullptr, "context");
    require(SSL_CTX_use_certificate(context.get(), cert.get()) == 1, "server certificate");
    require(SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1, "server key");
    // HTTP/1.1 whatever else the client offers; HTTP/2 only for a
    // connection marked for it (its application data set).
    SSL_CTX_set_alpn_select_cb(
        context.get(),
        [](SSL* ssl, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
           unsigned int in_length, void*) {
          static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          static const unsigned char kHttp2[] = {2, 'h', '2'};
          const bool http2 = SSL_get_app_data(ssl) != nullptr;
          unsigned char* chosen = nullptr;
          if (SSL_select_next_proto(&chosen, out_length, http2 ? kHttp2 : kHttp11,
                                    http2 ? sizeof kHttp2 : sizeof kHttp11, in,
                                    in_length) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = chosen;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
  }
  ~Identity() { ::unlink(ca_file.c_str()); }
};

Identity& identity() {
  static Identity instance;
  return instance;
}

// Reads one request head and its body, and the path it names; false when
// the client went away, or when `give_up` says so while nothing of another
// request has come.
bool read_request(SSL* ssl, int fd, std::string& buffer, std::string& path,
                  const std::function<bool()>& give_up) {
  auto fill = [&] {
    // Waiting for a request, the connection checks now and then whether to
    // end; within one, it reads on.
    while (buffer.empty() && SSL_pending(ssl) == 0) {
      if (give_up()) return false;
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 50) != 0) break;
    }
    char chunk[16384];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  size_t length = 0;
  const std::string head = buffer.substr(0, end);
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    if (const size_t at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
  }
  const size_t from = head.find(' ') + 1;
  path = head.substr(from, head.find(' ', from) - from);
  while (buffer.size() < end + 4 + length) {
    if (!fill()) return false;
  }
  buffer.erase(0, end + 4 + length);
  return true;
}

bool write_all(SSL* ssl, std::string_view bytes) {
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// One HTTP/2 connection's streams: each request's path names its body size
// ("/hold": a body that never comes).
struct Http2Connection {
  SSL* ssl;
  std::atomic<std::size_t>* body_bytes_sent;
  std::atomic<int>* requests;
  std::function<void(const std::string&)> on_answer;
  int end_after = 0;  // requests before GOAWAY; 0: never
  int received = 0;
  int batch = 0;  // replies held until that many requests are in (see TlsServer::Options)
  bool content_length = false;  // replies declare their length
  bool json = false;            // replies are JSON documents (see TlsServer::Options)
  bool last_unanswered = false;  // see TlsServer::Options
  bool goaway_naming_unanswered = false;  // see TlsServer::Options
  bool ending = false;           // the connection closes once what is queued is sent
  std::int32_t goaway_last = 0;  // the last stream its GOAWAY named (0: none sent)
  int declared_extra = 0;        // see TlsServer::Options
  std::vector<std::int32_t> held;
  std::string out;  // frames to send, written together
  struct Stream {
    std::size_t size = 0;
    std::size_t offset = 0;
    std::string path;
    std::string json;  // the body, when a JSON document
  };
  std::map<std::int32_t, Stream> streams;
};

constexpr std::size_t kHeldBody = SIZE_MAX;
constexpr std::size_t kHttp2WriteBytes = 64 * 1024;

nghttp2_session_callbacks* http2_callbacks() {
  static nghttp2_session_callbacks* callbacks = [] {
    nghttp2_session_callbacks* made = nullptr;
    require(nghttp2_session_callbacks_new(&made) == 0, "HTTP/2 callbacks");
    nghttp2_session_callbacks_set_send_callback(
        made, [](nghttp2_session*, const uint8_t* data, size_t length, int, void* user) -> ssize_t {
          // Frames go out together, a few at a time: what is made waits
          // little for the socket, as when written one by one.
          auto& out = static_cast<Http2Connection*>(user)->out;
          if (out.size() >= kHttp2WriteBytes && static_cast<Http2Connection*>(user)->batch == 0) {
            return NGHTTP2_ERR_WOULDBLOCK;
          }
          out.append(reinterpret_cast<const char*>(data), length);
          return static_cast<ssize_t>(length);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        made,
        [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
           const uint8_t* value, size_t value_length, uint8_t, void* user) -> int {
          auto* c = static_cast<Http2Connection*>(user);
          if (frame->hd.type == NGHTTP2_HEADERS &&
              std::string_view(reinterpret_cast<const char*>(name), name_length) == ":path") {
            const std::string path(reinterpret_cast<const char*>(value), value_length);
            auto& stream = c->streams[frame->hd.stream_id];
            stream.size = path == "/hold" ? kHeldBody : std::strtoull(path.c_str() + 1, nullptr, 10);
            stream.path = path;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        made, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) -> int {
          auto* c = static_cast<Http2Connection*>(user);
          const bool request_ended = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                                     (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
          if (!request_ended || !c->streams.contains(frame->hd.stream_id)) return 0;
          // A request on a stream above the last a GOAWAY named is never acted
          // on: the GOAWAY said so.
          if (c->goaway_last != 0 && frame->hd.stream_id > c->goaway_last) return 0;
          c->requests->fetch_add(1);
          c->on_answer(c->streams[frame->hd.stream_id].path);
          if (++c->received == c->end_after && c->last_unanswered) {
            if (c->goaway_naming_unanswered) {
              nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR, nullptr, 0);
              c->goaway_last = frame->hd.stream_id;
            }
            c->ending = true;
            return 0;
          }
          if (c->ending) return 0;
          if (c->received == c->end_after) {
            nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR, nullptr, 0);
            c->goaway_last = frame->hd.stream_id;
          }
          std::vector<std::int32_t> answered{frame->hd.stream_id};
          if (c->batch > 0) {
            c->held.push_back(frame->hd.stream_id);
            if (static_cast<int>(c->held.size()) < c->batch) return 0;
            answered = std::exchange(c->held, {});
          }
          const auto field = [](std::string_view name, std::string_view value) {
            const auto bytes = [](std::string_view text) {
              return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(text.data()));
            };
            return nghttp2_nv{bytes(name), bytes(value), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
          };
          nghttp2_data_provider body{};
          body.read_callback = [](nghttp2_session*, std::int32_t stream_id, uint8_t* out, size_t length,
                                  uint32_t* flags, nghttp2_data_source*, void* user) -> ssize_t {
            auto* c = static_cast<Http2Connection*>(user);
            auto& stream = c->streams[stream_id];
            if (stream.size == kHeldBody) return NGHTTP2_ERR_DEFERRED;
            const std::size_t n = std::min(length, stream.size - stream.offset);
            if (stream.json.empty()) {
              const std::string bytes = numbered_bytes(stream.offset, n);
              std::memcpy(out, bytes.data(), n);
            } else {
              std::memcpy(out, stream.json.data() + stream.offset, n);
            }
            stream.offset += n;
            c->body_bytes_sent->fetch_add(n);
            // A server declaring more than it sends ends the stream in a frame of its own, after the body's.
            if (stream.offset == stream.size && (n == 0 || c->declared_extra == 0)) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
          };
          for (const std::int32_t stream_id : answered) {
            // nghttp2 copies the fields as it submits them.
            auto& stream = c->streams[stream_id];
            if (c->json && stream.size != kHeldBody) {
              stream.json = "{\"n\":\"" + numbered_bytes(0, stream.size) + "\"}";
              stream.size = stream.json.size();
            }
            const std::string length = std::to_string(stream.size + static_cast<std::size_t>(c->declared_extra));
            const nghttp2_nv fields[] = {field(":status", "200"), field("content-length", length)};
            const bool declared = c->content_length && stream.size != kHeldBody;
            const std::size_t count = declared ? 2 : 1;
            const int rv = nghttp2_submit_response(session, stream_id, fields, count, &body);
            if (rv != 0) return rv;
          }
          return 0;
        });
    return made;
  }();
  return callbacks;
}

}  // namespace

std::string numbered_bytes(std::size_t offset, std::size_t size) {
  std::string out;
  out.reserve(size + 32);
  char record[24];  // room for any size_t; the records stay within 10^15
  for (std::size_t at = offset / 16 * 16; out.size() < size + (offset % 16); at += 16) {
    std::snprintf(record, sizeof record, "%015zu\n", at / 16);
    out.append(record, 16);
  }
  return out.substr(offset % 16, size);
}

void TlsServer::serve_http2(ssl_st* ssl) {
  const auto on_answer = [this](const std::string& path) {
    std::lock_guard lock(mutex_);
    ++answered_[path];
  };
  Http2Connection connection{
      ssl, &body_bytes_sent_, &requests_, on_answer, end_after_, 0, options_.batch, options_.content_length,
      options_.json, options_.last_unanswered, options_.goaway_naming_unanswered, false, 0,
      options_.declared_extra, {}, {}, {}};
  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new(&session, http2_callbacks(), &connection) != 0) return;
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  // Blocking: send all that flow control allows, then wait for the client.
  while (!stopping_ && (nghttp2_session_want_read(session) || nghttp2_session_want_write(session))) {
    bool sent = true;
    while (sent) {
      sent = nghttp2_session_send(session) == 0;
      if (!sent || connection.out.empty()) break;  // nothing more until the client says more
      sent = write_all(ssl, std::exchange(connection.out, {}));
    }
    if (!sent) break;
    char buffer[16384];
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    if (nghttp2_session_mem_recv(session, bytes, static_cast<size_t>(n)) < 0) break;
    if (connection.ending) {
      if (nghttp2_session_send(session) == 0 && !connection.out.empty()) write_all(ssl, std::exchange(connection.out, {}));
      if (options_.reset_unanswered) {
        const linger reset{1, 0};
        ::setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        break;
      }
      SSL_shutdown(ssl);
      break;
    }
  }
  nghttp2_session_del(session);
}

void TlsServer::serve_http1(ssl_st* ssl, int fd, unsigned generation) {
  {
    std::lock_guard lock(mutex_);
    http1_fds_.push_back(fd);
    // Ended abruptly since its handshake, after end_http1 ended the others.
    if (ended_since(generation) && ending_ == Ending::Abruptly) ::shutdown(fd, SHUT_RDWR);
  }
  std::string buffer;
  std::string path;
  int answered = 0;
  // Ended, a connection waiting for its next request ends at once; one still
  // waiting for its first answers it.
  const std::function<bool()> idle_ends = [&] { return answered > 0 && ended_since(generation); };
  while (!stopping_ && read_request(ssl, fd, buffer, path, idle_ends)) {
    ++answered;
    requests_.fetch_add(1);
    if (reply_ == Reply::Never) {
      char ignored[256];
      while (SSL_read(ssl, ignored, sizeof ignored) > 0) {
      }
      break;
    }
    if (options_.answer_delay.count() > 0) std::this_thread::sleep_for(options_.answer_delay);
    const bool close = reply_ == Reply::OkThenClose;
    std::string reply;
    if (reply_ == Reply::Numbered) {
      const std::size_t size = std::strtoull(path.c_str() + 1, nullptr, 10);
      reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      reply += numbered_bytes(0, size);
      body_bytes_sent_.fetch_add(size);
    } else {
      reply = close ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                    : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    }
    if (!write_all(ssl, reply) || close || answered == end_after_ || ended_since(generation)) {
      SSL_shutdown(ssl);
      break;
    }
  }
  std::lock_guard lock(mutex_);
  std::erase(http1_fds_, fd);
}

int TlsServer::answered(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto found = answered_.find(path);
  return found == answered_.end() ? 0 : found->second;
}

void TlsServer::offer(Offer offer) { offer_ = offer; }

void TlsServer::end_http1(Ending ending) {
  std::lock_guard lock(mutex_);
  ending_ = ending;
  generation_.fetch_add(1);
  if (ending == Ending::Abruptly) {
    for (int fd : http1_fds_) ::shutdown(fd, SHUT_RDWR);
  }
}

const std::string& loopback_ca_file() { return identity().ca_file; }

ssl_ctx_st* loopback_tls_context() { return identity().context.get(); }

TlsServer::TlsServer(Reply reply, int end_after) : TlsServer(reply, Options{.end_after = end_after}) {}

TlsServer::TlsServer(Reply reply, Options options)
    : reply_(reply),
      options_(options),
      end_after_(options.end_after),
      offer_(reply == Reply::Http2Numbered ? Offer::Http2 : options.offer) {
  identity();
  // OpenSSL writes to its sockets with write(): a client that went away
  // would end this whole process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  listener_ = listen_on_loopback(port_, "TlsServer");
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::unique_lock lock(mutex_);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  all_closed_.wait(lock, [this] { return open_fds_.empty(); });
}

std::string TlsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TlsServer::accept_loop() {
  while (!stopping_) {
    pollfd wait{listener_, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int n = connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    // Detached, so that a server taking thousands of connections holds no
    // finished threads; the destructor waits for every one to close.
    std::thread([this, fd, n] { serve(fd, n); }).detach();
  }
}

void TlsServer::serve(int fd, int n) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(identity().context.get()));
  SSL_set_fd(ssl.get(), fd);
  // Read before the offer, which changes before the HTTP/1.1 connections
  // are ended: one offered the new protocol is never ended as one of the old.
  const unsigned generation = generation_.load();
  Offer offer = offer_.load();
  if (offer == Offer::Alternating) offer = n % 2 == 0 ? Offer::Http2 : Offer::Http11;
  if (offer == Offer::Http2) SSL_set_app_data(ssl.get(), this);  // offers HTTP/2 alone
  if (options_.handshake_delay.count() > 0 && n >= options_.fast_handshakes) {
    std::this_thread::sleep_for(options_.handshake_delay);
  }
  if (SSL_accept(ssl.get()) == 1) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl.get(), &protocol, &length);
    if (std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2") {
      serve_http2(ssl.get());
    } else if (reply_ != Reply::Http2Numbered) {
      serve_http1(ssl.get(), fd, generation);
    }
  }
  ssl.reset();
  // Closed as servers close: what the client sent meanwhile is read and
  // dropped first, so that the close is not a reset that loses the last
  // replies on their way; unless told to close at once.
  if (!options_.close_at_once) {
    ::shutdown(fd, SHUT_WR);
    for (char drained[4096];;) {
      pollfd wait{fd, POLLIN, 0};
      if (stopping_ || ::poll(&wait, 1, 100) <= 0 || ::read(fd, drained, sizeof drained) <= 0) break;
    }
  }
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
  all_closed_.notify_all();
}

}  // namespace corvane::testing
