/*
 * Checks read_registry_file, which parses one YAML roster text into RegistryFile records:
 * providers by name, each with base_url, optional env_api_key and auth, and models by key with
 * their surfaces, upstream name, capabilities and deprecation date. The records keep scalars as
 * written text and accept names that the loader's rules would later refuse. A parameterised table
 * pins each refusal message exactly: an optional dotted path to the offending value, the detail,
 * then ` at line L column C`. Further tests cover null forms, quoting, integer limits, repeated
 * names, aliases, nesting depth, alias expansion and the 1 KiB cut on cited texts.
 */
#include "registry/records.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::registry {
namespace {

// On a refusal, the expectation records the message and a default RegistryFile is returned, so the
// test goes on and its later checks fail instead of value() being called on an error.
RegistryFile read_ok(const std::string& text) {
  auto file = read_registry_file(text);
  EXPECT_TRUE(file.has_value()) << file.error();
  return file.value_or(RegistryFile{});
}

// Checks that there is exactly one provider and returns the first entry in the map's order.
const ProviderEntry& only_provider(const RegistryFile& file) {
  EXPECT_EQ(file.providers.size(), 1U);
  return file.providers.begin()->second;
}

// Builds long texts from a repeated multi-byte unit for the cut-length cases.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A provider `p` whose one model `p/a` has the given members (flow style).
std::string one_model(const std::string& members) {
  return "providers:\n  p: {base_url: x, models: {p/a: {" + members + "}}}\n";
}

TEST(RosterRecords, ReadsEveryMemberInBlockStyle) {
  RegistryFile file = read_ok(R"(# a comment
providers:
  p:
    base_url: https://example.test/v1
    env_api_key: P_KEY
    models:
      p/a:
        supported_apis:
          - {api: openai_compat_chat_completions}
          - api: openai_compat_chat_completions_stream
          - {api: openai_compat_responses}
          - {api: anthropic_messages}
          - {api: "anthropic_messages_stream"}
        model: upstream-a
        capabilities:
          max_input_tokens: 4294967295
          max_output_tokens: 0
          max_concurrent_requests: 12
        deprecation_date: "2027-04-01"
  q:
    base_url: http://127.0.0.1:9
    auth: oauth
  r: {base_url: r, auth: none}
)");
  // Block and flow style mix freely in one text; r is written in flow style.
  ASSERT_EQ(file.providers.size(), 3U);
  const ProviderEntry& p = file.providers.at("p");
  EXPECT_EQ(p.base_url, "https://example.test/v1");
  EXPECT_EQ(p.env_api_key, "P_KEY");
  // The record keeps auth absent when only env_api_key is written; the load tests show the auth
  // kind being derived from these members afterwards.
  EXPECT_EQ(p.auth, std::nullopt);
  ASSERT_EQ(p.models.size(), 1U);
  const ModelEntry& a = p.models.at("p/a");
  ASSERT_EQ(a.supported_apis.size(), 5U);
  // The five surface words are written in kApis order, using flow maps, a block map and a
  // double-quoted word, and each reads to the matching kApis entry.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(a.supported_apis[i].api, kApis[i]);
  EXPECT_EQ(a.model, "upstream-a");
  // Capabilities fields are in the order input, output, concurrent. 4294967295 is the largest u32,
  // and a written 0 is kept as a present value, unlike the absent limits of Capabilities{}.
  EXPECT_EQ(a.capabilities, (Capabilities{4294967295U, 0U, 12U}));
  EXPECT_EQ(a.deprecation_date, "2027-04-01");
  EXPECT_EQ(file.providers.at("q").auth, Auth::OAuth);
  // A provider with no models line has an empty model map.
  EXPECT_TRUE(file.providers.at("q").models.empty());
  EXPECT_EQ(file.providers.at("r").auth, Auth::None);
}

TEST(RosterRecords, SurfaceWordsAndDisplayNames) {
  const char* words[] = {"openai_compat_chat_completions", "openai_compat_chat_completions_stream",
                         "openai_compat_responses", "anthropic_messages", "anthropic_messages_stream"};
  const char* names[] = {"OpenAiCompatChatCompletions", "OpenAiCompatChatCompletionsStream",
                         "OpenAiCompatResponses", "AnthropicMessages", "AnthropicMessagesStream"};
  // kApis lists the five surfaces in the order of both arrays, so word and display name are
  // checked pairwise.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(api_word(kApis[i]), words[i]);
    EXPECT_EQ(api_display_name(kApis[i]), names[i]);
  }
}

// Nothing after the colon, `~` and `null` are told apart where the schema says so.
TEST(RosterRecords, NullFormsOfOptionalMembersReadAsAbsent) {
  // Each form carries its own leading space, so the block lines read `auth:`, `auth: ~` or `auth:
  // null`.
  for (const char* null : {"", " ~", " null"}) {
    SCOPED_TRACE(std::string("null form [") + null + "]");
    RegistryFile file = read_ok(std::string("providers:\n  p:\n    base_url: x\n    env_api_key:") + null +
                                "\n    auth:" + null + "\n    models:" + null + "\n");
    const ProviderEntry& p = only_provider(file);
    EXPECT_EQ(p.env_api_key, std::nullopt);
    EXPECT_EQ(p.auth, std::nullopt);
    EXPECT_TRUE(p.models.empty());

    // Flow style needs each form without that space; the first form stays empty, giving `model:
    // ,`.
    std::string null_value = *null == '\0' ? "" : std::string(null + 1);
    std::string members = "supported_apis: [], model: ";
    members += null_value;
    members += ", deprecation_date: ";
    members += null_value;
    members += ", capabilities: {max_input_tokens: ";
    members += null_value;
    members += "}";
    ModelEntry m = only_provider(read_ok(one_model(members))).models.at("p/a");
    EXPECT_EQ(m.model, std::nullopt);
    EXPECT_EQ(m.deprecation_date, std::nullopt);
    // A null limit leaves the capability absent rather than zero.
    EXPECT_EQ(m.capabilities, Capabilities{});
  }
}

TEST(RosterRecords, TextValuesTakeAnyScalarAsWritten) {
  // The required base_url has no absent state: its null forms are texts.
  EXPECT_EQ(only_provider(read_ok("providers:\n  p:\n    base_url:\n")).base_url, "");
  // `~` and `null` become the texts "~" and "null" here, while for the optional env_api_key they
  // mean absent.
  EXPECT_EQ(only_provider(read_ok("providers:\n  p:\n    base_url: ~\n")).base_url, "~");
  EXPECT_EQ(only_provider(read_ok("providers:\n  p:\n    base_url: null\n")).base_url, "null");
  // A number is kept as its written text.
  EXPECT_EQ(only_provider(read_ok("providers:\n  p:\n    base_url: 8080\n")).base_url, "8080");
  EXPECT_EQ(only_provider(read_ok("providers:\n  p: {base_url: x, env_api_key: ''}\n")).env_api_key, "");
  // A boolean-looking value is kept as the text "true", and the empty quoted text above is
  // present, not absent.
  EXPECT_EQ(only_provider(read_ok("providers:\n  p: {base_url: x, env_api_key: true}\n")).env_api_key,
            "true");

  ModelEntry m =
      only_provider(read_ok(one_model("supported_apis: [], model: 123, deprecation_date: 2026-11-30")))
          .models.at("p/a");
  // Numbers and date-like values keep their written spelling.
  EXPECT_EQ(m.model, "123");
  EXPECT_EQ(m.deprecation_date, "2026-11-30");
  EXPECT_EQ(only_provider(read_ok(one_model("supported_apis: [], model: ''"))).models.at("p/a").model, "");
  // A literal block scalar keeps its line break and the final newline.
  EXPECT_EQ(
      only_provider(read_ok("providers:\n  p:\n    base_url: x\n    models:\n      p/a:\n"
                            "        supported_apis: []\n        model: |\n          two\n          lines\n"))
          .models.at("p/a")
          .model,
      "two\nlines\n");
  // Names of the two maps are texts too, numbers and quoted forms included.
  RegistryFile file = read_ok("providers:\n  7: {base_url: x}\n  '': {base_url: y}\n");
  // The provider name 7 is stored as the text "7", and the empty quoted name is accepted here
  // though the loader refuses it.
  EXPECT_EQ(file.providers.at("7").base_url, "x");
  EXPECT_EQ(file.providers.at("").base_url, "y");
}

TEST(RosterRecords, QuotedScalarsDecodeEscapesAndFoldLines) {
  // Writes the value on its own block line after `base_url: `, so only its quoting and line breaks
  // decide the result.
  auto base_url = [](const std::string& written) {
    return only_provider(read_ok("providers:\n  p:\n    base_url: " + written + "\n")).base_url;
  };
  // Inside single quotes, `''` stands for one quote.
  EXPECT_EQ(base_url("'it''s'"), "it's");
  // Four inner quotes before x give two quotes.
  EXPECT_EQ(base_url("'''''x'"), "''x");  // two escapes in a row
  // Six inner quotes give three.
  EXPECT_EQ(base_url("'a''''''b'"), "a'''b");
  // Multi-byte text on both sides of the escape is copied unchanged.
  EXPECT_EQ(base_url("'\xc3\xa9''\xc3\xa9'"), "\xc3\xa9'\xc3\xa9");
  // Trailing spaces before a break and the next line's indentation are dropped, and one break
  // becomes a space. Each further blank line, even one holding only spaces, becomes a newline, so
  // the two blank lines here give "\n\n".
  EXPECT_EQ(base_url("'one  \n      two\n\n   \n      three'"), "one two\n\nthree");
  // CRLF counts as one break and folds to a single space.
  EXPECT_EQ(base_url("'crlf\r\n      line'"), "crlf line");
  // A break right before the closing quote still folds to a space.
  EXPECT_EQ(base_url("'end\n     '"), "end ");
  EXPECT_EQ(base_url("\"tab\\there \\\"q\\\" \\u00e9\""), "tab\there \"q\" \xc3\xa9");
  // In double quotes too, one blank line gives one newline.
  EXPECT_EQ(base_url("\"one\n\n      two\""), "one\ntwo");
}

TEST(RosterRecords, EmptyRecordsAndCollections) {
  EXPECT_TRUE(read_ok("providers: {}\n").providers.empty());
  // `providers:` with nothing after it gives an empty map, whereas `providers: ~` is refused in
  // the table.
  EXPECT_TRUE(read_ok("providers:\n").providers.empty());
  EXPECT_TRUE(only_provider(read_ok("providers:\n  p:\n    base_url: x\n")).models.empty());
  EXPECT_TRUE(only_provider(read_ok("providers:\n  p: {base_url: x, models: {}}\n")).models.empty());
  // An empty supported_apis reads as an empty list and an empty capabilities as all-absent limits,
  // while `~` for either is refused in the table.
  ModelEntry m = only_provider(read_ok("providers:\n  p:\n    base_url: x\n    models:\n      p/a:\n"
                                       "        supported_apis:\n        capabilities:\n"))
                     .models.at("p/a");
  EXPECT_TRUE(m.supported_apis.empty());
  EXPECT_EQ(m.capabilities, Capabilities{});
  EXPECT_TRUE(
      only_provider(read_ok(one_model("supported_apis: []"))).models.at("p/a").supported_apis.empty());
}

TEST(RosterRecords, LimitsAcceptPlainIntegersUpTo32Bits) {
  // Reads max_input_tokens from a one-model flow text.
  auto limit = [](const std::string& written) {
    return only_provider(
               read_ok(one_model("supported_apis: [], capabilities: {max_input_tokens: " + written + "}")))
        .models.at("p/a")
        .capabilities.max_input_tokens;
  };
  // Up to 4294967295 fits; 4294967296 is refused in the table.
  EXPECT_EQ(limit("4294967295"), 4294967295U);
  EXPECT_EQ(limit("0"), 0U);
  // A leading + is accepted.
  EXPECT_EQ(limit("+7"), 7U);
  // -0 reads as 0, though -1 is refused as out of range.
  EXPECT_EQ(limit("-0"), 0U);
  // The 0x prefix reads hexadecimal.
  EXPECT_EQ(limit("0x10"), 16U);
  // The 0o prefix reads octal, so 17 is 15.
  EXPECT_EQ(limit("0o17"), 15U);
  // Leading zeros stay decimal: 00042 is 42, not octal.
  EXPECT_EQ(limit("00042"), 42U);
}

TEST(RosterRecords, RepeatedNamesKeepTheLaterEntry) {
  RegistryFile file = read_ok(R"(providers:
  p:
    base_url: first
    models:
      p/a: {supported_apis: [{api: anthropic_messages}], model: one}
      p/b: {supported_apis: []}
  q: {base_url: q}
  p:
    base_url: second
    models:
      p/a: {supported_apis: [], model: two}
      p/a: {supported_apis: [], model: three}
)");
  // The repeated provider name p keeps only the later entry, while q, written between the two,
  // stays.
  ASSERT_EQ(file.providers.size(), 2U);
  const ProviderEntry& p = file.providers.at("p");
  EXPECT_EQ(p.base_url, "second");
  ASSERT_EQ(p.models.size(), 1U);  // the earlier entry's p/b went with it
  // Within the later p, the repeated key p/a also keeps its last entry; repeated field names such
  // as base_url are refused instead, as the table shows.
  EXPECT_EQ(p.models.at("p/a").model, "three");
}

TEST(RosterRecords, AliasesRepeatAnEntry) {
  RegistryFile file = read_ok(R"(providers:
  p:
    base_url: x
    models:
      p/a: &entry
        supported_apis: &surfaces [{api: anthropic_messages}, {api: anthropic_messages_stream}]
        capabilities: {max_output_tokens: 64000}
      p/b: *entry
      p/c: {supported_apis: *surfaces}
  q: {base_url: y, models: {q/a: *entry}}
)");
  // &entry anchors a whole model mapping and &surfaces only its list; each alias reads as an entry
  // equal to its anchor, even inside another provider.
  const ProviderEntry& p = file.providers.at("p");
  EXPECT_EQ(p.models.at("p/b"), p.models.at("p/a"));
  // p/b gets the anchored capabilities too, not just the surfaces.
  EXPECT_EQ(p.models.at("p/b").capabilities.max_output_tokens, 64000U);
  EXPECT_EQ(p.models.at("p/c").supported_apis, p.models.at("p/a").supported_apis);
  EXPECT_EQ(file.providers.at("q").models.at("q/a"), p.models.at("p/a"));
}

// One row of the refusal table: a case name, the whole text to read, and the exact message
// expected.
struct Refusal {
  const char* name;
  std::string text;
  std::string message;
};

// Each row runs as its own test instance.
class RosterRecordRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(RosterRecordRefusals, NamesTheProblemPathAndPlace) {
  auto file = read_registry_file(GetParam().text);
  ASSERT_FALSE(file.has_value());
  // The whole message is compared, so path, wording and position all have to match.
  EXPECT_EQ(file.error(), GetParam().message);
}

// The five surface words in the order an unknown-variant message lists them, which is the kApis
// order.
const std::string kSurfaces =
    "one of `openai_compat_chat_completions`, `openai_compat_chat_completions_stream`, "
    "`openai_compat_responses`, `anthropic_messages`, `anthropic_messages_stream`";

// A path shows where the value sits, with indices in brackets and dotted keys quoted, and
// positions are 1-based. In SurfaceUnknownWord the second surface is [1], and with members
// starting at column 35, `messages` lands at column 85. A cited text over 1024 bytes is cut before
// a whole character. In LongKeyIsCutBeforeACharacter, "k" plus 511 two-byte pairs makes 1023
// bytes, because one more pair would pass 1024, leaving 2001 − 1023 = 978 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, RosterRecordRefusals,
    testing::Values(
        // No document, several documents, syntax.
        Refusal{"Empty", "", "EOF while parsing a value at line 1 column 1"},
        Refusal{"CommentsOnly", "# nothing\n# here\n", "EOF while parsing a value at line 3 column 1"},
        Refusal{"TwoDocuments", "providers: {}\n---\nproviders: {}\n",
                "more than one document: a roster text holds exactly one at line 2 column 1"},
        Refusal{"SecondDocumentAfterEnd", "providers: {}\n...\nproviders: {}\n",
                "more than one document: a roster text holds exactly one at line 3 column 1"},
        Refusal{"UnclosedFlow", "providers: [\n",
                "flow sequence without a closing bracket at line 2 column 1"},
        // libfyaml would spin forever on this one: only valid UTF-8 reaches it.
        Refusal{"CutSequenceInDirective",
                "%t\t\xf0"
                "b",
                "the text is not UTF-8: invalid utf-8 sequence of 1 bytes from index 3 at line 1 column 4"},
        Refusal{"CutSequenceAtEnd", "providers:\n  \xc3\xa9\xe2\x82",
                "the text is not UTF-8: incomplete utf-8 byte sequence from index 15 at line 2 column 4"},
        // libfyaml crashes on a NUL inside a complex key: no control character reaches it.
        Refusal{"NulByte", std::string("providers:\n  p:\n? a:\t\0i", 22),
                "control character U+0000 is not allowed in YAML at line 3 column 6"},
        Refusal{"C1Control", "providers: \xc2\x9b\n",
                "control character U+009B is not allowed in YAML at line 1 column 12"},
        Refusal{"TabIndent", "providers:\n\tp: {}\n",
                "tab character may not be used as indentation at line 2 column 1"},
        // The document itself.
        Refusal{"DocumentIsAList", "[1, 2]\n",
                "invalid type: sequence, expected struct RegistryFile at line 1 column 1"},
        Refusal{"DocumentIsAText", "hello\n",
                "invalid type: string \"hello\", expected struct RegistryFile at line 1 column 1"},
        Refusal{"DocumentIsNull", "~\n",
                "invalid type: null, expected struct RegistryFile at line 1 column 1"},
        Refusal{"NoProviders", "{}\n", "missing field `providers` at line 1 column 1"},
        Refusal{"UnknownTopKey", "providers: {}\nmodels: {}\n",
                "unknown field `models`, expected `providers` at line 2 column 1"},
        Refusal{"RepeatedTopKey", "providers: {}\nproviders: {}\n",
                "duplicate field `providers` at line 2 column 1"},
        Refusal{"ProvidersNull", "providers: ~\n",
                "providers: invalid type: null, expected a map at line 1 column 12"},
        Refusal{"ProvidersList", "providers: []\n",
                "providers: invalid type: sequence, expected a map at line 1 column 12"},
        Refusal{"ProviderNameNotAScalar", "providers:\n  [a]: {base_url: x}\n",
                "providers: invalid type: sequence, expected a string at line 2 column 3"},
        Refusal{"FieldNameNotAScalar", "? [a]\n: b\n",
                "invalid type: sequence, expected a field name at line 1 column 3"},
        // ProviderEntry.
        Refusal{"ProviderWrittenAsNothing", "providers:\n  p:\n",
                "providers.p: missing field `base_url` at line 2 column 3"},
        Refusal{"ProviderNull", "providers:\n  p: ~\n",
                "providers.p: invalid type: null, expected struct ProviderEntry at line 2 column 6"},
        Refusal{"ProviderList", "providers:\n  p: [a]\n",
                "providers.p: invalid type: sequence, expected struct ProviderEntry at line 2 column 6"},
        Refusal{"UnknownProviderKey", "providers:\n  p: {base_url: x, api_key: k}\n",
                "providers.p: unknown field `api_key`, expected one of `base_url`, `env_api_key`, `auth`, "
                "`models` "
                "at line 2 column 20"},
        Refusal{"RepeatedProviderKey", "providers:\n  p:\n    base_url: x\n    base_url: y\n",
                "providers.p: duplicate field `base_url` at line 4 column 5"},
        Refusal{"RepeatedNullKey", "providers:\n  p: {base_url: x, auth: ~, auth: ~}\n",
                "providers.p: duplicate field `auth` at line 2 column 29"},
        Refusal{"BaseUrlList", "providers:\n  p: {base_url: [x]}\n",
                "providers.p.base_url: invalid type: sequence, expected a string at line 2 column 17"},
        Refusal{"AuthCapitalised", "providers:\n  p: {base_url: x, auth: None}\n",
                "providers.p.auth: unknown variant `None`, expected `none` or `oauth` at line 2 column 26"},
        Refusal{"AuthOAuth", "providers:\n  p: {base_url: x, auth: OAuth}\n",
                "providers.p.auth: unknown variant `OAuth`, expected `none` or `oauth` at line 2 column 26"},
        Refusal{"AuthList", "providers:\n  p: {base_url: x, auth: [none]}\n",
                "providers.p.auth: invalid type: sequence, expected `none` or `oauth` at line 2 column 26"},
        Refusal{"ModelsList", "providers:\n  p: {base_url: x, models: []}\n",
                "providers.p.models: invalid type: sequence, expected a map at line 2 column 28"},
        // ModelEntry, its surfaces and capabilities.
        Refusal{"ModelWrittenAsNothing", "providers:\n  p: {base_url: x, models: {p/a: }}\n",
                "providers.p.models.p/a: missing field `supported_apis` at line 2 column 29"},
        Refusal{"ModelEmpty", one_model(""),
                "providers.p.models.p/a: missing field `supported_apis` at line 2 column 34"},
        Refusal{
            "UnknownModelKey", one_model("supported_apis: [], max_tokens: 5"),
            "providers.p.models.p/a: unknown field `max_tokens`, expected one of `supported_apis`, `model`, "
            "`capabilities`, `deprecation_date` at line 2 column 55"},
        Refusal{"RepeatedModelKey", one_model("supported_apis: [], model: a, model: b"),
                "providers.p.models.p/a: duplicate field `model` at line 2 column 65"},
        Refusal{"SurfacesNull", one_model("supported_apis: ~"),
                "providers.p.models.p/a.supported_apis: invalid type: null, expected a sequence at line 2 "
                "column 51"},
        Refusal{"SurfacesMap", one_model("supported_apis: {api: anthropic_messages}"),
                "providers.p.models.p/a.supported_apis: invalid type: map, expected a sequence at line 2 "
                "column 51"},
        Refusal{
            "SurfaceAsBareWord", one_model("supported_apis: [anthropic_messages]"),
            "providers.p.models.p/a.supported_apis[0]: invalid type: string \"anthropic_messages\", expected "
            "struct SupportedApi at line 2 column 52"},
        // Nothing written after `api:` is placed at its key, whichever libfyaml reads it.
        Refusal{"SurfaceWordWrittenAsNothing", one_model("supported_apis: [{api: }]"),
                "providers.p.models.p/a.supported_apis[0].api: unknown variant ``, expected " + kSurfaces +
                    " at line 2 column 53"},
        Refusal{"SurfaceEmpty", one_model("supported_apis: [{}]"),
                "providers.p.models.p/a.supported_apis[0]: missing field `api` at line 2 column 52"},
        Refusal{"SurfaceSecondKey", one_model("supported_apis: [{api: anthropic_messages, extra: 1}]"),
                "providers.p.models.p/a.supported_apis[0]: unknown field `extra`, expected `api` at line 2 "
                "column 78"},
        Refusal{"SurfaceUnknownWord",
                one_model("supported_apis: [{api: anthropic_messages}, {api: messages}]"),
                "providers.p.models.p/a.supported_apis[1].api: unknown variant `messages`, expected " +
                    kSurfaces + " at line 2 column 85"},
        Refusal{
            "SurfaceWordCapitalised", one_model("supported_apis: [{api: Anthropic_messages}]"),
            "providers.p.models.p/a.supported_apis[0].api: unknown variant `Anthropic_messages`, expected " +
                kSurfaces + " at line 2 column 58"},
        Refusal{"UpstreamNameMap", one_model("supported_apis: [], model: {a: 1}"),
                "providers.p.models.p/a.model: invalid type: map, expected a string at line 2 column 62"},
        Refusal{
            "CapabilitiesNull", one_model("supported_apis: [], capabilities: ~"),
            "providers.p.models.p/a.capabilities: invalid type: null, expected struct Capabilities at line 2 "
            "column 69"},
        Refusal{"CapabilitiesList", one_model("supported_apis: [], capabilities: []"),
                "providers.p.models.p/a.capabilities: invalid type: sequence, expected struct Capabilities "
                "at line 2 "
                "column 69"},
        Refusal{"UnknownCapability", one_model("supported_apis: [], capabilities: {max_tokens: 1}"),
                "providers.p.models.p/a.capabilities: unknown field `max_tokens`, expected one of "
                "`max_input_tokens`, "
                "`max_output_tokens`, `max_concurrent_requests` at line 2 column 70"},
        Refusal{
            "RepeatedCapability",
            one_model("supported_apis: [], capabilities: {max_input_tokens: 1, max_input_tokens: 1}"),
            "providers.p.models.p/a.capabilities: duplicate field `max_input_tokens` at line 2 column 91"},
        Refusal{"LimitTooLarge",
                one_model("supported_apis: [], capabilities: {max_input_tokens: 4294967296}"),
                "providers.p.models.p/a.capabilities.max_input_tokens: invalid value: integer `4294967296`, "
                "expected "
                "u32 at line 2 column 88"},
        Refusal{"LimitHexTooLarge",
                one_model("supported_apis: [], capabilities: {max_input_tokens: 0x100000000}"),
                "providers.p.models.p/a.capabilities.max_input_tokens: invalid value: integer `0x100000000`, "
                "expected u32 at line 2 column 88"},
        Refusal{"LimitNegative", one_model("supported_apis: [], capabilities: {max_output_tokens: -1}"),
                "providers.p.models.p/a.capabilities.max_output_tokens: invalid value: integer `-1`, "
                "expected u32 "
                "at line 2 column 89"},
        Refusal{"LimitFraction", one_model("supported_apis: [], capabilities: {max_input_tokens: 1.5}"),
                "providers.p.models.p/a.capabilities.max_input_tokens: invalid type: floating point `1.5`, "
                "expected u32 at line 2 column 88"},
        Refusal{"LimitExponent", one_model("supported_apis: [], capabilities: {max_input_tokens: 1e3}"),
                "providers.p.models.p/a.capabilities.max_input_tokens: invalid type: floating point `1e3`, "
                "expected u32 at line 2 column 88"},
        Refusal{"LimitQuoted",
                one_model("supported_apis: [], capabilities: {max_concurrent_requests: \"5\"}"),
                "providers.p.models.p/a.capabilities.max_concurrent_requests: invalid type: string \"5\", "
                "expected "
                "u32 at line 2 column 95"},
        Refusal{"LimitBoolean", one_model("supported_apis: [], capabilities: {max_input_tokens: true}"),
                "providers.p.models.p/a.capabilities.max_input_tokens: invalid type: boolean `true`, "
                "expected u32 "
                "at line 2 column 88"},
        Refusal{"LimitWord", one_model("supported_apis: [], capabilities: {max_input_tokens: lots}"),
                "providers.p.models.p/a.capabilities.max_input_tokens: invalid type: string \"lots\", "
                "expected u32 "
                "at line 2 column 88"},
        Refusal{"PathQuotesDottedKeys",
                "providers:\n  p: {base_url: x, models: {p/gpt-5.1: {supported_apis: ~}}}\n",
                "providers.p.models.\"p/gpt-5.1\".supported_apis: invalid type: null, expected a sequence at "
                "line 2 "
                "column 57"},
        // Anchors, aliases and nesting.
        Refusal{"UnknownAnchor", "providers:\n  p: *nope\n",
                "unknown anchor: the alias `*nope` refers to no anchor defined before it at line 2 column 6"},
        Refusal{"SelfReference", "providers:\n  p: &a {base_url: *a}\n",
                "unknown anchor: the alias `*a` refers to no anchor defined before it at line 2 column 20"},
        Refusal{"FlowNestedTooDeep", "providers: " + std::string(127, '[') + std::string(127, ']') + "\n",
                "recursion limit exceeded at line 1 column 138"},
        Refusal{"AliasNestsTooDeep",
                "providers:\n  p: &a " + std::string(125, '[') + std::string(125, ']') + "\n  q: [*a]\n",
                "recursion limit exceeded at line 3 column 7"},
        // A message cites at most 1 KiB of a text, cut before a whole
        // character, then an ellipsis and the count of bytes left out.
        Refusal{"KeyOfOneKibibyteIsWhole", std::string(1024, 'k') + ": 1\n",
                "unknown field `" + std::string(1024, 'k') + "`, expected `providers` at line 1 column 1"},
        Refusal{"LongKeyIsCut", std::string(2000, 'k') + ": 1\n",
                "unknown field `" + std::string(1024, 'k') +
                    "\u2026 (976 more bytes)`, expected `providers` at line 1 column 1"},
        Refusal{"LongKeyIsCutBeforeACharacter", "k" + repeated("\xc3\xa9", 1000) + ": 1\n",
                "unknown field `k" + repeated("\xc3\xa9", 511) +
                    "\u2026 (978 more bytes)`, expected `providers` at line 1 column 1"},
        Refusal{"LongQuotedValueIsCut", "providers: \"" + std::string(1500, 'q') + "\"\n",
                "providers: invalid type: string \"" + std::string(1024, 'q') +
                    "\u2026 (476 more bytes)\", expected a map at line 1 column 12"},
        Refusal{"LongProviderNameIsCut", "providers:\n  " + std::string(1100, 'p') + ": {base_url: [x]}\n",
                "providers." + std::string(1024, 'p') +
                    "\u2026 (76 more bytes).base_url: invalid type: sequence, expected a string at line 2 "
                    "column 1116"},
        Refusal{"LongVariantIsCut", "providers:\n  p: {base_url: x, auth: " + std::string(1030, 'n') + "}\n",
                "providers.p.auth: unknown variant `" + std::string(1024, 'n') +
                    "\u2026 (6 more bytes)`, expected `none` or `oauth` at line 2 column 26"}));

TEST(RosterRecords, NestingUpToTheLimitReadsToTheSchema) {
  // 126 levels under the document's own mapping: 127 in all, the limit.
  std::string text = "providers: " + std::string(126, '[') + std::string(126, ']') + "\n";
  auto file = read_registry_file(text);
  ASSERT_FALSE(file.has_value());
  // The refusal is the schema's type error at the outer `[` in column 12, so 127 levels pass the
  // reader's nesting check. One more `[`, as in FlowNestedTooDeep, is refused at column 138: the
  // 127th bracket after the 11 characters of `providers: `.
  EXPECT_EQ(file.error(), "providers: invalid type: sequence, expected a map at line 1 column 12");
}

TEST(RosterRecords, AliasBombIsRefusedQuickly) {
  // Ten levels of ten aliases each would expand to 10^10 nodes.
  std::string text = "providers:\n  p:\n    base_url: x\n    models:\n      p/a: &a0 {supported_apis: []}\n";
  // Line i+5 anchors a_i as a list of ten aliases of a_(i-1), so each level expands to ten copies
  // of the one below.
  for (int i = 1; i <= 10; ++i) {
    text += "      p/b" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The first alias is written without a separating comma.
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  // Refused at the alias that crosses the cap (the third `*a4`), before anything is expanded.
  auto file = read_registry_file(text);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(),
            "repetition limit exceeded: aliases expand to more than 100000 nodes at line 10 column 28");
}

TEST(RosterRecords, DeepBlockNestingIsRefusedWithoutRecursion) {
  std::string text = "providers:\n";
  // Line i+1 indents `k:` by i spaces, so each key opens a mapping inside the previous one.
  for (int i = 1; i <= 200; ++i) text += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  auto file = read_registry_file(text);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "recursion limit exceeded at line 128 column 128");
}

}  // namespace
}  // namespace corvane::registry
