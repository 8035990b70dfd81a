// What a client's shards share through a libcurl share handle.
//
// Of libcurl this relies on: a share handle may serve easy handles driven on
// several threads at once when it is given lock callbacks, which it calls
// around each use of the data shared; with this libcurl, TLS sessions shared
// so race inside the TLS library, so only DNS answers are.
//
// Internal to the HTTP client's sources: it pulls in Asio. The pool's rules
// are stated once, at the top of client.h.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>

#include "protocol/http/client.h"
#include "protocol/http/libcurl.h"

namespace corvane::http::detail {

// What a client's shards share: DNS answers. Connections, TLS sessions and
// the loaded trust store stay with each shard's multi.
class Share {
 public:
  static std::expected<std::shared_ptr<Share>, Failure> create();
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

}  // namespace corvane::http::detail
