#include "json/error.h"

#include <gtest/gtest.h>

#include "json/record.h"

namespace corvane::json {
namespace {

struct Closed {
  std::string name;
  Object unknown_fields;

  static constexpr std::string_view record_name = "Closed";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto record_fields() { return std::tuple{required("name", &Closed::name)}; }
};

// A decode failure's text is handed on as valid UTF-8 even when its message
// quotes bytes that are not: a Value built by code may hold any bytes.
TEST(JsonError, TextIsValidUtf8) {
  struct Case {
    std::string_view name;
    std::string_view shown;
  };
  const Case cases[] = {
      {"Servicio \xF1", "Servicio \xEF\xBF\xBD"},  // Latin-1
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},        // a multibyte sequence cut at the end
      {"\xFF", "\xEF\xBF\xBD"},                    // a lone 0xFF
  };
  for (const Case& c : cases) {
    Object members;
    members.insert(std::string(c.name), Value(1));
    const auto read = from_value<Closed>(Value(std::move(members)));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), "unknown field `" + std::string(c.shown) + "`, expected `name`");
    const Error positioned{std::string(c.name), Position{1, 2}};
    EXPECT_EQ(positioned.to_string(), std::string(c.shown) + " at line 1 column 2");
  }
}

}  // namespace
}  // namespace corvane::json
