// One POST through an HTTP client, read whole, as text the tests compare:
// "<status> <body>", or what failed ("send: ..." or "body: ...").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/http/client.h"
#include "runtime/async.h"

namespace corvane::testing {

inline runtime::Async<std::string> post_and_read(std::shared_ptr<http::Client> client, std::string url,
                                                 bool (*whole_as_it_stands)(std::string_view) = nullptr) {
  auto request = http::Request{http::Method::Post, std::move(url), {}, "{}"};
  auto response = co_await client->send(std::move(request));
  if (!response) co_return "send: " + response.error().message;
  auto body = co_await response->read_to_end(whole_as_it_stands);
  if (!body) co_return "body: " + body.error().message;
  co_return std::to_string(response->status()) + " " + *body;
}

}  // namespace corvane::testing
