#include "registry/check.h"

#include <gtest/gtest.h>

#include <string>

#include "registry/load.h"

namespace corvane::registry {
namespace {

Registry load_text(const std::string& text) {
  const RosterSource source{"r.yaml", text};
  auto loaded = load_registry({&source, 1});
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  return loaded ? std::move(loaded->registry) : Registry{};
}

// One provider `p` with the given members and one sound model.
std::string provider(const std::string& members) {
  return "providers:\n  p: {" + members + ", models: {p/m: {supported_apis: [{api: anthropic_messages}]}}}\n";
}

std::string refusal(const std::string& text) {
  auto fault = check_roster_file(load_text(text), "/etc/roster.yaml");
  EXPECT_TRUE(fault.has_value());
  return fault.value_or("");
}

TEST(RosterFileRules, SoundRostersPass) {
  EXPECT_EQ(check_roster_file(load_text(provider("base_url: https://api.test/v1, env_api_key: K")), "r"),
            std::nullopt);
  for (const char* url : {"HTTPS://Api.Test/v1", "Http://127.0.0.1:8080", "http://[::1]:9/v1"}) {
    EXPECT_EQ(check_roster_file(load_text(provider(std::string("base_url: '") + url + "'")), "r"),
              std::nullopt)
        << url;
  }
  EXPECT_EQ(check_roster_file(*builtin_registry(), "specs.yaml"), std::nullopt);
}

TEST(RosterFileRules, BaseUrlAndKeyVariable) {
  const std::string prefix = "/etc/roster.yaml: `p`: ";
  const std::string carries =
      "; an endpoint is appended to this string, so `/chat/completions` would land inside it rather than in "
      "the "
      "path. A credential belongs in `env_api_key`, not here";
  struct Case {
    std::string members, detail;
  };
  const Case cases[] = {
      {"base_url: ''", "base_url is empty"},
      {"base_url: https://api.test/v1/",
       "base_url `https://api.test/v1/` ends with `/`; endpoints append their own path, which would produce "
       "a "
       "doubled slash"},
      {"base_url: 'https://[/'",  // refused for its slash before it is parsed
       "base_url `https://[/` ends with `/`; endpoints append their own path, which would produce a doubled "
       "slash"},
      {"base_url: api.test/v1",
       "base_url `api.test/v1` is not a URL: missing scheme. Write it whole, scheme included — "
       "`https://llm.example.com:8443/v1`"},
      {"base_url: 'https://api.test:99999/v1'",
       "base_url `https://api.test:99999/v1` is not a URL: invalid port number. Write it whole, scheme "
       "included — "
       "`https://llm.example.com:8443/v1`"},
      {"base_url: 'localhost:8080'",
       "base_url `localhost:8080` has scheme `localhost`, and corvane speaks HTTP. A host and port with no "
       "scheme "
       "reads as one of these rather than failing, so write `http://localhost:8080` if that is what was "
       "meant"},
      {"base_url: 'ftp://files.test'",
       "base_url `ftp://files.test` has scheme `ftp`, and corvane speaks HTTP. A host and port with no "
       "scheme reads "
       "as one of these rather than failing, so write `http://ftp://files.test` if that is what was meant"},
      {"base_url: 'https://api.test/v1?key=secret'",
       "base_url `https://api.test/v1?key=secret` carries a query string `?key=secret`" + carries},
      {"base_url: 'https://api.test/v1?'",
       "base_url `https://api.test/v1?` carries a query string `?`" + carries},
      {"base_url: 'https://api.test/v1?a#b'",
       "base_url `https://api.test/v1?a#b` carries a query string `?a`" + carries},
      {"base_url: 'https://api.test/v1#'",
       "base_url `https://api.test/v1#` carries a fragment `#`" + carries},
      {"base_url: https://api.test, env_api_key: ''",
       "env_api_key is empty; omit the field entirely if this provider has no key variable yet"},
      // A long text is cited by its first 1 KiB.
      {"base_url: 'https://api.test/v1?" + std::string(2000, 'q') + "'",
       "base_url `https://api.test/v1?" + std::string(1024 - 20, 'q') +
           "\u2026 (996 more bytes)` carries a query string `?" + std::string(1024, 'q') +
           "\u2026 (976 more bytes)`" + carries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    EXPECT_EQ(refusal(provider(c.members)), prefix + c.detail);
  }
}

// The parts of a base URL's refusals that stand around the URL quoted.
struct RefusalParts {
  std::string prefix, slash, carries, not_url, scheme;
};
const RefusalParts kRefusalParts{
    "/etc/roster.yaml: `p`: ",
    "` ends with `/`; endpoints append their own path, which would produce a doubled slash",
    "; an endpoint is appended to this string, so `/chat/completions` would land inside it rather than in the "
    "path. A credential belongs in `env_api_key`, not here",
    " Write it whole, scheme included — `https://llm.example.com:8443/v1`",
    "`, and corvane speaks HTTP. A host and port with no scheme reads as one of these rather than failing, so "
    "write `http://",
};

// Whatever a base URL is refused for, whether or not it parses, and whatever
// white space it holds, the refusal quotes it with its user information
// hidden and is otherwise unchanged.
TEST(RosterFileRules, ABaseUrlIsQuotedWithoutItsUserInformation) {
  const auto& [prefix, slash, carries, not_url, scheme] = kRefusalParts;
  struct Case {
    std::string base_url, detail;
  };
  const Case cases[] = {
      {"http://user:s3cret@host/v1/", "base_url `http://***@host/v1/" + slash},
      {"http://user:s3cret@host/v1?x=1", "base_url `http://***@host/v1?x=1` carries a query string `?x=1`" +
                                             carries},
      {"http://user:s3cret@host/v1#f", "base_url `http://***@host/v1#f` carries a fragment `#f`" + carries},
      {"http://user:s3cret@host:99999/v1",
       "base_url `http://***@host:99999/v1` is not a URL: invalid port number." + not_url},
      {"ftp://user:s3cret@host/v1",
       "base_url `ftp://***@host/v1` has scheme `ftp" + scheme + "ftp://***@host/v1` if that is what "
       "was meant"},
      {"user:s3cret@host:8080",
       "base_url `***@host:8080` has scheme `***" + scheme + "***@host:8080` if that is what was meant"},
      {"http://user:s3cret@host/v1 ",
       "base_url \"http://***@host/v1 \" holds whitespace at an end or a control character; requests would "
       "carry it as written, so remove it"},
      // Passwords that keep the text from parsing, or hide where it ends.
      {"http://user:s3/cret@host/v1", "base_url `http://***@host/v1` is not a URL: invalid port number." +
                                          not_url},
      {"http://user:s3/cret@host/v1/", "base_url `http://***@host/v1/" + slash},
      {"http://user:s3@cr@et@host/v1/", "base_url `http://***@host/v1/" + slash},
      {"HTTP://user:s3%2Fcret@host/v1?", "base_url `HTTP://***@host/v1?` carries a query string `?`" + carries},
      {"http:\\\\user:s3cret@host/v1/", "base_url `http:\\\\***@host/v1/" + slash},
      // Passwords whose head reads as a port.
      {"http://user:123/s3cret@host/v1/", "base_url `http://***@host/v1/" + slash},
      {"http://user:/s3cret@host/v1/", "base_url `http://***@host/v1/" + slash},
      {"http://user:8080/s3cret@host/v1?x", "base_url `http://***@host/v1?x` carries a query string `?x`" +
                                                carries},
      {"https://user:443\\s3cret@host/v1/", "base_url `https://***@host/v1/" + slash},
      // White space in a password, with a scheme or without one.
      {"user:pa ss-s3cret@127.0.0.1:1/v1",
       "base_url `***@127.0.0.1:1/v1` has scheme `***" + scheme + "***@127.0.0.1:1/v1` if that is what was meant"},
      {"user:pa\tss-s3cret@127.0.0.1:1/v1",
       "base_url \"***@127.0.0.1:1/v1\" holds whitespace at an end or a control character; requests would carry it "
       "as written, so remove it"},
      {"http://user:pa ss-s3cret@127.0.0.1:1/v1/", "base_url `http://***@127.0.0.1:1/v1/" + slash},
      {"http://user:pa\tss-s3cret@127.0.0.1:1/v1",
       "base_url \"http://***@127.0.0.1:1/v1\" holds whitespace at an end or a control character; requests would "
       "carry it as written, so remove it"},
      // Without a scheme, the user name reads as one (a token may stand there);
      // a non-web scheme reaches an authority only through two slashes.
      {"S3CRET-token:x@127.0.0.1:1/v1",
       "base_url `***@127.0.0.1:1/v1` has scheme `***" + scheme + "***@127.0.0.1:1/v1` if that is what was meant"},
      {"user:/s3cret@127.0.0.1:1/v1",
       "base_url `***@127.0.0.1:1/v1` has scheme `***" + scheme + "***@127.0.0.1:1/v1` if that is what was meant"},
      // A password holding `?` or `#`: the query or fragment quoted holds its tail.
      {"http://user:12?s3cret@127.0.0.1:1/v1",
       "base_url `http://***@127.0.0.1:1/v1` carries a query string `?***@127.0.0.1:1/v1`" + carries},
      {"http://user:12#s3cret@127.0.0.1:1/v1",
       "base_url `http://***@127.0.0.1:1/v1` carries a fragment `#***@127.0.0.1:1/v1`" + carries},
      {"https://user:?s3cret@127.0.0.1:1/v1",
       "base_url `https://***@127.0.0.1:1/v1` carries a query string `?***@127.0.0.1:1/v1`" + carries},
      // A user name alone (a token may stand there), or with an empty password.
      {"http://s3cret-token@host/v1/", "base_url `http://***@host/v1/" + slash},
      {"http://us3cret:@host/v1/", "base_url `http://***@host/v1/" + slash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    std::string quoted;  // as a single-quoted YAML scalar
    for (char ch : c.base_url) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    const std::string message = refusal(provider("base_url: '" + quoted + "'"));
    EXPECT_EQ(message, prefix + c.detail);
    EXPECT_EQ(message.find("cret"), std::string::npos);
    EXPECT_EQ(message.find("CRET"), std::string::npos);
  }
}

// A password may hold an "@" and, after it, a "#", "?", "/" or "\\", which a
// parser reads as the end of the authority: the tail of the password then
// stands in a host, a fragment, a query or a path. Whatever the refusal, it
// shows nothing of the text before its last "@", and no part read from there.
TEST(RosterFileRules, ABaseUrlIsQuotedWithNothingBeforeItsLastAt) {
  const auto& [prefix, slash, carries, not_url, scheme] = kRefusalParts;
  const std::string host = "@127.0.0.1:1/v1";
  auto fragment = [&](const std::string& shown) {
    return "base_url `" + shown + "` carries a fragment `#***" + host + "`" + carries;
  };
  auto query = [&](const std::string& shown) {
    return "base_url `" + shown + "` carries a query string `?***" + host + "`" + carries;
  };
  auto no_scheme = [&](const std::string& shown) {
    return "base_url `" + shown + "` has scheme `***" + scheme + shown + "` if that is what was meant";
  };
  struct Case {
    std::string base_url, detail;
  };
  const Case cases[] = {
      {"http://u:p@ss#wSECRET@127.0.0.1:1/v1", fragment("http://***" + host)},
      {"http://u:p@ss?wSECRET@127.0.0.1:1/v1", query("http://***" + host)},
      {"https://u:p@ss?w#SECRET@127.0.0.1:1/v1",
       "base_url `https://***" + host + "` carries a query string `?***`" + carries},
      {"http://u:p@ss/wSECRET@127.0.0.1:1/v1/", "base_url `http://***" + host + "/" + slash},
      {"http://u:p@ss\\wSECRET@127.0.0.1:1/v1/", "base_url `http://***" + host + "/" + slash},
      {"http://u:1@2#wSECRET@127.0.0.1:1/v1", fragment("http://***" + host)},
      {"http://SECRET-token@ss#w@127.0.0.1:1/v1", fragment("http://***" + host)},
      {"http://u:a@b@c#wSECRET@127.0.0.1:1/v1", fragment("http://***" + host)},
      {"http://u:p@ss:99999/wSECRET@127.0.0.1:1/v1", "base_url `http://***" + host + "` is not a URL: invalid "
                                                     "port number." + not_url},
      // Without a scheme the user name reads as one; so does a non-web
      // scheme without two slashes.
      {"u:p@ss#wSECRET@127.0.0.1:1/v1", no_scheme("***" + host)},
      {"u:p@ss?wSECRET@127.0.0.1:1/v1", no_scheme("***" + host)},
      {"u:p@ss/wSECRET@127.0.0.1:1/v1", no_scheme("***" + host)},
      {"//u:p@ss#wSECRET@127.0.0.1:1/v1", "base_url `//***" + host + "` is not a URL: missing scheme." + not_url},
      {"ftp://u:p@ss#wSECRET@127.0.0.1:1/v1",
       "base_url `ftp://***" + host + "` has scheme `ftp" + scheme + "ftp://***" + host + "` if that is what was "
       "meant"},
      // An "@" after a query or fragment that stand outside any password.
      {"http://127.0.0.1:1/v1?SECRET@x", "base_url `http://***@x` carries a query string `?***@x`" + carries},
      {"http://127.0.0.1:1/v1#SECRET@x", "base_url `http://***@x` carries a fragment `#***@x`" + carries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    const std::string message = refusal(provider("base_url: '" + c.base_url + "'"));
    EXPECT_EQ(message, prefix + c.detail);
    EXPECT_EQ(message.find("SECRET"), std::string::npos);
  }
}

TEST(RosterFileRules, Models) {
  auto model = [](const std::string& members) {
    return "providers:\n  p:\n    base_url: https://api.test\n    models:\n      p/ok: {supported_apis: "
           "[{api: openai_compat_chat_completions}]}\n      p/m: {" +
           members + "}\n";
  };
  EXPECT_EQ(refusal(model("supported_apis: [{api: anthropic_messages}], model: ''")),
            "/etc/roster.yaml: `p/m`: model is empty; omit the field to ship the key's own last segment");
  EXPECT_EQ(refusal(model("supported_apis: [{api: anthropic_messages}, {api: anthropic_messages_stream}, "
                          "{api: anthropic_messages_stream}, {api: anthropic_messages}]")),
            "/etc/roster.yaml: `p/m`: `AnthropicMessagesStream` is listed twice");
  EXPECT_EQ(
      refusal(model("supported_apis: []")),
      "/etc/roster.yaml: `p/m`: supported_apis is empty, so nothing could ever route to this model; name a "
      "surface it serves, or delete the entry");
  // The first check a model fails is the one reported.
  EXPECT_EQ(refusal(model("supported_apis: [], model: ''")),
            "/etc/roster.yaml: `p/m`: model is empty; omit the field to ship the key's own last segment");
}

TEST(RosterFileRules, OrderOfReports) {
  // Providers without models come first, the first in byte order.
  EXPECT_EQ(
      refusal("providers:\n  z: {base_url: ''}\n  b: {base_url: x}\n  a: {base_url: x}\n"),
      "/etc/roster.yaml: `a`: this provider registers no models, so nothing can route to it. Give it a model "
      "entry, or delete it.");
  // Then provider checks in byte order, before any model.
  EXPECT_EQ(
      refusal("providers:\n  b: {base_url: '', models: {b/m: {supported_apis: []}}}\n"
              "  a: {base_url: 'a/', models: {a/m: {supported_apis: []}}}\n"),
      "/etc/roster.yaml: `a`: base_url `a/` ends with `/`; endpoints append their own path, which would "
      "produce a doubled slash");
  // Then models in byte order of key.
  EXPECT_EQ(refusal("providers:\n  p: {base_url: 'https://x', models: {p/b: {supported_apis: []}, "
                    "p/a: {supported_apis: [], model: ''}}}\n"),
            "/etc/roster.yaml: `p/a`: model is empty; omit the field to ship the key's own last segment");
}

TEST(RosterFileRules, SharedKeyVariables) {
  Registry r = load_text(
      "providers:\n"
      "  c: {base_url: x, env_api_key: SHARED}\n"
      "  a: {base_url: x, env_api_key: SHARED}\n"
      "  b: {base_url: x, env_api_key: SHARED}\n"
      "  d: {base_url: x, env_api_key: OWN}\n"
      "  e: {base_url: x, auth: none}\n");
  EXPECT_EQ(shared_key_variables(r), (std::vector<std::string>{"`SHARED` is claimed by both `a` and `b`",
                                                               "`SHARED` is claimed by both `b` and `c`"}));

  const RosterSource sources[] = {
      {"specs.yaml", builtin_specs_yaml()},
      {"mine.yaml",
       "providers:\n  local: {base_url: 'http://127.0.0.1:9', env_api_key: OPENAI_API_KEY, "
       "models: {local/m: {supported_apis: [{api: openai_compat_chat_completions}]}}}\n"}};
  auto merged = load_registry(sources);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(shared_key_variables(merged->registry),
            (std::vector<std::string>{"`OPENAI_API_KEY` is claimed by both `local` and `openai`"}));
  EXPECT_EQ(check_roster_file(merged->registry, "mine.yaml"), std::nullopt);
  EXPECT_TRUE(shared_key_variables(*builtin_registry()).empty());
}

}  // namespace
}  // namespace corvane::registry
