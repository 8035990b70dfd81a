/*
 * Tests the two header readers. parse_retry_after accepts Retry-After only as a whole, unsigned
 * count of seconds. pick_request_id chooses between the x-request-id value and a second, plain
 * value.
 */
#include "client/http_reply.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Surrounding spaces and tabs and one leading plus are accepted. A value one past UINT64_MAX, a
// fraction, a minus or doubled plus, an HTTP date, a unit suffix or any non-digit byte gives
// nullopt.
TEST(HttpReply, RetryAfterCountsOnlyWholeSeconds) {
  const struct {
    std::string_view value;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {"30", 30},
      {"  30 ", 30},
      {"\t30", 30},
      {"+30", 30},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"1.5", std::nullopt},
      {"-3", std::nullopt},
      {"++3", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"3s", std::nullopt},
      {"3\x7f", std::nullopt},
      {"3\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.seconds) << c.value;
}

TEST(HttpReply, RequestIdPrefersXRequestIdWhenItIsHeaderText) {
  using Id = std::optional<std::string_view>;
  const struct {
    Id x;
    Id plain;
    std::optional<std::string> id;
  } cases[] = {
      {"a", "b", "a"},
      {std::nullopt, "b", "b"},
      {"a\xff", "b", "b"},
      {"", "b", ""},
      {"a\x01", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"req 1\tx", std::nullopt, "req 1\tx"},
  };
  // x wins only when its bytes are header text. An empty x still wins, and spaces and tabs pass,
  // but a control byte or 0xff makes it lose to plain, or to nothing.
  for (const auto& c : cases) EXPECT_EQ(pick_request_id(c.x, c.plain), c.id) << c.x.value_or("-");
}

}  // namespace
}  // namespace corvane
