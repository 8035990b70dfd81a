/*
 * Tests parse, which turns a string into a Url (scheme, host, port, path, query and fragment) or a
 * ParseError. One table gives each accepted input its expected fields, and another gives each
 * refused input its error. Two further tests check the user-info split, is_special and
 * is_loopback. Each loop runs its cases under SCOPED_TRACE so that a failure names its input. The
 * helper view lets the Url's optional owned strings be compared with the tables' optional views.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::url {
namespace {

// What a parse should give; a field left at its default is not compared.
struct Parsed {
  std::string_view scheme;
  std::optional<std::string_view> host = std::nullopt;
  std::optional<std::uint16_t> port = std::nullopt;
  std::string_view path;
  std::optional<std::string_view> query = std::nullopt;
  std::optional<std::string_view> fragment = std::nullopt;
};

struct Case {
  std::string_view input;
  // Filled in order by aggregate initialisation: {"https", "h", {}, "/v1", "key=1"} sets scheme,
  // host, port, path and query, and leaves fragment at nullopt.
  Parsed want;
};

// Borrows *s, so the optional string passed in must outlive the returned view.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

TEST(UrlParse, AcceptsWhatABrowserAccepts) {
  const Case cases[] = {
      {"https://api.example.com/v1", {"https", "api.example.com", {}, "/v1"}},
      {"https://api.example.com", {"https", "api.example.com", {}, "/"}},
      // Scheme and domain are case-insensitive; the port given is kept unless it is the default.
      {"HTTPS://API.Example.COM:8443/V1", {"https", "api.example.com", 8443, "/V1"}},
      {"Http://h:80/p", {"http", "h", {}, "/p"}},
      {"https://h:443", {"https", "h", {}, "/"}},
      {"http://h:/p", {"http", "h", {}, "/p"}},
      {"http://h:0008080/p", {"http", "h", 8080, "/p"}},
      // A host and port without a scheme: the host is read as the scheme.
      {"localhost:8080", {"localhost", {}, {}, "8080"}},
      {"api.example.com:443/v1", {"api.example.com", {}, {}, "443/v1"}},
      {"a+b-c.d:x", {"a+b-c.d", {}, {}, "x"}},
      // Surrounding controls and spaces are ignored, tabs and newlines anywhere.
      {" \t\x01https://h/v1\x1f \n", {"https", "h", {}, "/v1"}},
      {"ht\ntp\ts://h/v\r\n1", {"https", "h", {}, "/v1"}},
      // Special schemes read "\" as "/" and take any run of slashes before the host.
      {"https:\\\\h\\v1\\x", {"https", "h", {}, "/v1/x"}},
      {"http:h/p", {"http", "h", {}, "/p"}},
      {"http:///h/p", {"http", "h", {}, "/p"}},
      // Query and fragment are found even when empty; "?" after "#" belongs to the fragment.
      {"https://h/v1?key=1", {"https", "h", {}, "/v1", "key=1"}},
      {"https://h/v1?", {"https", "h", {}, "/v1", ""}},
      {"https://h/v1#", {"https", "h", {}, "/v1", {}, ""}},
      {"https://h?a#b", {"https", "h", {}, "/", "a", "b"}},
      {"https://h#f?x", {"https", "h", {}, "/", {}, "f?x"}},
      {"https://h\\x?a\\b", {"https", "h", {}, "/x", "a\\b"}},
      // Hosts: percent-decoded domains, IPv4 in every form browsers read, IPv6.
      {"http://EX%41mple.com/", {"http", "example.com", {}, "/"}},
      {"http://127.0.0.1:8080/v1", {"http", "127.0.0.1", 8080, "/v1"}},
      {"http://0x7f.1/", {"http", "127.0.0.1", {}, "/"}},
      {"http://0177.0.0.01/", {"http", "127.0.0.1", {}, "/"}},
      {"http://2130706433/", {"http", "127.0.0.1", {}, "/"}},
      {"http://1.2.3.4./", {"http", "1.2.3.4", {}, "/"}},
      {"http://[::1]:8080/v1", {"http", "[::1]", 8080, "/v1"}},
      {"http://[0:0:0:0:0:0:0:1]/", {"http", "[::1]", {}, "/"}},
      {"http://[1:0:0:2:0:0:0:3]/", {"http", "[1:0:0:2::3]", {}, "/"}},
      {"http://[1::]/", {"http", "[1::]", {}, "/"}},
      {"http://[::]/", {"http", "[::]", {}, "/"}},
      {"http://[::FFFF:192.168.0.1]/", {"http", "[::ffff:c0a8:1]", {}, "/"}},
      {"http://bücher.example/", {"http", "bücher.example", {}, "/"}},
      // Other schemes: an authority only after "//", where the host may be empty.
      {"foo://Host:12/p", {"foo", "Host", 12, "/p"}},
      {"foo://", {"foo", "", {}, ""}},
      {"mailto:a@b?subject=x", {"mailto", {}, {}, "a@b", "subject=x"}},
      {"foo:/p", {"foo", {}, {}, "/p"}},
      {"file:///etc/hosts", {"file", "", {}, "/etc/hosts"}},
      {"file://localhost/etc/hosts", {"file", "", {}, "/etc/hosts"}},
      {"file://server/share", {"file", "server", {}, "/share"}},
      {"file://C:/x", {"file", "", {}, "/C:/x"}},
      {"file:etc", {"file", "", {}, "/etc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::expected<Url, ParseError> url = parse(c.input);
    // On failure ASSERT_TRUE returns from the whole test, so the remaining cases are skipped;
    // describe turns the error into readable text.
    ASSERT_TRUE(url.has_value()) << describe(url.error());
    EXPECT_EQ(url->scheme, c.want.scheme);
    EXPECT_EQ(view(url->host), c.want.host);
    EXPECT_EQ(url->port, c.want.port);
    EXPECT_EQ(url->path, c.want.path);
    EXPECT_EQ(view(url->query), c.want.query);
    EXPECT_EQ(view(url->fragment), c.want.fragment);
  }
}

TEST(UrlParse, RefusesWhatABrowserRefuses) {
  const std::pair<std::string_view, ParseError> cases[] = {
      {"", ParseError::MissingScheme},
      {" \t ", ParseError::MissingScheme},
      {"/v1/chat", ParseError::MissingScheme},
      {"127.0.0.1:8080", ParseError::MissingScheme},
      {"1http://h", ParseError::MissingScheme},
      {"api_example:80", ParseError::MissingScheme},
      {"http://", ParseError::EmptyHost},
      {"https:", ParseError::EmptyHost},
      {"https:?x", ParseError::EmptyHost},
      {"http:///", ParseError::EmptyHost},
      {"http://user@", ParseError::EmptyHost},
      {"http://user@/p", ParseError::EmptyHost},
      {"http://:80/", ParseError::EmptyHost},
      {"foo://:80", ParseError::EmptyHost},
      {"foo://u@", ParseError::EmptyHost},
      {"http://h:99999", ParseError::InvalidPort},
      {"http://h:65536", ParseError::InvalidPort},
      {"http://h:8a/", ParseError::InvalidPort},
      {"http://h:-1", ParseError::InvalidPort},
      {"foo://h:x", ParseError::InvalidPort},
      {"http://256.0.0.1/", ParseError::InvalidIpv4},
      {"http://1.2.3.4.5/", ParseError::InvalidIpv4},
      {"http://08/", ParseError::InvalidIpv4},
      {"http://example.123/", ParseError::InvalidIpv4},
      {"http://0x100000000/", ParseError::InvalidIpv4},
      {"http://1.256.3/", ParseError::InvalidIpv4},
      {"http://[::1/", ParseError::InvalidIpv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", ParseError::InvalidIpv6},
      {"http://[1:2:3]/", ParseError::InvalidIpv6},
      {"http://[1:::2]/", ParseError::InvalidIpv6},
      {"http://[:1]/", ParseError::InvalidIpv6},
      {"http://[1:]/", ParseError::InvalidIpv6},
      {"http://[::1.2.3]/", ParseError::InvalidIpv6},
      {"http://[::1.2.3.04]/", ParseError::InvalidIpv6},
      {"http://[g::]/", ParseError::InvalidIpv6},
      {"http://a b/", ParseError::InvalidHostChar},
      {"http://a%20b/", ParseError::InvalidHostChar},
      {"http://a%/", ParseError::InvalidHostChar},
      {"http://a\x01"
       "b/",
       ParseError::InvalidHostChar},
      {"http://a<b/", ParseError::InvalidHostChar},
      {"http://%ff/", ParseError::InvalidHostChar},
      {"foo://a b", ParseError::InvalidHostChar},
      {"foo://h\\p", ParseError::InvalidHostChar},
      {"file://a:1/", ParseError::InvalidHostChar},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    std::expected<Url, ParseError> url = parse(input);
    // The streamed scheme is evaluated only when the assertion fails, that is, when a Url was
    // wrongly produced.
    ASSERT_FALSE(url.has_value()) << url->scheme;
    EXPECT_EQ(url.error(), error) << describe(url.error());
  }
}

TEST(UrlParse, SplitsUserInfoAtTheLastAtAndTheFirstColon) {
  // The last "@" ends the user info "a@b:c:d", and the first ":" inside it splits username "a@b"
  // from password "c:d".
  std::expected<Url, ParseError> url = parse("https://a@b:c:d@host/p");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username, "a@b");
  EXPECT_EQ(url->password, "c:d");
  EXPECT_EQ(url->host, "host");
  EXPECT_TRUE(url->is_special());
  // Here "localhost" is read as the scheme, which is not special.
  EXPECT_FALSE(parse("localhost:8080")->is_special());
}

// Loopback only as libcurl reaches it with no name lookup: libcurl looks up
// every other spelling of a loopback address as a host name.
TEST(UrlParse, LoopbackIsAPlainSpellingOf127Slash8OrIpv6OneOrLocalhost) {
  for (const char* input : {"http://127.0.0.1:8080/t", "http://127.255.255.254/", "http://[::1]/",
                            "http://[0:0:0:0:0:0:0:1]:9/", "http://[::0.0.0.1]/", "http://LOCALHOST/",
                            "https://u:p@localhost/", "http://evil.test@127.0.0.1/", "HTTP://127.0.0.1/"}) {
    // Each spelling is four plain decimal parts starting with 127, a form of ::1, or localhost in
    // any case, after the scheme case and any user info are set aside.
    EXPECT_TRUE(parse(input)->is_loopback()) << input;
  }
  for (const char* input :
       {// Names that merely start like loopback.
        "http://127.0.0.1.evil.test/", "http://127.evil.test/", "http://localhost.evil.test/", "http://128.0.0.1/",
        "http://[::2]/", "http://[::ffff:127.0.0.1]/", "http://evil.test@x/", "mailto:a@127.0.0.1", "localhost:8080",
        "foo://localhost/",
        // An empty "0x" read as 0; hex, octal and short forms; leading zeros.
        "http://127.0x.0x.1/t", "http://127.0.0.0x/t", "http://0x7f.0x.0x.0x1/t", "http://127.0x.1/t",
        "http://0x7f.1/", "http://2130706433/", "http://127.1/", "http://0177.0.0.1/", "http://127.000.0.1/",
        "http://127.0.0.01/",
        // A trailing dot, written or percent-encoded; percent-encoded digits and letters.
        "http://127.0.0.1./t", "http://127.0.0.1%2e/t", "http://127.0.0.1%2E/t", "http://%31%32%37.0.0.1/",
        "http://localhost./", "http://%6cocalhost/", "http://localhost%2e/"}) {
    // Every input must still parse, so that a false is_loopback is not confused with a parse
    // failure.
    auto url = parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_FALSE(url->is_loopback()) << input;
  }
}

}  // namespace
}  // namespace corvane::url
