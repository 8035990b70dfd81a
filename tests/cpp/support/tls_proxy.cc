#include "support/tls_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <stdexcept>

#include "support/loopback_listener.h"
#include "support/tls_server.h"

namespace corvane::testing {
namespace {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool write_plain(int fd, const char* data, std::size_t size) {
  for (std::size_t off = 0; off < size;) {
    const ssize_t put = ::write(fd, data + off, size - off);
    if (put <= 0) return false;
    off += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

TlsProxy::TlsProxy() {
  loopback_tls_context();  // the identity, made before the first client comes
  // Ignoring SIGPIPE for the whole process makes a write to a closed socket return an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  listener_ = listen_on_loopback(port_, "TlsProxy");
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsProxy::~TlsProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
}

std::string TlsProxy::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsProxy::accept_loop() {
  while (!stopping_) {
    pollfd wait{listener_, POLLIN, 0};
    // The 100 ms poll timeout makes the loop recheck stopping_ at least that often.
    if (::poll(&wait, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsProxy::serve(int client) {
  int server = -1;
  {
    // The SSL object is freed when this block ends, before either socket is closed below.
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(loopback_tls_context()));
    SSL_set_fd(ssl.get(), client);
    // A failed handshake goes straight to closing the client.
    if (SSL_accept(ssl.get()) == 1) {
      connections_.fetch_add(1);
      // The CONNECT head, read whole; nothing follows it before the answer.
      std::string head;
      char chunk[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
      }
      const auto line_end = head.find("\r\n");
      const auto colon = head.rfind(':', line_end);
      if (head.starts_with("CONNECT ") && colon != std::string::npos) {
        server = connect_to(static_cast<std::uint16_t>(std::stoi(head.substr(colon + 1))));
      }
      if (server >= 0) {
        {
          std::lock_guard lock(mutex_);
          fds_.push_back(server);
        }
        static const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
        bool open = SSL_write(ssl.get(), kEstablished.data(), static_cast<int>(kEstablished.size())) > 0;
        while (open && !stopping_) {
          // Bytes already decrypted inside the SSL object are invisible to poll on the socket, so
          // they are read without polling first.
          if (SSL_pending(ssl.get()) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 200) < 0) break;
            // The upstream side is served first each round; a read of 0 or an error ends the
            // tunnel.
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
              const ssize_t got = ::read(server, chunk, sizeof chunk);
              open = got > 0 && SSL_write(ssl.get(), chunk, static_cast<int>(got)) == got;
              continue;
            }
            // On a timeout, or when only other events arrived, the loop returns to recheck
            // stopping_.
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          }
          const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
          open = n > 0 && write_plain(server, chunk, static_cast<std::size_t>(n));
        }
      }
    }
  }
  // Descriptors leave fds_ under the lock before they close, so the destructor never shuts down a
  // number already closed here.
  std::lock_guard lock(mutex_);
  if (server >= 0) {
    std::erase(fds_, server);
    ::close(server);
  }
  std::erase(fds_, client);
  ::close(client);
}

}  // namespace corvane::testing
