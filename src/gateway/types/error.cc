/*
 * Renders every Error kind as the one-line text that callers read. Error::fmt dispatches on the
 * payload variant through a Visitor of lambdas, one for each plain kind, plus one template lambda
 * that covers every ProviderFailure kind and defers to ProviderError::fmt. to_string and
 * operator<< both build on fmt, which appends to a caller's string. provider_error uses the same
 * visitor pattern to expose the boxed reply for the provider kinds only.
 */
#include "gateway/types/error.h"

#include <ostream>

#include "gateway/types/visitor.h"
#include "json/debug_quote.h"

namespace corvane::gateway {
namespace {

void append_decimal(std::string& out, std::uint64_t n) { out += std::to_string(n); }

// Appends the count of failed candidates, e.g. two attempts give "(2 attempted)".
void append_attempted(std::string& out, const std::vector<Attempt>& attempts) {
  out += '(';
  append_decimal(out, attempts.size());
  out += " attempted)";
}

// The requested names as a bracketed list of quoted names: ["a", "b"].
void append_chain(std::string& out, const std::vector<std::string>& chain) {
  out += '[';
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i != 0) out += ", ";
    // Each name goes through json::write_debug_quoted, so the quoting and escaping follow that
    // writer rather than the raw text.
    json::write_debug_quoted(chain[i], out);
  }
  out += ']';
}

}  // namespace

// Example: provider "deepseek", status 402 and message "no credit" give "deepseek returned HTTP
// 402: no credit".
void ProviderError::fmt(std::string& out) const {
  out += provider;
  out += " returned HTTP ";
  append_decimal(out, status);
  out += ": ";
  out += message;
}

const ProviderError* Error::provider_error() const noexcept {
  // The template lambda matches only ProviderFailure alternatives, and the generic one takes every
  // other kind. The returned pointer refers into this Error's boxed payload, so it must not
  // outlive the Error.
  return std::visit(Visitor{
                        []<Kind K>(const ProviderFailure<K>& p) -> const ProviderError* { return &*p.error; },
                        [](const auto&) -> const ProviderError* { return nullptr; },
                    },
                    payload_);
}

void Error::fmt(std::string& out) const {
  std::visit(
      Visitor{
          [&](const InvalidInput& p) { out.append("invalid input: ").append(p.detail); },
          [&](const UnknownModel& p) {
            out.append("invalid model string '").append(p.model).append("': no registered model spec");
          },
          [&](const MissingApiKey& p) {
            out.append("missing API key for ").append(p.provider);
            // With a variable named, the text tells the caller to set it; without one, it points
            // them to configuring the key in the client instead.
            if (p.env_var) {
              out.append(": set the ").append(*p.env_var).append(" environment variable");
            } else {
              out.append(
                  ": its registry entry names no environment variable to read one from, so declare it "
                  "under `providers` with an `api_key` instead");
            }
          },
          [&](const CredentialResolution& p) {
            out.append("could not resolve credentials for ").append(p.provider).append(": ").append(p.detail);
          },
          [&](const ProviderNotDeclared& p) {
            out.append(p.provider)
                .append(
                    " is not declared on this client: add it to `providers` in the client configuration, or "
                    "route ")
                .append(p.model)
                .append(" to a provider that is");
          },
          [&](const Network& p) {
            out.append("network error talking to ")
                .append(p.provider)
                .append(": ")
                .append(p.source.description);
          },
          [&](const Decode& p) {
            out.append("could not decode ").append(p.provider).append(" response: ").append(p.detail);
          },
          [&](const StreamTruncated& p) {
            out.append(p.provider).append(" ended the stream before it was complete");
          },
          [&](const StreamStalled& p) {
            out.append(p.provider).append(" sent nothing for ");
            // The limit is printed in seconds with an "s" suffix, e.g. 30 gives "sent nothing for
            // 30s".
            append_decimal(out, p.seconds);
            out += 's';
          },
          [&](const NotImplemented& p) { out.append("not implemented: ").append(p.detail.view()); },
          [&](const Internal& p) { out.append("internal error: ").append(p.detail); },
          [&](const InvalidRoster& p) { out.append("could not load the model roster: ").append(p.detail); },
          [&](const CandidatesExhausted& p) {
            // Example: chain {"a", "b"} and two attempts give: all candidates exhausted for the
            // ["a", "b"] chain (2 attempted).
            out += "all candidates exhausted for the ";
            append_chain(out, p.chain);
            out += " chain ";
            append_attempted(out, p.attempts);
          },
          [&](const DeadlineExceeded& p) {
            // This kind carries no chain, so only the attempt count follows.
            out += "failover deadline exceeded ";
            append_attempted(out, p.attempts);
          },
          // The provider kinds show the provider's reply; the kind itself does not show.
          [&]<Kind K>(const ProviderFailure<K>& p) { p.error->fmt(out); },
      },
      payload_);
}

std::string Error::to_string() const {
  std::string out;
  fmt(out);
  return out;
}

// Each write builds a whole string through to_string first.
std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

}  // namespace corvane::gateway
