/*
 * Checks how Credentials::for_provider picks a credential from a provider spec, an optional config
 * and an environment lookup, and how a Credentials table orders and hands back its entries. A
 * map-backed EnvLookup supplies the variable values. outcome flattens each result to one
 * comparable string, so a single table of cases can cover every precedence rule.
 */
#include "client/credentials.h"

#include <gtest/gtest.h>

#include <map>

#include "registry/intern.h"

namespace corvane::auth {
namespace {

using registry::ProviderAuth;
using Kind = ProviderAuth::Kind;

// The map is moved into the lambda, so the returned lookup owns its values and outlives the
// argument. A name missing from the map yields nullopt, which the cases treat as an unset
// variable.
EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// What the provider gets: "none", "token", or the static key's header and value.
std::string outcome(const std::shared_ptr<const Credential>& credential) {
  if (!credential) return "none";
  if (credential->token_credential()) return "token";
  // A credential that is neither absent nor a token is read as a static key. For example, header
  // Authorization, prefix "Bearer " and secret from-env give "Authorization: Bearer from-env".
  const StaticKey& key = *credential->static_key();
  return std::string(key.header) + ": " + std::string(key.prefix) + key.secret;
}

TEST(CredentialsForProvider, FirstMatchWins) {
  // EMPTY and BAD_UTF8 show that an empty value, or one holding a byte that is invalid in UTF-8,
  // counts as no key, as the last two cases expect.
  const EnvLookup env = table({{"KEY", "from-env"}, {"EMPTY", ""}, {"BAD_UTF8", "k\xff"}});
  struct Case {
    const char* name;
    ProviderAuth auth;
    std::optional<ProviderConfig> config;
    const char* expected;
  };
  const ProviderConfig configured{"from-config", std::nullopt, {}};
  const ProviderConfig empty_key{"", std::nullopt, {}};
  const std::vector<Case> cases = {
      {"oauth ignores a configured key", {Kind::OAuth, {}}, configured, "token"},
      {"configured key beats the variable", {Kind::EnvKey, "KEY"}, configured, "Authorization: Bearer from-config"},
      {"configured key with auth none", {Kind::None, {}}, configured, "Authorization: Bearer from-config"},
      {"configured key with no auth", {Kind::Unset, {}}, configured, "Authorization: Bearer from-config"},
      {"empty configured key with auth none", {Kind::None, {}}, empty_key, "none"},
      {"empty configured key falls to the variable", {Kind::EnvKey, "KEY"}, empty_key, "Authorization: Bearer from-env"},
      {"no auth, no config", {Kind::Unset, {}}, std::nullopt, "none"},
      {"variable set", {Kind::EnvKey, "KEY"}, std::nullopt, "Authorization: Bearer from-env"},
      {"variable unset", {Kind::EnvKey, "UNSET"}, std::nullopt, "none"},
      {"variable empty", {Kind::EnvKey, "EMPTY"}, std::nullopt, "none"},
      {"variable not UTF-8", {Kind::EnvKey, "BAD_UTF8"}, std::nullopt, "none"},
  };
  for (const Case& c : cases) {
    const registry::ProviderSpec spec{registry::intern("local"), "http://127.0.0.1:9/v1", c.auth};
    // A null config pointer means the provider has no configuration entry. The case name is
    // streamed so that a failure names the rule that broke.
    EXPECT_EQ(outcome(Credentials::for_provider(spec, c.config ? &*c.config : nullptr, env)), c.expected) << c.name;
  }
  const registry::ProviderSpec anthropic{registry::intern("anthropic"), "https://a.test/v1", {Kind::None, {}}};
  // The same configured key for a provider named anthropic goes out under x-api-key with no Bearer
  // prefix, so the header depends on the provider's name.
  EXPECT_EQ(outcome(Credentials::for_provider(anthropic, &configured, env)), "x-api-key: from-config");
}

TEST(Credentials, TableLookupsAndNamesInByteOrder) {
  Credentials credentials;
  for (const char* name : {"openai", "Zed", "anthropic", "open"}) {
    credentials.insert(registry::intern(name), std::make_shared<const Credential>(StaticKey{"Authorization", "Bearer ", name}));
  }
  // Names come back in byte order: uppercase Zed sorts before every lowercase name, and the prefix
  // open sorts before openai.
  EXPECT_EQ(credentials.provider_names(), (std::vector<std::string>{"Zed", "anthropic", "open", "openai"}));
  EXPECT_EQ(credentials.find("open")->static_key()->secret, "open");
  EXPECT_EQ(credentials.find("mistral"), nullptr);
  // share and find reach the same stored Credential, since the shared pointer equals the raw
  // pointer that find returns.
  EXPECT_EQ(credentials.share("openai").get(), credentials.find("openai"));
}

}  // namespace
}  // namespace corvane::auth
