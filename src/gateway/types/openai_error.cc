/*
 * Turns an Error into the OpenAI-shaped wire record. from_error takes the kind's fixed code, type
 * and status from WIRE_KINDS, fills the slots the table leaves open from the provider's reply when
 * the error carries one, copies its retry and request-id headers, and only then derives the class
 * from the final status. to_json writes every member, using null for the unset ones, and
 * to_wire_json chains the two.
 */
#include "gateway/types/openai_error.h"

#include <array>
#include <utility>

#include "gateway/types/visitor.h"
#include "json/value.h"
#include "json/writer.h"

namespace corvane::gateway {
namespace {

using Kind = Error::Kind;

// The code, type and status each kind stands for. The provider kinds that pass
// on the provider's own code, type or status say so and read it from the reply.
struct WireKind {
  std::string_view code;  // empty: the provider's code (possibly none)
  std::string_view type;  // empty: the provider's error type, else "api_error"
  std::uint16_t status;   // 0: the provider's status; for Network: none
};

// Indexed by the kind's ordinal, so rows must follow the order of Error::Kind. A row left out
// would be value-initialised (empty code and type, status 0) and read as taking everything from
// the provider.
constexpr std::array<WireKind, Error::KIND_COUNT> WIRE_KINDS = {{
    {"invalid_request", "invalid_request_error", 400},               // InvalidInput
    {"invalid_request", "invalid_request_error", 400},               // UnknownModel
    {"invalid_api_key", "invalid_request_error", 401},               // MissingApiKey
    {"credential_resolution_failed", "invalid_request_error", 401},  // CredentialResolution
    {"provider_not_declared", "invalid_request_error", 400},         // ProviderNotDeclared
    {"connection_error", "api_connection_error", 0},                 // Network
    {"decode_error", "api_error", 502},                              // Decode
    {"stream_truncated", "api_error", 502},                          // StreamTruncated
    {"stream_stalled", "api_error", 504},                            // StreamStalled
    {"not_implemented", "api_error", 501},                           // NotImplemented
    {"internal_error", "server_error", 500},                         // Internal
    {"invalid_roster", "server_error", 500},                         // InvalidRoster
    {"rate_limit_exceeded", "rate_limit_error", 429},                // RateLimited
    {"insufficient_quota", "insufficient_quota", 429},               // InsufficientQuota
    {"server_error", "server_error", 503},                           // Overloaded
    {"", "server_error", 0},                                         // ProviderServer
    {"context_length_exceeded", "invalid_request_error", 400},       // ContextLengthExceeded
    {"content_filter", "invalid_request_error", 400},                // ContentFiltered
    {"invalid_api_key", "invalid_request_error", 401},               // Authentication
    {"", "invalid_request_error", 403},                              // PermissionDenied
    {"model_not_found", "invalid_request_error", 404},               // NotFound
    {"", "invalid_request_error", 400},                              // InvalidRequest
    {"", "", 0},                                                     // ProviderOther
    {"candidates_exhausted", "server_error", 503},                   // CandidatesExhausted
    {"deadline_exceeded", "server_error", 504},                      // DeadlineExceeded
}};

// Indexed by the ErrorClass ordinal, so the order must match that enum's declaration.
constexpr std::array<std::string_view, 10> CLASS_NAMES = {
    "api_connection", "api_status", "bad_request",          "authentication", "permission_denied",
    "not_found",      "conflict",   "unprocessable_entity", "rate_limit",     "internal_server",
};

// An absent value is written as JSON null, which keeps the member present.
json::Value optional_string(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

}  // namespace

// There is no bounds check; c must be one of the declared enumerators.
std::string_view error_class_name(ErrorClass c) noexcept { return CLASS_NAMES[static_cast<std::size_t>(c)]; }

ErrorClass error_class_for(std::optional<std::uint16_t> status) noexcept {
  if (!status) return ErrorClass::ApiConnection;
  switch (*status) {
    case 400: return ErrorClass::BadRequest;
    case 401: return ErrorClass::Authentication;
    case 403: return ErrorClass::PermissionDenied;
    case 404: return ErrorClass::NotFound;
    case 409: return ErrorClass::Conflict;
    case 422: return ErrorClass::UnprocessableEntity;
    case 429: return ErrorClass::RateLimit;
    // For example, 418 and any status below 400 give ApiStatus, while 502 gives InternalServer.
    default: return *status >= 500 ? ErrorClass::InternalServer : ErrorClass::ApiStatus;
  }
}

OpenAiError OpenAiError::from_error(const Error& error) {
  const WireKind& wire = WIRE_KINDS[static_cast<std::size_t>(error.kind())];
  OpenAiError out;
  out.message = error.to_string();
  out.type = wire.type;
  // An empty table code, or a status of 0, leaves the optional unset. Without a provider reply it
  // stays unset, and no status then yields ApiConnection.
  if (!wire.code.empty()) out.code = std::string(wire.code);
  if (wire.status != 0) out.status = wire.status;

  // Reply values fill only the slots the table left open. For example, PermissionDenied keeps 403
  // but takes the reply's code.
  if (const ProviderError* reply = error.provider_error()) {
    if (wire.code.empty()) out.code = reply->code;
    // Only the ProviderOther row has an empty type; a reply without one gets "api_error".
    if (wire.type.empty()) out.type = reply->error_type.value_or("api_error");
    if (wire.status == 0) out.status = reply->status;
    if (reply->retry_after) out.headers.emplace("retry-after", std::to_string(*reply->retry_after));
    if (reply->request_id) out.headers.emplace("x-request-id", *reply->request_id);
  }
  // The class comes from the final status, so a provider's own status drives it. For example,
  // ProviderServer with reply status 502 gives InternalServer.
  out.error_class = error_class_for(out.status);
  return out;
}

std::string OpenAiError::to_json() const {
  json::Object headers_json;
  // The map iterates in key order, so "retry-after" is written before "x-request-id".
  for (const auto& [name, value] : headers) headers_json.push_back_new(name, value);

  json::Object error_json;
  error_json.push_back_new("message", message);
  error_json.push_back_new("type", type);
  error_json.push_back_new("param", optional_string(param));
  error_json.push_back_new("code", optional_string(code));

  json::Object record;
  record.push_back_new("class", error_class_name(error_class));
  record.push_back_new("status", status ? json::Value(*status) : json::Value(nullptr));
  record.push_back_new("headers", std::move(headers_json));
  record.push_back_new("error", std::move(error_json));
  return json::to_string(json::Value(std::move(record)));
}

std::string Error::to_wire_json() const { return OpenAiError::from_error(*this).to_json(); }

}  // namespace corvane::gateway
