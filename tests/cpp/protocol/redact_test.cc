#include "protocol/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::protocol {
namespace {

using gateway::Error;

Secrets secrets_of(std::vector<std::string> values, Quoting quoting = Quoting::Json) {
  Secrets secrets(quoting);
  for (const std::string& value : values) secrets.add(value);
  return secrets;
}

TEST(Secrets, EverySpellingOfTheSecretIsReplaced) {
  // "sk/abc-é-123" as bytes; é is U+00E9.
  const std::string key = "sk/abc-\xc3\xa9-123";
  struct Case {
    const char* name;
    std::string text;
    std::string redacted;
    Quoting quoting = Quoting::Json;
  };
  const std::vector<Case> cases = {
      {"raw, every occurrence", "key " + key + " and " + key + key + ".",
       "key [redacted] and [redacted][redacted]."},
      {"JSON-escaped solidus",
       R"(Incorrect API key provided: sk\/abc-)"
       "\xc3\xa9"
       "-123.",
       "Incorrect API key provided: [redacted]."},
      {"JSON-escaped letter, either hex case", R"(a sk/abc-\u00e9-123 b sk\/abc-\u00E9-123)",
       "a [redacted] b [redacted]"},
      {"every byte escaped", R"(\u0073\u006b\/\u0061\u0062\u0063\u002d\u00e9\u002d\u0031\u0032\u0033)",
       "[redacted]"},
      {"a near miss stays", R"(sk\/abc-\u00e9-124)", R"(sk\/abc-\u00e9-124)"},
      {"percent-encoding is not a JSON text's spelling", "sk%2Fabc-%C3%A9-123", "sk%2Fabc-%C3%A9-123"},
      {"percent-encoded, either hex case", "refresh_token=sk%2fabc-%C3%a9-123&x=1",
       "refresh_token=[redacted]&x=1", Quoting::JsonOrForm},
      {"a form's JSON echo", R"({"form":"sk%2Fabc-\u00e9-123"})", R"({"form":"[redacted]"})",
       Quoting::JsonOrForm},
      {"escapes cut short at the end", R"(sk\/abc-\u00)", R"(sk\/abc-\u00)"},
      {"a lone surrogate escape", R"(\ud800 sk\/)", R"(\ud800 sk\/)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secrets_of({key}, c.quoting).redact(c.text), c.redacted) << c.name;
  }
  // A character beyond the basic plane, as a surrogate pair; and "+" for a form's space.
  EXPECT_EQ(secrets_of({"tok-\xf0\x9f\x98\x80-end"}).redact(R"(x tok-\ud83d\ude00-end)"), "x [redacted]");
  EXPECT_EQ(secrets_of({"pass word 1"}, Quoting::JsonOrForm).redact("p=pass+word%201"), "p=[redacted]");
}

TEST(Secrets, AKeyIsFoundAsADecodeErrorQuotesIt) {
  // A decode error prints the string it refused with invisible characters,
  // combining marks and a NUL escaped.
  struct Case {
    const char* name;
    std::string key;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"soft hyphen", "sk-live\u00ad0001", R"(sk-live\u{ad}0001)"},
      {"combining mark", "sk-live-e\u03010002", R"(sk-live-e\u{301}0002)"},
      {"zero-width space", "sk-live\u200b0003", R"(sk-live\u{200b}0003)"},
      {"no-break space", "sk-live\u00a00004", R"(sk-live\u{a0}0004)"},
      {"bidi control", "sk-live\u202e0005", R"(sk-live\u{202e}0005)"},
      {"NUL and tab", std::string("sk-live\0\t0006", 13), R"(sk-live\0\t0006)"},
  };
  for (const Case& c : cases) {
    const std::string message =
        "invalid type: string \"x " + c.quoted + "\", expected u64 at line 1 column 9";
    EXPECT_EQ(secrets_of({c.key}).redact(message),
              "invalid type: string \"x [redacted]\", expected u64 at line 1 column 9")
        << c.name;
  }
}

TEST(Secrets, UserInformationIsFoundAsWrittenDecodedAndAsItsBasicToken) {
  Secrets secrets;
  secrets.add_user_info("alice:pa%40ss%2Fword-1");
  struct Case {
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"401 for alice:pa%40ss%2Fword-1", "401 for [redacted]"},
      {"401 for alice:pa@ss/word-1", "401 for [redacted]"},
      {R"({"user":"alice","password":"pa@ss\/word-1"})", R"({"user":"alice","password":"[redacted]"})"},
      {"pa%40ss%2Fword-1 is wrong", "[redacted] is wrong"},
      {"Authorization: Basic YWxpY2U6cGFAc3Mvd29yZC0x", "Authorization: Basic [redacted]"},
      {"alice is unknown", "alice is unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(secrets.redact(c.text), c.redacted) << c.text;

  // A token that ends in padding is found with it or without it.
  Secrets padded;
  padded.add_user_info("robot:PW-SECRET-9");
  EXPECT_EQ(padded.redact("Basic cm9ib3Q6UFctU0VDUkVULTk= and cm9ib3Q6UFctU0VDUkVULTk"),
            "Basic [redacted] and [redacted]");

  // A short password is no secret of its own, but a long enough pair is;
  // nothing at all is no secret.
  Secrets short_password;
  short_password.add_user_info("operator:pw1");
  short_password.add_user_info("");
  EXPECT_EQ(short_password.redact("bad operator:pw1, pw1"), "bad [redacted], pw1");
}

TEST(Secrets, ShortSecretsAreNotSearchedFor) {
  const Secrets secrets = secrets_of({"k", "", "1234567"});
  EXPECT_TRUE(secrets.empty());
  EXPECT_EQ(secrets.redact("mock 400 k 1234567"), "mock 400 k 1234567");
  EXPECT_EQ(secrets_of({"12345678"}).redact("x12345678x"), "x[redacted]x");
}

TEST(Secrets, AnErrorKeepsItsKindAndNamesWithEveryTextRedacted) {
  const std::string key = "sk-live-0123456789";
  const Secrets secrets = secrets_of({key});
  gateway::ProviderError reply{"alpha", 418, "bad key " + key, "type " + key, "code " + key, "id " + key, 7};
  const gateway::ProviderError clean{
      "alpha", 418, "bad key [redacted]", "type [redacted]", "code [redacted]", "id [redacted]", 7};
  EXPECT_EQ(secrets.redact(Error::provider_other(reply)), Error::provider_other(clean));
  EXPECT_EQ(secrets.redact(Error::authentication(reply)), Error::authentication(clean));
  EXPECT_EQ(secrets.redact(Error(Error::Decode{"alpha", "invalid type: string \"" + key + "\""})),
            Error(Error::Decode{"alpha", "invalid type: string \"[redacted]\""}));
  EXPECT_EQ(secrets.redact(Error(Error::Network{"alpha", {7, "refused " + key}})),
            Error(Error::Network{"alpha", {7, "refused [redacted]"}}));
  EXPECT_EQ(secrets.redact(Error(Error::Internal{key})), Error(Error::Internal{"[redacted]"}));
  EXPECT_EQ(secrets.redact(Error(Error::CredentialResolution{"alpha", key})),
            Error(Error::CredentialResolution{"alpha", "[redacted]"}));

  std::vector<gateway::Attempt> attempts;
  attempts.push_back({"alpha/chat", Error::rate_limited(reply)});
  std::vector<gateway::Attempt> clean_attempts;
  clean_attempts.push_back({"alpha/chat", Error::rate_limited(clean)});
  EXPECT_EQ(secrets.redact(Error(Error::CandidatesExhausted{{"alpha/chat"}, attempts})),
            Error(Error::CandidatesExhausted{{"alpha/chat"}, clean_attempts}));
  EXPECT_EQ(secrets.redact(Error(Error::DeadlineExceeded{attempts})),
            Error(Error::DeadlineExceeded{clean_attempts}));
  // Names are the roster's and the caller's, not the provider's words.
  const Error named = Error::ProviderNotDeclared{key, key};
  EXPECT_EQ(secrets.redact(named), named);
}

}  // namespace
}  // namespace corvane::protocol
