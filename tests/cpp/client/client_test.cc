#include "client/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>

#include "registry/load.h"
#include "runtime/async.h"
#include "runtime/log.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"

namespace corvane {
namespace {

using gateway::Error;

EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    dir = std::filesystem::temp_directory_path() / ("corvane-client-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  ~ClientTest() override { std::filesystem::remove_all(dir); }

  std::string write_roster(const std::string& text, const std::string& name = "roster.yaml") {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  gateway::Result<std::shared_ptr<const Client>> build(ClientConfig config, std::map<std::string, std::string> env = {}) {
    return Client::create(std::move(config), table(std::move(env)));
  }

  ClientConfig with_roster(const std::string& yaml) {
    ClientConfig config;
    config.specs_path = write_roster(yaml);
    return config;
  }

  // The refusal's text for a roster file, or "(built)".
  std::string roster_refusal(const std::string& yaml) {
    auto built = build(with_roster(yaml));
    if (built) return "(built)";
    const auto* invalid = built.error().get_if<Error::InvalidRoster>();
    return invalid ? invalid->detail : built.error().to_string();
  }

  std::filesystem::path dir;
  std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scoped{sink};
};

// A provider `p` with the given base URL and one sound model.
std::string provider_with_url(const std::string& url) {
  return "providers:\n  p:\n    base_url: " + url +
         "\n    auth: none\n    models:\n      p/m: {supported_apis: [{api: anthropic_messages}]}\n";
}

TEST_F(ClientTest, TheRosterSourceIsChosenInOrder) {
  const std::string local =
      "providers:\n  local:\n    base_url: http://127.0.0.1:8080/v1\n    auth: none\n    models:\n"
      "      local/llama-3.3-70b: {supported_apis: [{api: openai_compat_chat_completions}]}\n";
  const std::string path = write_roster(local);

  // Built-in alone: the shared roster, no roster check, no registry event.
  for (auto env : {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"CORVANE_SPECS", ""}}}) {
    auto client = build({}, env);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(&(*client)->registry(), registry::builtin_registry().get());
  }
  EXPECT_TRUE(sink->events("corvane::registry").empty());

  auto from_env = build({}, {{"CORVANE_SPECS", path}});
  ASSERT_TRUE(from_env) << from_env.error();
  EXPECT_NE((*from_env)->registry().provider("local"), nullptr);

  // specs_path wins over CORVANE_SPECS, and an empty one is still a path.
  ClientConfig config;
  config.specs_path = "";
  auto empty = build(config, {{"CORVANE_SPECS", path}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Error(Error::InvalidRoster{": No such file or directory"}));
  EXPECT_EQ(empty.error().to_string(), "could not load the model roster: : No such file or directory");

  // Two clients on one roster file each hold their own.
  auto again = build({}, {{"CORVANE_SPECS", path}});
  EXPECT_NE(&(*again)->registry(), &(*from_env)->registry());
}

TEST_F(ClientTest, RosterFilesThatCannotBeReadOrLoaded) {
  const std::string missing = (dir / "missing.yaml").string();
  ClientConfig config;
  config.specs_path = missing;
  EXPECT_EQ(build(config).error(), Error(Error::InvalidRoster{missing + ": No such file or directory"}));
  config.specs_path = dir.string();
  EXPECT_EQ(build(config).error(), Error(Error::InvalidRoster{dir.string() + ": Is a directory"}));

  // Refused before anything is read: a FIFO with no writer (reading it would
  // wait forever), a device that never ends, a file over the 64 MiB limit.
  const std::string fifo = (dir / "fifo.yaml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  config.specs_path = fifo;
  EXPECT_EQ(build(config).error(), Error(Error::InvalidRoster{fifo + ": not a regular file but a FIFO"}));
  config.specs_path = "/dev/zero";
  EXPECT_EQ(build(config).error(),
            Error(Error::InvalidRoster{"/dev/zero: not a regular file but a character device"}));
  const std::string huge = (dir / "huge.yaml").string();
  std::ofstream(huge, std::ios::binary) << "providers: {}\n";
  std::filesystem::resize_file(huge, (std::uintmax_t{64} << 20) + 1);  // sparse: nothing is written
  config.specs_path = huge;
  EXPECT_EQ(build(config).error(),
            Error(Error::InvalidRoster{huge + ": larger than the limit of 67108864 bytes"}));

  const std::string latin1 = write_roster("providers: {}\n# caf\xe9\n", "latin1.yaml");
  config.specs_path = latin1;
  auto refused = build(config);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get_if<Error::InvalidRoster>()->detail.starts_with(latin1 + ": ")) << refused.error();

  // The loader's text is passed on unchanged: it names its source.
  const std::string bad = write_roster("providers:\n  a/: {auth: none, models: {}}\n", "bad.yaml");
  const registry::RosterSource sources[] = {{"specs.yaml", registry::builtin_specs_yaml()},
                                            {bad, "providers:\n  a/: {auth: none, models: {}}\n"}};
  config.specs_path = bad;
  EXPECT_EQ(build(config).error(), Error(Error::InvalidRoster{registry::load_registry(sources).error()}));
}

TEST_F(ClientTest, ProviderRulesSeeTheTextThatWillBeSent) {
  struct Case {
    std::string base_url;  // as written in YAML
    std::string refusal;   // empty: the client builds
  };
  const std::string p = "r: `p`: base_url ";
  const std::vector<Case> cases = {
      {"HTTPS://Api.Test/v1", ""},
      {"Http://127.0.0.1:8080", ""},
      // A host and port that the parser cannot read as "scheme:rest" fails to parse instead.
      {"'127.0.0.1:8080'",
       "`127.0.0.1:8080` is not a URL: missing scheme. Write it whole, scheme included — "
       "`https://llm.example.com:8443/v1`"},
      {"host:8080",
       "`host:8080` has scheme `host`, and corvane speaks HTTP. A host and port with no scheme reads as one of these "
       "rather than failing, so write `http://host:8080` if that is what was meant"},
      {"'https://api.test/v1?'",
       "`https://api.test/v1?` carries a query string `?`; an endpoint is appended to this string, so "
       "`/chat/completions` would land inside it rather than in the path. A credential belongs in `env_api_key`, not here"},
      {"'https://api.test/v1?key=1#frag'",
       "`https://api.test/v1?key=1#frag` carries a query string `?key=1`; an endpoint is appended to this string, so "
       "`/chat/completions` would land inside it rather than in the path. A credential belongs in `env_api_key`, not here"},
      {"'https://api.test/v1#'",
       "`https://api.test/v1#` carries a fragment `#`; an endpoint is appended to this string, so "
       "`/chat/completions` would land inside it rather than in the path. A credential belongs in `env_api_key`, not here"},
      {"\"https://api.test/v1\\0evil\"",
       "\"https://api.test/v1\\0evil\" holds whitespace at an end or a control character; requests would carry it as "
       "written, so remove it"},
      {"\"https://api.test/v1 \"",
       "\"https://api.test/v1 \" holds whitespace at an end or a control character; requests would carry it as "
       "written, so remove it"},
      {"\" https://api.test/v1\"",
       "\" https://api.test/v1\" holds whitespace at an end or a control character; requests would carry it as "
       "written, so remove it"},
      {"\"https://api.test/\\tv1\"",
       "\"https://api.test/\\tv1\" holds whitespace at an end or a control character; requests would carry it as "
       "written, so remove it"},
      {"\"https://api.test/v1\\x85\"",
       "\"https://api.test/v1\\u{85}\" holds whitespace at an end or a control character; requests would carry it as "
       "written, so remove it"},
  };
  for (const Case& c : cases) {
    auto config = with_roster(provider_with_url(c.base_url));
    auto built = Client::create(config, table({}));
    if (c.refusal.empty()) {
      EXPECT_TRUE(built) << c.base_url << ": " << built.error();
      continue;
    }
    ASSERT_FALSE(built) << c.base_url;
    EXPECT_EQ(built.error(), Error(Error::InvalidRoster{*config.specs_path + ": `p`: base_url " + c.refusal}))
        << c.base_url;
  }

  auto key_refusal = roster_refusal(
      "providers:\n  p:\n    base_url: https://api.test/v1\n    env_api_key: \"K\\nL\"\n    models:\n"
      "      p/m: {supported_apis: [{api: anthropic_messages}]}\n");
  EXPECT_TRUE(key_refusal.ends_with(
      ": `p`: env_api_key \"K\\nL\" holds whitespace at an end or a control character, so no environment variable "
      "can be read under it; write the variable's name alone"))
      << key_refusal;
}

TEST_F(ClientTest, ModelRulesAndTheirOrder) {
  auto model = [](const std::string& entry) {
    return "providers:\n  p:\n    base_url: https://api.test/v1\n    auth: none\n    models:\n      p/a: " + entry + "\n";
  };
  EXPECT_TRUE(roster_refusal(model("{model: '', supported_apis: []}"))
                  .ends_with(": `p/a`: model is empty; omit the field to ship the key's own last segment"));
  EXPECT_TRUE(roster_refusal(model("{supported_apis: [{api: anthropic_messages}, {api: anthropic_messages_stream}, "
                                   "{api: anthropic_messages}]}"))
                  .ends_with(": `p/a`: `AnthropicMessages` is listed twice"));
  EXPECT_TRUE(roster_refusal(model("{supported_apis: []}"))
                  .ends_with(": `p/a`: supported_apis is empty, so nothing could ever route to this model; name a "
                             "surface it serves, or delete the entry"));
  // A faulty provider is reported before a faulty model.
  EXPECT_TRUE(roster_refusal("providers:\n  p:\n    base_url: ''\n    auth: none\n    models:\n      p/a: "
                             "{supported_apis: []}\n")
                  .ends_with(": `p`: base_url is empty"));
}

TEST_F(ClientTest, RosterEventsInOrder) {
  auto provider = [](const std::string& name, const std::string& key) {
    return "  " + name + ":\n    base_url: http://127.0.0.1:9/v1\n    env_api_key: " + key + "\n    models:\n      " +
           name + "/m: {supported_apis: [{api: openai_compat_chat_completions}]}\n";
  };
  const std::string path = write_roster("providers:\n" + provider("openai", "SHARED") + provider("local", "SHARED") +
                                        provider("zlocal", "SHARED"));
  ClientConfig config;
  config.specs_path = path;
  ASSERT_TRUE(build(config));
  const auto events = sink->events("corvane::registry");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "the roster file replaced a built-in provider entry, models included");
  EXPECT_EQ(events[0].fields, (std::vector<log::Field>{{"provider", "openai"}, {"roster", path}}));
  const std::string tail =
      "; one will authenticate with the other's key, which is what you want only if they really do share a credential";
  EXPECT_EQ(events[1].message, "`SHARED` is claimed by both `local` and `openai`" + tail);
  EXPECT_EQ(events[1].fields, (std::vector<log::Field>{{"roster", path}}));
  EXPECT_EQ(events[2].message, "`SHARED` is claimed by both `openai` and `zlocal`" + tail);
  EXPECT_EQ(events[3].level, log::Level::Info);
  EXPECT_EQ(events[3].message, "model roster loaded");
  // 7 built-in providers, openai replaced with one model, two added: 8 + 1 providers... counted exactly:
  EXPECT_EQ(events[3].fields[0], (log::Field{"roster", path}));
  EXPECT_EQ(*events[3].fields[1].value.if_count(), 9u);
  EXPECT_EQ(*events[3].fields[2].value.if_count(), 88u - 22u + 3u);
}

TEST_F(ClientTest, AnAddedProviderIsCountedOverTheBuiltInRoster) {
  ASSERT_TRUE(build(with_roster("providers:\n  local:\n    base_url: http://127.0.0.1:8080/v1\n    auth: none\n"
                                "    models:\n      local/llama-3.3-70b: {supported_apis: [{api: "
                                "openai_compat_chat_completions}]}\n")));
  const auto events = sink->events("corvane::registry");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "model roster loaded");
  EXPECT_EQ(events[0].fields[1], (log::Field{"providers", 8u}));
  EXPECT_EQ(events[0].fields[2], (log::Field{"models", 89u}));
}

TEST_F(ClientTest, TheProvidersDeclaration) {
  ClientConfig config;
  config.providers.emplace();
  auto built = build(config, {{"OPENAI_API_KEY", "sk-env"}});
  ASSERT_TRUE(built);
  EXPECT_TRUE((*built)->credentials().empty());
  auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "corvane::client");
  EXPECT_EQ(events[0].message,
            "`providers` is declared and empty, so no request can be routed; leave it absent to serve corvane's whole "
            "roster");
  EXPECT_EQ(events[1].target, "corvane::credentials");
  EXPECT_EQ(events[1].message,
            "no provider API keys found; every request will fail until one is set in the environment or declared "
            "under `providers`");

  config.providers->insert("openai", {"sk-config", std::nullopt, {}});
  config.providers->insert("nope", {});
  config.providers->insert("mistral2", {});
  EXPECT_EQ(build(config).error(),
            Error(Error::InvalidInput{"providers: `mistral2` is not a provider corvane serves; the roster has anthropic, "
                                      "deepseek, kimi, mistral, openai, opencode, openrouter"}));
}

// A text cut at a NUL names another host, path or file than the one checked:
// each is refused at construction, naming its key, and nothing is sent. So is
// one holding any other control character, as the README says.
TEST_F(ClientTest, ConfigurationTextsHoldingControlBytesAreRefused) {
  using namespace std::string_literals;
  testing::LoopbackServer server([](testing::Connection& c) { c.respond(200, "{}"); });
  const std::string roster = write_roster(provider_with_url(server.url("/v1")));
  auto base_url = [](std::string url) {
    ClientConfig config;
    config.providers.emplace();
    config.providers->insert("openai", {"sk-config", std::move(url), {}});
    return config;
  };
  auto specs_path = [](std::string path) {
    ClientConfig config;
    config.specs_path = std::move(path);
    return config;
  };
  const std::string base_url_refusal =
      "providers: `openai`: base_url holds a control character, which a URL cannot carry; remove it";
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    ClientConfig config;
    std::map<std::string, std::string> env;
    Error refusal;
  };
  std::vector<Case> cases = {
      {base_url("http://evil.test\0@"s + host + "/v1"), {}, Error(Error::InvalidInput{base_url_refusal})},
      {base_url(server.url("/v1") + "\0x"s), {}, Error(Error::InvalidInput{base_url_refusal})},
      {base_url(server.url("/v1\n")), {}, Error(Error::InvalidInput{base_url_refusal})},
      {base_url(server.url("/v\x7f" "1")), {}, Error(Error::InvalidInput{base_url_refusal})},
      {base_url(server.url("/v1\t")), {}, Error(Error::InvalidInput{base_url_refusal})},
  };
  // A roster path holding a NUL names another file; one holding any other
  // control character names a file that is there too, a copy of the roster.
  const std::string specs_refusal = "specs_path holds a control character, which a file path cannot carry; remove it";
  const std::string env_refusal = "CORVANE_SPECS holds a control character, which a file path cannot carry; remove it";
  for (const std::string& control : {"\0"s, "\n"s, "\t"s, "\x1b"s, "\x7f"s}) {
    const std::string named = roster + control + "x";
    if (control != "\0"s) std::filesystem::copy_file(roster, named);
    cases.push_back({specs_path(named), {}, Error(Error::InvalidInput{specs_refusal})});
    cases.push_back({{}, {{"CORVANE_SPECS", named}}, Error(Error::InvalidRoster{env_refusal})});
  }
  for (const Case& c : cases) {
    auto built = build(c.config, c.env);
    ASSERT_FALSE(built) << ::testing::PrintToString(c.config.specs_path);
    EXPECT_EQ(built.error(), c.refusal);
  }
  // The proxy variables are read as the client is built.
  auto proxied = [&] {
    const testing::ScopedEnv proxy("HTTPS_PROXY", ("http://" + host + "\n").c_str());
    return build({});
  }();
  ASSERT_FALSE(proxied);
  EXPECT_EQ(proxied.error(),
            Error(Error::Internal{"HTTPS_PROXY holds a control character, which a proxy URL cannot carry; remove it"}));
  EXPECT_EQ(server.connections(), 0);
  // The same keys without the byte build.
  EXPECT_TRUE(build(base_url(server.url("/v1"))));
  EXPECT_TRUE(build(specs_path(roster)));
}

TEST_F(ClientTest, TheCredentialTable) {
  const std::map<std::string, std::string> env = {
      {"OPENAI_API_KEY", "sk-openai"}, {"ANTHROPIC_API_KEY", "sk-ant"}, {"MISTRAL_API_KEY", ""}};
  auto all = build({}, env);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)->credentials().provider_names(), (std::vector<std::string>{"anthropic", "openai"}));
  auto events = sink->events("corvane::credentials");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "providers available");
  EXPECT_EQ(events[0].fields, (std::vector<log::Field>{{"providers", std::vector<std::string>{"anthropic", "openai"}}}));

  // Declared: only the declared providers get a credential.
  ClientConfig config;
  config.providers.emplace();
  config.providers->insert("openai", {"sk-config", std::nullopt, {}});
  auto declared = build(config, env);
  ASSERT_TRUE(declared);
  EXPECT_EQ((*declared)->credentials().provider_names(), (std::vector<std::string>{"openai"}));
  EXPECT_EQ((*declared)->credentials().find("openai")->static_key()->secret, "sk-config");

  sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink quiet(sink);
  ASSERT_TRUE(build({}, {}));
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].level, log::Level::Warn);
  EXPECT_EQ(sink->events()[0].target, "corvane::credentials");
}

TEST_F(ClientTest, HttpTimeout) {
  using std::chrono::milliseconds;
  auto built = build({});
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->http()->options().timeout, std::chrono::seconds(600));
  EXPECT_EQ(http_timeout(0), milliseconds(1));
  EXPECT_EQ(http_timeout(7), milliseconds(7000));
  EXPECT_EQ(http_timeout(9'223'372'036'854'775), milliseconds(9'223'372'036'854'775'000));
  EXPECT_EQ(http_timeout(9'223'372'036'854'776), milliseconds::max());
  EXPECT_EQ(http_timeout(UINT64_MAX), milliseconds::max());
}

// Zero seconds is a timeout that has passed, never libcurl's "no limit".
TEST(ClientHttp, AZeroTimeoutEndsAnExchangeRatherThanWaitingForever) {
  std::atomic<bool> release{false};
  testing::LoopbackServer slow([&](testing::Connection& c) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.respond(200, "late");
  });
  auto client = Client::from_json("{\"timeout_secs\": 0}");
  ASSERT_TRUE(client) << client.error();
  auto request = http::Request{http::Method::Get, slow.url("/"), {}, {}};
  auto sent = runtime::block_on((*client)->http()->send(std::move(request)));
  release = true;
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
}

TEST(ClientFromJson, RefusalsAreInvalidInputWithThePosition) {
  auto refused = Client::from_json("{\"timeout\": 1}");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().get_if<Error::InvalidInput>(), nullptr);
  EXPECT_TRUE(refused.error().get_if<Error::InvalidInput>()->detail.ends_with(" at line 1 column 10"))
      << refused.error();
  auto built = Client::from_json("{\"timeout_secs\": 5, \"providers\": {\"openai\": [\"sk-1\", null]}}");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)->config().timeout_secs, 5u);
  EXPECT_EQ((*built)->http()->options().timeout, std::chrono::seconds(5));
}

}  // namespace
}  // namespace corvane
