// TEMPORARY stand-in for the three JSON-text operations, so the extension
// module can be built and exercised before they land. It posts the request as
// given to the first configured provider's base_url, with no roster,
// translation or failover. Delete this file once json_client.cc exists.
#include <string>
#include <utility>

#include "config.h"
#include "core.h"
#include "protocol/http/client.h"
#include "runtime/async.h"
#include "runtime/fair_mutex.h"
#include "text/concat.h"

namespace corvane {

// Read state shared by every next_chunk call on one stream: buffer holds bytes received but not
// yet split into events, and ended marks that no further data will be returned. The FairMutex
// keeps reads on the same stream one at a time.
class OpenStream {
 public:
  explicit OpenStream(http::Response r) : response(std::move(r)) {}
  http::Response response;
  runtime::FairMutex mutex;
  std::string buffer;
  bool ended = false;
};

namespace {

// Used both for a failed send and for a failed body read.
gateway::Error network(const std::string& message) {
  return gateway::Error::Network{"stand-in", gateway::NetworkFailure{0, message}};
}

// A non-2xx reply as a provider error carrying the status and the raw response body as its
// message.
gateway::Error provider_error(std::uint16_t status, std::string body) {
  gateway::ProviderError e;
  e.provider = "stand-in";
  e.status = status;
  e.message = std::move(body);
  return gateway::Error::provider_other(std::move(e));
}

// The URL is the first provider's base_url plus "/chat/completions"; with no providers, or a first
// one without base_url, it is just "/chat/completions". Any response that arrives is returned
// whatever its status; only a failed send becomes an error.
runtime::Async<std::expected<http::Response, gateway::Error>> post(const Client& client, std::string body) {
  http::Request request;
  const auto& providers = client.config().providers;
  std::string base = providers && !providers->entries.empty()
                         ? providers->entries.front().second.base_url.value_or("")
                         : std::string();
  request.url = text::concat(base, "/chat/completions");
  request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(body);
  auto sent = co_await client.http()->send(std::move(request));
  if (!sent) co_return std::unexpected(network(sent.error().message));
  co_return std::move(*sent);
}

}  // namespace

namespace json_client {

runtime::Async<std::expected<std::string, std::string>> chat_completions(std::shared_ptr<const Client> client,
                                                                        std::string request_json) {
  auto response = co_await post(*client, std::move(request_json));
  if (!response) co_return std::unexpected(response.error().to_wire_json());
  auto body = co_await response->read_to_end();
  if (!body) co_return std::unexpected(network(body.error().message).to_wire_json());
  // Integer division groups statuses by class: 404 / 100 is 4, so it is an error, while 204 / 100
  // is 2, so it passes.
  if (response->status() / 100 != 2) {
    co_return std::unexpected(provider_error(response->status(), std::move(*body)).to_wire_json());
  }
  co_return std::move(*body);
}

runtime::Async<std::expected<std::shared_ptr<OpenStream>, std::string>> chat_completions_stream(
    std::shared_ptr<const Client> client, std::string request_json) {
  auto response = co_await post(*client, std::move(request_json));
  if (!response) co_return std::unexpected(response.error().to_wire_json());
  // A body that cannot be read falls back to an empty message via value_or rather than a network
  // error.
  if (response->status() / 100 != 2) {
    auto body = co_await response->read_to_end();
    co_return std::unexpected(provider_error(response->status(), body.value_or("")).to_wire_json());
  }
  co_return std::make_shared<OpenStream>(std::move(*response));
}

// Splits the body into events at blank lines. With buffer "data: {}\n\ndata: [DONE]\n\n", the
// first call returns "{}" and the second meets [DONE], sets ended and returns an empty optional.
// Events without the "data: " prefix are skipped.
runtime::Async<std::expected<std::optional<std::string>, std::string>> next_chunk(std::shared_ptr<OpenStream> stream) {
  // The lock is held across the awaited reads so two callers never edit the buffer at once.
  auto guard = co_await stream->mutex.lock();
  while (!stream->ended) {
    auto end = stream->buffer.find("\n\n");
    if (end != std::string::npos) {
      std::string event = stream->buffer.substr(0, end);
      stream->buffer.erase(0, end + 2);
      if (!event.starts_with("data: ")) continue;
      std::string data = event.substr(6);
      if (data == "[DONE]") break;
      co_return std::optional<std::string>(std::move(data));
    }
    auto piece = co_await stream->response.next_chunk();
    // A failed read marks the stream ended, so later calls return the end instead of reading
    // again.
    if (!piece) {
      stream->ended = true;
      co_return std::unexpected(network(piece.error().message).to_wire_json());
    }
    // An empty piece means the body is over; a partial event left in the buffer is dropped.
    if (!*piece) break;
    stream->buffer += **piece;
  }
  stream->ended = true;
  co_return std::optional<std::string>();
}

}  // namespace json_client

}  // namespace corvane
