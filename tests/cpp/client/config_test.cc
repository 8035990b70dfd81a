#include "client/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

ClientConfig read_ok(std::string_view text) {
  auto config = ClientConfig::from_json(text);
  EXPECT_TRUE(config.has_value()) << config.error().to_string();
  return config.value_or(ClientConfig{});
}

TEST(ClientConfig, EmptyObjectIsAWholeConfiguration) {
  ClientConfig config = read_ok(" {}\n");
  EXPECT_EQ(config.specs_path, std::nullopt);
  EXPECT_EQ(config.timeout_secs, std::nullopt);
  EXPECT_EQ(config.timeout(), 600U);
  EXPECT_EQ(config.stream_read_timeout_secs, std::nullopt);  // no per-read limit
  EXPECT_EQ(config.providers, std::nullopt);                 // every roster provider usable
}

TEST(ClientConfig, AcceptedForms) {
  ClientConfig full = read_ok(R"({
    "specs_path": "/etc/corvane/roster.yaml",
    "timeout_secs": 30,
    "stream_read_timeout_secs": 18446744073709551615,
    "providers": {
      "openai": {"api_key": "sk-test", "base_url": "http://127.0.0.1:9/v1"},
      "anthropic": {},
      "local": ["k", null],
      "bare": [null, ""]
    }
  })");
  EXPECT_EQ(full.specs_path, "/etc/corvane/roster.yaml");
  EXPECT_EQ(full.timeout(), 30U);
  EXPECT_EQ(full.stream_read_timeout_secs, 18446744073709551615U);
  ASSERT_TRUE(full.providers.has_value());
  ASSERT_EQ(full.providers->entries.size(), 4U);
  EXPECT_EQ(*full.providers->find("openai"), (ProviderConfig{"sk-test", "http://127.0.0.1:9/v1", {}}));
  EXPECT_EQ(*full.providers->find("anthropic"), ProviderConfig{});
  EXPECT_EQ(*full.providers->find("local"), (ProviderConfig{"k", std::nullopt, {}}));
  EXPECT_EQ(*full.providers->find("bare"), (ProviderConfig{std::nullopt, "", {}}));

  // Null is absent; 0 is a timeout like any other; "" is a path, not an absence.
  ClientConfig nulls = read_ok(
      R"({"specs_path": null, "timeout_secs": null, "stream_read_timeout_secs": 0, "providers": null})");
  EXPECT_EQ(nulls.specs_path, std::nullopt);
  EXPECT_EQ(nulls.timeout(), 600U);
  EXPECT_EQ(nulls.stream_read_timeout_secs, 0U);
  EXPECT_EQ(nulls.providers, std::nullopt);
  EXPECT_EQ(read_ok(R"({"specs_path": ""})").specs_path, "");
  EXPECT_EQ(read_ok(R"({"timeout_secs": 0})").timeout(), 0U);

  // An empty declaration is a declaration.
  ClientConfig none = read_ok(R"({"providers": {}})");
  ASSERT_TRUE(none.providers.has_value());
  EXPECT_TRUE(none.providers->entries.empty());
}

TEST(ClientConfig, ArrayFormReadsLikeTheObject) {
  EXPECT_EQ(read_ok(R"(["p.yaml", 5, 7, {"openai": {"api_key": "k"}}])"),
            read_ok(R"({"specs_path": "p.yaml", "timeout_secs": 5, "stream_read_timeout_secs": 7,
                        "providers": {"openai": {"api_key": "k"}}})"));
  EXPECT_EQ(read_ok("[null, null, null, null]"), read_ok("{}"));
}

TEST(ClientConfig, ProviderNamedTwiceTakesTheLaterSettings) {
  ClientConfig config = read_ok(
      R"({"providers": {"openai": {"api_key": "first"}, "mistral": {}, "openai": {"base_url": "b"}}})");
  ASSERT_EQ(config.providers->entries.size(), 2U);
  EXPECT_EQ(config.providers->entries[0].first, "openai");  // in its first place
  EXPECT_EQ(config.providers->entries[0].second, (ProviderConfig{std::nullopt, "b", {}}));
}

struct Refusal {
  const char* name;
  const char* text;
  std::string message;
};

class ClientConfigRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(ClientConfigRefusals, MessageAndPosition) {
  auto config = ClientConfig::from_json(GetParam().text);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().to_string(), GetParam().message);
}

const std::string kMembers =
    "expected one of `specs_path`, `timeout_secs`, `stream_read_timeout_secs`, `providers`";

INSTANTIATE_TEST_SUITE_P(
    Table, ClientConfigRefusals,
    testing::Values(
        // Not JSON, nothing, or more than one value.
        Refusal{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        Refusal{"Whitespace", " \n ", "EOF while parsing a value at line 2 column 1"},
        Refusal{"NotJson", "{timeout_secs: 1}", "key must be a string at line 1 column 2"},
        Refusal{"SecondValue", "{} {}", "trailing characters at line 1 column 4"},
        Refusal{"Unclosed", "{\"timeout_secs\": 1", "EOF while parsing an object at line 1 column 18"},
        // The top-level value.
        Refusal{"Text", "\"cfg\"",
                "invalid type: string, expected struct ClientConfig at line 1 column 5"},
        Refusal{"Number", "600",
                "invalid type: integer `600`, expected struct ClientConfig at line 1 column 3"},
        Refusal{"Null", "null", "invalid type: null, expected struct ClientConfig at line 1 column 4"},
        // Members.
        Refusal{"UnknownMember", "{\"timeout\": 5}",
                "unknown field `timeout`, " + kMembers + " at line 1 column 10"},
        Refusal{"UnknownAfterKnown", "{\"timeout_secs\": 5, \"Providers\": {}}",
                "unknown field `Providers`, " + kMembers + " at line 1 column 31"},
        Refusal{"RepeatedMember", "{\"timeout_secs\": 5, \"timeout_secs\": 6}",
                "duplicate field `timeout_secs` at line 1 column 34"},
        Refusal{"RepeatedAfterNull", "{\"specs_path\": null, \"specs_path\": \"a\"}",
                "duplicate field `specs_path` at line 1 column 33"},
        Refusal{"PathNumber", "{\"specs_path\": 5}",
                "invalid type: integer `5`, expected a string at line 1 column 16"},
        Refusal{"TimeoutString", "{\"timeout_secs\": \"600\"}",
                "invalid type: string, expected u64 at line 1 column 22"},
        Refusal{"TimeoutFraction", "{\"timeout_secs\": 1.5}",
                "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
        Refusal{"TimeoutExponent", "{\"timeout_secs\": 1e3}",
                "invalid type: floating point `1000.0`, expected u64 at line 1 column 20"},
        Refusal{"TimeoutNegative", "{\"timeout_secs\": -1}",
                "invalid value: integer `-1`, expected u64 at line 1 column 19"},
        Refusal{"TimeoutTooLarge", "{\"stream_read_timeout_secs\": 18446744073709551616}",
                "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 49"},
        Refusal{"TimeoutBoolean", "{\"timeout_secs\": true}",
                "invalid type: boolean `true`, expected u64 at line 1 column 21"},
        Refusal{"ProvidersList", "{\"providers\": []}",
                "invalid type: sequence, expected a map at line 1 column 14"},
        // Provider settings.
        Refusal{"UnknownProviderMember", "{\"providers\": {\"openai\": {\"key\": \"k\"}}}",
                "unknown field `key`, expected `api_key` or `base_url` at line 1 column 31"},
        Refusal{"RepeatedProviderMember",
                "{\"providers\": {\"openai\": {\"api_key\": \"a\", \"api_key\": \"b\"}}}",
                "duplicate field `api_key` at line 1 column 51"},
        // A string in the wrong place may be a key: never shown.
        Refusal{"ProviderString", "{\"providers\": {\"openai\": \"sk-test\"}}",
                "invalid type: string, expected struct ProviderConfig at line 1 column 34"},
        Refusal{"ApiKeyNumber", "{\"providers\": {\"openai\": {\"api_key\": 1}}}",
                "invalid type: integer `1`, expected a string at line 1 column 38"},
        // The array forms.
        Refusal{"EmptyArray", "[]",
                "invalid length 0, expected struct ClientConfig with 4 elements at line 1 column 2"},
        Refusal{"ThreeElements", "[null, 600, null]",
                "invalid length 3, expected struct ClientConfig with 4 elements at line 1 column 17"},
        Refusal{"FiveElements", "[null, null, null, null, 1]", "trailing characters at line 1 column 26"},
        Refusal{"TrailingComma", "[null, null, null, null,]", "trailing comma at line 1 column 25"},
        Refusal{"UnclosedArray", "[null, null, null, null", "EOF while parsing a list at line 1 column 23"},
        Refusal{"ArrayElementOfWrongKind", "[1, null, null, null]",
                "invalid type: integer `1`, expected a string at line 1 column 2"},
        Refusal{"ProviderArrayOfOne", "{\"providers\": {\"openai\": [\"k\"]}}",
                "invalid length 1, expected struct ProviderConfig with 2 elements at line 1 column 30"},
        Refusal{"ProviderArrayOfThree", "{\"providers\": {\"openai\": [\"k\", null, null]}}",
                "trailing characters at line 1 column 38"}));

}  // namespace
}  // namespace corvane
