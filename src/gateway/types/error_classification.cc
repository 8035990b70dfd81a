/*
 * Turns a provider's failed HTTP reply into an Error of one provider kind. ErrorBody parses the
 * body once, under a hold budget, and exposes string members of the top level and of the "error"
 * object. A classifier reads "code" and "type" from it and walks a chain of lookups, each
 * answering a kind constructor or null. It then calls the chosen constructor with the
 * ProviderError that ErrorBody::reply assembles. The OpenAI-style path asks a per-provider quirk
 * before each fixed table; the Anthropic-style path uses only its tables. A status fallback always
 * yields a kind, so neither classifier fails.
 */
#include "gateway/types/error_classification.h"

#include <utility>

#include "gateway/types/once_cell.h"
#include "gateway/types/limits.h"
#include "json/hold_budget.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "text/utf8.h"

namespace corvane::gateway {
namespace {

struct KindByWord {
  std::string_view word;
  ProviderKind kind;
};

struct KindByStatus {
  std::uint16_t status;
  ProviderKind kind;
};

// Matched against the error object's string "code", which the OpenAI-style path checks before
// status or type.
constexpr KindByWord OPENAI_CODES[] = {
    {"content_filter", &Error::content_filtered},
    {"content_policy_violation", &Error::content_filtered},
    {"model_not_found", &Error::not_found},
    {"invalid_api_key", &Error::authentication},
    {"insufficient_quota", &Error::insufficient_quota},
    {"billing_hard_limit_reached", &Error::insufficient_quota},
    {"rate_limit_exceeded", &Error::rate_limited},
    {"context_length_exceeded", &Error::context_length_exceeded},
};

// Statuses win over types, e.g. a 429 whose type is "invalid_request_error" still classifies as
// rate_limited.
constexpr KindByStatus OPENAI_STATUSES[] = {
    {401, &Error::authentication},
    {403, &Error::permission_denied},
    {429, &Error::rate_limited},
    {503, &Error::overloaded},
};

constexpr KindByWord OPENAI_TYPES[] = {
    {"api_error", &Error::provider_server},
    {"not_found_error", &Error::not_found},
    {"rate_limit_error", &Error::rate_limited},
    {"overloaded_error", &Error::overloaded},
    {"permission_error", &Error::permission_denied},
    {"authentication_error", &Error::authentication},
    {"invalid_request_error", &Error::invalid_request},
};

// Unlike the OpenAI table, this one maps 402, 404, 413 and 529 directly.
constexpr KindByStatus ANTHROPIC_STATUSES[] = {
    {401, &Error::authentication}, {402, &Error::insufficient_quota},      {403, &Error::permission_denied},
    {404, &Error::not_found},      {413, &Error::context_length_exceeded}, {429, &Error::rate_limited},
    {529, &Error::overloaded},
};

constexpr KindByWord ANTHROPIC_TYPES[] = {
    {"api_error", &Error::provider_server},           {"timeout_error", &Error::provider_server},
    {"billing_error", &Error::insufficient_quota},    {"not_found_error", &Error::not_found},
    {"permission_error", &Error::permission_denied},  {"rate_limit_error", &Error::rate_limited},
    {"overloaded_error", &Error::overloaded},         {"request_too_large", &Error::context_length_exceeded},
    {"authentication_error", &Error::authentication}, {"invalid_request_error", &Error::invalid_request},
};

// A linear scan where the first matching row wins; null when no row matches.
template <std::size_t N>
ProviderKind find_word(const KindByWord (&table)[N], std::string_view word) noexcept {
  for (const KindByWord& row : table) {
    if (row.word == word) return row.kind;
  }
  return nullptr;
}

// The type is consulted only when no status row matches and the body gave a string type.
template <std::size_t N, std::size_t M>
ProviderKind find_status_then_type(const KindByStatus (&statuses)[N], const KindByWord (&types)[M],
                                   std::uint16_t status, std::optional<std::string_view> type) noexcept {
  for (const KindByStatus& row : statuses) {
    if (row.status == status) return row.kind;
  }
  return type ? find_word(types, *type) : nullptr;
}

// The last resort, which never answers null. Example: status 200 with an unmatched type, or 402
// from a provider without a quirk, lands in provider_other.
ProviderKind fallback_by_status(std::uint16_t status) noexcept {
  if (status == 400 || status == 422) return &Error::invalid_request;
  if (status >= 500 && status <= 599) return &Error::provider_server;
  return &Error::provider_other;
}

// An error body as the classifiers read it: the whole body as one JSON value
// when it is one, and its "error" member when that value is an object with one.
// Only those two levels are looked at: whatever they hold is kept as its
// text, and what reading them holds is bounded as a reply's is (a body past
// that reads as no JSON).
class ErrorBody {
 public:
  explicit ErrorBody(std::string_view body) : text_(body) {
    const json::HoldBudget budget(kReplyHold);
    if (auto parsed = json::from_json<json::Value>(body, json::Nested::KeptText)) document_ = std::move(*parsed);
    if (const json::Object* top = document_.if_object()) error_ = top->find("error");
    // This read must happen before the budget check below, so that its cost is counted against the
    // limit.
    if (error_ != nullptr) static_cast<void>(error_->if_object());  // read into while the budget counts
    // An over-budget body is then treated as non-JSON: the kind comes from status alone and the
    // message is the whole body. error_ is cleared first because it points into document_.
    if (budget.exceeded()) {
      error_ = nullptr;
      document_ = json::Value();
    }
  }
  // Copying is refused because a copy's error_ would still point into the original's document_.
  ErrorBody(const ErrorBody&) = delete;
  ErrorBody& operator=(const ErrorBody&) = delete;

  // A member of the error object; only JSON strings count.
  [[nodiscard]] std::optional<std::string_view> error_string(std::string_view name) const {
    return string_member(error_, name);
  }
  [[nodiscard]] std::optional<std::string_view> top_level_string(std::string_view name) const {
    return string_member(&document_, name);
  }

  // The message is the error object's string "message" when present. Otherwise it is the whole
  // body, even for JSON that lacks one. The "code" member is not set here; only the OpenAI-style
  // path adds it.
  ProviderError reply(std::string_view provider, std::uint16_t status,
                      std::optional<std::uint64_t> retry_after, std::optional<std::string> request_id) const {
    ProviderError e;
    e.provider = provider;
    e.status = status;
    // A body that is not JSON is the provider's own bytes (an HTML page in
    // any charset); strings read from JSON are UTF-8 already.
    if (auto message = error_string("message")) {
      e.message = *message;
    } else {
      e.message = text::lossy_utf8(text_);
    }
    if (auto type = error_string("type")) e.error_type = std::string(*type);
    e.request_id = std::move(request_id);
    e.retry_after = retry_after;
    return e;
  }

 private:
  // Any missing level, non-object, or non-string member gives nullopt, e.g.
  // {"error":{"message":5}} yields no message. The returned view points into document_, so it is
  // valid only while this ErrorBody lives.
  static std::optional<std::string_view> string_member(const json::Value* value, std::string_view name) {
    const json::Object* object = value != nullptr ? value->if_object() : nullptr;
    const json::Value* member = object != nullptr ? object->find(name) : nullptr;
    const std::string* s = member != nullptr ? member->if_string() : nullptr;
    if (s == nullptr) return std::nullopt;
    return *s;
  }

  std::string_view text_;
  json::Value document_;                // null when the body is not JSON
  const json::Value* error_ = nullptr;  // points into document_, which never moves
};

// This starts empty at compile time and is filled by error_quirks on its first call.
constinit OnceCell<ErrorQuirks> ERROR_QUIRKS;

}  // namespace

// The base answers null at both stages, so the fixed tables decide.
ProviderKind ErrorQuirk::classify_code(std::string_view /*code*/) const { return nullptr; }

ProviderKind ErrorQuirk::classify_status(std::uint16_t /*status*/,
                                         std::optional<std::string_view> /*type*/) const {
  return nullptr;
}

ProviderKind DeepseekQuirk::classify_status(std::uint16_t status,
                                            std::optional<std::string_view> /*type*/) const {
  // Without this rule, a 402 with no matching code or type would fall through to provider_other.
  return status == 402 ? &Error::insufficient_quota : nullptr;
}

ProviderKind OpencodeQuirk::classify_status(std::uint16_t /*status*/,
                                            std::optional<std::string_view> type) const {
  // An absent type never equals the literal, so a missing type yields null.
  return type == "CreditsError" ? &Error::insufficient_quota : nullptr;
}

ErrorQuirks build_error_quirks() {
  ErrorQuirks quirks;
  quirks.emplace("deepseek", std::make_unique<DeepseekQuirk>());
  quirks.emplace("opencode", std::make_unique<OpencodeQuirk>());
  return quirks;
}

const ErrorQuirks& error_quirks() { return ERROR_QUIRKS.get_or_init(build_error_quirks); }

// The lookup is exact and, through std::less<>, takes the string_view without building a string.
// Unknown names share one static NoQuirk.
const ErrorQuirk& error_quirk_for(std::string_view provider) {
  static const NoQuirk no_quirk;
  const ErrorQuirks& quirks = error_quirks();
  const auto found = quirks.find(provider);
  return found != quirks.end() ? *found->second : no_quirk;
}

ProviderKind openai_kind_by_code(std::string_view code) noexcept { return find_word(OPENAI_CODES, code); }

ProviderKind openai_kind_by_status_or_type(std::uint16_t status,
                                           std::optional<std::string_view> type) noexcept {
  return find_status_then_type(OPENAI_STATUSES, OPENAI_TYPES, status, type);
}

ProviderKind anthropic_kind_by_status_or_type(std::uint16_t status,
                                              std::optional<std::string_view> type) noexcept {
  return find_status_then_type(ANTHROPIC_STATUSES, ANTHROPIC_TYPES, status, type);
}

Error classify_openai_error(std::string_view provider, std::uint16_t status, std::string_view body,
                            std::optional<std::uint64_t> retry_after, std::optional<std::string> request_id) {
  // The order is: quirk on code, code table, quirk on status, status-then-type table, then
  // fallback. Example: "deepseek" with status 402 and a non-JSON body has no code, so its quirk
  // answers insufficient_quota.
  const ErrorQuirk& quirk = error_quirk_for(provider);
  const ErrorBody parsed(body);
  const std::optional<std::string_view> code = parsed.error_string("code");
  const std::optional<std::string_view> type = parsed.error_string("type");

  ProviderKind kind = nullptr;
  if (code) {
    kind = quirk.classify_code(*code);
    if (kind == nullptr) kind = openai_kind_by_code(*code);
  }
  if (kind == nullptr) kind = quirk.classify_status(status, type);
  if (kind == nullptr) kind = openai_kind_by_status_or_type(status, type);
  if (kind == nullptr) kind = fallback_by_status(status);

  ProviderError reply = parsed.reply(provider, status, retry_after, std::move(request_id));
  if (code) reply.code = std::string(*code);
  // kind is never null here because fallback_by_status always answers one.
  return kind(std::move(reply));
}

Error classify_anthropic_error(std::string_view provider, std::uint16_t status, std::string_view body,
                               std::optional<std::uint64_t> retry_after,
                               std::optional<std::string> request_id) {
  const ErrorBody parsed(body);
  ProviderKind kind = anthropic_kind_by_status_or_type(status, parsed.error_string("type"));
  if (kind == nullptr) kind = fallback_by_status(status);

  // A request id from the headers wins; the body's top-level "request_id" only fills the gap.
  if (!request_id) {
    if (auto from_body = parsed.top_level_string("request_id")) request_id = std::string(*from_body);
  }
  return kind(parsed.reply(provider, status, retry_after, std::move(request_id)));
}

}  // namespace corvane::gateway
