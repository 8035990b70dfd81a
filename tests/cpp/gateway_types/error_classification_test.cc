/*
 * Checks how provider HTTP error replies become an Error kind and a ProviderError record, using
 * tables of provider key, status and body. The OpenAI-style rows pin the order of questions: a
 * string error.code first, then the provider's quirk, then the status, then a string error.type,
 * then a fallback by status. The Anthropic-style rows ask status, then type, then the fallback,
 * with no code table and no quirk. Further tests probe the lookup tables and quirk registry
 * directly, and show that the OnceCell-built quirk table is built once and the same object reaches
 * every thread.
 */
#include "gateway/types/error_classification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "gateway/types/once_cell.h"

namespace corvane::gateway {
namespace {

using Kind = Error::Kind;

// One row: the provider key exactly as passed to the classifier, the HTTP status, the raw body and
// the kind expected back.
struct Case {
  std::string_view provider;
  std::uint16_t status;
  std::string_view body;
  Kind kind;
};

// A 404 with no code or type ends as ProviderOther, so a missing model is recognised only through
// its code or type. The fallback rows show 400 and 422 giving InvalidRequest, 500 through 599
// giving ProviderServer, and 499 and 600 giving ProviderOther. Type and code matching are
// case-sensitive: "Invalid_Request_Error" is ignored and the 400 falls through. Whitespace around
// the JSON is accepted, but trailing text makes the body non-JSON. The "deepseek" and "opencode"
// quirks apply only under those exact lower-case keys.
TEST(ClassifyOpenAiError, PrecedenceCodeQuirkStatusTypeFallback) {
  const Case cases[] = {
      // The code is asked before the status and the type.
      {"openai", 400, R"({"error":{"type":"invalid_request_error","code":"context_length_exceeded"}})",
       Kind::ContextLengthExceeded},
      {"openai", 429, R"({"error":{"code":"insufficient_quota"}})", Kind::InsufficientQuota},
      {"openai", 200, R"({"error":{"code":"content_policy_violation"}})", Kind::ContentFiltered},
      {"openai", 500, R"({"error":{"code":"billing_hard_limit_reached"}})", Kind::InsufficientQuota},
      {"openai", 400, R"({"error":{"code":"model_not_found"}})", Kind::NotFound},
      {"openai", 400, R"({"error":{"code":"invalid_api_key"}})", Kind::Authentication},
      {"openai", 400, R"({"error":{"code":"rate_limit_exceeded"}})", Kind::RateLimited},
      {"openai", 400, R"({"error":{"code":"content_filter"}})", Kind::ContentFiltered},
      // The status is asked before the type.
      {"openai", 429, R"({"error":{"type":"invalid_request_error"}})", Kind::RateLimited},
      {"openai", 401, R"({"error":{"type":"api_error"}})", Kind::Authentication},
      {"openai", 403, "", Kind::PermissionDenied},
      {"openai", 503, "", Kind::Overloaded},
      // Types, when no status rule matched.
      {"openai", 418, R"({"error":{"type":"api_error"}})", Kind::ProviderServer},
      {"openai", 418, R"({"error":{"type":"not_found_error"}})", Kind::NotFound},
      {"openai", 418, R"({"error":{"type":"rate_limit_error"}})", Kind::RateLimited},
      {"openai", 418, R"({"error":{"type":"overloaded_error"}})", Kind::Overloaded},
      {"openai", 418, R"({"error":{"type":"permission_error"}})", Kind::PermissionDenied},
      {"openai", 418, R"({"error":{"type":"authentication_error"}})", Kind::Authentication},
      {"openai", 418, R"({"error":{"type":"invalid_request_error"}})", Kind::InvalidRequest},
      // A missing model is known only by code or type.
      {"openai", 404, R"({"error":{"message":"no"}})", Kind::ProviderOther},
      // Fallback by status.
      {"openai", 400, R"({"error":{"type":"Invalid_Request_Error","code":"Unknown"}})", Kind::InvalidRequest},
      {"openai", 422, "{}", Kind::InvalidRequest},
      {"openai", 500, "", Kind::ProviderServer},
      {"openai", 599, "", Kind::ProviderServer},
      {"openai", 600, "", Kind::ProviderOther},
      {"openai", 499, "", Kind::ProviderOther},
      // Plain text or HTML bodies.
      {"openai", 502, "<html>Bad Gateway</html>", Kind::ProviderServer},
      {"openai", 503, "<html>Service Unavailable</html>", Kind::Overloaded},
      // Only strings count: a numeric code is not asked about.
      {"openai", 400, R"({"error":{"code":429,"type":"rate_limit_error"}})", Kind::RateLimited},
      {"openai", 400, R"({"error":{"code":429}})", Kind::InvalidRequest},
      {"openai", 418, R"({"error":{"type":["api_error"]}})", Kind::ProviderOther},
      // "error" must be an object; a body with something after the value is not JSON.
      {"openai", 418, R"({"error":"api_error","type":"api_error"})", Kind::ProviderOther},
      {"openai", 418, R"({"error":{"type":"api_error"}} trailing)", Kind::ProviderOther},
      {"openai", 418, " \n{\"error\":{\"type\":\"api_error\"}}\r\n ", Kind::ProviderServer},
      // Quirks: deepseek's 402 and opencode's credit type.
      {"deepseek", 402, "", Kind::InsufficientQuota},
      {"deepseek", 402, R"({"error":{"type":"invalid_request_error"}})", Kind::InsufficientQuota},
      {"openai", 402, "", Kind::ProviderOther},
      {"DeepSeek", 402, "", Kind::ProviderOther},
      {"deepseek", 402, R"({"error":{"code":"rate_limit_exceeded"}})", Kind::RateLimited},
      {"deepseek", 429, "", Kind::RateLimited},
      {"opencode", 400, R"({"error":{"type":"CreditsError"}})", Kind::InsufficientQuota},
      {"opencode", 429, R"({"error":{"type":"CreditsError"}})", Kind::InsufficientQuota},
      {"opencode", 400, R"({"error":{"type":"creditserror"}})", Kind::InvalidRequest},
      {"opencode", 400, R"({"error":{"code":"context_length_exceeded","type":"CreditsError"}})",
       Kind::ContextLengthExceeded},
      {"openai", 400, R"({"error":{"type":"CreditsError"}})", Kind::InvalidRequest},
  };
  // The streamed provider, status and body name the failing row when an expectation fails.
  for (const Case& c : cases) {
    // The two trailing optional arguments are left empty because these rows check only the kind.
    EXPECT_EQ(classify_openai_error(c.provider, c.status, c.body, std::nullopt, std::nullopt).kind(), c.kind)
        << c.provider << " " << c.status << " " << c.body;
  }
}

// Status wins over type, so a 429 carrying invalid_request_error is still RateLimited. A 200 is
// matched by no status row, which lets the type decide for error events inside a stream. Unlike
// the OpenAI-style table, 503 gives ProviderServer here while 529 gives Overloaded. A 402 needs no
// quirk. A string code and the "opencode" credit type are both ignored.
TEST(ClassifyAnthropicError, StatusThenTypeThenFallback) {
  const Case cases[] = {
      {"anthropic", 529, "", Kind::Overloaded},
      {"anthropic", 404, "", Kind::NotFound},
      {"anthropic", 413, "", Kind::ContextLengthExceeded},
      {"anthropic", 401, "", Kind::Authentication},
      {"anthropic", 402, "", Kind::InsufficientQuota},
      {"anthropic", 403, "", Kind::PermissionDenied},
      {"anthropic", 429, R"({"error":{"type":"invalid_request_error"}})", Kind::RateLimited},
      {"anthropic", 500, R"({"type":"error","error":{"type":"api_error","message":"x"}})",
       Kind::ProviderServer},
      // Error events inside a stream come with status 200.
      {"anthropic", 200, R"({"type":"error","error":{"type":"overloaded_error"}})", Kind::Overloaded},
      {"anthropic", 200, R"({"type":"error","error":{"type":"timeout_error"}})", Kind::ProviderServer},
      {"anthropic", 200, R"({"error":{"type":"billing_error"}})", Kind::InsufficientQuota},
      {"anthropic", 200, R"({"error":{"type":"not_found_error"}})", Kind::NotFound},
      {"anthropic", 200, R"({"error":{"type":"permission_error"}})", Kind::PermissionDenied},
      {"anthropic", 200, R"({"error":{"type":"rate_limit_error"}})", Kind::RateLimited},
      {"anthropic", 200, R"({"error":{"type":"request_too_large"}})", Kind::ContextLengthExceeded},
      {"anthropic", 200, R"({"error":{"type":"authentication_error"}})", Kind::Authentication},
      {"anthropic", 200, R"({"error":{"type":"invalid_request_error"}})", Kind::InvalidRequest},
      {"anthropic", 200, R"({"error":{"type":"brand_new_error"}})", Kind::ProviderOther},
      // No code table and no quirk: codes mean nothing here, deepseek's 402 is the table's.
      {"anthropic", 400, R"({"error":{"code":"rate_limit_exceeded"}})", Kind::InvalidRequest},
      {"opencode", 400, R"({"error":{"type":"CreditsError"}})", Kind::InvalidRequest},
      {"anthropic", 422, "", Kind::InvalidRequest},
      {"anthropic", 503, "", Kind::ProviderServer},
      {"anthropic", 418, "", Kind::ProviderOther},
  };
  // Each row runs through the Anthropic-style classifier with both optional arguments empty.
  for (const Case& c : cases) {
    EXPECT_EQ(classify_anthropic_error(c.provider, c.status, c.body, std::nullopt, std::nullopt).kind(),
              c.kind)
        << c.provider << " " << c.status << " " << c.body;
  }
}

// Records a failure when the error carries no provider reply and returns a default ProviderError
// instead of dereferencing null, so the caller's comparisons can still run.
ProviderError reply_of(const Error& e) {
  EXPECT_NE(e.provider_error(), nullptr) << e;
  return e.provider_error() != nullptr ? *e.provider_error() : ProviderError{};
}

// Message, type and code come from the body's error object. The request id and the other trailing
// field come from the two optional arguments, 20 and "req_9" here.
TEST(ClassifyOpenAiError, BuildsTheProviderReply) {
  const std::string body =
      R"({"error":{"message":"Slow down","type":"requests","code":"rate_limit_exceeded"}})";
  EXPECT_EQ(reply_of(classify_openai_error("openai", 429, body, 20, "req_9")),
            (ProviderError{"openai", 429, "Slow down", "requests", "rate_limit_exceeded", "req_9", 20}));

  // The message falls back to the whole body whenever error.message is not a string.
  const std::string_view whole_bodies[] = {
      "",
      "upstream timed out\n<br>",
      R"({"error":"boom"})",
      R"({"error":{"message":42}})",
      R"({"error":{"message":null}})",
      R"({"message":"top level only"})",
      "[1,2]",
  };
  // In each of these bodies the message is the body unchanged, and type and code stay empty
  // because none of them has a string type or code inside an error object.
  for (const std::string_view b : whole_bodies) {
    const ProviderError r = reply_of(classify_openai_error("openai", 500, b, std::nullopt, std::nullopt));
    EXPECT_EQ(r.message, b);
    EXPECT_EQ(r.error_type, std::nullopt);
    EXPECT_EQ(r.code, std::nullopt);
  }
  // The rendered text keeps ": " even when the message is empty.
  EXPECT_EQ(classify_openai_error("openai", 500, "", std::nullopt, std::nullopt).to_string(),
            "openai returned HTTP 500: ");

  // An empty message stays empty; non-string code and type are not kept.
  const ProviderError empty = reply_of(
      classify_openai_error("openai", 400, R"({"error":{"message":"","code":400,"type":null}})", {}, {}));
  EXPECT_EQ(empty.message, "");
  EXPECT_EQ(empty.code, std::nullopt);
  EXPECT_EQ(empty.error_type, std::nullopt);
}

// A body that is not JSON becomes the message, as valid UTF-8 whatever its bytes.
TEST(ClassifyError, MessageFromABodyThatIsNotUtf8IsMadeValid) {
  // A raw body and the message expected after invalid bytes are repaired.
  struct BodyCase {
    std::string_view body;
    std::string_view message;
  };
  // The lone invalid byte, and the cut-off two-byte sequence at the end, each become one fixed
  // three-byte sequence; the surrounding text is unchanged.
  const BodyCase cases[] = {
      {"<p>Servicio no disponible \xF1</p>", "<p>Servicio no disponible \xEF\xBF\xBD</p>"},
      {"upstream \xE2\x82", "upstream \xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  // Both classifiers repair the body in the same way.
  for (const BodyCase& c : cases) {
    EXPECT_EQ(reply_of(classify_openai_error("openai", 503, c.body, {}, {})).message, c.message);
    EXPECT_EQ(reply_of(classify_anthropic_error("anthropic", 503, c.body, {}, {})).message, c.message);
  }
}

// The Anthropic-style record never keeps a code, even when error.code is a string. An explicit
// request-id argument is preferred over the body's request_id.
TEST(ClassifyAnthropicError, BuildsTheProviderReplyWithoutACode) {
  const std::string body =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded","code":"x"},"request_id":"req_body"})";
  EXPECT_EQ(
      reply_of(classify_anthropic_error("anthropic", 529, body, 3, "req_header")),
      (ProviderError{"anthropic", 529, "Overloaded", "overloaded_error", std::nullopt, "req_header", 3}));
  // Without a header the body's request id is used; it must be a string at the top level.
  EXPECT_EQ(reply_of(classify_anthropic_error("anthropic", 529, body, {}, {})).request_id, "req_body");
  // A numeric top-level request_id is not used.
  EXPECT_EQ(reply_of(classify_anthropic_error("anthropic", 529, R"({"request_id":7})", {}, {})).request_id,
            std::nullopt);
  // A request_id nested inside the error object is not read.
  EXPECT_EQ(
      reply_of(classify_anthropic_error("anthropic", 529, R"({"error":{"request_id":"inner"}})", {}, {}))
          .request_id,
      std::nullopt);
  // A non-JSON body becomes the message unchanged.
  EXPECT_EQ(reply_of(classify_anthropic_error("anthropic", 500, "not json", {}, {})).message, "not json");
}

// The tables return pointers to the Error factory functions, or nullptr when no row matches. Code
// lookup is exact, so changed case or an empty code finds nothing. The OpenAI-style table has no
// row for 404 without a known type. The Anthropic-style table knows 404 by status alone and 500
// only through its type; a bare 500 is therefore left to the classifier's fallback.
TEST(ErrorKindTables, AnswerNoneOutsideTheirRows) {
  EXPECT_EQ(openai_kind_by_code("context_length_exceeded"), &Error::context_length_exceeded);
  EXPECT_EQ(openai_kind_by_code("Context_Length_Exceeded"), nullptr);
  EXPECT_EQ(openai_kind_by_code(""), nullptr);
  EXPECT_EQ(openai_kind_by_status_or_type(404, std::nullopt), nullptr);
  EXPECT_EQ(openai_kind_by_status_or_type(404, "timeout_error"), nullptr);
  EXPECT_EQ(anthropic_kind_by_status_or_type(404, std::nullopt), &Error::not_found);
  EXPECT_EQ(anthropic_kind_by_status_or_type(500, "timeout_error"), &Error::provider_server);
  EXPECT_EQ(anthropic_kind_by_status_or_type(500, std::nullopt), nullptr);
}

// The registry is keyed by exact strings. error_quirk_for hands back a NoQuirk for any other key,
// including "Deepseek" with a capital letter.
TEST(ErrorQuirks, TableHoldsExactlyDeepseekAndOpencode) {
  const ErrorQuirks& quirks = error_quirks();
  ASSERT_EQ(quirks.size(), 2U);
  EXPECT_NE(dynamic_cast<const DeepseekQuirk*>(quirks.at("deepseek").get()), nullptr);
  EXPECT_NE(dynamic_cast<const OpencodeQuirk*>(quirks.at("opencode").get()), nullptr);
  EXPECT_NE(dynamic_cast<const NoQuirk*>(&error_quirk_for("openai")), nullptr);
  EXPECT_NE(dynamic_cast<const NoQuirk*>(&error_quirk_for("Deepseek")), nullptr);

  // NoQuirk answers nullptr to both questions, so the shared classification path applies
  // unchanged.
  const NoQuirk none;
  EXPECT_EQ(none.classify_code("insufficient_quota"), nullptr);
  EXPECT_EQ(none.classify_status(402, "CreditsError"), nullptr);
  // The "deepseek" quirk has no code rule and fires on status 402 whatever the type. The
  // "opencode" quirk fires on the CreditsError type at any status, even 200, but never on status
  // alone.
  EXPECT_EQ(DeepseekQuirk().classify_code("anything"), nullptr);
  EXPECT_EQ(DeepseekQuirk().classify_status(402, std::nullopt), &Error::insufficient_quota);
  EXPECT_EQ(DeepseekQuirk().classify_status(403, "CreditsError"), nullptr);
  EXPECT_EQ(OpencodeQuirk().classify_status(200, "CreditsError"), &Error::insufficient_quota);
  EXPECT_EQ(OpencodeQuirk().classify_status(402, std::nullopt), nullptr);
}

// Runs `use` on many threads released together and returns what each saw.
template <class F>
std::vector<const void*> race(F use) {
  // Sixteen threads give a real chance that several first uses overlap.
  constexpr int THREADS = 16;
  // The barrier holds every thread until all sixteen have arrived, so the calls to use start as
  // close together as possible.
  std::barrier start(THREADS);
  // Each thread writes only its own slot, so the results need no lock.
  std::vector<const void*> seen(THREADS);
  std::vector<std::thread> threads;
  threads.reserve(THREADS);
  for (int i = 0; i < THREADS; ++i) {
    // Capturing by reference works because every thread is joined before race returns.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = use();
    });
  }
  for (std::thread& t : threads) t.join();
  return seen;
}

// The builder counts its runs and sleeps so the other threads reach get_or_init while the first
// build is still under way. Exactly one build, and a single address seen by every thread, show
// that concurrent first use is serialised.
TEST(OnceCell, ConcurrentFirstUseBuildsOnce) {
  OnceCell<ErrorQuirks> cell;
  std::atomic<int> builds = 0;
  const auto seen = race([&] {
    return static_cast<const void*>(&cell.get_or_init([&] {
      builds.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the others pile up
      return build_error_quirks();
    }));
  });
  EXPECT_EQ(builds.load(), 1);
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
  // Once the cell is filled, a later builder that would return an empty table is not run, and the
  // stored two-entry table is returned.
  EXPECT_EQ(cell.get_or_init([&] { return ErrorQuirks{}; }).size(), 2U);
}

// error_quirks() hands the same table object to every thread, matching the address seen on the
// main thread.
TEST(ErrorQuirks, SharedByEveryThread) {
  const auto seen = race([] { return static_cast<const void*>(&error_quirks()); });
  for (const void* p : seen) EXPECT_EQ(p, &error_quirks());
}

}  // namespace
}  // namespace corvane::gateway
