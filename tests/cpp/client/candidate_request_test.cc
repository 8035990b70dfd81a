// A Messages request sent with a candidate's credential, against the mock provider.
#include "client/candidate_request.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "auth/credential.h"
#include "gateway/anthropic/api/messages/request.h"
#include "json/reader.h"
#include "protocol/anthropic/messages/transport.h"
#include "runtime/async.h"
#include "support/mock_provider.h"

namespace corvane {
namespace {

using corvane::testing::MockProvider;
using gateway::Error;

runtime::Async<gateway::Result<std::uint16_t>> post(std::string base_url,
                                                    const auth::Credential* credential) {
  auto client = *http::Client::create({}, http::ProxyConfig{});
  anthropic::CreateMessageRequest request;
  request.model = "claude-test";
  request.max_tokens = 16;
  auto built = protocol::messages_request("anthropic", base_url, request);
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto send = send_provider_request(*client, "anthropic", credential, std::move(*built),
                                    MonotonicClock::time_point::max());
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return sent->response.status();
}

TEST(SendProviderRequest, PostsToMessagesWithTheVersionHeaderFirstAndTheCredentialLast) {
  MockProvider mock;
  const auth::Credential key(auth::StaticKey{"x-api-key", "", "sk-ant-test"});
  auto status = runtime::block_on(post(mock.url() + "/v1///", &key));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(**status, 200);

  auto seen = json::parse(mock.requests());
  ASSERT_TRUE(seen.has_value());
  const json::Object& request = seen->as_array().at(0).as_object();
  EXPECT_EQ(request.find("target")->as_string(), "/v1/messages");
  EXPECT_EQ(request.find("body")->as_string(), R"({"model":"claude-test","messages":[],"max_tokens":16})");
  std::vector<std::string> ours;
  for (const json::Value& header : request.find("headers")->as_array()) {
    std::string name = header.as_array()[0].as_string();
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "anthropic-version" || name == "content-type" || name == "x-api-key" ||
        name == "authorization") {
      ours.push_back(name + ": " + header.as_array()[1].as_string());
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"anthropic-version: 2023-06-01", "content-type: application/json",
                                            "x-api-key: sk-ant-test"}));
}

TEST(SendProviderRequest, ARefusedConnectionIsANetworkErrorCarryingTheHttpClientsCode) {
  // Nothing listens on port 1 of the loopback address.
  auto status = runtime::block_on(post("http://127.0.0.1:1", nullptr));
  ASSERT_TRUE(status.has_value());
  ASSERT_FALSE(status->has_value());
  const auto* network = status->error().get_if<Error::Network>();
  ASSERT_NE(network, nullptr) << status->error().to_string();
  EXPECT_EQ(network->provider, "anthropic");
  EXPECT_EQ(network->source.code, 7);  // libcurl: could not connect
  EXPECT_EQ(status->error().to_string().rfind("network error talking to anthropic: ", 0), 0U);
}

}  // namespace
}  // namespace corvane
