/*
 * Checks how load_registry turns an ordered list of named YAML roster texts into one Registry of
 * providers and models, and how load_registry_over lays one file over the built-in registry.
 * Sources are read in order. A provider named again in a later source replaces the earlier one
 * together with its models, and each such name is reported in `replaced`. A refusal is one text
 * prefixed by the name of the source that failed, and the provider and model-key rules are checked
 * in a fixed order so that exactly one message is chosen. The intern tests check that equal names
 * share one stored copy across loads.
 */
#include "registry/load.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "registry/intern.h"

namespace corvane::registry {
namespace {

// Takes the sources by value so a test can pass a braced list of {name, text} pairs straight into
// load_registry.
std::expected<LoadedRegistry, std::string> load(std::vector<RosterSource> sources) {
  return load_registry(sources);
}

// Loads one text under the name "roster.yaml", which is why every expected refusal in the rule
// tables below starts with that prefix.
std::expected<LoadedRegistry, std::string> load_file(std::string_view text) {
  return load({{"roster.yaml", text}});
}

// When the text loads, this records a failure and returns an empty string, so the caller's
// comparison with the expected message fails too instead of reading error() from a loaded value.
std::string refusal(std::string_view text) {
  auto loaded = load_file(text);
  EXPECT_FALSE(loaded.has_value());
  return loaded ? std::string() : loaded.error();
}

// A roster with provider `p` holding the one model key given.
std::string with_key(std::string_view provider, std::string_view key) {
  // Both names are single-quoted so that an empty name, a name made only of slashes, or one
  // holding `*` reaches the loader as written rather than as a YAML null or alias. The single
  // anthropic_messages surface keeps the model otherwise valid, so only the key rules can refuse
  // it.
  return "providers:\n  '" + std::string(provider) + "':\n    base_url: x\n    models:\n      '" +
         std::string(key) + "': {supported_apis: [{api: anthropic_messages}]}\n";
}

TEST(LoadRegistry, BuildsProvidersAndModels) {
  auto loaded = load_file(R"(providers:
  local:
    base_url: http://127.0.0.1:8080/v1
    auth: none
    models:
      local/llama-3.3-70b:
        supported_apis: [{api: openai_compat_chat_completions}, {api: openai_compat_chat_completions_stream}]
        capabilities: {max_input_tokens: 131072}
        deprecation_date: "2030-01-01"
  router:
    base_url: https://router.test/api/v1
    env_api_key: ROUTER_KEY
    models:
      router/google/gemini-2.5-pro: {supported_apis: [{api: openai_compat_chat_completions}]}
      router/vendor/model-x: {supported_apis: [], model: vendor/model-x}
      router/gpt-5/2026: {supported_apis: []}
      router/empty: {supported_apis: [], model: ''}
  cloud: {base_url: https://cloud.test, auth: oauth}
  bare: {base_url: https://bare.test}
)");
  // Streams the refusal message into the failure output, so a broken fixture shows why it was
  // refused.
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const Registry& r = loaded->registry;
  // With a single source there is nothing earlier to replace.
  EXPECT_TRUE(loaded->replaced.empty());
  // cloud and bare count as providers though they declare no models; the five models are llama
  // plus the four router keys.
  EXPECT_EQ(r.providers.size(), 4U);
  EXPECT_EQ(r.models.size(), 5U);

  const ProviderSpec* local = r.provider("local");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->name, "local");
  EXPECT_EQ(local->base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(local->auth.kind, ProviderAuth::Kind::None);
  // env_api_key with no auth line gives the EnvKey kind, holding the variable's name.
  EXPECT_EQ(r.provider("router")->auth, (ProviderAuth{ProviderAuth::Kind::EnvKey, "ROUTER_KEY"}));
  EXPECT_EQ(r.provider("cloud")->auth.kind, ProviderAuth::Kind::OAuth);
  // With neither auth nor env_api_key written, the kind stays Unset.
  EXPECT_EQ(r.provider("bare")->auth.kind, ProviderAuth::Kind::Unset);

  const ModelSpec* llama = r.model("local/llama-3.3-70b");
  ASSERT_NE(llama, nullptr);
  EXPECT_EQ(llama->provider, "local");
  // There is no `model` line, so the upstream name is the key without its `local/` prefix.
  EXPECT_EQ(llama->model, "llama-3.3-70b");
  EXPECT_EQ(llama->supported_apis, (std::vector<SupportedApi>{{Api::OpenAiCompatChatCompletions},
                                                              {Api::OpenAiCompatChatCompletionsStream}}));
  EXPECT_EQ(llama->capabilities.max_input_tokens, 131072U);
  EXPECT_EQ(llama->deprecation_date, "2030-01-01");

  // The upstream name: `model` as written, else the key's last segment.
  EXPECT_EQ(r.model("router/google/gemini-2.5-pro")->model, "gemini-2.5-pro");
  EXPECT_EQ(r.model("router/vendor/model-x")->model, "vendor/model-x");
  // Only the last segment is taken, so `router/gpt-5/2026` gives `2026`, not `gpt-5/2026`.
  EXPECT_EQ(r.model("router/gpt-5/2026")->model, "2026");
  // An explicitly empty `model` is kept empty instead of falling back to the key's last segment.
  EXPECT_EQ(r.model("router/empty")->model, "");
  // A key that no provider declares gives nullptr rather than a refusal.
  EXPECT_EQ(r.model("router/unknown"), nullptr);
  EXPECT_EQ(r.provider("Router"), nullptr);  // names match exactly
}

TEST(LoadRegistry, NamesAreInterned) {
  auto first =
      load_file("providers:\n  p: {base_url: x, env_api_key: P_KEY}\n  q: {base_url: x, env_api_key: ''}\n");
  auto second = load_file("providers:\n  p: {base_url: y, env_api_key: P_KEY}\n");
  ASSERT_TRUE(first && second);
  const ProviderSpec& a = *first->registry.provider("p");
  const ProviderSpec& b = *second->registry.provider("p");
  // Comparing data() pointers rather than contents shows that two separate loads (their base_url
  // values differ) hand out views of the same stored name and variable name.
  EXPECT_EQ(a.name.data(), b.name.data());
  EXPECT_EQ(a.auth.env_key.data(), b.auth.env_key.data());
  // Calling intern directly returns that same storage, so the loader's names come from the same
  // intern that callers use.
  EXPECT_EQ(a.name.data(), intern(std::string("p")).data());
  // The empty variable name loads as given, to be refused (or not) by the caller.
  EXPECT_EQ(first->registry.provider("q")->auth, (ProviderAuth{ProviderAuth::Kind::EnvKey, ""}));
}

// intern returns a view of a stored copy, and equal texts give one pointer however the argument
// was built, empty texts included.
TEST(Intern, EqualTextsAreOneObjectForTheProcess) {
  std::string a = "intern-test-name";
  std::string_view first = intern(a);
  a[0] = 'X';  // the interned copy does not follow its argument
  EXPECT_EQ(first, "intern-test-name");
  // A later call with equal text returns the same pointer, while a text differing in one byte gets
  // a different one.
  EXPECT_EQ(intern("intern-test-name").data(), first.data());
  EXPECT_NE(intern("Xntern-test-name").data(), first.data());
  EXPECT_EQ(intern("").size(), 0U);
  EXPECT_EQ(intern("").data(), intern(std::string()).data());
}

TEST(LoadRegistry, LaterSourceReplacesAProviderWhole) {
  const char* base = R"(providers:
  openai:
    base_url: https://base.test/v1
    env_api_key: OPENAI_API_KEY
    models:
      openai/gpt-5: {supported_apis: [{api: openai_compat_chat_completions}]}
      openai/gpt-4o: {supported_apis: [{api: openai_compat_chat_completions}]}
  anthropic:
    base_url: https://anthropic.test/v1
    models:
      anthropic/claude: {supported_apis: [{api: anthropic_messages}]}
  zeta: {base_url: z}
)";
  const char* file = R"(providers:
  zeta: {base_url: z2}
  openai:
    base_url: http://127.0.0.1:9/v1
    auth: none
    models:
      openai/gpt-5-local: {supported_apis: [{api: openai_compat_chat_completions}]}
  local: {base_url: l}
)";
  // specs.yaml is read first, so mine.yaml's openai and zeta replace its versions and mine.yaml's
  // local is added as a new provider.
  auto loaded = load({{"specs.yaml", base}, {"mine.yaml", file}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const Registry& r = loaded->registry;
  // The replaced names come out as openai then zeta, although mine.yaml writes zeta first, so this
  // list does not follow the writing order; local is new and is not listed.
  EXPECT_EQ(loaded->replaced, (std::vector<std::string>{"openai", "zeta"}));
  // anthropic stays from specs.yaml, openai and zeta are mine.yaml's versions, and local is added.
  EXPECT_EQ(r.providers.size(), 4U);
  EXPECT_EQ(r.provider("openai")->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(r.provider("openai")->auth.kind, ProviderAuth::Kind::None);
  EXPECT_EQ(r.provider("zeta")->base_url, "z2");
  // The replaced provider's models went with it; the others stayed.
  EXPECT_EQ(r.model("openai/gpt-5"), nullptr);
  EXPECT_EQ(r.model("openai/gpt-4o"), nullptr);
  EXPECT_NE(r.model("openai/gpt-5-local"), nullptr);
  EXPECT_NE(r.model("anthropic/claude"), nullptr);
  // Of the four model keys written across both sources, only gpt-5-local and claude remain.
  EXPECT_EQ(r.models.size(), 2U);
}

TEST(LoadRegistry, EachReplacementIsListed) {
  const char* p = "providers:\n  p: {base_url: x}\n";
  // Source b replaces a's p and c replaces b's, so p is listed once per replacement; o first
  // appears in c and is not listed.
  auto loaded = load({{"a", p}, {"b", p}, {"c", "providers:\n  p: {base_url: y}\n  o: {base_url: o}\n"}});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->replaced, (std::vector<std::string>{"p", "p"}));
  // The last source to name p decides its contents.
  EXPECT_EQ(loaded->registry.provider("p")->base_url, "y");
}

TEST(LoadRegistry, ABadReplacementIsReportedAgainstItsOwnSource) {
  auto loaded = load(
      {{"specs.yaml", "providers:\n  openai: {base_url: x, models: {openai/a: {supported_apis: []}}}\n"},
       {"/etc/roster.yaml", "providers:\n  openai: {base_url: x, models: {gpt-5: {supported_apis: []}}}\n"}});
  ASSERT_FALSE(loaded.has_value());
  // Both sources declare openai and differ only in the model key. The refusal names
  // /etc/roster.yaml, the source holding the bad key, not the one that first introduced openai.
  EXPECT_EQ(loaded.error(),
            "/etc/roster.yaml: `gpt-5`: a model key is the whole string a caller routes with, so one under "
            "provider "
            "`openai` has to start with `openai/`");
}

TEST(LoadRegistry, AReadFailureNamesItsSourceOnly) {
  auto loaded = load({{"specs.yaml", "providers: {}\n"}, {"mine.yaml", "providers: [\n"}});
  ASSERT_FALSE(loaded.has_value());
  // specs.yaml loaded without error, so only mine.yaml appears in the message, followed by the
  // reader's own detail and position.
  EXPECT_EQ(loaded.error(), "mine.yaml: flow sequence without a closing bracket at line 2 column 1");
  // The first source that fails ends the load, later ones unread.
  loaded = load({{"a.yaml", "providers: ~\n"}, {"b.yaml", "providers: [\n"}});
  // After the source name comes the path `providers` and the position of the null value.
  EXPECT_EQ(loaded.error(), "a.yaml: providers: invalid type: null, expected a map at line 1 column 12");
}

// Used only for rows whose provider is `openai`, since the text names that provider.
constexpr const char* kPrefixRule =
    "a model key is the whole string a caller routes with, so one under provider `openai` has to start with "
    "`openai/`";
// Detail for a key that contains `*` and passes the earlier rules.
constexpr const char* kStarRule =
    "a `*` is matched literally, not as a pattern, so this key registers one model named `*` and nothing "
    "else. "
    "The roster is closed — write each model out under its own key";

TEST(LoadRegistry, ModelKeyRules) {
  struct Case {
    std::string provider, key, detail;  // detail empty: accepted
  };
  // The prefix must be exactly `<provider>/` in the same case. So `openai/gpt-5` fails under
  // provider `open`, and a key equal to the provider name fails for lacking the slash. After the
  // prefix, an empty rest is checked first, then an empty segment, then `*`. `openai/gpt-5/2026`
  // passes all of them.
  const Case cases[] = {
      {"openai", "gpt-5", kPrefixRule},
      {"openai", "openai", kPrefixRule},
      {"openai", "anthropic/claude-opus-5", kPrefixRule},
      {"openai", "OpenAI/gpt-5", kPrefixRule},
      {"open", "openai/gpt-5",
       "a model key is the whole string a caller routes with, so one under provider `open` has to start with "
       "`open/`"},
      {"openai", "openai/", "nothing follows the `openai/` prefix, so this key names no model"},
      {"openai", "openai//gpt-5", "an empty path segment"},
      {"openai", "openai/gpt-5/", "an empty path segment"},
      {"openai", "openai/a//b", "an empty path segment"},
      {"openai", "openai//*", "an empty path segment"},  // the segment rule comes first
      {"openai", "openai/*", kStarRule},
      {"openai", "openai/gpt-*", kStarRule},
      {"openai", "openai/gpt-5/2026", ""},
      {"openai", "openai/a/b/c", ""},
  };
  for (const Case& c : cases) {
    // Labels each failure with its key so that a broken row can be found.
    SCOPED_TRACE(c.key);
    auto loaded = load_file(with_key(c.provider, c.key));
    if (c.detail.empty()) {
      // Prints the refusal text when a key meant to pass was refused.
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    // Expected message shape: source name, the key in backquotes, then the rule's detail.
    EXPECT_EQ(loaded.error(), "roster.yaml: `" + c.key + "`: " + c.detail);
  }
}

TEST(LoadRegistry, ProviderRulesInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The name suggested after `write` is the first non-empty segment of the given name.
  // `/openai/gpt` suggests `openai`, and `//` has none, so it suggests an empty name.
  const std::string slash_rule = ": a provider name is one segment and carries no `/` — write ";
  // The rows pin which refusal wins when several apply. Providers are checked in byte order of
  // their names, not in writing order: `a/` comes before `b/`, and the empty name before `a/`.
  // Within one provider, its name is checked first, then an auth conflict, then its model keys. An
  // earlier provider's model-key refusal beats a later provider's auth conflict.
  const Case cases[] = {
      {"EmptyName", "providers:\n  '': {base_url: x}\n", "roster.yaml: a provider name is empty"},
      {"TrailingSlash", "providers:\n  openai/: {base_url: x, models: {bad: {supported_apis: []}}}\n",
       "roster.yaml: `openai/`" + slash_rule + "`openai`, and file its models under its own `models:` map"},
      {"TrailingSlashes", "providers:\n  openai//: {base_url: x}\n",
       "roster.yaml: `openai//`" + slash_rule + "`openai`, and file its models under its own `models:` map"},
      {"InnerSlash", "providers:\n  openai/gpt: {base_url: x}\n",
       "roster.yaml: `openai/gpt`" + slash_rule +
           "`openai`, and file its models under its own `models:` map"},
      {"LeadingSlash", "providers:\n  /openai/gpt: {base_url: x}\n",
       "roster.yaml: `/openai/gpt`" + slash_rule +
           "`openai`, and file its models under its own `models:` map"},
      {"OnlySlashes", "providers:\n  //: {base_url: x}\n",
       "roster.yaml: `//`" + slash_rule + "``, and file its models under its own `models:` map"},
      {"FirstInByteOrder", "providers:\n  b/: {base_url: x}\n  a/: {base_url: x}\n",
       "roster.yaml: `a/`" + slash_rule + "`a`, and file its models under its own `models:` map"},
      {"EmptyBeforeSlash", "providers:\n  a/: {base_url: x}\n  '': {base_url: x}\n",
       "roster.yaml: a provider name is empty"},
      {"EnvKeyWithAuthNone", "providers:\n  p: {base_url: x, env_api_key: K, auth: none}\n",
       "roster.yaml: `p`: `auth: none` says this provider is sent no credential, so there is no variable for "
       "it to "
       "read — drop whichever of the two lines is wrong"},
      {"EnvKeyWithAuthOAuthNoModels", "providers:\n  p: {base_url: x, env_api_key: K, auth: oauth}\n",
       "roster.yaml: `p`: `auth: oauth` says this provider mints its own token, so there is no variable for "
       "it to "
       "read — drop whichever of the two lines is wrong"},
      {"ConflictBeforeKeys",
       "providers:\n  p: {base_url: x, env_api_key: K, auth: oauth, models: {q/a: {supported_apis: []}}}\n",
       "roster.yaml: `p`: `auth: oauth` says this provider mints its own token, so there is no variable for "
       "it to "
       "read — drop whichever of the two lines is wrong"},
      {"EarlierProviderFirst",
       "providers:\n  z: {base_url: x, env_api_key: K, auth: none}\n  a: {base_url: x, models: {b/x: "
       "{supported_apis: []}}}\n",
       "roster.yaml: `b/x`: a model key is the whole string a caller routes with, so one under provider `a` "
       "has to "
       "start with `a/`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // refusal also fails the case if the text loads, leaving a comparison against an empty string.
    EXPECT_EQ(refusal(c.text), c.message);
  }
}

}  // namespace
}  // namespace corvane::registry

namespace corvane::registry {
namespace {

// Everything a loaded roster holds, in one comparable text.
std::string describe(const LoadedRegistry& loaded) {
  // A std::map keyed by "p <name>" and "m <key>" sorts the lines, so the output does not depend on
  // how the registry's containers order their entries.
  std::map<std::string, std::string> lines;
  for (const auto& [name, p] : loaded.registry.providers) {
    // The auth kind is printed as its integer value and the variable name as given, possibly
    // empty.
    lines["p " + name] = std::string(p.name) + " " + p.base_url + " " +
                         std::to_string(static_cast<int>(p.auth.kind)) + " " + std::string(p.auth.env_key);
  }
  for (const auto& [key, m] : loaded.registry.models) {
    std::string apis;
    // Each supported surface is written as its roster word followed by a comma.
    for (SupportedApi api : m.supported_apis) apis += std::string(api_word(api.api)) + ",";
    // value_or turns absent values into printable ones: a missing output limit prints as 0 and a
    // missing deprecation date as "-".
    lines["m " + key] = m.provider + " " + m.model + " " + apis + " " +
                        std::to_string(m.capabilities.max_output_tokens.value_or(0)) + " " +
                        m.deprecation_date.value_or("-");
  }
  std::string out;
  for (const auto& [key, line] : lines) out += key + ": " + line + "\n";
  // Replaced names follow the sorted lines in their own order, so a different order of
  // replacements changes the text.
  for (const std::string& name : loaded.replaced) out += "replaced " + name + "\n";
  return out;
}

// A roster file loaded over the shared built-in roster gives exactly what
// loading the built-in text and the file together gives: the same providers
// and models, the same replaced names, the same refusal.
TEST(LoadRegistryOver, MatchesLoadingBothTexts) {
  // The texts add a new provider, replace providers by name, add nothing, or fail in several ways:
  // a key without its prefix, provider names with slashes, an auth conflict next to a `*` key, a
  // syntax error and an unknown surface word. This way both successes and refusals are compared.
  const std::string files[] = {
      "providers:\n  local: {base_url: 'http://127.0.0.1:8080/v1', auth: none, models: {local/m: "
      "{supported_apis: [{api: anthropic_messages}]}}}\n",
      "providers:\n  openai: {base_url: 'http://127.0.0.1:9/v1', auth: none, models: {openai/gpt-5: "
      "{supported_apis: [{api: openai_compat_chat_completions}], model: x}}}\n  zz: {base_url: z}\n"
      "  anthropic: {base_url: a}\n",
      "providers: {}\n",
      "providers:\n  openai: {base_url: x, models: {gpt-5: {supported_apis: []}}}\n  b/: {base_url: x}\n",
      "providers:\n  b/: {base_url: x}\n  a/: {base_url: x}\n",
      "providers:\n  deepseek: {base_url: x, env_api_key: K, auth: oauth}\n  zz: {base_url: x, models: "
      "{zz/*: {supported_apis: []}}}\n",
      "providers: [\n",
      "providers:\n  openai: {base_url: x, models: {openai/a: {supported_apis: [{api: nope}]}}}\n",
  };
  for (const std::string& file : files) {
    // The built-in text comes first under "specs.yaml" and the file second under "mine.yaml", so
    // source names in refusals line up with those from load_registry_over.
    const RosterSource both[] = {{"specs.yaml", builtin_specs_yaml()}, {"mine.yaml", file}};
    const RosterSource mine{"mine.yaml", file};
    auto whole = load_registry(both);
    // {&mine, 1} makes a one-element span over mine.
    auto over = load_registry_over(*builtin_registry(), {&mine, 1});
    // The two must agree on success before their details are compared; the file text is printed to
    // locate the failing case.
    ASSERT_EQ(whole.has_value(), over.has_value()) << file;
    if (whole) {
      // Registries are compared through describe, which turns each into one sorted text.
      EXPECT_EQ(describe(*over), describe(*whole)) << file;
    } else {
      EXPECT_EQ(over.error(), whole.error()) << file;
    }
  }
}

}  // namespace
}  // namespace corvane::registry
