// The three JSON-text operations end to end, against the mock provider on
// loopback with a roster file pointing at it.
#include "client/json_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

#include "client/chat_completions.h"
#include "client/client.h"
#include "client/open_stream.h"
#include "client/stream_failover.h"
#include "client/stream_state.h"
#include "gateway/openai_compat/api/chat_completions/request.h"
#include "gateway/openai_compat/api/chat_completions/response.h"
#include "json/reader.h"
#include "json/writer.h"
#include "runtime/async.h"
#include "runtime/log.h"
#include "support/busy_workers.h"
#include "support/fork_under_sanitizer.h"
#include "support/loopback_server.h"
#include "support/mock_provider.h"

namespace corvane {
namespace {

using corvane::testing::MockProvider;

constexpr const char* kAlphaKey = "sk-alpha-secret-1";
constexpr const char* kAnthropicKey = "sk-ant-secret-2";

// A roster file for one mock, removed with the fixture.
class Roster {
 public:
  explicit Roster(const MockProvider& mock) {
    char name[] = "/tmp/corvane-roster-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    const std::string url = mock.url();
    std::ofstream(path_) << R"(providers:
  alpha:
    base_url: )" << url << R"(/alpha
    env_api_key: CORVANE_TEST_ALPHA_KEY
    models:
      alpha/chat:
        supported_apis: [{api: openai_compat_chat_completions}, {api: openai_compat_chat_completions_stream}]
        model: upstream-chat
      alpha/both:
        supported_apis: [{api: anthropic_messages}, {api: openai_compat_chat_completions}]
      alpha/whole-only:
        supported_apis: [{api: openai_compat_chat_completions}]
      alpha/responses:
        supported_apis: [{api: openai_compat_responses}]
  beta:
    base_url: )" << url << R"(/beta
    auth: none
    models:
      beta/chat:
        supported_apis: [{api: openai_compat_chat_completions}, {api: openai_compat_chat_completions_stream}]
  gamma:
    base_url: )" << url << R"(/gamma
    auth: none
    models:
      gamma/chat:
        supported_apis: [{api: openai_compat_chat_completions}, {api: openai_compat_chat_completions_stream}]
  keyless:
    base_url: )" << url << R"(/keyless
    env_api_key: CORVANE_TEST_UNSET_KEY
    models:
      keyless/chat:
        supported_apis: [{api: openai_compat_chat_completions}]
  vertex:
    base_url: )" << url << R"(/vertex
    auth: oauth
    models:
      vertex/chat:
        supported_apis: [{api: openai_compat_chat_completions}, {api: openai_compat_chat_completions_stream}]
  bare:
    base_url: )" << url << R"(/bare
    models:
      bare/chat:
        supported_apis: [{api: openai_compat_chat_completions}]
  anthropic:
    base_url: )" << url << R"(/anthropic
    env_api_key: CORVANE_TEST_ANTHROPIC_KEY
    models:
      anthropic/claude:
        supported_apis: [{api: anthropic_messages}, {api: anthropic_messages_stream}]
        model: claude-upstream
        capabilities: {max_output_tokens: 1234}
)";
  }
  ~Roster() { std::remove(path_.c_str()); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::optional<std::string> test_env(const char* name) {
  if (std::string_view(name) == "CORVANE_TEST_ALPHA_KEY") return kAlphaKey;
  if (std::string_view(name) == "CORVANE_TEST_ANTHROPIC_KEY") return kAnthropicKey;
  return std::nullopt;
}

// An environment holding `vars` alone.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    return found == vars.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
}

std::shared_ptr<const Client> make_client_with(const Roster& roster, std::string extra, const EnvLookup& env) {
  ClientConfig config;
  if (!extra.empty()) {
    auto read = ClientConfig::from_json(extra);
    EXPECT_TRUE(read.has_value()) << extra;
    if (read) config = std::move(*read);
  }
  config.specs_path = roster.path();
  auto client = Client::create(std::move(config), env);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().to_string());
  return client ? *client : nullptr;
}

std::shared_ptr<const Client> make_client(const Roster& roster, std::string extra = "") {
  return make_client_with(roster, std::move(extra), test_env);
}

std::string request(std::string_view models_member, std::string_view extra = "") {
  return "{" + std::string(models_member) + R"(,"messages":[{"role":"user","content":"hi"}])" +
         std::string(extra) + "}";
}

// The reply text, or the error text prefixed with "error ".
std::string whole(const std::shared_ptr<const Client>& client, std::string request_json) {
  auto result = runtime::block_on(json_client::chat_completions(client, std::move(request_json)));
  EXPECT_TRUE(result.has_value());
  if (!result) return "task failed";
  return *result ? **result : "error " + result->error();
}

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// The message of a wire error record (text after "error ").
std::string error_message(const std::string& outcome) {
  if (outcome.rfind("error ", 0) != 0) return "not an error: " + outcome;
  const json::Value record = parse(std::string_view(outcome).substr(6));
  return record.as_object().find("error")->as_object().find("message")->as_string();
}

std::string error_code(const std::string& outcome) {
  if (outcome.rfind("error ", 0) != 0) return "not an error: " + outcome;
  const json::Value record = parse(std::string_view(outcome).substr(6));
  const json::Value* code = record.as_object().find("error")->as_object().find("code");
  return code->is_string() ? code->as_string() : "null";
}

std::vector<json::Value> requests_seen(const MockProvider& mock) {
  return parse(mock.requests()).as_array();
}

std::string field(const json::Value& object, std::string_view name) {
  const json::Value* member = object.as_object().find(name);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// A configured base URL is used as given: whatever makes its request fail,
// the error record holds no password of it.
TEST(JsonClientTransport, AConfiguredBaseUrlsPasswordLeavesInNoErrorRecord) {
  MockProvider mock;
  Roster roster(mock);
  for (const std::string url :
       {"http://user:s3cret@127.0.0.1:1/v1", "http://user:s3/cret@127.0.0.1:1/v1", "ftp://user:s3cret@127.0.0.1:1/v1",
        "http://user:s3cret@127.0.0.1:99999/v1", "http://user:s3cret@127.0.0.1:1/v1?x", "http://user:s3cret@127.0.0.1:1/v1 ",
        "http://user:s3@cret@127.0.0.1:1/v1", "user:s3cret@127.0.0.1:1", "http:\\\\user:s3cret@127.0.0.1:1/v1"}) {
    SCOPED_TRACE(url);
    json::Value config = parse(R"({"providers":{"alpha":{"base_url":""}}})");
    config.as_object().find("providers")->as_object().find("alpha")->as_object().find("base_url")->as_string() = url;
    auto client = make_client(roster, json::to_string(config));
    ASSERT_NE(client, nullptr);
    const std::string outcome = whole(client, request(R"("model":"alpha/chat")"));
    EXPECT_TRUE(outcome.starts_with("error ")) << outcome;
    EXPECT_EQ(outcome.find("cret"), std::string::npos) << outcome;
  }
  EXPECT_EQ(requests_seen(mock).size(), 0U);
}

TEST(JsonClientResolution, NamesThatDoNotResolveEndTheRequestBeforeAnythingIsSent) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  auto declared = make_client(roster, R"({"providers":{"beta":{}}})");
  const struct {
    std::shared_ptr<const Client> client;
    std::string models;
    std::string message;
  } cases[] = {
      {client, R"("models":[])", "invalid input: models must not be empty"},
      {client, R"("model":"alpha/chat","models":["beta/chat"])",
       "invalid input: both model and models are set; use exactly one"},
      {client, R"("temperature":1)", "invalid input: either model or models is required"},
      {client, R"("models":["a","b","c","d","e","f","g","h","i"])",
       "invalid input: models must not exceed 8 candidates"},
      {client, R"("models":["beta/chat","alpha/unknown"])",
       "invalid model string 'alpha/unknown': no registered model spec"},
      {client, R"("model":"Alpha/chat")", "invalid model string 'Alpha/chat': no registered model spec"},
      {declared, R"("model":"alpha/responses")",
       "alpha is not declared on this client: add it to `providers` in the client configuration, or route "
       "alpha/responses to a provider that is"},
      {client, R"("model":"alpha/responses")",
       "invalid input: alpha: alpha/responses serves none of openai_compat_chat_completions, anthropic_messages"},
      {client, R"("model":"keyless/chat")",
       "missing API key for keyless: set the CORVANE_TEST_UNSET_KEY environment variable"},
      {client, R"("model":"bare/chat")",
       "missing API key for bare: its registry entry names no environment variable to read one from, so "
       "declare it under `providers` with an `api_key` instead"},
      {client, R"("model":"alpha/chat","stream":true)",
       "invalid input: stream: true asks for chunks; call chat_completions_stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(whole(c.client, request(c.models))), c.message) << c.models;
  // Nine names of which two are equal are eight names: that request is served.
  EXPECT_EQ(requests_seen(mock).size(), 0U);

  auto stream = runtime::block_on(json_client::chat_completions_stream(client, request(R"("model":"alpha/whole-only")")));
  ASSERT_TRUE(stream.has_value());
  ASSERT_FALSE(stream->has_value());
  EXPECT_EQ(error_message("error " + stream->error()),
            "invalid input: alpha: alpha/whole-only serves none of openai_compat_chat_completions_stream, "
            "anthropic_messages_stream");
}

TEST(JsonClientTransport, JoinsTheUrlAsTextAndSendsHeadersInOrderWithTheCredentialLast) {
  MockProvider mock;
  Roster roster(mock);
  const std::string config = R"({"providers":{"alpha":{"base_url":")" + mock.url() +
                             R"(/v1///"},"beta":{"base_url":")" + mock.url() + R"(/q?x=1"}}})";
  auto client = make_client(roster, config);
  EXPECT_NE(whole(client, request(R"("model":"alpha/chat")")).rfind("error", 0), 0U);
  // The mock routes by path, so this one is answered 404; only its target matters.
  whole(client, request(R"("model":"beta/chat")"));
  const auto seen = requests_seen(mock);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(field(seen[0], "target"), "/v1/chat/completions");
  EXPECT_EQ(field(seen[1], "target"), "/q?x=1/chat/completions");
  std::vector<std::string> names;
  std::string authorization;
  for (const json::Value& header : seen[0].as_object().find("headers")->as_array()) {
    std::string name = header.as_array()[0].as_string();
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "content-type" || name == "authorization" || name == "anthropic-version") names.push_back(name);
    if (name == "authorization") authorization = header.as_array()[1].as_string();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "authorization"}));
  EXPECT_EQ(authorization, std::string("Bearer ") + kAlphaKey);
  // The body names the upstream model, not the key the caller used.
  EXPECT_NE(field(seen[0], "body").find(R"("model":"upstream-chat")"), std::string::npos) << field(seen[0], "body");
}

TEST(JsonClientTransport, RepliesBodiesAndBrokenExchanges) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  // A 500 HTML page is a reply, classified as the provider's server error.
  mock.enqueue(R"({"status": 500, "headers": [["content-type", "text/html"]], "body": "<html>oops</html>"})");
  EXPECT_EQ(error_message(whole(client, request(R"("model":"beta/chat")"))),
            "beta returned HTTP 500: <html>oops</html>");
  // Bytes that are not UTF-8 reach the message replaced, not refused.
  mock.enqueue(R"({"status": 503, "body_base64": "YnVzef8="})");
  EXPECT_EQ(error_message(whole(client, request(R"("model":"beta/chat")"))),
            "beta returned HTTP 503: busy\xef\xbf\xbd");
  // A body cut short is a network failure, not a partial reply.
  mock.enqueue(R"({"json": {"id": "x", "choices": [], "created": 1, "model": "m", "object": "chat.completion"},)"
               R"( "end": "truncate"})");
  const std::string cut = whole(client, request(R"("model":"beta/chat")"));
  EXPECT_EQ(error_message(cut).rfind("network error talking to beta: ", 0), 0U) << cut;
  EXPECT_EQ(parse(cut.substr(6)).as_object().find("status")->is_null(), true);
  // A whole reply is the reply, though its connection ended before the body's
  // own end was seen (here the last chunk of a chunked body): a JSON document
  // shows its end by its form.
  for (const char* end : {"truncate", "reset"}) {
    mock.enqueue(std::string(R"({"headers": [["content-type", "application/json"]], "end": ")") + end +
                 R"(", "chunks": ["{\"id\": \"x\", \"choices\": [], \"created\": 1, \"model\": \"m\", )"
                 R"(\"object\": \"chat.completion\"}"]})");
    const std::string ended = whole(client, request(R"("model":"beta/chat")"));
    EXPECT_NE(ended.find(R"("object":"chat.completion")"), std::string::npos) << end << ": " << ended;
  }
  // The retry-after and request id of the reply travel with the error.
  mock.enqueue(R"({"status": 429, "headers": [["retry-after", " +30 "], ["request-id", "r-2"], ["x-request-id", "r-1"]],)"
               R"( "json": {"error": {"message": "slow down", "type": "rate_limit_error"}}})");
  const json::Value limited = parse(whole(client, request(R"("model":"beta/chat")")).substr(6));
  const json::Value& headers = *limited.as_object().find("headers");
  EXPECT_EQ(field(headers, "retry-after"), "30");
  EXPECT_EQ(field(headers, "x-request-id"), "r-1");
}

// Every spelling of `secret` a provider might quote: as it is, JSON-escaped
// (a solidus as "\/", a two-byte letter as "\u00xx": all the keys below need)
// and percent-encoded as a form body carries it.
std::vector<std::string> spellings(std::string_view secret) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kUnreserved = "-._~";
  std::string json;
  std::string form;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const auto byte = static_cast<unsigned char>(secret[i]);
    if (byte == '/') {
      json += "\\/";
    } else if (byte >= 0xC0 && byte < 0xE0 && i + 1 < secret.size()) {
      const unsigned cp = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(secret[i + 1]) & 0x3Fu);
      json += std::string("\\u00") + static_cast<char>(std::tolower(kHex[cp >> 4])) +
              static_cast<char>(std::tolower(kHex[cp & 0xF]));
    } else if (byte < 0x80) {
      json += static_cast<char>(byte);
    }
    const bool unreserved =
        byte < 0x80 &&
        (std::isalnum(byte) != 0 || kUnreserved.find(static_cast<char>(byte)) != std::string_view::npos);
    if (unreserved) {
      form += static_cast<char>(byte);
    } else {
      form += std::string("%") + kHex[byte >> 4] + kHex[byte & 0xF];
    }
  }
  return {std::string(secret), json, form};
}

std::string json_quoted(std::string_view text) { return json::to_string(json::Value(std::string(text))); }

// A mock script answering `path` with `status`, `headers` (a JSON list) and `body` as written.
std::string script(std::string_view path, int status, std::string_view body, std::string_view headers = "[]",
                   std::string_view extra = "") {
  return R"({"path":")" + std::string(path) + R"(","status":)" + std::to_string(status) + R"(,"headers":)" +
         std::string(headers) + R"(,"body":)" + json_quoted(body) + std::string(extra) + "}";
}

// A mock script answering `path` with a stream of one server-sent event.
std::string sse_script(std::string_view path, std::string_view event) {
  return R"({"path":")" + std::string(path) + R"(","chunks":[)" + json_quoted(event) + "]}";
}

// The failure a request ends with (a whole reply, or a stream's opening), if any.
runtime::Async<std::optional<gateway::Error>> failure_of(const Client& client, std::string request_json,
                                                         bool stream) {
  auto request = openai::CreateChatCompletionRequest::from_json(request_json);
  if (!request) co_return std::move(request.error());
  if (stream) {
    auto open = chat_completions_stream(client, std::move(*request));
    auto state = co_await std::move(open);
    if (!state) co_return std::move(state.error());
    co_return std::nullopt;
  }
  auto complete = chat_completions(client, std::move(*request));
  auto reply = co_await std::move(complete);
  if (!reply) co_return std::move(reply.error());
  co_return std::nullopt;
}

// Sets HTTP_PROXY for its life (nothing when `proxy` is empty), with no
// variable exempting a host from it; restores the variables after.
class ScopedProxy {
 public:
  explicit ScopedProxy(const std::string& proxy) {
    if (proxy.empty()) return;
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace(name, value);
      ::unsetenv(name);
    }
    ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    set_ = true;
  }
  ScopedProxy(const ScopedProxy&) = delete;
  ScopedProxy& operator=(const ScopedProxy&) = delete;
  ~ScopedProxy() {
    if (!set_) return;
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                                           "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};
  std::map<std::string, std::string> saved_;
  bool set_ = false;
};

TEST(JsonClientTransport, NoSecretLeavesInAnySpellingAndTheKindIsTheUnredactedBodys) {
  using Kind = gateway::Error::Kind;
  const std::string alpha_key = "sk-alpha/s3cr\xc3\xa9t-0001";
  const std::string alpha_json = R"(sk-alpha\/s3cr\u00e9t-0001)";
  const std::string ant_key = "sk-ant/secret-0002";
  const std::string ant_json = R"(sk-ant\/secret-0002)";
  // Searching a raw body for this key would cut through the error object.
  const std::string beta_key = R"(sk-beta","type":"api_error)";
  const std::string refresh_token = "1//0g-refresh/token-0003";
  const std::string client_secret = "client-secret-0004";
  const std::string token_one = "ya29.token/one-0005";
  const std::string token_two = "ya29.token/two-0006";
  // A key with a soft hyphen, and one with white space around it.
  const std::string bare_key = "sk-bare\xc2\xad-0007";
  const std::string keyless_key = "  sk-keyless-0008\t";
  const std::vector<std::string> secrets = {alpha_key,     ant_key,   beta_key, refresh_token,
                                            client_secret, token_one, token_two};
  // Spellings beyond those of `spellings`: the key as a decode error quotes
  // it, the key as the header sent it, a base URL's password (written
  // percent-encoded) and Basic token, a proxy's password and Basic token.
  const std::vector<std::string> leaks = {
      R"(sk-bare\u{ad}-0007)", "sk-keyless-0008", "pa%40ss-word-9", "pa@ss-word-9",
      "YWxpY2U6cGFAc3Mtd29yZC05", "proxy-pass-1", "b3BlcmF0b3I6cHJveHktcGFzcy0x"};

  // A proxy refusing every request, quoting the credentials it was sent.
  testing::LoopbackServer proxy([](testing::Connection& c) {
    c.respond(407, R"({"error":{"message":"proxy refused operator:proxy-pass-1, )" +
                       c.request().header("Proxy-Authorization").value_or("nothing") + "\"}}");
  });
  const std::string proxy_url = "http://operator:proxy-pass-1@127.0.0.1:" + std::to_string(proxy.port());

  MockProvider mock;
  Roster roster(mock);
  char adc_name[] = "/tmp/corvane-adc-XXXXXX";
  const int adc_fd = ::mkstemp(adc_name);
  ASSERT_GE(adc_fd, 0);
  ::close(adc_fd);
  const std::string adc_path = adc_name;
  std::ofstream(adc_path) << R"({"type":"authorized_user","client_id":"id-1","client_secret":")"
                          << client_secret << R"(","refresh_token":")" << refresh_token
                          << R"(","token_uri":")" << mock.url() << R"(/token"})";
  const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
    const std::string_view n = name;
    if (n == "CORVANE_TEST_ALPHA_KEY") return alpha_key;
    if (n == "CORVANE_TEST_ANTHROPIC_KEY") return ant_key;
    if (n == "GOOGLE_APPLICATION_CREDENTIALS") return adc_path;
    return std::nullopt;
  };
  const std::string declared = R"({"providers":{"alpha":{},"anthropic":{},"vertex":{},"beta":{"api_key":)" +
                               json_quoted(beta_key) + R"(},"gamma":{"api_key":"k"},"bare":{"api_key":)" +
                               json_quoted(bare_key) + R"(},"keyless":{"api_key":)" +
                               json_quoted(keyless_key) + "}}}";
  // beta (`auth: none`) without a key, at a base URL with user information.
  const std::string basic = R"({"providers":{"beta":{"base_url":"http://alice:pa%40ss-word-9@)" +
                            mock.url().substr(std::string_view("http://").size()) + R"(/beta"}}})";

  const std::string anthropic_401 =
      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key )" + ant_key +
      "\"}}";
  const std::string token_answer = R"({"access_token":")";
  struct Row {
    std::string name;
    std::string models;
    bool stream;
    std::vector<std::string> scripts;
    Kind kind;
    std::string message = {};      // the display text, when the row pins it
    std::string record_part = {};  // a piece the wire record must hold, when the row names one
    bool refresh_meanwhile = false;
    std::string config = {};         // the client's configuration, when not `declared`
    std::string authorization = {};  // the Authorization header the mock must see, when the row names one
    bool proxied = false;            // the client goes through `proxy`
  };
  const std::vector<Row> rows = {
      {"raw in the messages of two candidates, each one's own key",
       R"("models":["alpha/chat","anthropic/claude"])",
       false,
       {script("/alpha/chat/completions", 401,
               R"({"error":{"message":"Incorrect API key provided: )" + alpha_key +
                   R"(.","type":"invalid_request_error","code":"invalid_api_key"}})"),
        script("/anthropic/messages", 401, anthropic_401)},
       Kind::CandidatesExhausted,
       R"(all candidates exhausted for the ["alpha/chat", "anthropic/claude"] chain (2 attempted))"},
      {"JSON-escaped in the message",
       R"("model":"alpha/chat")",
       false,
       {script("/alpha/chat/completions", 401,
               R"({"error":{"message":"Incorrect API key provided: )" + alpha_json +
                   R"(.","type":"invalid_request_error","code":"invalid_api_key"}})")},
       Kind::Authentication,
       "alpha returned HTTP 401: Incorrect API key provided: [redacted]."},
      {"JSON-escaped in a body whose error is no object, so the body is the message",
       R"("model":"alpha/chat")",
       false,
       {script("/alpha/chat/completions", 502, R"({"error":"bad key )" + alpha_json + "\"}")},
       Kind::ProviderServer,
       R"(alpha returned HTTP 502: {"error":"bad key [redacted]"})"},
      {"in the code and the param",
       R"("model":"alpha/chat")",
       false,
       {script("/alpha/chat/completions", 400,
               R"({"error":{"message":"m","type":"invalid_request_error","code":")" + alpha_json +
                   R"(","param":")" + alpha_json + "\"}}")},
       Kind::InvalidRequest,
       "alpha returned HTTP 400: m",
       R"("param":null,"code":"[redacted]")"},
      {"in x-request-id",
       R"("model":"anthropic/claude")",
       false,
       {script("/anthropic/messages", 429,
               R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})",
               R"([["x-request-id","req-)" + ant_key + "\"]]")},
       Kind::RateLimited,
       "anthropic returned HTTP 429: slow down",
       R"("x-request-id":"req-[redacted]")"},
      {"JSON-escaped in the body's request_id",
       R"("model":"anthropic/claude")",
       false,
       {script(
           "/anthropic/messages", 404,
           R"({"type":"error","error":{"type":"not_found_error","message":"no model"},"request_id":"req-)" +
               ant_json + "\"}")},
       Kind::NotFound,
       "anthropic returned HTTP 404: no model",
       R"("x-request-id":"req-[redacted]")"},
      {"JSON-escaped in an OpenAI-compatible SSE error event",
       R"("model":"alpha/chat")",
       true,
       {sse_script("/alpha/chat/completions", R"(data: {"error":{"message":"key )" + alpha_json +
                                                  R"( revoked","type":"authentication_error"}})"
                                                  "\n\n")},
       Kind::Authentication,
       "alpha returned HTTP 200: key [redacted] revoked"},
      {"JSON-escaped in an Anthropic SSE error event",
       R"("model":"anthropic/claude")",
       true,
       {sse_script("/anthropic/messages",
                   R"(event: error)"
                   "\n"
                   R"(data: {"type":"error","error":{"type":"overloaded_error","message":")" +
                       ant_json + " is busy\"}}\n\n")},
       Kind::Overloaded,
       "anthropic returned HTTP 200: [redacted] is busy"},
      {"raw where a search of the raw body would have cut the error object",
       R"("model":"beta/chat")",
       false,
       {script("/beta/chat/completions", 418,
               R"({"error":{"message":"bad key sk-beta","type":"api_error"}})")},
       Kind::ProviderServer,
       "beta returned HTTP 418: bad key sk-beta"},
      {"percent-encoded, raw and JSON-escaped in a token endpoint's refusal",
       R"("model":"vertex/chat")",
       false,
       {script("/token", 400,
               R"({"error":"invalid_grant","error_description":"bad form client_secret=)" + client_secret +
                   "&refresh_token=" + spellings(refresh_token)[2] + " (" + spellings(refresh_token)[1] +
                   R"x()"})x")},
       Kind::CredentialResolution,
       "",
       R"(invalid_grant (bad form client_secret=[redacted]&refresh_token=[redacted] ([redacted])))"},
      {"the token this request sent, though another request refreshed it meanwhile",
       R"("model":"vertex/chat")",
       false,
       {script("/token", 200, token_answer + token_one + R"(","expires_in":5})"),
        script("/vertex/chat/completions", 401,
               R"({"error":{"message":"token )" + spellings(token_one)[1] + R"( expired"}})", "[]",
               R"(,"delay":1.5)"),
        script("/token", 200, token_answer + token_two + R"(","expires_in":3599})")},
       Kind::Authentication,
       "vertex returned HTTP 401: token [redacted] expired",
       "",
       true},
      {"a one-letter key leaves every text whole",
       R"("model":"gamma/chat")",
       false,
       {script("/gamma/chat/completions", 400,
               R"({"error":{"message":"mock 400 k","type":"invalid_request_error"}})",
               R"([["x-request-id","k"]])")},
       Kind::InvalidRequest,
       "gamma returned HTTP 400: mock 400 k",
       R"("headers":{"x-request-id":"k"})"},
      {"as a decode error quotes a key with a soft hyphen",
       R"("model":"bare/chat")",
       false,
       {script("/bare/chat/completions", 200,
               R"({"created":")" + bare_key +
                   R"(","id":"x","object":"chat.completion","model":"m","choices":[]})")},
       Kind::Decode,
       "",
       R"(invalid type: string \"[redacted]\", expected u64)"},
      {"the key as its header sent it, without the white space around it",
       R"("model":"keyless/chat")",
       false,
       {script("/keyless/chat/completions", 401,
               R"({"error":{"message":"Incorrect API key provided: sk-keyless-0008.",)"
               R"("type":"invalid_request_error"}})")},
       Kind::Authentication,
       "keyless returned HTTP 401: Incorrect API key provided: [redacted]."},
      {"a base URL's password, as written, decoded, and in the Basic token libcurl sent for it",
       R"("model":"beta/chat")",
       false,
       {script("/beta/chat/completions", 401,
               R"({"error":{"message":"bad alice:pa%40ss-word-9 (pa@ss-word-9) )"
               R"(Basic YWxpY2U6cGFAc3Mtd29yZC05"}})")},
       Kind::Authentication,
       "beta returned HTTP 401: bad [redacted] ([redacted]) Basic [redacted]",
       "",
       false,
       basic,
       "Basic YWxpY2U6cGFAc3Mtd29yZC05"},
      {"a proxy's password and its Basic token in the proxy's refusal",
       R"("model":"beta/chat")",
       false,
       {},
       Kind::ProviderOther,
       "beta returned HTTP 407: proxy refused [redacted], Basic [redacted]",
       "",
       false,
       "",
       "",
       true},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mock.reset();
    for (const std::string& s : row.scripts) mock.enqueue(s);
    std::shared_ptr<const Client> client;
    {
      // Proxies are read from the environment as the client is built.
      ScopedProxy scoped(row.proxied ? proxy_url : "");
      client = make_client_with(roster, row.config.empty() ? declared : row.config, env);
    }
    ASSERT_NE(client, nullptr);
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scope(sink);

    auto task = runtime::spawn(runtime::pick_shard(), failure_of(*client, request(row.models), row.stream));
    if (row.refresh_meanwhile) {
      // Sent while this request waits for its reply, this one finds the first
      // token due and fetches the second.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_TRUE(whole(client, request(row.models)).rfind("error", 0) != 0U);
      std::vector<std::string> sent;
      for (const json::Value& seen : requests_seen(mock)) {
        if (field(seen, "path") != "/vertex/chat/completions") continue;
        for (const json::Value& header : seen.as_object().find("headers")->as_array()) {
          if (header.as_array()[0].as_string() == "Authorization")
            sent.push_back(header.as_array()[1].as_string());
        }
      }
      EXPECT_EQ(sent, (std::vector<std::string>{"Bearer " + token_one, "Bearer " + token_two}));
    }
    auto done = std::move(task).wait();
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->has_value()) << "the request did not fail";
    const gateway::Error& error = **done;
    EXPECT_EQ(error.kind(), row.kind) << error;
    if (!row.message.empty()) {
      EXPECT_EQ(error.to_string(), row.message);
    }

    // Every text that leaves: the record, each attempt's record, each event field.
    std::vector<std::string> texts = {error.to_wire_json()};
    if (const auto* exhausted = error.get_if<gateway::Error::CandidatesExhausted>()) {
      for (const gateway::Attempt& attempt : exhausted->attempts) {
        EXPECT_EQ(attempt.error.kind(), Kind::Authentication);
        texts.push_back(attempt.error.to_wire_json());
      }
    }
    for (const log::Event& event : sink->events()) {
      for (const log::Field& f : event.fields) {
        if (const std::string* text = f.value.if_text()) texts.push_back(*text);
        if (const auto* list = f.value.if_list()) texts.insert(texts.end(), list->begin(), list->end());
      }
    }
    if (!row.record_part.empty()) {
      EXPECT_NE(texts.front().find(row.record_part), std::string::npos) << texts.front();
    }
    if (!row.authorization.empty()) {
      const std::vector<json::Value> seen = requests_seen(mock);
      ASSERT_EQ(seen.size(), 1U);
      std::vector<std::string> sent;
      for (const json::Value& header : seen[0].as_object().find("headers")->as_array()) {
        if (header.as_array()[0].as_string() == "Authorization") {
          sent.push_back(header.as_array()[1].as_string());
        }
      }
      EXPECT_EQ(sent, std::vector<std::string>{row.authorization});
    }
    for (const std::string& text : texts) {
      for (const std::string& leak : leaks) {
        EXPECT_EQ(text.find(leak), std::string::npos) << leak << " in " << text;
      }
    }
    for (const std::string& text : texts) {
      for (const std::string& secret : secrets) {
        for (const std::string& spelling : spellings(secret)) {
          EXPECT_EQ(text.find(spelling), std::string::npos) << spelling << " in " << text;
        }
      }
    }
    if (row.kind == Kind::CandidatesExhausted) {
      const auto warns = sink->events(log::target::client);
      ASSERT_EQ(warns.size(), 2U);
      EXPECT_EQ(*warns[0].field("error")->if_text(),
                "alpha returned HTTP 401: Incorrect API key provided: [redacted].");
      EXPECT_EQ(*warns[1].field("error")->if_text(),
                "anthropic returned HTTP 401: invalid x-api-key [redacted]");
    }
  }
  std::remove(adc_path.c_str());
}

TEST(JsonClientTransport, ACertificateFromAnUntrustedAuthorityIsRefused) {
  char dir_template[] = "/tmp/corvane-tls-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string make =
      "cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=test-ca"
      " >/dev/null 2>&1"
      " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
      " >/dev/null 2>&1"
      " && printf 'subjectAltName=IP:127.0.0.1' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1"
      " -extfile ext.cnf >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  MockProvider tls_mock(MockProvider::Tls{dir + "/server.pem", dir + "/server.key"});
  MockProvider plain;
  Roster roster(plain);
  const std::string config = R"({"providers":{"beta":{"base_url":")" + tls_mock.url() + R"("}}})";
  auto client = make_client(roster, config);
  const std::string outcome = whole(client, request(R"("model":"beta/chat")"));
  EXPECT_EQ(error_message(outcome).rfind("network error talking to beta: ", 0), 0U) << outcome;
  std::system(("rm -rf " + dir).c_str());
}

// A call's time limit counts from its start and covers its wait for an
// access token: a token source that never answers (a token endpoint, a
// metadata server, the gcloud tool) ends the call, whole or streamed, as a
// network error naming it, long before the source's own limit of 30 or 60
// seconds. A fetch no call waits for any more runs on, in case its token
// comes, and the next call starts its own; the client gone, its fetches end
// (a tool is killed, not left to run out its own time).
TEST(JsonClientTransport, ACallWaitingForATokenEndsWithTheCallsTime) {
  MockProvider mock;
  Roster roster(mock);
  char dir_template[] = "/tmp/corvane-token-wait-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  // Answers a metadata server's probe, and holds every token request unanswered until the client leaves.
  testing::LoopbackServer silent([](testing::Connection& c) {
    if (c.request().target == "/computeMetadata/v1/") {
      c.respond(200, "", {{"Metadata-Flavor", "Google"}});
      return;
    }
    c.wait_for_client_close(std::chrono::seconds(60));
  });
  const std::uint16_t refusing = testing::LoopbackServer([](testing::Connection&) {}).port();
  std::ofstream(dir + "/adc.json") << R"({"type":"authorized_user","client_id":"id","client_secret":"secret-1",)"
                                   << R"("refresh_token":"refresh-1","token_uri":")" << silent.url("/token") << "\"}";
  ::mkdir((dir + "/bin").c_str(), 0755);
  std::ofstream(dir + "/bin/gcloud") << "#!/bin/sh\necho $$ >> " << dir << "/runs\nexec sleep 30\n";
  ::chmod((dir + "/bin/gcloud").c_str(), 0755);
  auto asked = [&](std::string_view target) {
    int n = 0;
    for (const auto& seen : silent.requests()) n += seen.target.starts_with(target) ? 1 : 0;
    return n;
  };
  auto runs = [&] {
    std::vector<pid_t> pids;
    std::ifstream in(dir + "/runs");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  };

  const std::string metadata_at = "127.0.0.1:" + std::to_string(silent.port());
  const std::string nowhere = "127.0.0.1:" + std::to_string(refusing);
  const struct {
    std::map<std::string, std::string> env;
    std::string source;
    std::function<int()> times_asked;
  } rows[] = {
      {{{"GOOGLE_APPLICATION_CREDENTIALS", dir + "/adc.json"}},
       "the token endpoint of the authorized user",
       [&] { return asked("/token"); }},
      {{{"GCE_METADATA_HOST", metadata_at}},
       "the metadata server at " + metadata_at,
       [&] { return asked("/computeMetadata/v1/instance/"); }},
      {{{"GCE_METADATA_HOST", nowhere}, {"PATH", dir + "/bin"}},
       "the gcloud tool",
       [&] { return static_cast<int>(runs().size()); }},
  };
  // The sources side by side, each with a client of its own.
  std::vector<std::future<void>> checks;
  for (const auto& row : rows) checks.push_back(std::async(std::launch::async, [&] {
    SCOPED_TRACE(row.source);
    std::map<std::string, std::string> vars = row.env;
    vars.emplace("HOME", dir);
    vars.emplace("PATH", dir);
    vars.emplace("GCE_METADATA_HOST", nowhere);
    const EnvLookup env = env_of(vars);
    auto client = make_client_with(roster, R"({"timeout_secs":1})", env);
    ASSERT_NE(client, nullptr);
    for (const bool stream : {false, true}) {
      const auto started = std::chrono::steady_clock::now();
      std::string outcome;
      if (stream) {
        auto opened = runtime::block_on(json_client::chat_completions_stream(client, request(R"("model":"vertex/chat")")));
        ASSERT_TRUE(opened.has_value());
        outcome = *opened ? "a stream opened" : "error " + opened->error();
      } else {
        outcome = whole(client, request(R"("model":"vertex/chat")"));
      }
      EXPECT_EQ(error_code(outcome), "connection_error") << outcome;
      const std::string message = error_message(outcome);
      EXPECT_TRUE(message.starts_with("network error talking to vertex: Operation timed out after ")) << message;
      EXPECT_TRUE(message.ends_with(" milliseconds waiting for an access token from " + row.source)) << message;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << message;
    }
    EXPECT_EQ(row.times_asked(), 2);
  }));
  for (auto& check : checks) check.get();
  for (const pid_t pid : runs()) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the gcloud tool " << pid << " still runs";
  }
  std::system(("rm -rf " + dir).c_str());
}

// A token endpoint that never answers its first request and answers every
// later one at once: the call that started the stuck fetch fails with its
// own time, and the next call does not wait on that fetch, which has run
// its whole limit, but fetches again and is served; the stuck request is
// abandoned, not left to run out the endpoint's limit of 30 seconds.
TEST(JsonClientTransport, ACallDoesNotWaitOnAFetchThatLostItsReply) {
  MockProvider mock;
  Roster roster(mock);
  char dir_template[] = "/tmp/corvane-token-lost-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  std::atomic<int> asked{0};
  std::atomic<bool> abandoned{false};
  testing::LoopbackServer endpoint([&](testing::Connection& c) {
    if (asked++ == 0) {
      abandoned = c.wait_for_client_close(std::chrono::seconds(20));
      return;
    }
    c.respond(200, R"({"access_token":"at-late","expires_in":3599,"token_type":"Bearer"})");
  });
  std::ofstream(dir + "/adc.json") << R"({"type":"authorized_user","client_id":"id","client_secret":"secret-1",)"
                                   << R"("refresh_token":"refresh-1","token_uri":")" << endpoint.url("/token") << "\"}";
  const std::map<std::string, std::string> vars = {
      {"GOOGLE_APPLICATION_CREDENTIALS", dir + "/adc.json"}, {"HOME", dir}, {"PATH", dir}};
  const EnvLookup env = env_of(vars);
  auto client = make_client_with(roster, R"({"timeout_secs":1})", env);
  ASSERT_NE(client, nullptr);
  const std::string lost = whole(client, request(R"("model":"vertex/chat")"));
  EXPECT_TRUE(error_message(lost).starts_with("network error talking to vertex: Operation timed out after ")) << lost;
  mock.enqueue(script("/vertex/chat/completions", 200,
                      R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[]})"));
  const std::string served = whole(client, request(R"("model":"vertex/chat")"));
  EXPECT_FALSE(served.starts_with("error ")) << served;
  EXPECT_EQ(asked, 2);
  const auto seen = requests_seen(mock);
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(json::to_string(seen.back()).find("Bearer at-late"), std::string::npos) << json::to_string(seen.back());
  for (int i = 0; i < 2000 && !abandoned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(abandoned) << "the stuck token request still runs";
  std::system(("rm -rf " + dir).c_str());
}

// A process forked while a thread of it discovers a provider's credentials:
// the metadata server holds the parent's probe unanswered, and answers every
// later one at once as no metadata server would, so that discovery goes on to
// the gcloud tool. The child's call on the client it inherited discovers
// again and is served well within its limit, rather than waiting behind a
// discovery that no thread of the child runs.
TEST(ForkedClient, ACallOnTheInheritedClientIsServedThoughTheParentWasDiscovering) {
  CORVANE_SKIP_FORK_UNDER_SANITIZER();
  MockProvider mock;
  Roster roster(mock);
  char dir_template[] = "/tmp/corvane-fork-discovery-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  std::atomic<int> probes{0};
  testing::LoopbackServer metadata([&](testing::Connection& c) {
    if (probes++ == 0) {
      c.wait_for_client_close(std::chrono::seconds(30));
      return;
    }
    c.respond(404, "");
  });
  ::mkdir((dir + "/bin").c_str(), 0755);
  std::ofstream(dir + "/bin/gcloud") << "#!/bin/sh\necho '{\"credential\":{\"access_token\":\"gc-forked\","
                                        "\"token_expiry\":\"2030-01-02T03:04:05Z\"}}'\n";
  ::chmod((dir + "/bin/gcloud").c_str(), 0755);
  const std::string reply = R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[]})";
  for (int i = 0; i < 2; ++i) mock.enqueue(script("/vertex/chat/completions", 200, reply));
  const EnvLookup env = env_of({{"GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(metadata.port())},
                                {"HOME", dir},
                                {"PATH", dir + "/bin"}});
  auto client = make_client_with(roster, R"({"timeout_secs":4})", env);
  ASSERT_NE(client, nullptr);
  std::thread discovering([&] { (void)whole(client, request(R"("model":"vertex/chat")")); });
  while (probes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);  // a child waiting past every limit here has hung
    const auto started = std::chrono::steady_clock::now();
    const std::string outcome = whole(client, request(R"("model":"vertex/chat")"));
    const auto took = std::chrono::steady_clock::now() - started;
    if (outcome.starts_with("error ") || took >= std::chrono::seconds(4)) {
      std::fprintf(stderr, "child: after %lld ms: %s\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                   outcome.c_str());
      std::fflush(stderr);
      ::_exit(1);
    }
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  discovering.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
  std::system(("rm -rf " + dir).c_str());
}

// A call's time counts from its start: what a wait for a token took comes out
// of the exchange that follows it.
TEST(JsonClientTransport, TheWaitForATokenComesOutOfTheExchangesTime) {
  MockProvider mock;
  Roster roster(mock);
  char dir_template[] = "/tmp/corvane-token-late-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  testing::LoopbackServer late([](testing::Connection& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    c.respond(200, R"({"access_token":"at-1","expires_in":3599,"token_type":"Bearer"})");
  });
  std::ofstream(dir + "/adc.json") << R"({"type":"authorized_user","client_id":"id","client_secret":"secret-1",)"
                                   << R"("refresh_token":"refresh-1","token_uri":")" << late.url("/token") << "\"}";
  // The reply's head comes 1.6 s after the request: within a limit of 2 s
  // counted from the send, past one counted from the call's start.
  mock.enqueue(script("/vertex/chat/completions", 200,
                      R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[]})", "[]",
                      R"(,"delay":1.6)"));
  const std::map<std::string, std::string> vars = {{"GOOGLE_APPLICATION_CREDENTIALS", dir + "/adc.json"},
                                                   {"HOME", dir},
                                                   {"PATH", dir}};
  const EnvLookup env = env_of(vars);
  auto client = make_client_with(roster, R"({"timeout_secs":2})", env);
  ASSERT_NE(client, nullptr);
  const std::string outcome = whole(client, request(R"("model":"vertex/chat")"));
  EXPECT_EQ(error_code(outcome), "connection_error") << outcome;
  EXPECT_TRUE(error_message(outcome).starts_with("network error talking to vertex: Operation timed out after "))
      << outcome;
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

struct Outcome {
  std::string status;  // "429", "refused", ...
  std::string script;  // mock script for it, empty when none
};

// Every candidate gets the caller's whole request, the last one (which is
// sent the caller's own rather than a copy) as much as those before it.
TEST(JsonClientFailover, EachCandidateIsSentTheWholeRequest) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  mock.enqueue(R"({"path":"/alpha/chat/completions","status":503,"body":"busy"})");
  mock.enqueue(R"({"path":"/gamma/chat/completions","status":503,"body":"busy"})");
  const std::string caller =
      R"({"models":["alpha/chat","gamma/chat","beta/chat"],"temperature":0.5,"x_vendor":{"k":[1,2]},)"
      R"("messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},)"
      R"({"role":"user","content":"long text","name":"n"}]})";
  const json::Value asked = parse(caller);
  const std::string outcome = whole(client, caller);
  ASSERT_EQ(field(parse(outcome), "model"), "beta/chat") << outcome;
  const auto seen = requests_seen(mock);
  ASSERT_EQ(seen.size(), 3U);
  for (const json::Value& sent : seen) {
    const json::Value body = parse(field(sent, "body"));
    for (std::string_view name : {"messages", "temperature", "x_vendor"}) {
      ASSERT_NE(body.as_object().find(name), nullptr) << name;
      EXPECT_EQ(*body.as_object().find(name), *asked.as_object().find(name)) << field(sent, "path") << " " << name;
    }
  }
}

TEST(JsonClientFailover, EveryRetryableFailureMovesOnAndIsLoggedAndRecorded) {
  MockProvider mock;
  Roster roster(mock);
  // A second roster provider that nothing listens for stands for a refused connection.
  auto client = make_client(roster, R"({"providers":{"alpha":{},"beta":{},"gamma":{"base_url":"http://127.0.0.1:1/v1"}}})");
  // One row per failure another provider might not share.
  const struct {
    std::string script;
  } rows[] = {
      {R"({"path":"/alpha/chat/completions","status":429,"json":{"error":{"message":"m","type":"rate_limit_error"}}})"},
      {R"({"path":"/alpha/chat/completions","status":400,"json":{"error":{"message":"m","code":"insufficient_quota"}}})"},
      {R"({"path":"/alpha/chat/completions","status":529,"json":{"error":{"message":"m"}}})"},
      {R"({"path":"/alpha/chat/completions","status":400,"json":{"error":{"message":"m","type":"overloaded_error"}}})"},
      {R"({"path":"/alpha/chat/completions","status":502,"body":"bad gateway"})"},
      {R"({"path":"/alpha/chat/completions","status":401,"json":{"error":{"message":"m"}}})"},
      {R"({"path":"/alpha/chat/completions","status":403,"json":{"error":{"message":"m"}}})"},
      {R"({"path":"/alpha/chat/completions","status":404,"json":{"error":{"message":"m","code":"model_not_found"}}})"},
  };
  for (const auto& row : rows) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scope(sink);
    mock.reset();
    mock.enqueue(row.script);
    // Fail on alpha by script, on gamma by a refused connection, serve on beta.
    const std::string outcome = whole(client, request(R"("models":["alpha/chat","gamma/chat","beta/chat"])"));
    const json::Value reply = parse(outcome);
    ASSERT_TRUE(reply.is_object()) << row.script << " -> " << outcome;
    EXPECT_EQ(field(reply, "model"), "beta/chat");
    const auto events = sink->events(log::target::client);
    ASSERT_EQ(events.size(), 3U) << row.script;
    EXPECT_EQ(events[0].message, "failover candidate failed, trying next");
    EXPECT_EQ(*events[0].field("candidate")->if_text(), "alpha/chat");
    EXPECT_EQ(*events[1].field("candidate")->if_text(), "gamma/chat");
    EXPECT_EQ(events[1].field("error")->if_text()->rfind("network error talking to gamma: ", 0), 0U);
    EXPECT_EQ(events[2].level, log::Level::Info);
    EXPECT_EQ(events[2].message, "failover candidate serving");
    EXPECT_EQ(*events[2].field("candidate")->if_text(), "beta/chat");
  }
  // The same failures, with nothing left to serve, are all recorded.
  mock.reset();
  mock.enqueue(rows[0].script);
  const std::string exhausted = whole(client, request(R"("models":["alpha/chat","gamma/chat"])"));
  EXPECT_EQ(error_code(exhausted), "candidates_exhausted") << exhausted;
  EXPECT_EQ(error_message(exhausted), "all candidates exhausted for the [\"alpha/chat\", \"gamma/chat\"] chain (2 attempted)");
}

TEST(JsonClientFailover, StopsAtOnceOnARequestErrorOrAMalformedReply) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  const std::string invalid =
      R"({"path":"/alpha/chat/completions","status":400,"json":{"error":{"message":"bad field","type":"invalid_request_error"}}})";
  mock.enqueue(invalid);
  EXPECT_EQ(error_message(whole(client, request(R"("models":["alpha/chat","beta/chat"])"))),
            "alpha returned HTTP 400: bad field");
  for (const std::string body : {"", "[]", R"({\"id\":\"x\"} trailing)"}) {
    mock.enqueue(R"({"path":"/alpha/chat/completions","body":")" + body + R"("})");
    const std::string outcome = whole(client, request(R"("models":["alpha/chat","beta/chat"])"));
    EXPECT_EQ(error_message(outcome).rfind("could not decode alpha response: ", 0), 0U) << outcome;
  }
  mock.enqueue(R"({"path":"/alpha/chat/completions","body":"[]"})");
  EXPECT_EQ(error_message(whole(client, request(R"("models":["alpha/chat","beta/chat"])"))).rfind(
                "could not decode alpha response: invalid type: sequence, expected struct "
                "CreateChatCompletionResponse at line 1 column ",
                0),
            0U);
  // beta was never asked.
  for (const json::Value& seen : requests_seen(mock)) EXPECT_EQ(field(seen, "path"), "/alpha/chat/completions");
}

TEST(JsonClientFailover, ExhaustionDependsOnTheFormOfTheRequest) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  const std::string limited = R"({"status":429,"json":{"error":{"message":"slow","type":"rate_limit_error"}}})";
  mock.enqueue(limited);
  EXPECT_EQ(error_message(whole(client, request(R"("model":"beta/chat")"))), "beta returned HTTP 429: slow");
  mock.enqueue(limited);
  const std::string listed = whole(client, request(R"("models":["beta/chat","beta/chat"])"));
  EXPECT_EQ(error_code(listed), "candidates_exhausted");
  EXPECT_EQ(error_message(listed), "all candidates exhausted for the [\"beta/chat\"] chain (1 attempted)");
}

TEST(JsonClientFailover, TwoSlowCandidatesRunIntoTheDeadline) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster, R"({"timeout_secs":1})");
  mock.enqueue(R"({"path":"/alpha/chat/completions","delay":0.6,"status":503,"body":"busy"})");
  mock.enqueue(R"({"path":"/beta/chat/completions","delay":3})");
  const std::string outcome = whole(client, request(R"("models":["alpha/chat","beta/chat"])"));
  EXPECT_EQ(error_code(outcome), "deadline_exceeded") << outcome;
  EXPECT_EQ(error_message(outcome), "failover deadline exceeded (1 attempted)");
}

TEST(JsonClientFailover, AnAnthropicAndAnOpenAiCompatibleCandidateServeFromOneList) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  // OpenAI-compatible first and failing, the Messages candidate serves.
  mock.enqueue(R"({"path":"/alpha/chat/completions","status":503,"body":"busy"})");
  const json::Value served = parse(whole(client, request(R"("models":["alpha/chat","anthropic/claude"])")));
  ASSERT_TRUE(served.is_object());
  EXPECT_EQ(field(served, "model"), "anthropic/claude");
  EXPECT_EQ(field(served, "object"), "chat.completion");
  const json::Value& choice = served.as_object().find("choices")->as_array().at(0);
  EXPECT_EQ(field(choice, "finish_reason"), "stop");
  EXPECT_EQ(field(*choice.as_object().find("message"), "content"), "Hello from the mock provider.");
  const json::Value sent = requests_seen(mock).back();
  EXPECT_EQ(field(sent, "path"), "/anthropic/messages");
  // The upstream name, and the model's output ceiling for a request that names no max_tokens.
  const json::Value body = parse(field(sent, "body"));
  EXPECT_EQ(field(body, "model"), "claude-upstream");
  EXPECT_EQ(*body.as_object().find("max_tokens")->if_u64(), 1234U);
  EXPECT_FALSE(body.as_object().contains("stream"));

  // The other way round: an overloaded Messages candidate, the OpenAI-compatible one serves.
  mock.enqueue(R"({"path":"/anthropic/messages","status":529,)"
               R"("json":{"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}})");
  EXPECT_EQ(field(parse(whole(client, request(R"("models":["anthropic/claude","beta/chat"])"))), "model"),
            "beta/chat");

  // A parameter Messages cannot carry ends the request at the Messages candidate.
  mock.reset();
  const std::string refused = whole(client, request(R"("models":["anthropic/claude","beta/chat"])", R"(,"seed":7)"));
  EXPECT_EQ(error_message(refused),
            "invalid input: `seed` has no equivalent on Anthropic's Messages API, which is what serves this model; "
            "corvane refuses it rather than answering as though it were never written");
  EXPECT_EQ(requests_seen(mock).size(), 0U);

  // A 200 that is not a Message ends the request as a decode failure.
  mock.enqueue(R"({"path":"/anthropic/messages","json":[]})");
  EXPECT_EQ(error_message(whole(client, request(R"("models":["anthropic/claude","beta/chat"])")))
                .rfind("could not decode anthropic response: invalid type: sequence, expected struct Message", 0),
            0U);
}

TEST(JsonClientFailover, TheReplyCarriesTheRequestedNameAndTheArrivalTimeWhenTheProviderGaveNone) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  const std::string reply = whole(client, request(R"("model":"alpha/chat")"));
  const json::Value parsed = parse(reply);
  ASSERT_TRUE(parsed.is_object()) << reply;
  EXPECT_EQ(field(parsed, "model"), "alpha/chat");
  EXPECT_FALSE(parsed.as_object().contains("system_fingerprint"));
  // A request with `stream: false` is served whole.
  EXPECT_TRUE(parse(whole(client, request(R"("model":"alpha/chat")", R"(,"stream":false)"))).is_object());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

using StreamHandle = std::shared_ptr<OpenStream>;

// The stream, or the error text prefixed with "error ".
std::variant<StreamHandle, std::string> open(const std::shared_ptr<const Client>& client, std::string request_json) {
  auto result = runtime::block_on(json_client::chat_completions_stream(client, std::move(request_json)));
  EXPECT_TRUE(result.has_value());
  if (!result) return std::string("task failed");
  if (!*result) return "error " + result->error();
  return **result;
}

// What each next gave: the chunk's id and model, "None", or "error <message>".
std::vector<std::string> next_items(const StreamHandle& stream, int calls) {
  std::vector<std::string> out;
  for (int i = 0; i < calls; ++i) {
    auto item = runtime::block_on(json_client::next_chunk(stream));
    if (!item) {
      out.push_back("task failed");
    } else if (!*item) {
      out.push_back("error " + error_message("error " + item->error()));
    } else if (!**item) {
      out.push_back("None");
    } else {
      const json::Value chunk = parse(***item);
      out.push_back(field(chunk, "id") + " " + field(chunk, "model"));
    }
  }
  return out;
}

std::string chunk_event(std::string_view id) {
  return R"("data: {\"id\":\")" + std::string(id) +
         R"(\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}\n\n")";
}

TEST(JsonClientStream, AFailedOpeningMovesOnAndEveryChunkCarriesTheRequestedName) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scope(sink);
  mock.enqueue(R"({"path":"/alpha/chat/completions","status":503,"body":"busy"})");
  mock.enqueue(R"({"path":"/beta/chat/completions","chunks":[)" + chunk_event("c1") + "," + chunk_event("c2") +
               R"(,"data: [DONE]\n\n"]})");
  // `stream` false or absent is streamed all the same.
  auto opened = open(client, request(R"("models":["alpha/chat","beta/chat"])", R"(,"stream":false)"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened)) << std::get<std::string>(opened);
  EXPECT_EQ(next_items(std::get<StreamHandle>(opened), 4),
            (std::vector<std::string>{"c1 beta/chat", "c2 beta/chat", "None", "None"}));
  const auto events = sink->events(log::target::client);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].message, "failover stream candidate failed, trying next");
  EXPECT_EQ(*events[0].field("candidate")->if_text(), "alpha/chat");
  EXPECT_EQ(events[1].message, "failover candidate serving (stream)");
  EXPECT_EQ(*events[1].field("candidate")->if_text(), "beta/chat");
  EXPECT_NE(field(requests_seen(mock).back(), "body").find(R"("stream":true)"), std::string::npos);
}

TEST(JsonClientStream, AStallOrTruncationBeforeTheFirstChunkMovesOnAndAfterItIsThatCallsError) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster, R"({"stream_read_timeout_secs":1})");
  // A stall, a connection cut inside the body, and a body that ends cleanly
  // without its end mark.
  const struct {
    std::string end;
    std::string error_after_first;  // a prefix
  } ends[] = {
      {"stall", "error alpha sent nothing for 1s"},
      {"truncate", "error network error talking to alpha: "},
      {"complete", "error alpha ended the stream before it was complete"},
  };
  for (const auto& [end, error_after_first] : ends) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::ScopedSink scope(sink);
    mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":[": hello\n"],"end":")" + end + "\"}");
    auto opened = open(client, request(R"("models":["alpha/chat","beta/chat"])"));
    ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened)) << end;
    const std::string first = next_items(std::get<StreamHandle>(opened), 1).front();
    EXPECT_TRUE(first.ends_with(" beta/chat")) << end << ": " << first;
    EXPECT_EQ(sink->events().front().message, "failover stream candidate failed before its first chunk, trying next");

    mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":[)" + chunk_event("c1") + R"(],"end":")" + end + "\"}");
    opened = open(client, request(R"("models":["alpha/chat","beta/chat"])"));
    ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened)) << end;
    const auto items = next_items(std::get<StreamHandle>(opened), 3);
    EXPECT_EQ(items[0], "c1 alpha/chat");
    EXPECT_EQ(items[1].rfind(error_after_first, 0), 0U) << end << ": " << items[1];
    EXPECT_EQ(items[2], "None");
  }
  // One candidate cut before its first chunk: its own error for `model`,
  // candidates_exhausted for `models`.
  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":[]})");
  auto lone = open(client, request(R"("model":"alpha/chat")"));
  ASSERT_TRUE(std::holds_alternative<std::string>(lone));
  EXPECT_EQ(error_message(std::get<std::string>(lone)), "alpha ended the stream before it was complete");
  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":[]})");
  auto listed = open(client, request(R"("models":["alpha/chat"])"));
  ASSERT_TRUE(std::holds_alternative<std::string>(listed));
  EXPECT_EQ(error_code(std::get<std::string>(listed)), "candidates_exhausted");
}

TEST(JsonClientStream, AFirstReadThatFailsOtherwiseOrEndsStillOpensTheStream) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":["data: {\"id\":1}\n\n"]})");
  auto opened = open(client, request(R"("models":["alpha/chat","beta/chat"])"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened));
  auto items = next_items(std::get<StreamHandle>(opened), 2);
  EXPECT_EQ(items[0].rfind("error could not decode alpha response: ", 0), 0U) << items[0];
  EXPECT_EQ(items[1], "None");

  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":["data: [DONE]\n\n"]})");
  opened = open(client, request(R"("models":["alpha/chat","beta/chat"])"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened));
  EXPECT_EQ(next_items(std::get<StreamHandle>(opened), 3), (std::vector<std::string>{"None", "None", "None"}));
}

TEST(JsonClientStream, AnErrorPayloadFailsOverByItsKindBeforeTheFirstChunkAndEndsTheStreamAfter) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  const std::string groq =
      R"("event: error\ndata: {\"error\":{\"message\":\"Tool call validation failed: bad args\",\"type\":\"invalid_request_error\",\"code\":\"tool_use_failed\"}}\n\n")";
  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":[)" + chunk_event("c1") + "," + chunk_event("c2") + "," +
               groq + "]}");
  auto opened = open(client, request(R"("model":"alpha/chat")"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened));
  const StreamHandle stream = std::get<StreamHandle>(opened);
  auto items = next_items(stream, 2);
  EXPECT_EQ(items, (std::vector<std::string>{"c1 alpha/chat", "c2 alpha/chat"}));
  auto failed = runtime::block_on(json_client::next_chunk(stream));
  ASSERT_TRUE(failed.has_value() && !failed->has_value());
  EXPECT_EQ(error_code("error " + failed->error()), "tool_use_failed");
  EXPECT_EQ(error_message("error " + failed->error()), "alpha returned HTTP 200: Tool call validation failed: bad args");
  EXPECT_EQ(next_items(stream, 1).front(), "None");

  // As the first event: a kind in the retry set moves on, any other stops.
  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":["data: {\"error\":{\"message\":\"busy\",\"type\":\"overloaded_error\"}}\n\n"]})");
  opened = open(client, request(R"("models":["alpha/chat","beta/chat"])"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened));
  EXPECT_TRUE(next_items(std::get<StreamHandle>(opened), 1).front().ends_with(" beta/chat"));
  mock.reset();
  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":[)" + groq + "]}");
  opened = open(client, request(R"("models":["alpha/chat","beta/chat"])"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened));
  EXPECT_EQ(next_items(std::get<StreamHandle>(opened), 2),
            (std::vector<std::string>{"error alpha returned HTTP 200: Tool call validation failed: bad args", "None"}));
  EXPECT_EQ(requests_seen(mock).size(), 1U);
}

// An event whose chunk's one choice brings the tool calls `first` to `first + count - 1`.
std::string tool_calls_event(std::string_view id, std::uint32_t first, std::uint32_t count) {
  std::string calls;
  for (std::uint32_t i = first; i < first + count; ++i) {
    if (!calls.empty()) calls += ',';
    calls += R"({"index":)" + std::to_string(i) + R"(,"function":{"arguments":""}})";
  }
  return json_quoted(R"(data: {"id":")" + std::string(id) +
                     R"(","object":"chat.completion.chunk","created":1,"model":"up","choices":[{"index":0,)"
                     R"("delta":{"tool_calls":[)" +
                     calls + "]}}]}\n\n");
}

TEST(JsonClientStream, AStreamWhoseToolCallsPassTheirLimitFailsThereAndEnds) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  // 100000 distinct tool calls are numbered; the chunk bringing one more is
  // the stream's failure, and the end follows. A chunk holds at most 10000
  // tool call pieces, so the first 99999 come in ten chunks.
  std::string chunks;
  std::vector<std::string> want;
  for (std::uint32_t first = 0; first < 99'999; first += 10'000) {
    chunks += tool_calls_event("c1", first, std::min<std::uint32_t>(10'000, 99'999 - first)) + ",";
    want.emplace_back("c1 alpha/chat");
  }
  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":[)" + chunks +
               tool_calls_event("c2", 99'998, 2) + "," + tool_calls_event("c3", 100'000, 1) + "," +
               tool_calls_event("c4", 0, 1) +
               R"(,"data: [DONE]\n\n"]})");
  auto opened = open(client, request(R"("model":"alpha/chat")"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened)) << std::get<std::string>(opened);
  want.insert(want.end(), {"c2 alpha/chat",
                           "error could not decode alpha response: the stream's `tool_calls` hold "
                           "more than their limit of 100000 distinct indexes",
                           "None"});
  EXPECT_EQ(next_items(std::get<StreamHandle>(opened), static_cast<int>(want.size())), want);
}

TEST(JsonClientStream, AnAnthropicStreamServesAfterAFailedOpeningAndAnErrorEventEndsIt) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  mock.enqueue(R"({"path":"/alpha/chat/completions","status":503,"body":"busy"})");
  auto opened = open(client, request(R"("models":["alpha/chat","anthropic/claude"])",
                                     R"(,"stream_options":{"include_usage":true})"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened)) << std::get<std::string>(opened);
  const StreamHandle stream = std::get<StreamHandle>(opened);
  // message_start, the text block's start, five text deltas, message_delta,
  // and the usage chunk at message_stop; ping and the block's stop give none.
  std::string text;
  std::optional<json::Value> last;
  for (int i = 0; i < 9; ++i) {
    auto item = runtime::block_on(json_client::next_chunk(stream));
    ASSERT_TRUE(item.has_value() && item->has_value() && item->value().has_value()) << i;
    const json::Value chunk = parse(***item);
    EXPECT_EQ(field(chunk, "model"), "anthropic/claude");
    EXPECT_EQ(field(chunk, "object"), "chat.completion.chunk");
    const auto& choices = chunk.as_object().find("choices")->as_array();
    if (!choices.empty()) text += field(*choices[0].as_object().find("delta"), "content");
    last = chunk;
  }
  EXPECT_EQ(text, "Hello from the mock provider.");
  EXPECT_TRUE(last->as_object().find("choices")->as_array().empty());
  EXPECT_TRUE(last->as_object().find("usage")->is_object());
  EXPECT_EQ(next_items(stream, 2), (std::vector<std::string>{"None", "None"}));
  const json::Value body = parse(field(requests_seen(mock).back(), "body"));
  EXPECT_EQ(*body.as_object().find("stream")->if_bool(), true);

  // An error event after the first chunk is that call's error, and the end follows.
  const std::string start =
      R"("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_9\",\"type\":\"message\",)"
      R"(\"role\":\"assistant\",\"model\":\"up\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,)"
      R"(\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}\n\n")";
  const std::string overloaded =
      R"("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n")";
  mock.enqueue(R"({"path":"/anthropic/messages","chunks":[)" + start + "," + overloaded + "]}");
  opened = open(client, request(R"("models":["anthropic/claude","beta/chat"])"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened));
  EXPECT_EQ(next_items(std::get<StreamHandle>(opened), 3),
            (std::vector<std::string>{"msg_9 anthropic/claude", "error anthropic returned HTTP 200: Overloaded",
                                      "None"}));
  // As the first event it is a failure another candidate may not share: the next one serves.
  mock.enqueue(R"({"path":"/anthropic/messages","chunks":[)" + overloaded + "]}");
  opened = open(client, request(R"("models":["anthropic/claude","beta/chat"])"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened));
  EXPECT_TRUE(next_items(std::get<StreamHandle>(opened), 1).front().ends_with(" beta/chat"));
}

TEST(JsonClientStream, AHandedOffChunkHoldsLaterReadsUntilKeptOrGivenBack) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":[)" + chunk_event("c1") + "," + chunk_event("c2") +
               "," + chunk_event("c3") + "," + chunk_event("c4") + R"(,"data: [DONE]\n\n"]})");
  auto opened = open(client, request(R"("model":"alpha/chat")"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened));
  const StreamHandle stream = std::get<StreamHandle>(opened);
  auto handed = runtime::block_on(json_client::next_hand_off(stream));
  ASSERT_TRUE(handed.has_value());
  ASSERT_TRUE(handed->outcome().has_value() && *handed->outcome());
  EXPECT_EQ(field(parse(**handed->outcome()), "id"), "c1");
  // A read that comes while the chunk is handed off waits for it, then gets it back.
  auto later = runtime::spawn(runtime::pick_shard(), json_client::next_chunk(stream));
  handed->give_back();
  auto next = std::move(later).wait();
  ASSERT_TRUE(next.has_value() && next->has_value() && **next);
  EXPECT_EQ(field(parse(***next), "id"), "c1");
  {
    // Dropped without being kept: back to the stream as well.
    auto dropped = runtime::block_on(json_client::next_hand_off(stream));
    ASSERT_TRUE(dropped.has_value());
  }
  auto kept = runtime::block_on(json_client::next_hand_off(stream));
  ASSERT_TRUE(kept.has_value());
  // Kept: the waiting read goes on after it.
  later = runtime::spawn(runtime::pick_shard(), json_client::next_chunk(stream));
  EXPECT_TRUE(kept->keep());
  ASSERT_TRUE(kept->outcome().has_value() && *kept->outcome());
  EXPECT_EQ(field(parse(**kept->outcome()), "id"), "c2");
  next = std::move(later).wait();
  ASSERT_TRUE(next.has_value() && next->has_value() && **next);
  EXPECT_EQ(field(parse(***next), "id"), "c3");
  // Never decided on: the next read takes it back once it has waited long
  // enough, and the late caller learns it is not theirs.
  auto undecided = runtime::block_on(json_client::next_hand_off(stream));
  ASSERT_TRUE(undecided.has_value());
  EXPECT_EQ(next_items(stream, 2), (std::vector<std::string>{"c4 alpha/chat", "None"}));
  EXPECT_FALSE(undecided->keep());
}

// A call's place in line is taken when it is made: calls started last to
// first, each on a thread of its own, still get the chunks in the order they
// were made, the blocking form and the handed-off one alike.
TEST(JsonClientStream, CallsAreServedInTheOrderTheyWereMadeHoweverLateTheyStart) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":[)" + chunk_event("c1") + "," + chunk_event("c2") +
               "," + chunk_event("c3") + R"(,"data: [DONE]\n\n"]})");
  auto opened = open(client, request(R"("model":"alpha/chat")"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened));
  const StreamHandle stream = std::get<StreamHandle>(opened);
  auto first = json_client::next_chunk(stream);
  auto second = json_client::next_hand_off(stream);
  auto third = json_client::next_chunk(stream);
  const auto shard = [](std::size_t i) { return runtime::shard_executor(i % runtime::shard_count()); };
  auto third_task = runtime::spawn(shard(2), std::move(third));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second_task = runtime::spawn(shard(1), std::move(second));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto first_task = runtime::spawn(shard(0), std::move(first));
  const auto id = [](const runtime::TaskResult<ChunkText>& item) {
    return item && *item && **item ? field(parse(***item), "id") : std::string("no chunk");
  };
  EXPECT_EQ(id(std::move(first_task).wait()), "c1");
  auto handed = std::move(second_task).wait();
  ASSERT_TRUE(handed.has_value());
  EXPECT_TRUE(handed->keep());
  ASSERT_TRUE(handed->outcome().has_value() && *handed->outcome());
  EXPECT_EQ(field(parse(**handed->outcome()), "id"), "c2");
  EXPECT_EQ(id(std::move(third_task).wait()), "c3");
}

TEST(JsonClientStream, ConcurrentNextCallsGetConsecutiveChunks) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  constexpr int kChunks = 40;
  std::string chunks;
  for (int i = 0; i < kChunks; ++i) chunks += chunk_event("c" + std::to_string(i)) + ",";
  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":[)" + chunks + R"("data: [DONE]\n\n"]})");
  auto opened = open(client, request(R"("model":"alpha/chat")"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened));
  const StreamHandle stream = std::get<StreamHandle>(opened);
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    threads.emplace_back([&stream, &mine] {
      for (;;) {
        auto item = next_items(stream, 1).front();
        if (item == "None") return;
        mine.push_back(item);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::map<std::string, int> count;
  for (const auto& mine : seen) {
    for (const std::string& item : mine) ++count[item];
    // Each thread sees its chunks in stream order.
    for (std::size_t i = 1; i < mine.size(); ++i) {
      EXPECT_LT(std::stoi(mine[i - 1].substr(1)), std::stoi(mine[i].substr(1)));
    }
  }
  EXPECT_EQ(count.size(), static_cast<std::size_t>(kChunks));
  for (const auto& [item, n] : count) EXPECT_EQ(n, 1) << item;
}

runtime::Async<std::vector<std::string>> read_to_end_within(StreamHandle stream, std::chrono::seconds limit) {
  std::vector<std::string> out;
  for (;;) {
    auto next = json_client::next_chunk(stream);
    auto item = co_await runtime::with_timeout(std::move(next), limit);
    if (!item) co_return out;  // timed out: a test failure, not a hang
    if (!*item) {
      out.push_back("error " + item->error());
    } else if (!**item) {
      co_return out;
    } else {
      out.push_back(field(parse(***item), "id"));
    }
  }
}

TEST(JsonClientStream, ChunksAlreadyReceivedAreReadWhileEveryWorkerIsBusy) {
  MockProvider mock;
  Roster roster(mock);
  auto client = make_client(roster);
  std::string chunks;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back("c" + std::to_string(i));
    chunks += chunk_event(ids.back()) + ",";
  }
  mock.enqueue(R"({"path":"/alpha/chat/completions","chunks":[)" + chunks + R"("data: [DONE]\n\n"]})");
  auto opened = open(client, request(R"("model":"alpha/chat")"));
  ASSERT_TRUE(std::holds_alternative<StreamHandle>(opened));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the rest of the body arrives meanwhile
  testing::BusyWorkers busy;
  auto read = runtime::block_on(read_to_end_within(std::get<StreamHandle>(opened), std::chrono::seconds(5)));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, ids);
}

}  // namespace
}  // namespace corvane
