/*
 * Checks the mock end to end. A script with an unknown key is refused with 400. A queued script
 * answers the next request on its path with its status and body, while another path gets a chat
 * completion. The request log holds the path and the body until reset empties it.
 */
#include "support/mock_provider.h"

#include <gtest/gtest.h>

namespace corvane::testing {
namespace {

TEST(MockProvider, StartsScriptsRecordsAndResets) {
  MockProvider mock;
  ASSERT_NE(mock.port(), 0);
  EXPECT_EQ(mock.url(), "http://127.0.0.1:" + std::to_string(mock.port()));

  EXPECT_EQ(mock.exchange("POST", "/_mock/responses", R"({"statuz": 1})").status, 400);
  mock.enqueue(R"([{"path": "/v1/messages", "status": 529, "body": "busy"}])");
  // This request uses the queued script.
  MockProvider::Reply reply = mock.exchange("POST", "/v1/messages", R"({"model":"m"})");
  EXPECT_EQ(reply.status, 529);
  EXPECT_EQ(reply.body, "busy");
  reply = mock.exchange("POST", "/v1/chat/completions", R"({"model":"m"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("object":"chat.completion")"), std::string::npos);

  std::string requests = mock.requests();
  EXPECT_NE(requests.find(R"("path":"/v1/messages")"), std::string::npos) << requests;
  // The body is recorded as a JSON string, so its inner quotes appear escaped.
  EXPECT_NE(requests.find(R"("body":"{\"model\":\"m\"}")"), std::string::npos) << requests;
  mock.reset();
  EXPECT_EQ(mock.requests(), "[]");
}

}  // namespace
}  // namespace corvane::testing
