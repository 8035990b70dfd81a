/*
 * Tests how a GCP token source turns a provider's access token into a cached OAuth token and when
 * it fetches again. The first two tests pin the refresh margin and the rounding of the expiry. The
 * next two run a `Credential` over `FakeDiscovery`, which fails until `found` is set and then
 * hands out a provider whose tokens last `life`. Together they check that discovery is retried
 * until it succeeds and is then kept, and that an already expired new token is refused.
 */
#include "auth/gcp_token_source.h"

#include <gtest/gtest.h>

#include "auth/auth_testing.h"
#include "auth/credential.h"
#include "runtime/async.h"

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;
using gateway::Error;
using testing::FakeClock;

// The margin is half the time left, raised to at least 5 s and held to at most 5 min, but never
// more than the time left. For example, 8 s gives half 4 s, raised to 5 s; 3 s gives 1.5 s, raised
// to 5 s and then held to 3 s.
TEST(RefreshMargin, HalfTheLifeBetweenFiveSecondsAndFiveMinutes) {
  struct Case {
    std::chrono::nanoseconds left;
    std::chrono::nanoseconds margin;
  };
  for (const Case& c : {Case{3600s, 300s}, Case{600s, 300s}, Case{20s, 10s}, Case{8s, 5s}, Case{3s, 3s}, Case{0s, 0s},
                        Case{601s, 300s}, Case{11s, 5500ms}, Case{1ns, 1ns}}) {
    EXPECT_EQ(refresh_margin(c.left), c.margin) << c.left.count();
  }
}

TEST(ToOAuthToken, ExpiryCutToTheSecondAndRefreshAheadOfIt) {
  const WallTime now = FakeClock::kStart;
  // The expiry is cut down to the whole second, 3600.7 s becoming 3600 s, and refresh comes 300 s
  // earlier, at 3300 s.
  const OAuthToken hour = to_oauth_token({"t", now + 3600s + 700ms}, now);
  EXPECT_EQ(hour.token, "t");
  EXPECT_EQ(hour.expires_at, now + 3600s);
  EXPECT_EQ(hour.refresh_at, now + 3300s);
  EXPECT_EQ(to_oauth_token({"t", now + 20s}, now).refresh_at, now + 10s);
  EXPECT_EQ(to_oauth_token({"t", now + 3s}, now).refresh_at, now);
  // With no time left the margin is zero, so refresh is due at the expiry itself.
  const OAuthToken past = to_oauth_token({"t", now - 30s}, now);
  EXPECT_EQ(past.expires_at, now - 30s);
  EXPECT_EQ(past.refresh_at, now - 30s);
  // Before 1970: an expiry like any other past one, never "no expiry".
  const OAuthToken ancient = to_oauth_token({"t", WallTime(-5500ms)}, now);
  EXPECT_EQ(ancient.expires_at, WallTime(-6s));
  EXPECT_EQ(ancient.refresh_at, WallTime(-6s));
}

// Discovery that fails until told otherwise, then gives a provider that
// issues tokens an hour long.
struct FakeDiscovery {
  class Provider final : public AccessTokenProvider {
   public:
    Provider(std::shared_ptr<const Clock> clock, const std::chrono::nanoseconds* life)
        : clock_(std::move(clock)), life_(life) {}
    // Each call records its scope and names the token by how many calls came before, so the first
    // token is tok-1 and the second tok-2.
    runtime::Async<std::expected<AccessToken, std::string>> access_token(std::string_view scope) override {
      scopes.emplace_back(scope);
      co_return AccessToken{"tok-" + std::to_string(scopes.size()), clock_->wall_now() + *life_};
    }
    [[nodiscard]] std::string name() const override { return "the fake issuer"; }
    std::vector<std::string> scopes;

   private:
    std::shared_ptr<const Clock> clock_;
    const std::chrono::nanoseconds* life_;  // the test's, read at each token
  };

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // This counts every attempt, failed ones too, so the tests can check that a found provider is
  // not looked up again.
  std::atomic<int> discoveries{0};
  std::atomic<bool> found{false};
  std::chrono::nanoseconds life = 3600s;
  std::shared_ptr<Provider> provider;

  GcpTokenSource::Discover discover() {
    // The lambda captures `this`, so the fake must outlive the source that holds it.
    return [this]() -> runtime::Async<AccessTokenProviderResult> {
      ++discoveries;
      if (!found) co_return std::unexpected(std::string("nothing here"));
      provider = std::make_shared<Provider>(clock, &life);
      co_return provider;
    };
  }
};

TEST(GcpTokenSource, DiscoveryIsRetriedUntilItSucceedsThenKept) {
  FakeDiscovery fake;
  const Credential credential(std::make_shared<GcpTokenSource>(fake.discover(), fake.clock), fake.clock);
  auto send = [&] { return runtime::block_on(credential.authorize(http::Request{})).value(); };

  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto refused = send();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(Error::CredentialResolution{"vertex", "nothing here"}));
    EXPECT_EQ(refused.error().to_string(), "could not resolve credentials for vertex: nothing here");
    EXPECT_EQ(fake.discoveries, attempt);
  }
  fake.found = true;
  EXPECT_EQ(send()->request.headers.back().value, "Bearer tok-1");
  // Fresh until five minutes before expiry, then a new token from the same provider.
  fake.clock->advance(3299s);
  EXPECT_EQ(send()->request.headers.back().value, "Bearer tok-1");
  fake.clock->advance(1s);
  EXPECT_EQ(send()->request.headers.back().value, "Bearer tok-2");
  // Discovery ran twice without success and then once with it; the later refresh used the kept
  // provider.
  EXPECT_EQ(fake.discoveries, 3);
  EXPECT_EQ(fake.provider->scopes,
            (std::vector<std::string>{"https://www.googleapis.com/auth/cloud-platform",
                                      "https://www.googleapis.com/auth/cloud-platform"}));
}

TEST(GcpTokenSource, ATokenAboutToExpireIsDueAtOnceAndAnExpiredOneRefused) {
  FakeDiscovery fake;
  fake.found = true;
  // A 3 s life gives a 3 s margin, so refresh is due at issue and each send fetches a new token.
  fake.life = 3s;
  const Credential credential(std::make_shared<GcpTokenSource>(fake.discover(), fake.clock), fake.clock);
  auto send = [&] { return runtime::block_on(credential.authorize(http::Request{})).value(); };
  EXPECT_EQ(send()->request.headers.back().value, "Bearer tok-1");
  EXPECT_EQ(send()->request.headers.back().value, "Bearer tok-2");
  // From here on, each new token has already expired when it is issued.
  fake.life = -1s;
  auto expired = send();
  // The cached tok-2 has 3 s left, so the refused new token is covered by it.
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->request.headers.back().value, "Bearer tok-2");
  // At this point tok-2 has reached its expiry, so nothing covers the refused token.
  fake.clock->advance(3s);
  EXPECT_EQ(send().error(),
            Error(Error::Internal{"the token provider returned a token that was already expired"}));
}

}  // namespace
}  // namespace corvane::auth
