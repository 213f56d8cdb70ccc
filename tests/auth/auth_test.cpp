/*
 * Tests the token manager against a local fake cloud. The manager posts the stored refresh token
 * and site ID, caches the access token on an injected steady clock, and stores a rotated refresh
 * token when one comes back. It reports failures with secrets redacted and bodies cut short. SetUp
 * fills a sandboxed credential store before each test. Each test builds its manager with the
 * shared client and store and with a clock that reads now_, so a test moves time only by writing
 * now_.
 */
#include "auth/auth.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_cloud.h"

namespace haldrix::auth {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::Reply;

constexpr const char* kTokenPath = "/api/v1/gateway/token";

class AuthTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    // Points the configuration directory into the sandbox, so the credential store's files stay
    // inside the test's own folder.
    env_.Set("XDG_CONFIG_HOME", (sandbox_ / "config").string());
    // These are the credentials every exchange sends: "refresh-1" and site 7 appear in the request
    // body checked below.
    ASSERT_TRUE(store_.StoreRefreshToken("refresh-1").has_value());
    ASSERT_TRUE(store_.StoreSiteID(7).has_value());
  }

  Manager manager(const std::string& base) {
    // The clock lambda reads now_ on each call, so storing to now_ advances the manager's view of
    // time without waiting.
    return Manager(base, client_, store_, log_.logger, [this] { return now_.load(); });
  }

  // Builds a success reply and adds refresh_token only when rotated is non-empty. For example,
  // token("a", 3600) gives {"access_token":"a","expires_in":3600}.
  Reply token(const std::string& access, int expiresIn, const std::string& rotated = "") {
    std::string body =
        R"({"access_token":")" + access + R"(","expires_in":)" + std::to_string(expiresIn);
    if (!rotated.empty()) {
      body += R"(,"refresh_token":")" + rotated + "\"";
    }
    return Reply{.body = body + "}"};
  }

  bool logged(std::string_view needle) const { return !log_.capture->Matching(needle).empty(); }

  testing::EnvGuard env_;
  testing::TestCloud cloud_;
  testing::CapturedLogger log_;
  // maxRetries = 1 means two attempts in all, which is the "all 2 attempts" seen in the 503 cases.
  // The tiny delays keep the retry fast.
  httpclient::Client client_{{.maxRetries = 1, .baseDelay = 1ms, .maxDelay = 2ms}, log_.logger};
  credentials::Store store_{(sandbox_ / "data").string(), log_.logger};
  // An arbitrary starting point that the tests only ever move forward.
  std::atomic<base::SteadyTime> now_{base::SteadyTime{} + 1000h};
};

TEST_F(AuthTest, ExchangeRequestAndCaching) {
  cloud_.Respond(kTokenPath, token("access-1", 3600));
  // The three trailing slashes must not reach the request target.
  Manager m = manager(cloud_.BaseURL() + "///");
  EXPECT_EQ(*m.GetAccessToken(Context::Background()), "access-1");

  const auto reqs = cloud_.Requests(kTokenPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, kTokenPath) << "trailing slashes of the base URL are dropped";
  // The body is compact JSON with refresh_token before site_id.
  EXPECT_EQ(reqs[0].body, R"({"refresh_token":"refresh-1","site_id":7})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::vector<std::string>{"application/json"});
  // The token request itself carries neither a bearer token nor a user agent; those come only from
  // AuthHeaders.
  EXPECT_TRUE(reqs[0].Header("Authorization").empty());
  EXPECT_TRUE(reqs[0].Header("User-Agent").empty());

  // Fresh until five minutes before expiry, on the injected monotonic clock.
  now_ = now_.load() + 55min - 1s;
  // With expires_in 3600 and a five-minute margin, the token is fresh for 3300 s, which is 55 min.
  // At 55 min minus 1 s no new request is made.
  EXPECT_EQ(*m.GetAccessToken(Context::Background()), "access-1");
  EXPECT_EQ(cloud_.Requests(kTokenPath).size(), 1u);
  // At exactly 55 min the token counts as stale, so the next call exchanges again. The fake cloud
  // returns the same "access-1", so only the request count shows the refresh.
  now_ = now_.load() + 1s;
  EXPECT_EQ(*m.GetAccessToken(Context::Background()), "access-1");
  EXPECT_EQ(cloud_.Requests(kTokenPath).size(), 2u);

  EXPECT_TRUE(logged("level=INFO msg=\"access token obtained\" expires_in=3600"));
  EXPECT_FALSE(logged("refresh token rotated"));
  // The access token value must never appear in the log.
  EXPECT_FALSE(logged("access-1"));
  // A reply without refresh_token leaves the stored token unchanged.
  EXPECT_EQ(*store_.GetRefreshToken(), "refresh-1");
}

// A lifetime of 300 s equals the five-minute margin, so the token is stale at once. A missing
// lifetime and an empty token are never cached either, so two calls make two requests.
TEST_F(AuthTest, ShortOrMissingLifetimeIsNeverFresh) {
  for (const char* body : {R"({"access_token":"a","expires_in":300})", R"({"access_token":"a"})",
                           R"({"access_token":"","expires_in":3600})"}) {
    // A fresh fake cloud for each body keeps the request counts separate.
    testing::TestCloud cloud;
    cloud.Respond(kTokenPath, Reply{.body = body});
    Manager m = manager(cloud.BaseURL());
    (void)m.GetAccessToken(Context::Background());
    (void)m.GetAccessToken(Context::Background());
    EXPECT_EQ(cloud.Requests(kTokenPath).size(), 2u) << body;
  }
}

TEST_F(AuthTest, RotatedRefreshTokenIsStored) {
  cloud_.Respond(kTokenPath, token("access-2", 3600, "refresh-2"));
  Manager m = manager(cloud_.BaseURL());
  ASSERT_TRUE(m.GetAccessToken(Context::Background()).has_value());
  EXPECT_EQ(*store_.GetRefreshToken(), "refresh-2");
  // The rotation is logged at DEBUG without the new token's value.
  EXPECT_TRUE(logged("level=DEBUG msg=\"refresh token rotated\"\n"));
  EXPECT_FALSE(logged("refresh-2"));
}

// Each reply is delayed by 100 ms and numbered, so a second exchange would hand out "access-2" and
// show in the count.
TEST_F(AuthTest, ConcurrentCallersShareOneExchange) {
  std::atomic<int> n{0};
  cloud_.Handle(kTokenPath, [&](const testing::RecordedRequest&) {
    Reply r = token("access-" + std::to_string(++n), 3600);
    r.delay = 100ms;
    return r;
  });
  Manager m = manager(cloud_.BaseURL());
  std::vector<std::string> got(8);
  {
    // The jthreads join as the block ends, so every value in got is set before the checks below.
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      // A failed call stores "error", which makes the equality check below fail visibly.
      threads.emplace_back([&] { g = m.GetAccessToken(Context::Background()).value_or("error"); });
    }
  }
  EXPECT_EQ(cloud_.Requests(kTokenPath).size(), 1u);
  for (const auto& g : got) {
    EXPECT_EQ(g, "access-1");
  }
}

TEST_F(AuthTest, Failures) {
  cloud_.Respond("/refused/api/v1/gateway/token",
                 Reply{.status = 401, .body = "refresh token revoked"});
  cloud_.Respond("/down/api/v1/gateway/token", Reply{.status = 503, .body = "maintenance"});
  cloud_.Respond("/fraction/api/v1/gateway/token",
                 Reply{.body = R"({"access_token":"secret-a","expires_in":3600.5})"});
  cloud_.Respond("/text/api/v1/gateway/token", Reply{.body = R"({"access_token":7})"});
  cloud_.Respond("/broken/api/v1/gateway/token", Reply{.body = R"({"access_token":"secret-a)"});
  // Servers that echo the request, and a secret they should not know, back.
  ASSERT_TRUE(store_.StoreHMACSecret("hmac-secret-1").has_value());
  // These handlers echo the request body and the HMAC secret, followed by 300 x characters, so the
  // test can check both redaction and length capping.
  for (const auto& [prefix, status] : {std::pair{"/echo401", 401}, {"/echo503", 503}}) {
    cloud_.Handle(std::string(prefix) + kTokenPath, [status](const testing::RecordedRequest& req) {
      return Reply{.status = status,
                   .body = "bad " + req.body + " hmac-secret-1 " + std::string(300, 'x')};
    });
  }
  // Both the refresh token in the echoed body and the HMAC secret appear as "[redacted]".
  const std::string echoed = R"(bad {"refresh_token":"[redacted]","site_id":7} [redacted] )";
  // The expected error body is the redacted echo padded with x to 200 characters, then "...".
  const std::string cut = echoed + std::string(200 - echoed.size(), 'x') + "...";
  const struct {
    const char* prefix;
    std::string want;
    std::size_t attempts;
  } cases[] = {
      {"/refused", "token exchange HTTP 401: refresh token revoked", 1},
      {"/down", "token exchange failed: all 2 attempts failed: HTTP 503: maintenance", 2},
      {"/fraction", "parse token response: expires_in: cannot read a fraction as an integer", 1},
      {"/text", "parse token response: access_token: cannot read a JSON number as text", 1},
      {"/broken", "parse token response: invalid JSON at byte 26", 1},
      {"/echo401", "token exchange HTTP 401: " + cut, 1},
      // Cut by the client first, the secrets then taken out: a little shorter.
      {"/echo503", "token exchange failed: all 2 attempts failed: HTTP 503: " + cut.substr(0, 150),
       2},
  };
  for (const auto& c : cases) {
    Manager m = manager(cloud_.BaseURL() + c.prefix);
    const auto r = m.AuthHeaders(Context::Background());
    ASSERT_FALSE(r.has_value());
    const std::string& text = r.error().Message();
    // Rows that end in "..." must match exactly. The other rows must start with the expected text
    // and either equal it or end in "x...".
    if (c.want.ends_with("...")) {
      EXPECT_EQ(text, c.want);
    } else {
      EXPECT_TRUE(text.starts_with(c.want) && (text == c.want || text.ends_with("x..."))) << text;
    }
    // A 401 and a parse error are not retried, while a 503 is tried twice.
    EXPECT_EQ(cloud_.Requests(std::string(c.prefix) + kTokenPath).size(), c.attempts) << c.prefix;
  }
  // No secret, whether received, stored or echoed, may appear in any log line.
  for (const char* secret : {"secret-a", "refresh-1", "hmac-secret-1"}) {
    EXPECT_FALSE(logged(secret)) << secret;
  }

  // A 200 whose body breaks off: read once, never parsed.
  cloud_.Respond(
      "/cut/api/v1/gateway/token",
      Reply{.body = R"({"access_token":"secret-a","expires_in":3600})", .closeAfter = 10});
  // The reply is closed after 10 bytes, so the read fails, and a failed read is not retried.
  const auto broken = manager(cloud_.BaseURL() + "/cut").AuthHeaders(Context::Background());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("read token response: POST "))
      << broken.error().Message();
  EXPECT_EQ(cloud_.Requests("/cut/api/v1/gateway/token").size(), 1U);
}

TEST_F(AuthTest, MissingCredentialsSendNothing) {
  Manager m = manager(cloud_.BaseURL());
  // A site ID of 0 and an empty refresh token both count as missing.
  ASSERT_TRUE(store_.StoreSiteID(0).has_value());
  ASSERT_TRUE(store_.StoreRefreshToken("").has_value());
  // With both missing, the refresh token is reported first.
  EXPECT_EQ(m.AuthHeaders(Context::Background()).error().Message(),
            "no refresh token: no refresh token stored");
  ASSERT_TRUE(store_.StoreRefreshToken("r").has_value());
  // A second store under another folder holds a refresh token but no site ID.
  credentials::Store empty((sandbox_ / "other").string(), log_.logger);
  ASSERT_TRUE(empty.StoreRefreshToken("r").has_value());
  // This manager is built without a clock argument; it fails before any request.
  Manager noSite(cloud_.BaseURL(), client_, empty, log_.logger);
  EXPECT_EQ(noSite.GetAccessToken(Context::Background()).error().Message(),
            "no site ID: no site ID stored");
  // Neither missing-credential case sends anything to the cloud.
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(AuthTest, AuthHeaders) {
  cloud_.Respond(kTokenPath, token("tok", 3600));
  Manager m = manager(cloud_.BaseURL());
  const auto h = m.AuthHeaders(Context::Background());
  ASSERT_TRUE(h.has_value());
  // The headers are a bearer token plus a fixed user agent.
  EXPECT_EQ(*h, (httpclient::Headers{{"Authorization", {"Bearer tok"}},
                                     {"User-Agent", {"HALDRIX-EdgeGateway/2.0"}}}));
}

}  // namespace
}  // namespace haldrix::auth
