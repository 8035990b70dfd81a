#include "client/http_reply.h"

#include <utility>

#include "json/reader.h"
#include "protocol/http/client.h"
#include "runtime/async.h"
#include "text/utf8.h"

namespace corvane {
namespace {

bool is_header_text(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept {
  if (!is_header_text(value)) return std::nullopt;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::optional<std::string> pick_request_id(std::optional<std::string_view> x_request_id,
                                           std::optional<std::string_view> request_id) {
  if (x_request_id && is_header_text(*x_request_id)) return std::string(*x_request_id);
  if (request_id && is_header_text(*request_id)) return std::string(*request_id);
  return std::nullopt;
}

runtime::Async<gateway::Result<HttpReply>> read_reply(http::Response response, std::string_view provider) {
  HttpReply reply;
  reply.status = response.status();
  if (auto value = response.header("retry-after")) reply.retry_after = parse_retry_after(*value);
  reply.request_id = pick_request_id(response.header("x-request-id"), response.header("request-id"));
  // A provider's reply is a JSON document (an error page may not be): one
  // whose connection failed after its last byte is whole.
  auto body = co_await response.read_to_end(&json::is_whole_document);
  if (!body) {
    co_return std::unexpected(
        gateway::Error(gateway::Error::Network{std::string(provider), {body.error().code, std::move(body.error().message)}}));
  }
  // A body that is UTF-8 already is kept as it came: a copy would double the
  // memory of a reply near the body limit.
  if (text::validate(*body)) {
    reply.body = text::lossy_utf8(*body);
  } else {
    reply.body = std::move(*body);
  }
  co_return reply;
}

}  // namespace corvane
