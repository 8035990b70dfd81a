#include "url/user_info.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace corvane::url {
namespace {

// What stands before the last "@" that precedes the host, from the scheme's
// slashes or from the start, is hidden: the password, and the user name
// with it (a token may stand there alone).
TEST(UrlUserInfo, HidesTheUserInformationOfEveryShapeOfUrl) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Parsed or refused for any reason, the user information goes and the rest stays.
      {"http://user:s3cret@host/v1", "http://***@host/v1"},
      {"http://user:s3cret@host/v1/", "http://***@host/v1/"},
      {"http://user:s3cret@host/v1?x=1#f", "http://***@host/v1?x=1#f"},
      {"http://user:s3cret@host:99999/v1", "http://***@host:99999/v1"},
      {"ftp://user:s3cret@host/v1", "ftp://***@host/v1"},
      {"http://user:s3cret@host/v1 ", "http://***@host/v1 "},
      {" \thttp://user:s3cret@host/v1", " \thttp://***@host/v1"},
      {"HTTPS://user:s3cret@host", "HTTPS://***@host"},
      {"wat://user:s3cret@host/v1", "wat://***@host/v1"},
      {"http://user:s3%2Fcr%40et@host", "http://***@host"},
      {"http://:s3cret@host", "http://***@host"},
      // A user name alone, or with an empty password.
      {"http://sk-t0ken@host/v1", "http://***@host/v1"},
      {"http://user:@host/v1", "http://***@host/v1"},
      // A password holding "@", "/", "?", "#" or a space runs to the last "@".
      {"http://user:s3@cr@et@host/v1", "http://***@host/v1"},
      {"http://user:s3/cret@host/v1/", "http://***@host/v1/"},
      {"http://user:s3?cret@host/v1", "http://***@host/v1"},
      {"http://user:s3#cret@host/v1", "http://***@host/v1"},
      {"http://user:s3 cret@host/v1", "http://***@host/v1"},
      {"http://us@er:s3cret@host", "http://***@host"},
      // A password whose head reads as a port (an empty one included).
      {"http://user:123/s3cret@host/v1/", "http://***@host/v1/"},
      {"http://user:/s3cret@host/v1/", "http://***@host/v1/"},
      {"http://user:8080/s3cret@host/v1?x", "http://***@host/v1?x"},
      {"http://user:1#s3cret@host/v1/", "http://***@host/v1/"},
      {"https://user:443\\s3cret@host/v1/", "https://***@host/v1/"},
      {"see http://x@h/ and http://u:1/s3cret@h2", "see http://***@h/ and http://***@h2"},
      // Backslashes, no slashes, no scheme at all.
      {"http:\\\\user:s3cret@host", "http:\\\\***@host"},
      {"http:user:s3cret@host", "http:***@host"},
      {"user:s3cret@host:8080", "***@host:8080"},
      {"//user:s3cret@host/v1", "//***@host/v1"},
      // A URL inside another.
      {"https://host/v1?next=http://u:s3cret@other/", "https://host/v1?next=http://***@other/"},
      // Each is read to the text's end: what cannot be told from user information goes.
      {"see http://u:s3cret@a and https://v:s3cret@b/", "see http://***@b/"},
      // Nothing to hide.
      {"http://@host/v1", "http://@host/v1"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"file:///a:b@c", "file:///a:b@c"},
      {"localhost:8080", "localhost:8080"},
      {"https://api.test/v1", "https://api.test/v1"},
      {"a model named p/m:x@y", "a model named p/m:x@y"},
      // In a text, prose is not a URL whose scheme was left out.
      {"Error: contact support@example.com", "Error: contact support@example.com"},
      {"anthropic.claude-v2:1 owned by ops@example.com", "anthropic.claude-v2:1 owned by ops@example.com"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hide_user_info_in(in), out) << in;
}

// A text quoted as a URL is one URL, white space and all: nothing of it is
// taken for prose.
TEST(UrlUserInfo, HidesTheUserInformationOfATextQuotedAsAUrl) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"user:pa ss-SECRET@127.0.0.1:1/v1", "***@127.0.0.1:1/v1"},
      {"user:pa\tss-SECRET@127.0.0.1:1/v1", "***@127.0.0.1:1/v1"},
      {" user:pa ss-SECRET@127.0.0.1:1/v1 ", " ***@127.0.0.1:1/v1 "},
      {"http://user:pa ss-SECRET@127.0.0.1:1/v1", "http://***@127.0.0.1:1/v1"},
      {"//user:pa ss-SECRET@host/v1", "//***@host/v1"},
      {"my token sk-SECRET@host", "***@host"},
      {"user:s3cret@host:8080", "***@host:8080"},
      // Nothing before the last "@" is shown, wherever it stands.
      {"https://user:s3cret@host/v1?next=a@b", "https://***@b"},
      {"https://host/v1?next=a@b", "https://***@b"},
      {"http://u:p@ss#wSECRET@127.0.0.1:1/v1", "http://***@127.0.0.1:1/v1"},
      {"file://u:p@host/a@b", "file://***@b"},
      {"https://api.test/v1", "https://api.test/v1"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hide_user_info(in), out) << in;
}

TEST(UrlUserInfo, FindsTheUserInformationAsWritten) {
  auto found = [](std::string_view text) -> std::string {
    const auto span = find_user_info(text);
    if (!span) return "(none)";
    std::string out(text.substr(span->begin, span->at - span->begin));
    if (span->colon != std::string_view::npos) out.insert(span->colon - span->begin, "|");
    return out;
  };
  EXPECT_EQ(found("http://user:pw@host/a@b"), "user|:pw");
  EXPECT_EQ(found("http://user:p/w@host/a@b"), "user|:p/w@host/a");
  EXPECT_EQ(found("http://token@host"), "token");
  EXPECT_EQ(found("socks5h://a:b@proxy:1080"), "a|:b");
  EXPECT_EQ(found("http://host/a@b"), "(none)");
  EXPECT_EQ(found("http://host"), "(none)");
}

TEST(UrlUserInfo, ReadsATextOfManyUrlsInOnePass) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "a://h/ ";
  text += "b://u:s3cret@h";
  const std::string hidden = hide_user_info_in(text);
  EXPECT_TRUE(hidden.ends_with("b://***@h"));
  EXPECT_EQ(hidden.size(), text.size() - 5);
  // URLs with ports, each of which could be the head of a password running on
  // to the last "@".
  std::string ported;
  for (int i = 0; i < 200000; ++i) ported += "a://h:1/ ";
  ported += "b://u:s3cret@h";
  EXPECT_EQ(hide_user_info_in(ported), "a://***@h");
}

}  // namespace
}  // namespace corvane::url
