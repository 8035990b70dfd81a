// Classification of a provider's failed reply into one of the provider kinds
// of Error, for OpenAI-style and Anthropic-style error bodies.
//
// Provider-specific rules sit behind ErrorQuirk, in the process-wide table
// ERROR_QUIRKS; only the OpenAI-style classifier consults it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/types/error.h"

namespace corvane::gateway {

// A classification answer is the constructor of the chosen kind, or null for none.
//
// Provider rules asked before the fixed tables. Every implementation is stateless.
class ErrorQuirk {
 public:
  ErrorQuirk() = default;
  ErrorQuirk(const ErrorQuirk&) = delete;
  ErrorQuirk& operator=(const ErrorQuirk&) = delete;
  virtual ~ErrorQuirk() = default;

  // Asked with the error object's "code" when it is a string.
  [[nodiscard]] virtual ProviderKind classify_code(std::string_view code) const;
  // Asked with the status and the error object's "type" when it is a string.
  [[nodiscard]] virtual ProviderKind classify_status(std::uint16_t status,
                                                     std::optional<std::string_view> type) const;
};

class NoQuirk final : public ErrorQuirk {};

// 402 means the account has run out of credit.
class DeepseekQuirk final : public ErrorQuirk {
 public:
  [[nodiscard]] ProviderKind classify_status(std::uint16_t status,
                                             std::optional<std::string_view> type) const override;
};

// The error type "CreditsError" means the account has run out of credit, whatever the status.
class OpencodeQuirk final : public ErrorQuirk {
 public:
  [[nodiscard]] ProviderKind classify_status(std::uint16_t status,
                                             std::optional<std::string_view> type) const override;
};

// Provider name (exact, case included) to its quirk.
using ErrorQuirks = std::map<std::string, std::unique_ptr<const ErrorQuirk>, std::less<>>;

// "deepseek" and "opencode".
[[nodiscard]] ErrorQuirks build_error_quirks();

// ERROR_QUIRKS, the process-wide table: built by build_error_quirks on first
// use (the first OpenAI-style classification) and never changed afterwards.
[[nodiscard]] const ErrorQuirks& error_quirks();

// The quirk of a provider; NoQuirk for a name the table does not hold.
[[nodiscard]] const ErrorQuirk& error_quirk_for(std::string_view provider);

// The fixed tables, each answering a kind or null.
[[nodiscard]] ProviderKind openai_kind_by_code(std::string_view code) noexcept;
[[nodiscard]] ProviderKind openai_kind_by_status_or_type(std::uint16_t status,
                                                         std::optional<std::string_view> type) noexcept;
[[nodiscard]] ProviderKind anthropic_kind_by_status_or_type(std::uint16_t status,
                                                            std::optional<std::string_view> type) noexcept;

// A failed reply of an OpenAI-compatible provider. Never fails: a body that is
// not JSON or has members of the wrong type still yields a kind (by status)
// and a message (the whole body).
[[nodiscard]] Error classify_openai_error(std::string_view provider, std::uint16_t status,
                                          std::string_view body, std::optional<std::uint64_t> retry_after,
                                          std::optional<std::string> request_id);

// A failed reply of an Anthropic provider, or an error event inside its stream
// (status 200, the event as the body). No quirks and no codes; a request id
// the headers did not give is taken from the body's top-level "request_id".
[[nodiscard]] Error classify_anthropic_error(std::string_view provider, std::uint16_t status,
                                             std::string_view body, std::optional<std::uint64_t> retry_after,
                                             std::optional<std::string> request_id);

}  // namespace corvane::gateway
