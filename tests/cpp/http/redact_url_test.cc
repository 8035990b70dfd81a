#include "protocol/http/redact_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "protocol/http/proxy.h"

namespace corvane::http {
namespace {

TEST(RedactUrl, RedactsAKnownUserInformationWithOrWithoutAScheme) {
  EXPECT_EQ(proxy_user_info("user:s3cret@h:x"), "user:s3cret");
  EXPECT_EQ(proxy_user_info("http://u:p/w@h"), "u:p/w");
  EXPECT_EQ(proxy_user_info("http://h:1"), "");
  EXPECT_EQ(redact_user_info("Unsupported proxy syntax in 'user:s3cret@h:x'", "user:s3cret"),
            "Unsupported proxy syntax in 'h:x'");
  EXPECT_EQ(redact_user_info("password s3cret and s3%63ret", "user:s3%63ret"), "password *** and ***");
  EXPECT_EQ(redact_user_info("short pw kept: a:b", "u:pw"), "short pw kept: a:b");
}

TEST(RedactUrl, RedactsCredentialsInUrls) {
  const std::pair<std::string, std::string> cases[] = {
      {"no url here", "no url here"},
      {"Could not resolve host: example.com", "Could not resolve host: example.com"},
      {"bad 'http://user:pw@host:8080/p?key=1#frag' proxy", "bad 'http://host:8080/p#frag' proxy"},
      {"https://token@api.example/v1?x=1", "https://api.example/v1"},
      {"socks5h://a:b@proxy and http://h/?q", "socks5h://proxy and http://h/"},
      {"://x@y", "://x@y"},
      // A password holding "/" (or "?", "#") ends the authority early for a
      // parser; the user information still runs to the last "@".
      {"bad 'http://user:pa/ss@host/p' url", "bad 'http://host/p' url"},
      {"bad 'http://user:pa?ss@host/p' url", "bad 'http://host/p' url"},
      {"bad 'HTTP://user:p@ss@host:1x/p' url", "bad 'HTTP://host:1x/p' url"},
      // An "@" in the path of a URL that parses is not user information.
      {"at http://host/a@b now", "at http://host/a@b now"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_urls(in), out) << in;
}

TEST(RedactUrl, FindsTheUserInformationLibcurlSends) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:s3cret@h/v1", "u:s3cret"},
      {"https://u:s3/cret@h/v1", "u:s3/cret"},
      {"https://u:s3@cret@h/v1", "u:s3@cret"},
      {"https://token@h/v1", "token"},
      {"https://h/v1/a@b", ""},
      {"https://h/v1", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_user_info(in), out) << in;
}

}  // namespace
}  // namespace corvane::http
