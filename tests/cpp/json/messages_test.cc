#include "json/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::json::messages {
namespace {

// A fault past a list's limit is told from every other fault by its text,
// whatever the member, the limit and the position after it.
TEST(Messages, ATooManyElementsFaultIsRecognisedWhateverItsMember) {
  EXPECT_TRUE(is_too_many_elements(too_many_elements("choices", 10'000)));
  EXPECT_TRUE(is_too_many_elements(too_many_elements("tool_calls", 7) + " at line 1 column 40"));
  for (const std::string_view other :
       {"", "`", "missing field `choices`", "`choices` holds more than its limit of elements",
        "`type` must be a string naming the variant, found 1", "`a` holds more than its limit of 5",
        "the stream's `tool_calls` hold more than their limit of 100000 distinct indexes"}) {
    EXPECT_FALSE(is_too_many_elements(other)) << other;
  }
}

}  // namespace
}  // namespace corvane::json::messages
