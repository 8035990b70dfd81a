#include "protocol/http/share.h"

extern "C" {
static void corvane_http_lock(CURL*, curl_lock_data data, curl_lock_access, void* share) {
  static_cast<corvane::http::detail::Share*>(share)->lock_for(data).lock();
}
static void corvane_http_unlock(CURL*, curl_lock_data data, void* share) {
  static_cast<corvane::http::detail::Share*>(share)->lock_for(data).unlock();
}
}

namespace corvane::http::detail {

std::expected<std::shared_ptr<Share>, Failure> Share::create() {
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

}  // namespace corvane::http::detail
