/*
 * Tests refuse_openai_only_params, which looks in a request's OpenAI-compatible extras for
 * parameters that Anthropic's Messages API cannot honour and refuses the request when one is set
 * to something other than its neutral value. refused() reduces each outcome to "" or to the
 * parameter name cut from the error text, after checking that the error is InvalidInput with the
 * fixed prefix and suffix. Rows show that the rule depends on a value's JSON form, not just its
 * number. When several parameters are set, the name reported follows a fixed check order, not the
 * order of the request's members.
 */
#include "gateway/anthropic/api/messages/openai_only_params.h"

#include <gtest/gtest.h>

#include <string>

#include "openai_compat_translate/translate_fixtures.h"

namespace corvane::anthropic {
namespace {

using openai::fixtures::object_of;
using openai::fixtures::value_of;

// "" when the request passes, else the name the refusal gives.
std::string refused(const gateway::Extras& extras) {
  // Only the extras matter, so the rest of the request keeps its defaults.
  gateway::GatewayRequest request;
  request.extras = extras;
  const auto out = refuse_openai_only_params(request);
  if (out) return "";
  const std::string text = out.error().to_string();
  const std::string suffix =
      "` has no equivalent on Anthropic's Messages API, which is what serves this model; corvane refuses it "
      "rather than answering as though it were never written";
  EXPECT_EQ(out.error().kind(), gateway::Error::Kind::InvalidInput);
  EXPECT_TRUE(text.starts_with("invalid input: `") && text.ends_with(suffix)) << text;
  // 16 is the length of "invalid input: `"; the name is what lies between that and the suffix.
  return text.substr(16, text.size() - 16 - suffix.size());
}

// The object is kept under the OpenAI-compatible extras key, the only entry examined.
std::string refused(std::string_view kept) { return refused(gateway::wrap_openai_extras(object_of(kept))); }

// Integer 2 for `n` is refused, but 2.0, -3 and "2" pass. A penalty is refused when nonzero; zero
// in any form, including -0.0, passes. `logprobs` is refused only as boolean true, `top_logprobs`
// only as an integer, and `logit_bias` only as a nonempty object. `seed` is refused as any number,
// 0 included, but a string or null passes. Keys are case-sensitive.
TEST(RefuseOpenAiOnlyParams, EachRowByTheFormOfItsNumber) {
  const struct {
    const char* kept;
    const char* refused;
  } cases[] = {
      {R"({"n":1})", ""},
      {R"({"n":2})", "n"},
      {R"({"n":2.0})", ""},
      {R"({"n":-3})", ""},
      {R"({"n":"2"})", ""},
      {R"({"frequency_penalty":0})", ""},
      {R"({"frequency_penalty":0.0})", ""},
      {R"({"frequency_penalty":-0.0})", ""},
      {R"({"frequency_penalty":0.5})", "frequency_penalty"},
      {R"({"frequency_penalty":-1})", "frequency_penalty"},
      {R"({"presence_penalty":-0.0})", ""},
      {R"({"presence_penalty":1e-9})", "presence_penalty"},
      {R"({"logprobs":false})", ""},
      {R"({"logprobs":"true"})", ""},
      {R"({"logprobs":true})", "logprobs"},
      {R"({"top_logprobs":0})", ""},
      {R"({"top_logprobs":1.0})", ""},
      {R"({"top_logprobs":1})", "top_logprobs"},
      {R"({"logit_bias":{}})", ""},
      {R"({"logit_bias":[1]})", ""},
      {R"({"logit_bias":{"50256":-100}})", "logit_bias"},
      {R"({"seed":0})", "seed"},
      {R"({"seed":-1})", "seed"},
      {R"({"seed":1.5})", "seed"},
      {R"({"seed":"1"})", ""},
      {R"({"seed":null})", ""},
      {R"({"Seed":1,"N":5})", ""},
      // The earlier row names the refusal, whatever the members' order.
      {R"({"seed":1,"n":3})", "n"},
      {R"({"logit_bias":{"1":1},"presence_penalty":2})", "presence_penalty"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.kept), c.refused) << c.kept;
}

// With no extras, an array under the OpenAI-compatible key, or members under other dialect keys
// only, nothing is refused.
TEST(RefuseOpenAiOnlyParams, OnlyTheOpenAiEntryIsExamined) {
  EXPECT_EQ(refused(gateway::Extras{}), "");
  EXPECT_EQ(refused(gateway::Extras{{"openai_compat", value_of(R"([{"n":5}])")}}), "");
  EXPECT_EQ(refused(gateway::Extras{{"anthropic", value_of(R"({"seed":1})")},
                                    {"deepseek", value_of(R"({"n":5})")}}),
            "");
}

}  // namespace
}  // namespace corvane::anthropic
