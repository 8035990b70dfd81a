#include "protocol/http/multi.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include "protocol/http/host_gate.h"
#include "protocol/http/transfer.h"

extern "C" {
static int corvane_http_on_socket(CURL*, curl_socket_t socket, int what, void* multi, void*) {
  static_cast<corvane::http::detail::Multi*>(multi)->watch(socket, what);
  return 0;
}
static curl_socket_t corvane_http_refuse_socket(void*, curlsocktype, struct curl_sockaddr*) {
  return CURL_SOCKET_BAD;
}
static int corvane_http_on_timer(CURLM*, long timeout_ms, void* multi) {
  static_cast<corvane::http::detail::Multi*>(multi)->schedule(timeout_ms);
  return 0;
}
int corvane_http_close_socket(void* multi, curl_socket_t socket) {
  return static_cast<corvane::http::detail::Multi*>(multi)->close_socket(socket);
}
}

namespace corvane::http::detail {

struct Multi::Watch {
  explicit Watch(asio::io_context& io) : descriptor(io) {}
  asio::posix::basic_stream_descriptor<IoExecutor> descriptor;
  curl_socket_t socket = CURL_SOCKET_BAD;
  int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool waited_to_write = false;
  bool gone = false;
};


std::expected<std::unique_ptr<Multi>, Failure> Multi::create(asio::io_context& io, std::shared_ptr<Share> share,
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

Multi::~Multi() {
  idle_->forget(*this);
  end_sweep();
  multi_.reset();
  run_after_sweep();  // those waiting for this pool to let go of descriptors: it has
  // A wait that ended before now has its handler queued already, which
  // cancelling no longer reaches: each handler asks `alive_` first.
  timer_.cancel();
  idle_timer_.cancel();
  sweep_timer_.cancel();
  for (auto& [socket, watch] : watches_) forget(*watch);
}

CURLMcode Multi::add(CURL* easy) {
  const runtime::LibraryCall in;
  const CURLMcode code = curl_multi_add_handle(multi_.get(), easy);
  if (code == CURLM_OK) {
    ++transfers_;
    last_start_ = Clock::now();
  }
  return code;
}

void Multi::remove(const Transfer& transfer) {
  const runtime::LibraryCall in;
  forget_unconnected(transfer);
  curl_multi_remove_handle(multi_.get(), transfer.easy.get());
  drop_unconnected(transfer);
  if (--transfers_ == 0) close_when_idle();
}

bool Multi::join_connection(const std::string& key, const Transfer& transfer) {
  auto& users = users_[key];
  users.push_back(&transfer);
  return users.size() == 1;
}

void Multi::note_goaway(const std::string& key, curl_off_t number, std::int64_t last_stream) {
  if (!users_.contains(key)) return;
  auto [it, added] = goaways_.try_emplace(key, Goaway{number, last_stream});
  if (added) return;
  if (it->second.number != number) {
    it->second = {number, last_stream};
  } else {
    it->second.last_stream = std::min(it->second.last_stream, last_stream);
  }
}

std::optional<std::int64_t> Multi::goaway(const std::string& key, curl_off_t number) const {
  const auto found = goaways_.find(key);
  if (found == goaways_.end() || found->second.number != number) return std::nullopt;
  return found->second.last_stream;
}

bool Multi::may_keep(const std::string& key, bool first, int local_port,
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

bool Multi::leave_connection(const std::string& key, const Transfer& transfer, bool moving) {
  const auto found = users_.find(key);
  if (found == users_.end()) return false;
  std::erase(found->second, &transfer);
  if (!found->second.empty()) return false;
  users_.erase(found);
  goaways_.erase(key);
  // Still open once its exchange is over: libcurl keeps it in its pool,
  // for a transfer held back to take.
  if (const curl_socket_t* socket = named(key); socket != nullptr && !moving) {
    idle_->went_idle(*this, *socket);
    hold_back_.release_held(transfer.host, 1);
  }
  return true;
}

void Multi::act(curl_socket_t socket, int events) {
  {
    const runtime::LibraryCall in;
    int running = 0;
    bound_pool();
    acting_ = true;
    curl_multi_socket_action(multi_.get(), socket, events, &running);
    collect_finished();
    acting_ = false;
  }
  if (to_wake_.empty() || std::exchange(wake_posted_, true)) return;
  // The transfers listed hold this multi: it is alive when this runs.
  asio::post(io_, [this] {
    wake_posted_ = false;
    for (const auto& transfer : std::exchange(to_wake_, {})) transfer->wake();
  });
}

void Multi::wake_later(Transfer& transfer) {
  if (!acting_ && !wake_posted_) {
    transfer.wake();
  } else if (!std::exchange(transfer.wake_queued, true)) {
    to_wake_.push_back(transfer.shared_from_this());
  }
}

void Multi::schedule(long timeout_ms) {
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
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](asio::error_code ec) {
    if (!ec && alive.lock()) act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Multi::watch(curl_socket_t socket, int what) {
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

curl_socket_t Multi::open_socket(const curl_sockaddr& address, Transfer& transfer) {
  if (hold_back_.holds_back(transfer)) {
    transfer.held_back = true;
    return CURL_SOCKET_BAD;
  }
  transfer.held_back = false;
  curl_socket_t socket = CURL_SOCKET_BAD;
  {
    // See forget.
    const std::lock_guard numbers(runtime::process_lock(runtime::ProcessLock::kSocketNumbers));
    socket = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  }
  if (socket == CURL_SOCKET_BAD) return socket;
  // Its number still listed: libcurl closed that socket itself (below).
  if (const auto stale = connections_.find(socket); stale != connections_.end()) drop(stale);
  const auto opened_at = hold_back_.opened(transfer.host);
  gate_->hold_again(transfer.host);
  connections_.insert_or_assign(socket, Socket{{}, transfer.host, true, &transfer, opened_at});
  return socket;
}

void Multi::forget_unconnected(const Transfer& transfer) {
  for (const curl_socket_t socket : transfer.opened) {
    const auto found = connections_.find(socket);
    if (found == connections_.end() || found->second.opener != &transfer || !found->second.name.empty()) continue;
    if (const auto watched = watches_.find(socket); watched != watches_.end()) {
      forget(*watched->second);
      watches_.erase(watched);
    }
  }
}

void Multi::drop_unconnected(const Transfer& transfer) {
  for (const curl_socket_t socket : transfer.opened) {
    const auto found = connections_.find(socket);
    if (found != connections_.end() && found->second.opener == &transfer && found->second.name.empty()) {
      drop(found);
    }
  }
}

void Multi::set_up(const std::vector<curl_socket_t>& opened) {
  for (const curl_socket_t socket : opened) {
    if (const auto found = connections_.find(socket); found != connections_.end())
      done_setting_up(found->second, true);
  }
}

int Multi::close_socket(curl_socket_t socket) {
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

std::expected<MultiHandle, Failure> Multi::new_handle() {
  const runtime::LibraryCall in;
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

void Multi::close_when_idle() {
  idle_since_ = std::chrono::steady_clock::now();
  if (!idle_timer_armed_) close_idle_at(idle_since_ + kIdleAge);
}

void Multi::close_idle_at(std::chrono::steady_clock::time_point due) {
  idle_timer_armed_ = true;
  idle_timer_.expires_at(due);
  idle_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](asio::error_code ec) {
    if (ec || !alive.lock()) return;  // this multi is going, or gone (see the destructor)
    idle_timer_armed_ = false;
    if (transfers_ != 0) return;  // busy again: armed anew when it next goes idle
    if (const auto due = idle_since_ + kIdleAge; std::chrono::steady_clock::now() < due) {
      close_idle_at(due);
      return;
    }
    replace_handle();
  });
}

bool Multi::replace_handle() {
  auto fresh = new_handle();
  if (!fresh) return false;
  end_sweep();
  std::swap(multi_, *fresh);
  bound_ = INT_MAX;
  fresh->reset();
  run_after_sweep();
  return true;
}

void Multi::bound_pool() {
  long bound = INT_MAX;
  if (closed_under() != 0) {
    const std::size_t oldest = std::min(idle_->oldest_closed_under(*this), connections_.size());
    if (oldest != 0) bound = std::max(1L, static_cast<long>(connections_.size() - oldest));
  }
  if (bound == bound_) return;
  if (curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, bound) == CURLM_OK) bound_ = bound;
}

void Multi::on_closed_under(std::function<void()> then) {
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

void Multi::sweep_soon() {
  if (sweeping_ || sweep_timer_armed_) return;
  const auto due = std::max(Clock::now(), last_start_ + kLookInterval);
  sweep_timer_armed_ = true;
  sweep_timer_.expires_at(due);
  sweep_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](asio::error_code ec) {
    if (ec || !alive.lock()) return;  // this multi is going, or gone (see the destructor)
    sweep_timer_armed_ = false;
    sweep();
  });
}

void Multi::sweep() {
  const runtime::LibraryCall in;
  if (!sweep_) sweep_ = new_sweep();
  if (!sweep_ || curl_multi_add_handle(multi_.get(), sweep_.get()) != CURLM_OK) {
    run_after_sweep();  // nothing more to be done for them
    return;
  }
  sweeping_ = true;
  last_start_ = Clock::now();
  swept_from_ = closed_under();
}

bool Multi::end_sweep() {
  if (!std::exchange(sweeping_, false)) return false;
  const runtime::LibraryCall in;
  curl_multi_remove_handle(multi_.get(), sweep_.get());
  return true;
}

void Multi::swept() {
  end_sweep();
  const std::size_t left = closed_under();
  fruitless_sweeps_ = left != 0 && left >= swept_from_ ? fruitless_sweeps_ + 1 : 0;
  run_after_sweep();
  if (left != 0 && fruitless_sweeps_ < kFruitlessSweeps) sweep_soon();
}

void Multi::run_after_sweep() {
  for (auto& then : std::exchange(after_sweep_, {})) then();
}

EasyHandle Multi::new_sweep() {
  EasyHandle easy = new_easy();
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

void Multi::drop(Sockets::iterator listed) {
  if (const auto watched = watches_.find(listed->first); watched != watches_.end()) {
    forget(*watched->second);
    watches_.erase(watched);
  }
  done_setting_up(listed->second, false);
  const std::string host = std::move(listed->second.host);
  connections_.erase(listed);
  hold_back_.closed(host);
  gate_->let_go(host);
}

void Multi::done_setting_up(Socket& socket, bool connected) {
  if (!std::exchange(socket.setting_up, false)) return;
  hold_back_.set_up(socket.host, socket.opened_at, connected);
}

const curl_socket_t* Multi::named(const std::string& key) const {
  const auto found = named_.find(key);
  if (found == named_.end()) return nullptr;
  const auto open = connections_.find(found->second);
  return open != connections_.end() && open->second.name == key ? &found->second : nullptr;
}

curl_socket_t Multi::socket_of(int local_port, const std::vector<curl_socket_t>& opened) const {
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

void Multi::arm(const std::shared_ptr<Watch>& watch) {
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

void Multi::ready(const std::shared_ptr<Watch>& watch, asio::error_code ec, int direction) {
  if (ec && ec != asio::error::operation_aborted) {
    if (watch->wanted == 0) return;  // an idle pooled connection: libcurl finds out when it next uses it
    act(watch->socket, CURL_CSELECT_ERR);
  } else if (!ec && (watch->wanted & direction)) {
    act(watch->socket, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
  }
  if (!watch->gone) arm(watch);
}

// libcurl closes a socket still connecting (one it never published) with
// close() rather than through close_socket, and says it no longer wants it
// only afterwards; another shard may have opened a socket of that number
// meanwhile. Giving up the wait then asks this shard's loop to stop
// watching a number that its loop no longer holds (the kernel dropped the
// closed one), which leaves the other shard's socket alone. The sockets'
// numbers are taken and given up one shard at a time, so that each of these
// steps sees the other's whole.
void Multi::forget(Watch& watch) {
  watch.gone = true;
  asio::error_code ignored;
  const std::lock_guard numbers(runtime::process_lock(runtime::ProcessLock::kSocketNumbers));
  watch.descriptor.cancel(ignored);
  watch.descriptor.release();
}

void Multi::collect_finished() {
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

}  // namespace corvane::http::detail
