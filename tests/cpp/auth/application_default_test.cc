// Application-default discovery against loopback fakes: a token endpoint, a
// metadata server and a gcloud script, with RSA keys made at run time.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "auth/access_token_provider.h"
#include "auth/auth_testing.h"
#include "auth/credential.h"
#include "auth/gcloud_tool.h"
#include "auth/gcp_token_source.h"
#include "auth/service_account.h"
#include "auth/token_endpoint.h"
#include "json/reader.h"
#include "json/writer.h"
#include "runtime/async.h"
#include "runtime/log.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Connection;
using corvane::testing::LoopbackServer;
using corvane::testing::ScopedEnv;
using testing::FakeClock;

// A fresh 2048-bit RSA key: the private key as PEM, and the key itself for verifying.
struct RsaKey {
  std::string pem;
  std::shared_ptr<EVP_PKEY> key;

  RsaKey() : key(EVP_RSA_gen(2048), &EVP_PKEY_free) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    pem.assign(data, static_cast<std::size_t>(size));
  }

  [[nodiscard]] bool verifies(std::string_view data, std::string_view signature) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
};

const RsaKey& test_key() {
  static const RsaKey key;
  return key;
}

std::string base64url_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' ? 62 : 63;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    buffer = (buffer << 6) | static_cast<unsigned>(digit(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::map<std::string, std::string> form_fields(std::string_view body) {
  std::map<std::string, std::string> fields;
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size() + 0) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i] == '+' ? ' ' : text[i];
      }
    }
    return out;
  };
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const auto eq = pair.find('=');
    fields[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

// A port on loopback that nothing listens on.
std::uint16_t closed_port() {
  static const std::uint16_t port = [] {
    LoopbackServer server([](Connection&) {});
    return server.port();
  }();
  return port;
}

class ApplicationDefaultTest : public ::testing::Test {
 protected:
  ApplicationDefaultTest() {
    dir = std::filesystem::temp_directory_path() / ("corvane-adc-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir / "empty");
    // Nothing to find unless a test puts it there; no cloud address is ever asked.
    env = {{"HOME", (dir / "home").string()},
           {"GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(closed_port())},
           {"PATH", (dir / "empty").string()}};
  }
  ~ApplicationDefaultTest() override { std::filesystem::remove_all(dir); }

  std::string write(const std::string& name, const std::string& text, bool executable = false) {
    const auto path = dir / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) ::chmod(path.c_str(), 0755);
    return path.string();
  }

  EnvLookup lookup() {
    return [env = env](const char* name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
  }

  AccessTokenProviderResult discover() {
    return runtime::block_on(discover_application_default(lookup(), clock)).value();
  }

  std::expected<AccessToken, std::string> token_from(const AccessTokenProviderResult& provider) {
    if (!provider) return std::unexpected("discovery failed: " + provider.error());
    return runtime::block_on((*provider)->access_token(kGcpScope)).value();
  }

  static std::string service_account_file(const std::string& token_uri, const std::string& pem = test_key().pem) {
    json::Object file;
    file.push_back_new("type", "service_account");
    file.push_back_new("client_email", "robot@project.iam.test");
    file.push_back_new("private_key_id", "kid-1");
    file.push_back_new("private_key", pem);
    file.push_back_new("token_uri", token_uri);
    std::string out;
    json::write(json::Value(std::move(file)), out);
    return out;
  }

  static std::string authorized_user_file(const std::string& token_uri, const std::string& refresh = "refresh-1",
                                          const std::string& secret = "client-secret-1") {
    return R"({"type":"authorized_user","client_id":"id-1","client_secret":")" + secret +
           R"(","refresh_token":")" + refresh + R"(","token_uri":")" + token_uri + R"("})";
  }

  std::filesystem::path dir;
  std::map<std::string, std::string> env;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

// A token endpoint that answers every exchange with `reply`.
LoopbackServer token_endpoint(int status = 200,
                              std::string reply = R"({"access_token":"at-1","expires_in":3599,"token_type":"Bearer"})") {
  return LoopbackServer([status, reply](Connection& c) { c.respond(status, reply, {{"Content-Type", "application/json"}}); });
}

TEST_F(ApplicationDefaultTest, AServiceAccountSignsAnAssertionAndExchangesIt) {
  auto server = token_endpoint();
  env["GOOGLE_APPLICATION_CREDENTIALS"] = write("sa.json", service_account_file(server.url("/token")));
  auto token = token_from(discover());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->token, "at-1");
  EXPECT_EQ(token->expiry, clock->wall_now() + 3599s);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/token");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  auto fields = form_fields(requests[0].body);
  EXPECT_EQ(fields["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  const std::string& assertion = fields["assertion"];
  const auto first = assertion.find('.');
  const auto second = assertion.rfind('.');
  ASSERT_NE(first, second);
  EXPECT_TRUE(test_key().verifies(assertion.substr(0, second), base64url_decode(assertion.substr(second + 1))));
  EXPECT_EQ(base64url_decode(assertion.substr(0, first)), R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})");
  const std::int64_t now = 1'800'000'000;
  EXPECT_EQ(base64url_decode(assertion.substr(first + 1, second - first - 1)),
            R"({"iss":"robot@project.iam.test","scope":"https://www.googleapis.com/auth/cloud-platform","aud":")" +
                server.url("/token") + R"(","iat":)" + std::to_string(now) + R"(,"exp":)" + std::to_string(now + 3600) + "}");
}

TEST_F(ApplicationDefaultTest, AnAuthorizedUserInTheWellKnownFileRefreshes) {
  auto server = token_endpoint();
  env["CLOUDSDK_CONFIG"] = (dir / "gcloud").string();
  write("gcloud/application_default_credentials.json", authorized_user_file(server.url("/token")));
  auto token = token_from(discover());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->token, "at-1");
  auto fields = form_fields(server.requests().at(0).body);
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                         {"client_id", "id-1"},
                                                         {"client_secret", "client-secret-1"},
                                                         {"refresh_token", "refresh-1"}}));
  // Without CLOUDSDK_CONFIG the file is looked for under HOME.
  env.erase("CLOUDSDK_CONFIG");
  write("home/.config/gcloud/application_default_credentials.json", authorized_user_file(server.url("/token")));
  EXPECT_TRUE(token_from(discover()));
}

TEST_F(ApplicationDefaultTest, TheMetadataServerIsAskedDirectly) {
  LoopbackServer metadata([](Connection& c) {
    const std::string& target = c.request().target;
    if (c.request().header("metadata-flavor") != "Google") {
      c.respond(403, "missing flavor");
    } else if (target == "/computeMetadata/v1/") {
      c.respond(200, "instance/\n", {{"Metadata-Flavor", "Google"}});
    } else if (target.starts_with("/computeMetadata/v1/instance/service-accounts/default/token?scopes=")) {
      c.respond(200, R"({"access_token":"md-1","expires_in":1800,"token_type":"Bearer"})",
                {{"Metadata-Flavor", "Google"}});
    } else {
      c.respond(404, "");
    }
  });
  env["GCE_METADATA_HOST"] = "127.0.0.1:" + std::to_string(metadata.port());
  // A proxy in the environment is not used for the metadata server.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto token = token_from(discover());
  ::unsetenv("http_proxy");
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->token, "md-1");
  EXPECT_EQ(token->expiry, clock->wall_now() + 1800s);
  EXPECT_EQ(metadata.requests().back().target,
            "/computeMetadata/v1/instance/service-accounts/default/token?scopes=https%3A%2F%2Fwww.googleapis.com%2Fauth%"
            "2Fcloud-platform");

  // A server that does not answer as a metadata server is not trusted.
  LoopbackServer impostor([](Connection& c) { c.respond(200, "hello"); });
  env["GCE_METADATA_HOST"] = "127.0.0.1:" + std::to_string(impostor.port());
  auto refused = discover();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not a Google Cloud metadata server"), std::string::npos) << refused.error();
}

TEST_F(ApplicationDefaultTest, TheGcloudToolComesLast) {
  write("bin/gcloud",
        "#!/bin/sh\n[ \"$*\" = 'config config-helper --format=json' ] || exit 3\n"
        "echo '{\"credential\":{\"access_token\":\"gc-1\",\"token_expiry\":\"2030-01-02T03:04:05.5Z\"}}'\n",
        true);
  env["PATH"] = (dir / "empty").string() + ":" + (dir / "bin").string();
  auto token = token_from(discover());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->token, "gc-1");
  EXPECT_EQ(token->expiry, WallTime(std::chrono::sys_days(std::chrono::year(2030) / 1 / 2).time_since_epoch() + 3h + 4min +
                                     5s + 500ms));
}

TEST(ParseRfc3339, FormsAndRefusals) {
  using std::chrono::sys_days;
  const WallTime day = WallTime(sys_days(std::chrono::year(2024) / 2 / 29).time_since_epoch());
  EXPECT_EQ(parse_rfc3339("2024-02-29T00:00:00Z"), day);
  EXPECT_EQ(parse_rfc3339("2024-02-29T01:30:00+01:30"), day);
  EXPECT_EQ(parse_rfc3339("2024-02-28T23:00:00.25-01:00"), day + 250ms);
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59Z"), WallTime(-1s));
  for (const char* bad : {"", "2024-02-30T00:00:00Z", "2024-02-29T00:00:00", "2024-02-29T00:00:00.Z", "2024-02-29"}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
}

TEST_F(ApplicationDefaultTest, NothingFoundFailsEachRequestAndTheNextTriesAgain) {
  auto refused = discover();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("no application-default credentials were found: ")) << refused.error();

  const Credential credential(std::make_shared<GcpTokenSource>(lookup(), clock), clock);
  auto send = [&] { return runtime::block_on(credential.authorize(http::Request{})).value(); };
  auto first = send();
  ASSERT_FALSE(first);
  const auto* resolution = first.error().get_if<gateway::Error::CredentialResolution>();
  ASSERT_NE(resolution, nullptr) << first.error();
  EXPECT_EQ(resolution->provider, "vertex");
  EXPECT_TRUE(resolution->detail.starts_with("no application-default credentials were found"));
  // The source read the environment when made; a file that appears later is found by the next request.
  auto server = token_endpoint();
  write("home/.config/gcloud/application_default_credentials.json", authorized_user_file(server.url("/token")));
  auto second = send();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->request.headers.back().value, "Bearer at-1");
}

TEST_F(ApplicationDefaultTest, CredentialsFilesThatCannotServe) {
  struct Case {
    std::string text;
    std::string refusal;  // how the failure text starts, after the path
  };
  const std::vector<Case> cases = {
      {"{", " is not valid JSON at line 1 column 1"},
      {"[]", " is not a JSON object"},
      {R"({"type":"external_account"})", " is of a credentials type corvane does not read"},
      {R"({"type":"service_account","client_email":"a@b","private_key":"-----BEGIN PRIVATE KEY-----"})", ""},
      {R"({"type":"authorized_user","client_id":"i","client_secret":"s"})", " has no `refresh_token` text"},
      {R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r","token_uri":"http://oauth.test/t"})",
       ": its token_uri is not https"},
  };
  for (const Case& c : cases) {
    const std::string path = write("bad.json", c.text);
    env["GOOGLE_APPLICATION_CREDENTIALS"] = path;
    auto provider = discover();
    if (c.refusal.empty()) {
      // A key that does not parse is found at the first exchange.
      auto token = token_from(provider);
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error(), "the service account a@b: its private_key is not a PEM-encoded RSA private key");
      continue;
    }
    ASSERT_FALSE(provider) << c.text;
    EXPECT_TRUE(provider.error().starts_with(path + c.refusal)) << provider.error();
  }
  env["GOOGLE_APPLICATION_CREDENTIALS"] = (dir / "missing.json").string();
  EXPECT_EQ(discover().error(), "the credentials file named by GOOGLE_APPLICATION_CREDENTIALS " +
                                    (dir / "missing.json").string() + " cannot be read: No such file or directory");
}

// Credentials files are read as a roster file is: without waiting, only a
// regular file, at most 1 MiB; the failure names the file and what is wrong.
TEST_F(ApplicationDefaultTest, CredentialsFilesAreRegularFilesOfAtMostOneMebibyte) {
  using namespace std::string_literals;
  auto server = token_endpoint();
  const std::string good = authorized_user_file(server.url("/token"));
  const std::string fifo = (dir / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = write("sparse.json", "");
  std::filesystem::resize_file(sparse, (std::uintmax_t{1} << 20) + 1);  // nothing is written
  const std::string boundary = write("boundary.json", good + std::string((std::size_t{1} << 20) - good.size(), ' '));
  std::filesystem::create_symlink(write("target.json", good), dir / "link.json");
  const std::string named = "the credentials file named by GOOGLE_APPLICATION_CREDENTIALS ";
  auto refusal_of = [](std::string name) {
    return name + " holds a control character, which a file path cannot carry; remove it";
  };
  // A good credentials file whose name holds the control character: refused all the same.
  auto controlled = [&](const std::string& control) { return write("good" + control + ".json", good); };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fifo, named + fifo + " cannot be read: not a regular file but a FIFO"},
      {"/dev/zero", named + "/dev/zero cannot be read: not a regular file but a character device"},
      {sparse, named + sparse + " cannot be read: larger than the limit of 1048576 bytes"},
      {dir.string(), named + dir.string() + " cannot be read: Is a directory"},
      {fifo + "\0"s + boundary, refusal_of("GOOGLE_APPLICATION_CREDENTIALS")},
      {controlled("\n"), refusal_of("GOOGLE_APPLICATION_CREDENTIALS")},
      {controlled("\t"), refusal_of("GOOGLE_APPLICATION_CREDENTIALS")},
      {controlled("\x1b"), refusal_of("GOOGLE_APPLICATION_CREDENTIALS")},
      {controlled("\x7f"), refusal_of("GOOGLE_APPLICATION_CREDENTIALS")},
      {boundary, ""},
      {(dir / "link.json").string(), ""},
  };
  for (const auto& [path, refusal] : cases) {
    env["GOOGLE_APPLICATION_CREDENTIALS"] = path;
    auto provider = discover();
    if (refusal.empty()) {
      EXPECT_TRUE(token_from(provider)) << path;
    } else {
      ASSERT_FALSE(provider) << path;
      EXPECT_EQ(provider.error(), refusal);
    }
  }
  env.erase("GOOGLE_APPLICATION_CREDENTIALS");

  // The well-known file, and the variables its path is made from.
  env["CLOUDSDK_CONFIG"] = (dir / "gcloud").string();
  const std::string well_known = (dir / "gcloud/application_default_credentials.json").string();
  std::filesystem::create_directories(dir / "gcloud");
  ASSERT_EQ(::mkfifo(well_known.c_str(), 0600), 0);
  EXPECT_EQ(discover().error(),
            "the gcloud credentials file " + well_known + " cannot be read: not a regular file but a FIFO");
  for (const char* name : {"CLOUDSDK_CONFIG", "HOME"}) {
    env[name] = (dir / "gcloud").string() + "\0"s;
    EXPECT_EQ(discover().error(), refusal_of(name));
    env.erase(name);
  }
}

// A lookup that fails on a FIFO fails at once: the credential's lock, held
// across the lookup, holds no later request to the same provider behind it.
TEST_F(ApplicationDefaultTest, AFailedLookupHoldsNoRequestBehindIt) {
  const std::string fifo = (dir / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  env["GOOGLE_APPLICATION_CREDENTIALS"] = fifo;
  const Credential credential(std::make_shared<GcpTokenSource>(lookup(), clock), clock);
  auto send = [&] { return runtime::block_on(credential.authorize(http::Request{})).value(); };
  auto first = std::async(std::launch::async, send);
  auto second = std::async(std::launch::async, send);
  // Not a timing: a guard that frees a reader stuck on the FIFO, so that a
  // fault fails the test instead of hanging it.
  for (auto* request : {&first, &second}) {
    if (request->wait_for(30s) != std::future_status::ready) {
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "a request waited on the FIFO";
    }
  }
  for (auto* request : {&first, &second}) {
    auto refused = request->get();
    ASSERT_FALSE(refused);
    const auto* resolution = refused.error().get_if<gateway::Error::CredentialResolution>();
    ASSERT_NE(resolution, nullptr) << refused.error();
    EXPECT_EQ(resolution->detail, "the credentials file named by GOOGLE_APPLICATION_CREDENTIALS " + fifo +
                                      " cannot be read: not a regular file but a FIFO");
  }
}

// Secrets go in the clear only to this machine: a host that merely starts
// like a loopback address, or a URL that our parser and libcurl would read
// differently, is refused.
TEST(TokenUri, PlainHttpOnlyToLoopback) {
  using namespace std::string_literals;
  for (const std::string& uri :
       {"http://127.0.0.1.evil.test/token"s, "http://127.evil.test/token"s, "http://127.0.0.1\\@evil.test/token"s,
        "http://evil.test\0@127.0.0.1/token"s, "http://evil.test/token"s, "http://localhost.evil.test/token"s,
        "http://[::2]/token"s, "http://128.0.0.1/token"s, "https://oauth.test/to\nken"s, "http://127.0.0.1/token\t"s}) {
    EXPECT_FALSE(check_token_uri(uri)) << uri;
  }
  for (const char* uri : {"http://127.0.0.1:8080/token", "http://127.255.0.9/token", "http://[::1]:8080/token",
                                "http://localhost:8080/token", "http://LocalHost/token", "https://oauth.test/token"}) {
    EXPECT_TRUE(check_token_uri(uri)) << uri << ": " << check_token_uri(uri).error();
  }
}

// libcurl looks up every spelling of a loopback address but the plain ones
// as a host name, and a resolver may name any address: such a token endpoint
// would get the secrets in the clear, past the proxy. Each is refused as not
// https before anything is sent; the plain spelling of the same server serves.
TEST_F(ApplicationDefaultTest, ATokenEndpointCountsAsLoopbackOnlyInAPlainSpelling) {
  auto server = token_endpoint();
  const std::string port = std::to_string(server.port());
  for (const std::string host :
       {"127.0x.0x.1", "127.0.0.0x", "0x7f.0x.0x.0x1", "127.0x.1", "127.0.0.1.", "127.0.0.1%2e", "0x7f.1", "127.1",
        "2130706433", "0177.0.0.1", "127.000.0.1", "%31%32%37.0.0.1", "localhost.", "%6cocalhost",
        "[::ffff:127.0.0.1]"}) {
    const std::string uri = "http://" + host + ":" + port + "/t";
    for (const std::string& file : {authorized_user_file(uri), service_account_file(uri)}) {
      const std::string path = write("creds.json", file);
      env["GOOGLE_APPLICATION_CREDENTIALS"] = path;
      auto refused = discover();
      ASSERT_FALSE(refused) << uri;
      EXPECT_EQ(refused.error(), path + ": its token_uri is not https, and its secrets are only sent over TLS (or "
                                        "to this machine's loopback)")
          << uri;
    }
  }
  EXPECT_EQ(server.requests().size(), 0u);
  env["GOOGLE_APPLICATION_CREDENTIALS"] = write("creds.json", authorized_user_file("http://127.0.0.1:" + port + "/t"));
  auto token = token_from(discover());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->token, "at-1");
  EXPECT_EQ(server.requests().size(), 1u);
}

// An http token endpoint on loopback is asked directly, whatever proxy the
// environment names: the proxy would see the refresh token and the secret.
TEST_F(ApplicationDefaultTest, ALoopbackTokenEndpointIsNotProxied) {
  LoopbackServer proxy([](Connection& c) { c.respond(502, "proxied"); });
  const ScopedEnv http_proxy("http_proxy", proxy.url("").c_str());
  const ScopedEnv upper("HTTP_PROXY", nullptr);
  const ScopedEnv no_proxy("no_proxy", nullptr);
  const ScopedEnv upper_no_proxy("NO_PROXY", nullptr);
  auto server = token_endpoint();
  env["GOOGLE_APPLICATION_CREDENTIALS"] = write("user.json", authorized_user_file(server.url("/token")));
  auto token = token_from(discover());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(proxy.connections(), 0);
}

// A token_uri's user information goes to the endpoint as Basic credentials,
// whichever credentials file names it: what the endpoint says back about
// them (the header as sent, its base64 decoded, the password) leaves as
// "[redacted]", the password as written and as libcurl decodes it.
TEST_F(ApplicationDefaultTest, ATokenUrisUserInformationLeavesInNoFailure) {
  LoopbackServer echo([](Connection& c) {
    const std::string header = c.request().header("authorization").value_or("");
    const std::string token = header.substr(std::min<std::size_t>(header.size(), 6));
    std::string decoded(token.size(), '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size()));
    decoded.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
    std::string said;
    json::write_string("you sent " + header + ", that is " + decoded + ", which is wrong", said);
    c.respond(401, R"({"error":"invalid_client","error_description":)" + said + "}");
  });
  const std::string port = std::to_string(echo.port());
  struct Case {
    std::string user_info;  // as written in the token_uri
    std::string password;   // as libcurl sends it
  };
  for (const Case& c : {Case{"robot:PASSWORD-SECRET-5e1f", "PASSWORD-SECRET-5e1f"},
                        Case{"robot:PASS%2FWORD%40SECRET-77", "PASS/WORD@SECRET-77"}}) {
    const std::string uri = "http://" + c.user_info + "@127.0.0.1:" + port + "/token";
    for (const std::string& file : {authorized_user_file(uri), service_account_file(uri)}) {
      SCOPED_TRACE(file.substr(0, 40) + " " + c.user_info);
      env["GOOGLE_APPLICATION_CREDENTIALS"] = write("creds.json", file);
      auto token = token_from(discover());
      ASSERT_FALSE(token);
      EXPECT_NE(token.error().find("refused the token request with HTTP 401: invalid_client (you sent Basic [redacted], "
                                   "that is [redacted], which is wrong)"),
                std::string::npos)
          << token.error();
      for (const std::string& secret : {c.password, c.user_info.substr(6)}) {
        EXPECT_EQ(token.error().find(secret), std::string::npos) << token.error();
      }
    }
  }
  EXPECT_EQ(echo.requests().size(), 4u);
}

// Recognisable secrets in every source, every failure path driven, and no
// error text or event holding any of them.
TEST_F(ApplicationDefaultTest, NoSecretReachesAnErrorOrAnEvent) {
  const std::string refresh = "REFRESH-SECRET-7f3a";
  const std::string client_secret = "CLIENT-SECRET-91bc";
  const std::string access = "ACCESS-SECRET-44de";
  const std::string api_key = "sk-APIKEY-SECRET-0c1d";
  std::vector<std::string> secrets = {refresh, client_secret, access, api_key,
                                      test_key().pem.substr(test_key().pem.find('\n') + 1, 60)};
  std::vector<std::string> texts;
  auto sink = std::make_shared<log::CapturingSink>();
  log::ScopedSink scoped(sink);

  // Token endpoints that echo what they were sent, in an error reply, a
  // non-JSON reply and a malformed success.
  std::vector<std::string> assertions;
  std::mutex assertions_mutex;
  auto echo = [&](int status, std::string prefix, std::string suffix) {
    return std::make_unique<LoopbackServer>([&, status, prefix, suffix](Connection& c) {
      const auto fields = form_fields(c.request().body);
      std::string echoed;
      for (const auto& [name, value] : fields) echoed += name + "=" + value + " ";
      if (auto a = fields.find("assertion"); a != fields.end()) {
        std::lock_guard hold(assertions_mutex);
        assertions.push_back(a->second);
      }
      std::string escaped;
      json::write_string(echoed, escaped);
      c.respond(status, prefix + escaped + suffix);
    });
  };
  std::vector<std::unique_ptr<LoopbackServer>> servers;
  servers.push_back(echo(400, R"({"error":"invalid_grant","error_description":)", "}"));
  servers.push_back(echo(500, "<html>", "</html>"));
  servers.push_back(echo(200, R"({"access_token":7,"echo":)", "}"));
  servers.push_back(echo(200, R"({"access_token":)", "}"));
  for (const auto& server : servers) {
    for (const std::string& file : {service_account_file(server->url("/t")),
                                    authorized_user_file(server->url("/t"), refresh, client_secret)}) {
      env["GOOGLE_APPLICATION_CREDENTIALS"] = write("creds.json", file);
      auto token = token_from(discover());
      ASSERT_FALSE(token);
      texts.push_back(token.error());
    }
  }
  // Files that fail to read around a secret, and a bad key.
  for (const std::string& file :
       {R"({"type":"authorized_user","refresh_token":")" + refresh + R"(" "client_secret":")" + client_secret + "\"}",
        R"({"type":"authorized_user","refresh_token":")" + refresh + "\\x\"}",
        R"({"type":"service_account","client_email":"a@b","private_key":")" + refresh + "\"}",
        R"({"type":")" + refresh + "\"}"}) {
    env["GOOGLE_APPLICATION_CREDENTIALS"] = write("creds.json", file);
    auto provider = discover();
    texts.push_back(provider ? token_from(provider).error() : provider.error());
  }
  env.erase("GOOGLE_APPLICATION_CREDENTIALS");
  // A metadata server and a gcloud tool that fail while showing the token.
  LoopbackServer metadata([&](Connection& c) {
    if (c.request().target == "/computeMetadata/v1/") {
      c.respond(200, "", {{"Metadata-Flavor", "Google"}});
    } else {
      c.respond(403, "denied: " + access);
    }
  });
  env["GCE_METADATA_HOST"] = "127.0.0.1:" + std::to_string(metadata.port());
  texts.push_back(token_from(discover()).error());
  env["GCE_METADATA_HOST"] = "127.0.0.1:" + std::to_string(closed_port());
  for (const std::string& script : {"echo " + access + " >&2; echo " + access + "; exit 1",
                                    "echo '{\"credential\":{\"access_token\":\"" + access + "\"}}'",
                                    "echo '{\"credential\":\"" + access + "'"}) {
    write("bin/gcloud", "#!/bin/sh\n" + script + "\n", true);
    env["PATH"] = (dir / "bin").string();
    texts.push_back(token_from(discover()).error());
  }
  // Through the credential: a refresh that fails while a token is cached
  // (a WARN), a token that cannot be sent, and keys that cannot be sent.
  auto source = std::make_shared<testing::ScriptedSource>();
  const Credential token_credential(source, clock);
  source->push(OAuthToken{access, clock->wall_now() + 20s, clock->wall_now() + 10s});
  source->push(OAuthToken{access + "\n", std::nullopt, std::nullopt});
  ASSERT_TRUE(runtime::block_on(token_credential.authorize(http::Request{})).value());
  clock->advance(15s);
  ASSERT_TRUE(runtime::block_on(token_credential.authorize(http::Request{})).value());
  clock->advance(10s);
  source->push(OAuthToken{access + "\x7f", std::nullopt, std::nullopt});
  auto refused_token = runtime::block_on(token_credential.authorize(http::Request{})).value();
  ASSERT_FALSE(refused_token);
  texts.push_back(refused_token.error().to_wire_json());
  for (const char* provider : {"openai", "anthropic"}) {
    const StaticKey key{provider == std::string("openai") ? "Authorization" : "x-api-key", "", api_key + "\r\n"};
    auto refused = key.apply(http::Request{});
    ASSERT_FALSE(refused);
    texts.push_back(refused.error().to_wire_json());
  }

  {
    std::lock_guard hold(assertions_mutex);
    ASSERT_FALSE(assertions.empty());
    secrets.insert(secrets.end(), assertions.begin(), assertions.end());
  }
  const auto events = sink->events();
  ASSERT_FALSE(events.empty());
  for (const log::Event& event : events) {
    texts.push_back(event.message);
    for (const log::Field& field : event.fields) {
      if (const auto* text = field.value.if_text()) texts.push_back(*text);
    }
  }
  for (const std::string& text : texts) {
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvane::auth
