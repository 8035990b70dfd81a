/*
 * Tests how requested_models turns a chat completion request's model or models field into the
 * names to try, and how deadline_after adds seconds to a clock reading. Each request sets only
 * those two fields, so each case isolates one rule.
 */
#include "client/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/request.h"

namespace corvane {
namespace {

using gateway::Error;

openai::CreateChatCompletionRequest request(std::string model, std::optional<std::vector<std::string>> models) {
  openai::CreateChatCompletionRequest r;
  r.model = std::move(model);
  r.models = std::move(models);
  return r;
}

TEST(RequestedModels, TakesNamesFromModelOrModelsAndRefusesTheRest) {
  using Names = std::vector<std::string>;
  struct Case {
    std::string model;
    std::optional<Names> models;
    std::optional<RequestedModels> names;  // or the refusal below
    std::string refusal;
  };
  const Names nine = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  const Names eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // The bool records whether the names came from models, the list form. Repeats are dropped,
  // keeping first positions, and the limit of 8 is checked after that.
  const Case cases[] = {
      {"a", std::nullopt, RequestedModels{{"a"}, false}, ""},
      {"", Names{"a"}, RequestedModels{{"a"}, true}, ""},
      {"", Names{"a", "b", "a"}, RequestedModels{{"a", "b"}, true}, ""},
      {"", eight, RequestedModels{eight, true}, ""},
      // Nine entries, two of them equal: eight names after repeats go.
      {"", Names{"a", "b", "c", "d", "a", "e", "f", "g", "h"}, RequestedModels{eight, true}, ""},
      {"", nine, std::nullopt, "models must not exceed 8 candidates"},
      // An empty list is refused first, whatever `model` holds.
      {"a", Names{}, std::nullopt, "models must not be empty"},
      {"", Names{}, std::nullopt, "models must not be empty"},
      {"a", Names{"b"}, std::nullopt, "both model and models are set; use exactly one"},
      {"", std::nullopt, std::nullopt, "either model or models is required"},
  };
  for (const Case& c : cases) {
    // requested_models returns an expected; on refusal, the error is an InvalidInput carrying the
    // exact message.
    const auto got = requested_models(request(c.model, c.models));
    if (c.names) {
      ASSERT_TRUE(got.has_value()) << c.model << ": " << got.error();
      EXPECT_EQ(*got, *c.names) << c.model;
    } else {
      ASSERT_FALSE(got.has_value()) << c.refusal;
      EXPECT_EQ(got.error(), Error(Error::InvalidInput{c.refusal}));
    }
  }
}

TEST(DeadlineAfter, AddsSecondsAndClampsAtTheEndOfTheClock) {
  const auto now = MonotonicClock::now();
  EXPECT_EQ(deadline_after(now, 600) - now, std::chrono::seconds(600));
  // A seconds count too large for the clock saturates at time_point::max instead of wrapping.
  EXPECT_EQ(deadline_after(now, UINT64_MAX), MonotonicClock::time_point::max());
}

}  // namespace
}  // namespace corvane
