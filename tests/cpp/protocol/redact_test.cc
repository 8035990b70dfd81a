#include "protocol/redact.h"

#include <gtest/gtest.h>

namespace corvane::protocol {
namespace {

TEST(Redact, ReplacesEveryOccurrenceOfTheSecret) {
  EXPECT_EQ(redact_secret("Incorrect API key provided: sk-123. Use sk-123 again?", "sk-123"),
            "Incorrect API key provided: [redacted]. Use [redacted] again?");
  EXPECT_EQ(redact_secret("sk-123sk-123", "sk-123"), "[redacted][redacted]");
  EXPECT_EQ(redact_secret("nothing here", "sk-123"), "nothing here");
  EXPECT_EQ(redact_secret("an empty secret changes nothing", ""), "an empty secret changes nothing");
}

}  // namespace
}  // namespace corvane::protocol
