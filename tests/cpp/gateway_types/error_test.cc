/*
 * Checks Error as a value type: the kind each variant reports, and the one-line text that
 * to_string, fmt and operator<< produce. Every provider-reply kind uses the same "<provider>
 * returned HTTP <status>: <message>" sentence, while each other variant has its own wording. Chain
 * names in CandidatesExhausted are quoted and escaped. The numbering of Kind is pinned, and copy,
 * move and equality are checked with attempts nested inside DeadlineExceeded.
 */
#include "gateway/types/error.h"

#include <gtest/gtest.h>

#include <sstream>

#include "gateway_types/error_fixtures.h"

namespace corvane::gateway {
namespace {

// MissingApiKey without a variable name gets a different sentence that points to the `providers`
// configuration. Network carries a numeric part that never appears in the text.
TEST(ErrorDisplay, EveryKindHasItsSentence) {
  // Only the number of attempts reaches the text, so one attempt can be reused.
  const Attempt attempt{"m", Error::StreamTruncated{"openai"}};
  const std::string whole_body = "<html>\n<body>Bad Gateway</body>\n</html>\n";
  const struct {
    Error error;
    Error::Kind kind;
    std::string_view text;
  } cases[] = {
      {Error::InvalidInput{"missing field `messages` at line 1 column 2"}, Error::Kind::InvalidInput,
       "invalid input: missing field `messages` at line 1 column 2"},
      {Error::UnknownModel{"gpt-x"}, Error::Kind::UnknownModel,
       "invalid model string 'gpt-x': no registered model spec"},
      {Error::MissingApiKey{"openai", "OPENAI_API_KEY"}, Error::Kind::MissingApiKey,
       "missing API key for openai: set the OPENAI_API_KEY environment variable"},
      {Error::MissingApiKey{"local", std::nullopt}, Error::Kind::MissingApiKey,
       "missing API key for local: its registry entry names no environment variable to read one from, so "
       "declare it under `providers` with an `api_key` instead"},
      {Error::CredentialResolution{"vertex", "no application-default credentials"},
       Error::Kind::CredentialResolution,
       "could not resolve credentials for vertex: no application-default credentials"},
      {Error::ProviderNotDeclared{"mistral", "mistral-large"}, Error::Kind::ProviderNotDeclared,
       "mistral is not declared on this client: add it to `providers` in the client configuration, or route "
       "mistral-large to a provider that is"},
      {Error::Network{"openai", {7, "couldn't connect to server"}}, Error::Kind::Network,
       "network error talking to openai: couldn't connect to server"},
      {Error::Decode{"deepseek", "expected value at line 1 column 1"}, Error::Kind::Decode,
       "could not decode deepseek response: expected value at line 1 column 1"},
      {Error::StreamTruncated{"anthropic"}, Error::Kind::StreamTruncated,
       "anthropic ended the stream before it was complete"},
      {Error::StreamStalled{"openai", 30}, Error::Kind::StreamStalled, "openai sent nothing for 30s"},
      {Error::NotImplemented{"audio input on the anthropic renderer"}, Error::Kind::NotImplemented,
       "not implemented: audio input on the anthropic renderer"},
      {Error::Internal{"task failed"}, Error::Kind::Internal, "internal error: task failed"},
      {Error::InvalidRoster{"specs.yaml: `x`: bad"}, Error::Kind::InvalidRoster,
       "could not load the model roster: specs.yaml: `x`: bad"},
      {Error::rate_limited(provider_reply("openai", 429, "slow down")), Error::Kind::RateLimited,
       "openai returned HTTP 429: slow down"},
      {Error::insufficient_quota(provider_reply("deepseek", 402, "pay up")), Error::Kind::InsufficientQuota,
       "deepseek returned HTTP 402: pay up"},
      {Error::overloaded(provider_reply("anthropic", 529, "Overloaded")), Error::Kind::Overloaded,
       "anthropic returned HTTP 529: Overloaded"},
      // A reply that was not JSON is carried whole, line breaks and all.
      {Error::provider_server(provider_reply("openai", 502, whole_body)), Error::Kind::ProviderServer,
       "openai returned HTTP 502: <html>\n<body>Bad Gateway</body>\n</html>\n"},
      {Error::context_length_exceeded(provider_reply("openai", 400, "too long")),
       Error::Kind::ContextLengthExceeded, "openai returned HTTP 400: too long"},
      {Error::content_filtered(provider_reply("openai", 400, "flagged")), Error::Kind::ContentFiltered,
       "openai returned HTTP 400: flagged"},
      {Error::authentication(provider_reply("openai", 401, "bad key")), Error::Kind::Authentication,
       "openai returned HTTP 401: bad key"},
      {Error::permission_denied(provider_reply("openai", 403, "no")), Error::Kind::PermissionDenied,
       "openai returned HTTP 403: no"},
      {Error::not_found(provider_reply("openai", 404, "no such model")), Error::Kind::NotFound,
       "openai returned HTTP 404: no such model"},
      // An empty provider message leaves nothing after the colon.
      {Error::invalid_request(provider_reply("openai", 400, "")), Error::Kind::InvalidRequest,
       "openai returned HTTP 400: "},
      {Error::provider_other(provider_reply("opencode", 418, "teapot")), Error::Kind::ProviderOther,
       "opencode returned HTTP 418: teapot"},
      {Error::CandidatesExhausted{{"m"}, {attempt}}, Error::Kind::CandidatesExhausted,
       R"(all candidates exhausted for the ["m"] chain (1 attempted))"},
      {Error::CandidatesExhausted{{"a\"b", "c\\d"}, {attempt, attempt}}, Error::Kind::CandidatesExhausted,
       R"(all candidates exhausted for the ["a\"b", "c\\d"] chain (2 attempted))"},
      {Error::DeadlineExceeded{{}}, Error::Kind::DeadlineExceeded,
       "failover deadline exceeded (0 attempted)"},
  };
  // The expected text is streamed on a kind mismatch to identify the row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(ErrorDisplay, ChainNamesAreQuotedForHumans) {
  const Error e = Error::CandidatesExhausted{
      {"t\tr\rn\nz", std::string("nul\0.", 5), "\x01\x1f\x7f", "e\u0301 caf\u00e9", "zero\u200bwidth"}, {}};
  EXPECT_EQ(
      e.to_string(),
      R"(all candidates exhausted for the ["t\tr\rn\nz", "nul\0.", "\u{1}\u{1f}\u{7f}", "e\u{301} café", )"
      R"("zero\u{200b}width"] chain (0 attempted))");
}

// fmt appends to the string it is given instead of replacing its contents.
TEST(ErrorDisplay, AppendsToTheSinkAndStreams) {
  std::string out = "failed: ";
  Error(Error::StreamTruncated{"openai"}).fmt(out);
  EXPECT_EQ(out, "failed: openai ended the stream before it was complete");
  std::ostringstream os;
  os << Error(Error::UnknownModel{"x"});
  EXPECT_EQ(os.str(), "invalid model string 'x': no registered model spec");
}

// The non-provider variants take 0 through 11, the provider-reply kinds 12 through 22, and
// DeadlineExceeded 24. Reordering the enum changes these numbers.
TEST(ErrorModel, KindsAreNumberedInOrder) {
  EXPECT_EQ(static_cast<int>(Error(Error::InvalidInput{}).kind()), 0);
  EXPECT_EQ(static_cast<int>(Error(Error::InvalidRoster{}).kind()), 11);
  EXPECT_EQ(static_cast<int>(Error::rate_limited({}).kind()), 12);
  EXPECT_EQ(static_cast<int>(Error::provider_other({}).kind()), 22);
  EXPECT_EQ(static_cast<int>(Error(Error::DeadlineExceeded{}).kind()), 24);
}

// An overloaded error inside DeadlineExceeded is copied, compared, moved, and checked for
// ownership of its reply.
TEST(ErrorModel, IsAValueWithAttemptsNestedInside) {
  const ProviderError reply = provider_reply("openai", 503, "busy");
  Error inner = Error::overloaded(reply);
  Error outer = Error::DeadlineExceeded{{Attempt{"a", inner}, Attempt{"b", Error::StreamTruncated{"x"}}}};
  Error copy = outer;
  EXPECT_EQ(copy, outer);
  ASSERT_NE(inner.provider_error(), nullptr);
  EXPECT_EQ(*inner.provider_error(), reply);
  EXPECT_EQ(Error(Error::Internal{"x"}).provider_error(), nullptr);

  // A copy owns its own provider reply.
  const auto& attempts = copy.get_if<Error::DeadlineExceeded>()->attempts;
  // Different addresses show that the copy's nested reply is a separate object from the one in
  // inner.
  EXPECT_NE(attempts[0].error.provider_error(), inner.provider_error());
  Error moved = std::move(copy);
  EXPECT_EQ(moved, outer);
  // Comparing against an empty DeadlineExceeded shows that equality looks at the nested attempts.
  EXPECT_NE(moved, Error(Error::DeadlineExceeded{}));
}

}  // namespace
}  // namespace corvane::gateway
