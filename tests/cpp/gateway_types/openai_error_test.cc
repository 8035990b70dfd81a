/*
 * Tests that each error kind renders as one exact wire JSON record: a class, an HTTP status or
 * null, the response headers in key order, and an OpenAI-style error body. The record's class is
 * checked against its status across the status ranges. Provider replies are built by reply() on
 * top of the provider_reply fixture, and OpenAiError::from_error is checked to give the same
 * fields as plain members. The comparisons are whole-string, so any change in key order, spacing,
 * null fields or escaping fails them.
 */
#include "gateway/types/openai_error.h"

#include <gtest/gtest.h>

#include "gateway_types/error_fixtures.h"

namespace corvane::gateway {
namespace {

// Builds a reply from provider "p" with status `status` and message "m", then overwrites its code
// and error type with exactly the values passed. Left at nullopt, those fields are absent, and the
// rendered code becomes null unless the kind supplies its own; reply(400) under invalid_request,
// for example, gives "code":null.
ProviderError reply(std::uint16_t status, std::optional<std::string> code = std::nullopt,
                    std::optional<std::string> type = std::nullopt) {
  ProviderError e = provider_reply("p", status, "m");
  e.code = std::move(code);
  e.error_type = std::move(type);
  return e;
}

TEST(WireErrorRecord, EveryKindByteExact) {
  // A retry_after of 7 and a request id surface as the headers "retry-after":"7" and
  // "x-request-id":"req_1".
  ProviderError with_headers = reply(429, "rate_limit_exceeded", "requests");
  with_headers.retry_after = 7;
  with_headers.request_id = "req_1";
  ProviderError id_only = reply(404, "model_not_found", "invalid_request_error");
  // The space is kept: the header value is written as given ("req 2"), not encoded.
  id_only.request_id = "req 2";

  // Each case pairs an error with the full text it must render to. In this table the written
  // status comes from the kind rather than the provider's reply whenever the two differ:
  // insufficient_quota from a 402 is written as 429, overloaded from a 529 as 503, and
  // permission_denied from a 200 as 403. provider_server and provider_other keep the provider's
  // status, so a 200 there lands in class api_status.
  const struct {
    // Built by the plain-struct kinds (InvalidInput, Network, and so on) or by the classifying
    // factories that take a ProviderError.
    Error error;
    std::string_view json;
  } cases[] =
      {
          {Error::InvalidInput{"bad"},
           R"({"class":"bad_request","status":400,"headers":{},"error":{"message":"invalid input: bad","type":"invalid_request_error","param":null,"code":"invalid_request"}})"},
          {Error::UnknownModel{"x"},
           R"({"class":"bad_request","status":400,"headers":{},"error":{"message":"invalid model string 'x': no registered model spec","type":"invalid_request_error","param":null,"code":"invalid_request"}})"},
          // No provider was called, yet these stand for 401.
          {Error::MissingApiKey{"p", "P_KEY"},
           R"({"class":"authentication","status":401,"headers":{},"error":{"message":"missing API key for p: set the P_KEY environment variable","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})"},
          {Error::CredentialResolution{"p", "d"},
           R"({"class":"authentication","status":401,"headers":{},"error":{"message":"could not resolve credentials for p: d","type":"invalid_request_error","param":null,"code":"credential_resolution_failed"}})"},
          {Error::ProviderNotDeclared{"p", "m"},
           R"({"class":"bad_request","status":400,"headers":{},"error":{"message":"p is not declared on this client: add it to `providers` in the client configuration, or route m to a provider that is","type":"invalid_request_error","param":null,"code":"provider_not_declared"}})"},
          {Error::Network{"p", {7, "refused"}},
           R"({"class":"api_connection","status":null,"headers":{},"error":{"message":"network error talking to p: refused","type":"api_connection_error","param":null,"code":"connection_error"}})"},
          {Error::Decode{"p", "d"},
           R"({"class":"internal_server","status":502,"headers":{},"error":{"message":"could not decode p response: d","type":"api_error","param":null,"code":"decode_error"}})"},
          {Error::StreamTruncated{"p"},
           R"({"class":"internal_server","status":502,"headers":{},"error":{"message":"p ended the stream before it was complete","type":"api_error","param":null,"code":"stream_truncated"}})"},
          {Error::StreamStalled{"p", 30},
           R"({"class":"internal_server","status":504,"headers":{},"error":{"message":"p sent nothing for 30s","type":"api_error","param":null,"code":"stream_stalled"}})"},
          {Error::NotImplemented{"audio on the anthropic renderer"},
           R"({"class":"internal_server","status":501,"headers":{},"error":{"message":"not implemented: audio on the anthropic renderer","type":"api_error","param":null,"code":"not_implemented"}})"},
          {Error::Internal{"x"},
           R"({"class":"internal_server","status":500,"headers":{},"error":{"message":"internal error: x","type":"server_error","param":null,"code":"internal_error"}})"},
          {Error::InvalidRoster{"x"},
           R"({"class":"internal_server","status":500,"headers":{},"error":{"message":"could not load the model roster: x","type":"server_error","param":null,"code":"invalid_roster"}})"},
          // Headers in key order.
          {Error::rate_limited(with_headers),
           R"({"class":"rate_limit","status":429,"headers":{"retry-after":"7","x-request-id":"req_1"},"error":{"message":"p returned HTTP 429: m","type":"rate_limit_error","param":null,"code":"rate_limit_exceeded"}})"},
          {Error::insufficient_quota(reply(402, "x", "billing")),
           R"({"class":"rate_limit","status":429,"headers":{},"error":{"message":"p returned HTTP 402: m","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})"},
          // Classified as overloaded from a 529: written as 503.
          {Error::overloaded(reply(529, std::nullopt, "overloaded_error")),
           R"({"class":"internal_server","status":503,"headers":{},"error":{"message":"p returned HTTP 529: m","type":"server_error","param":null,"code":"server_error"}})"},
          {Error::provider_server(reply(502, "upstream")),
           R"({"class":"internal_server","status":502,"headers":{},"error":{"message":"p returned HTTP 502: m","type":"server_error","param":null,"code":"upstream"}})"},
          // An error event inside an Anthropic stream keeps its 200.
          {Error::provider_server(reply(200, std::nullopt, "api_error")), R"({"class":"api_status","status":200,"headers":{},"error":{"message":"p returned HTTP 200: m","type":"server_error","param":null,"code":null}})"},
          {Error::context_length_exceeded(reply(413)),
           R"({"class":"bad_request","status":400,"headers":{},"error":{"message":"p returned HTTP 413: m","type":"invalid_request_error","param":null,"code":"context_length_exceeded"}})"},
          {Error::content_filtered(reply(400, "content_policy_violation")),
           R"({"class":"bad_request","status":400,"headers":{},"error":{"message":"p returned HTTP 400: m","type":"invalid_request_error","param":null,"code":"content_filter"}})"},
          {Error::authentication(reply(401, "x")),
           R"({"class":"authentication","status":401,"headers":{},"error":{"message":"p returned HTTP 401: m","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})"},
          {Error::permission_denied(reply(403, "forbidden")),
           R"({"class":"permission_denied","status":403,"headers":{},"error":{"message":"p returned HTTP 403: m","type":"invalid_request_error","param":null,"code":"forbidden"}})"},
          {Error::permission_denied(reply(200)),
           R"({"class":"permission_denied","status":403,"headers":{},"error":{"message":"p returned HTTP 200: m","type":"invalid_request_error","param":null,"code":null}})"},
          {Error::not_found(id_only),
           R"({"class":"not_found","status":404,"headers":{"x-request-id":"req 2"},"error":{"message":"p returned HTTP 404: m","type":"invalid_request_error","param":null,"code":"model_not_found"}})"},
          // The provider's code is kept, its 422 is not.
          {Error::invalid_request(reply(422, "bad_param")),
           R"({"class":"bad_request","status":400,"headers":{},"error":{"message":"p returned HTTP 422: m","type":"invalid_request_error","param":null,"code":"bad_param"}})"},
          {Error::invalid_request(reply(400)),
           R"({"class":"bad_request","status":400,"headers":{},"error":{"message":"p returned HTTP 400: m","type":"invalid_request_error","param":null,"code":null}})"},
          {Error::provider_other(reply(418, "teapot", "brew_error")),
           R"({"class":"api_status","status":418,"headers":{},"error":{"message":"p returned HTTP 418: m","type":"brew_error","param":null,"code":"teapot"}})"},
          {Error::provider_other(reply(418)),
           R"({"class":"api_status","status":418,"headers":{},"error":{"message":"p returned HTTP 418: m","type":"api_error","param":null,"code":null}})"},
          {Error::provider_other(reply(200, std::nullopt, "mystery_error")),
           R"({"class":"api_status","status":200,"headers":{},"error":{"message":"p returned HTTP 200: m","type":"mystery_error","param":null,"code":null}})"},
          {Error::CandidatesExhausted{{"a", "b"}, {Attempt{"a", Error::rate_limited(with_headers)}}},
           R"j({"class":"internal_server","status":503,"headers":{},"error":{"message":"all candidates exhausted for the [\"a\", \"b\"] chain (1 attempted)","type":"server_error","param":null,"code":"candidates_exhausted"}})j"},
          {Error::DeadlineExceeded{{}},
           R"j({"class":"internal_server","status":504,"headers":{},"error":{"message":"failover deadline exceeded (0 attempted)","type":"server_error","param":null,"code":"deadline_exceeded"}})j"},
      };
  // One flag per kind: the check after the loop fails for any kind that has no case above, so a
  // newly added kind needs a row in the table.
  bool seen[Error::KIND_COUNT] = {};
  for (const auto& c : cases) {
    // kind() is cast to an index below KIND_COUNT to mark that kind as covered.
    seen[static_cast<std::size_t>(c.error.kind())] = true;
    EXPECT_EQ(c.error.to_wire_json(), c.json);
  }
  // The failure output names the uncovered kind by its number.
  for (std::size_t k = 0; k < Error::KIND_COUNT; ++k) EXPECT_TRUE(seen[k]) << "kind " << k;
}

TEST(WireErrorRecord, MessageIsEscapedAsJsonWithUtf8Kept) {
  // The message mixes HTML, double quotes, a newline, a tab, a trailing backslash and non-ASCII
  // letters, all passed through the provider's message.
  const Error e = Error::provider_server(provider_reply("p", 502, "<h1>\"Bad\"</h1>\n\tcafé ✓\\"));
  EXPECT_EQ(
      e.to_wire_json(),
      R"({"class":"internal_server","status":502,"headers":{},"error":{"message":"p returned HTTP 502: <h1>\"Bad\"</h1>\n\tcafé ✓\\","type":"server_error","param":null,"code":null}})");
}

TEST(WireErrorRecord, ClassFollowsTheStatus) {
  // nullopt means no HTTP status at all, as after a connection failure, and maps to
  // api_connection. Only 400, 401, 403, 404, 409, 422 and 429 have named classes; any other status
  // below 500 (100, 302, 402, 408, 499) is api_status. Every status from 500 up, including 529 and
  // 600, is internal_server.
  const std::pair<std::optional<std::uint16_t>, std::string_view> cases[] = {
      {std::nullopt, "api_connection"},
      {100, "api_status"},
      {200, "api_status"},
      {302, "api_status"},
      {400, "bad_request"},
      {401, "authentication"},
      {402, "api_status"},
      {403, "permission_denied"},
      {404, "not_found"},
      {408, "api_status"},
      {409, "conflict"},
      {422, "unprocessable_entity"},
      {429, "rate_limit"},
      {499, "api_status"},
      {500, "internal_server"},
      {529, "internal_server"},
      {599, "internal_server"},
      {600, "internal_server"},
  };
  for (const auto& [status, name] : cases) {
    // value_or(0) only labels the nullopt case as 0 in the failure message.
    EXPECT_EQ(error_class_name(error_class_for(status)), name) << status.value_or(0);
  }
}

TEST(WireErrorRecord, FromErrorBuildsThePlainRecord) {
  ProviderError r = reply(503, "c", "t");
  // A zero retry_after is not treated as absent: it still produces a "retry-after":"0" header.
  r.retry_after = 0;
  // Overloaded keeps a 503 as 503, and here also drops the provider's code "c" and type "t" in
  // favour of its own.
  const OpenAiError record = OpenAiError::from_error(Error::overloaded(r));
  EXPECT_EQ(record.message, "p returned HTTP 503: m");
  EXPECT_EQ(record.type, "server_error");
  EXPECT_EQ(record.param, std::nullopt);
  // The code is the kind's fixed "server_error", not the provider's "c".
  EXPECT_EQ(record.code, "server_error");
  EXPECT_EQ(record.headers, (std::map<std::string, std::string>{{"retry-after", "0"}}));
  EXPECT_EQ(record.status, 503);
  // The class follows the 503 status, giving InternalServer.
  EXPECT_EQ(record.error_class, ErrorClass::InternalServer);
}

}  // namespace
}  // namespace corvane::gateway
