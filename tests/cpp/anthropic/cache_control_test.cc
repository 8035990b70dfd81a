#include "gateway/anthropic/api/messages/cache_control.h"

#include <gtest/gtest.h>

#include "anthropic/wire_testing.h"

namespace corvane::anthropic {
namespace {

using testing::Row;

std::string round_trip(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "unreadable test input";
  auto read = cache_control_from_value(*value);
  return read ? json::to_string(cache_control_to_value(*read)) : read.error().to_string();
}

TEST(CacheControl, ReadsNullOrTheRecord) {
  const Row rows[] = {
      {"null", "null"},
      {R"({"type":"ephemeral"})", R"({"type":"ephemeral"})"},
      {R"({"ttl":null,"type":"ephemeral"})", R"({"type":"ephemeral"})"},
      {R"({"x":1,"ttl":"1h","type":"ephemeral"})", R"({"type":"ephemeral","ttl":"1h","x":1})"},
      {R"({"type":"persistent","ttl":"5m","x":{}})", R"({"type":"persistent","ttl":"5m","x":{}})"},
      {R"({"ttl":"1h"})", "missing field `type`"},
      {R"({"type":"ephemeral","ttl":300})", "invalid type: integer `300`, expected a string"},
      {R"({"type":null})", "invalid type: null, expected a string"},
      {R"("ephemeral")", R"(invalid type: string "ephemeral", expected struct CacheControl)"},
      {"[]", "invalid type: sequence, expected struct CacheControl"},
  };
  for (const Row& row : rows) EXPECT_EQ(round_trip(row.given), row.want) << row.given;
}

}  // namespace
}  // namespace corvane::anthropic
