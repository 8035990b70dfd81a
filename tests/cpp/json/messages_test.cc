#include "json/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::json::messages {
namespace {

// A fault past a list's or a read's limit is told from every other fault by
// its text, whatever the member, the limits and the position after it.
TEST(Messages, AFaultPastALimitIsRecognisedWhateverItsMember) {
  EXPECT_TRUE(is_past_a_limit(too_many_elements("choices", 10'000)));
  EXPECT_TRUE(is_past_a_limit(too_many_elements("tool_calls", 7) + " at line 1 column 40"));
  EXPECT_TRUE(is_past_a_limit(too_many_listed("annotations", 10'000)));
  EXPECT_TRUE(is_past_a_limit(too_many_listed("content", 3) + " at line 1 column 9"));
  EXPECT_TRUE(is_past_a_limit(too_many_members(10'000)));
  EXPECT_TRUE(is_past_a_limit(too_many_members(2) + " at line 3 column 1"));
  for (const std::string_view other :
       {"", "`", "missing field `choices`", "`choices` holds more than its limit of elements",
        "`type` must be a string naming the variant, found 1", "`a` holds more than its limit of 5",
        "`a` takes the lists read past their limit of elements in all",
        "the objects and arrays read hold more than their limit of 5 members",
        "the objects and arrays read hold more than their limit of members and elements in all",
        "the stream's `tool_calls` hold more than their limit of 100000 distinct indexes"}) {
    EXPECT_FALSE(is_past_a_limit(other)) << other;
  }
}

}  // namespace
}  // namespace corvane::json::messages
