// Error: every failure of the library, as one value.
//
// An Error has 25 kinds in a fixed order; the kind alone fixes the wire code,
// type and HTTP status written for callers (see openai_error.h) and decides
// whether failover moves on to the next candidate. Its display text is a whole
// sentence naming the provider or model involved; it is the `message` callers
// finally read, so no payload ever holds a credential.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/types/box.h"

namespace corvane::gateway {

// What the HTTP client reports when an exchange fails: its own code and its
// own description of the failure (the description is what callers see).
struct NetworkFailure {
  int code = 0;
  std::string description;

  friend bool operator==(const NetworkFailure&, const NetworkFailure&) = default;
};

// A provider's failed reply, as the classifiers read it.
struct ProviderError {
  std::string provider;      // the roster name of the candidate that answered
  std::uint16_t status = 0;  // 200 for an error event inside an Anthropic stream
  std::string message;       // the reply's error message, else the whole body as received
  std::optional<std::string> error_type;
  std::optional<std::string> code;
  std::optional<std::string> request_id;
  std::optional<std::uint64_t> retry_after;  // whole seconds

  // Appends "{provider} returned HTTP {status}: {message}", nothing cut or escaped.
  void fmt(std::string& out) const;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

// Text that lives as long as the process. Only literals and constants can
// build one, so a payload holding it never dangles.
class StaticText {
 public:
  consteval StaticText(const char* text) : text_(text) {}       // NOLINT(google-explicit-constructor)
  consteval StaticText(std::string_view text) : text_(text) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] constexpr std::string_view view() const noexcept { return text_; }
  friend constexpr bool operator==(StaticText a, StaticText b) noexcept { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

struct Attempt;

template <class T, class Variant>
struct is_alternative : std::false_type {};
template <class T, class... Alternatives>
struct is_alternative<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};

class Error {
 public:
  // The kinds in their fixed order; the number of a kind is its position.
  enum class Kind : std::uint8_t {
    InvalidInput,
    UnknownModel,
    MissingApiKey,
    CredentialResolution,
    ProviderNotDeclared,
    Network,
    Decode,
    StreamTruncated,
    StreamStalled,
    NotImplemented,
    Internal,
    InvalidRoster,
    RateLimited,
    InsufficientQuota,
    Overloaded,
    ProviderServer,
    ContextLengthExceeded,
    ContentFiltered,
    Authentication,
    PermissionDenied,
    NotFound,
    InvalidRequest,
    ProviderOther,
    CandidatesExhausted,
    DeadlineExceeded,
  };
  static constexpr std::size_t KIND_COUNT = 25;

  struct InvalidInput {
    std::string detail;
    friend bool operator==(const InvalidInput&, const InvalidInput&) = default;
  };
  struct UnknownModel {
    std::string model;  // as requested
    friend bool operator==(const UnknownModel&, const UnknownModel&) = default;
  };
  struct MissingApiKey {
    std::string provider;
    std::optional<std::string> env_var;  // the variable the roster names for the key
    friend bool operator==(const MissingApiKey&, const MissingApiKey&) = default;
  };
  struct CredentialResolution {
    std::string provider;
    std::string detail;
    friend bool operator==(const CredentialResolution&, const CredentialResolution&) = default;
  };
  struct ProviderNotDeclared {
    std::string provider;
    std::string model;  // as requested
    friend bool operator==(const ProviderNotDeclared&, const ProviderNotDeclared&) = default;
  };
  struct Network {
    std::string provider;
    NetworkFailure source;
    friend bool operator==(const Network&, const Network&) = default;
  };
  struct Decode {
    std::string provider;
    std::string detail;
    friend bool operator==(const Decode&, const Decode&) = default;
  };
  struct StreamTruncated {
    std::string provider;
    friend bool operator==(const StreamTruncated&, const StreamTruncated&) = default;
  };
  struct StreamStalled {
    std::string provider;
    std::uint64_t seconds = 0;  // the per-read limit that passed
    friend bool operator==(const StreamStalled&, const StreamStalled&) = default;
  };
  struct NotImplemented {
    StaticText detail;  // one of the renderers' fixed refusal texts
    friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
  };
  struct Internal {
    std::string detail;
    friend bool operator==(const Internal&, const Internal&) = default;
  };
  struct InvalidRoster {
    std::string detail;  // begins with the roster source's name
    friend bool operator==(const InvalidRoster&, const InvalidRoster&) = default;
  };

  // The eleven kinds that classify a provider's failed reply share one payload,
  // kept on the heap so that every Error stays small.
  template <Kind K>
  struct ProviderFailure {
    explicit ProviderFailure(ProviderError e) : error(std::move(e)) {}
    Box<ProviderError> error;
    friend bool operator==(const ProviderFailure&, const ProviderFailure&) = default;
  };
  using RateLimited = ProviderFailure<Kind::RateLimited>;
  using InsufficientQuota = ProviderFailure<Kind::InsufficientQuota>;
  using Overloaded = ProviderFailure<Kind::Overloaded>;
  using ProviderServer = ProviderFailure<Kind::ProviderServer>;
  using ContextLengthExceeded = ProviderFailure<Kind::ContextLengthExceeded>;
  using ContentFiltered = ProviderFailure<Kind::ContentFiltered>;
  using Authentication = ProviderFailure<Kind::Authentication>;
  using PermissionDenied = ProviderFailure<Kind::PermissionDenied>;
  using NotFound = ProviderFailure<Kind::NotFound>;
  using InvalidRequest = ProviderFailure<Kind::InvalidRequest>;
  using ProviderOther = ProviderFailure<Kind::ProviderOther>;

  // The attempts travel with the error; the vector keeps them on the heap.
  struct CandidatesExhausted {
    std::vector<std::string> chain;  // the model names the request asked for, in order
    std::vector<Attempt> attempts;   // in the order the candidates were tried
    friend bool operator==(const CandidatesExhausted&, const CandidatesExhausted&) = default;
  };
  struct DeadlineExceeded {
    std::vector<Attempt> attempts;
    friend bool operator==(const DeadlineExceeded&, const DeadlineExceeded&) = default;
  };

  // Alternatives in Kind order: the variant index is the kind's number.
  using Payload =
      std::variant<InvalidInput, UnknownModel, MissingApiKey, CredentialResolution, ProviderNotDeclared,
                   Network, Decode, StreamTruncated, StreamStalled, NotImplemented, Internal, InvalidRoster,
                   RateLimited, InsufficientQuota, Overloaded, ProviderServer, ContextLengthExceeded,
                   ContentFiltered, Authentication, PermissionDenied, NotFound, InvalidRequest, ProviderOther,
                   CandidatesExhausted, DeadlineExceeded>;
  static_assert(std::variant_size_v<Payload> == KIND_COUNT);

  // An Error is built from any one kind's payload: Error(Error::Decode{provider, detail}).
  template <class P>
  requires is_alternative<P, Payload>::value Error(P payload)
      : payload_(std::move(payload)) {}  // NOLINT(google-explicit-constructor)

  // The constructors of the provider kinds, passed around as values by the
  // classifiers to name the kind they chose.
  static Error rate_limited(ProviderError e) { return RateLimited(std::move(e)); }
  static Error insufficient_quota(ProviderError e) { return InsufficientQuota(std::move(e)); }
  static Error overloaded(ProviderError e) { return Overloaded(std::move(e)); }
  static Error provider_server(ProviderError e) { return ProviderServer(std::move(e)); }
  static Error context_length_exceeded(ProviderError e) { return ContextLengthExceeded(std::move(e)); }
  static Error content_filtered(ProviderError e) { return ContentFiltered(std::move(e)); }
  static Error authentication(ProviderError e) { return Authentication(std::move(e)); }
  static Error permission_denied(ProviderError e) { return PermissionDenied(std::move(e)); }
  static Error not_found(ProviderError e) { return NotFound(std::move(e)); }
  static Error invalid_request(ProviderError e) { return InvalidRequest(std::move(e)); }
  static Error provider_other(ProviderError e) { return ProviderOther(std::move(e)); }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  [[nodiscard]] const Payload& payload() const noexcept { return payload_; }
  template <class P>
  [[nodiscard]] const P* get_if() const noexcept {
    return std::get_if<P>(&payload_);
  }
  // The provider's failed reply for kinds RateLimited to ProviderOther, else null.
  [[nodiscard]] const ProviderError* provider_error() const noexcept;

  // Appends the display text.
  void fmt(std::string& out) const;
  [[nodiscard]] std::string to_string() const;

  // The wire error record of this error as compact JSON text (openai_error.cc).
  [[nodiscard]] std::string to_wire_json() const;

  friend bool operator==(const Error&, const Error&);

 private:
  Payload payload_;
};

// The constructor of one provider kind, as the classifiers answer it.
using ProviderKind = Error (*)(ProviderError);

// One failed candidate of a failover: the model key as requested and the
// candidate's own error.
struct Attempt {
  std::string model;
  Error error;

  friend bool operator==(const Attempt&, const Attempt&) = default;
};

// What an operation that can fail gives back.
template <class T>
using Result = std::expected<T, Error>;

inline bool operator==(const Error& a, const Error& b) { return a.payload_ == b.payload_; }

// Writes the display text (also what test frameworks print).
std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace corvane::gateway
