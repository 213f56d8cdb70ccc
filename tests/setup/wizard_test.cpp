/*
 * Exercises the setup wizard. Wizard::Handle serves the setup page and the POST /api/setup
 * endpoint, which checks the submitted JSON, stores the credentials and checks them against the
 * cloud's token endpoint. On success it writes a fresh INI file and calls the done callback.
 * RunWebWizard runs the same handler on a real port, hands its URL to openBrowser, and returns
 * true once setup succeeds or false when its timeout passes.
 */
#include "setup/wizard.h"

#include <future>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_cloud.h"

namespace haldrix::setup {
namespace {

using namespace std::chrono_literals;
using health::HttpRequest;
using testing::Reply;

constexpr const char* kToken = "/api/v1/gateway/token";

class WizardTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    // Both configuration roots point into the sandbox, so the INI file lands under sandbox_/local.
    env_.Set("XDG_CONFIG_HOME", (sandbox_ / "config").string());
    env_.Set("LOCALAPPDATA", (sandbox_ / "local").string());
  }

  WizardOptions options() {
    // The short doneDelay keeps the success tests fast, and the test cloud serves as the API URL
    // whenever a request names none.
    return {.doneDelay = 10ms, .defaultAPIUrl = cloud_.BaseURL(), .logger = log_.logger};
  }

  health::HttpResponse post(Wizard& w, std::string body) {
    return w.Handle({"POST", "/api/setup", "127.0.0.1:9876", std::nullopt, std::move(body)});
  }

  std::string iniPath() const { return (sandbox_ / "local" / "HALDRIX" / "haldrix-gateway.ini"); }

  testing::EnvGuard env_;
  testing::TestCloud cloud_;
  testing::CapturedLogger log_;
  credentials::Store store_{(sandbox_ / "data").string(), log_.logger};
};

TEST_F(WizardTest, RequestChecks) {
  Wizard w(store_, options(), [] {});
  const struct {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"not json", 400, R"({"error":"invalid JSON"})"},
      {R"({"refresh_token": "t", "hmac_secret": "s", "site_id": "5"})", 400,
       R"({"error":"invalid JSON"})"},
      {R"({"refresh_token": "t", "hmac_secret": "s", "site_id": 1.5})", 400,
       R"({"error":"invalid JSON"})"},
      {R"({"refresh_token": 1, "hmac_secret": "s", "site_id": 1})", 400,
       R"({"error":"invalid JSON"})"},
      {"[]", 400, R"({"error":"invalid JSON"})"},
      {R"({"refresh_token": "t", "hmac_secret": "s", "site_id": 0})", 422,
       R"({"error":"all fields are required"})"},
      {R"({"refresh_token": "", "hmac_secret": "s", "site_id": 3})", 422,
       R"({"error":"all fields are required"})"},
      {"null", 422, R"({"error":"all fields are required"})"},
  };
  // Wrong JSON types (a quoted site_id, a fractional one, a numeric token, a top-level array) give
  // 400. Well-typed but empty or zero values, and a bare null, give 422.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = post(w, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.answer) + "\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  // None of the rejected requests reaches the cloud or the credential store.
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_FALSE(store_.GetRefreshToken().has_value());

  auto get = w.Handle({"GET", "/api/setup", "127.0.0.1:9876", std::nullopt, ""});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "");
  // Any other GET path gets the setup page, with the default API URL filled into its placeholder.
  auto page = w.Handle({"GET", "/anything", "127.0.0.1:9876", std::nullopt, ""});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("HALDRIX Gateway — Setup"), std::string::npos);
  EXPECT_NE(page.body.find("value=\"" + cloud_.BaseURL() + "\""), std::string::npos);
  EXPECT_EQ(page.body.find("{{DEFAULT_API_URL}}"), std::string::npos);
}

TEST_F(WizardTest, RejectedAndUnreachableCloudsKeepTheCredentials) {
  Wizard w(store_, options(), [] {});
  cloud_.Respond(kToken, Reply{.status = 403, .body = "no"});
  auto r = post(w, R"({"refresh_token": "tok-1", "hmac_secret": "sec-1", "site_id": 4})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body,
            "{\"error\":\"credentials rejected by API (HTTP 403). Check your token and site "
            "ID.\"}\n");
  // The credentials stay stored after the cloud refuses them, but no INI file is written.
  EXPECT_EQ(store_.GetRefreshToken().value_or(""), "tok-1");
  EXPECT_EQ(store_.GetHMACSecret().value_or(""), "sec-1");
  EXPECT_EQ(store_.GetSiteID().value_or(0), 4);
  const auto sent = cloud_.Requests(kToken);
  ASSERT_EQ(sent.size(), 1U);
  // The token request carries the refresh token and the site ID, but not the HMAC secret.
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"tok-1","site_id":4})");
  EXPECT_EQ(sent[0].Header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_FALSE(std::filesystem::exists(iniPath()));

  // A server error is an answer like any other.
  cloud_.Respond(kToken, Reply{.status = 500, .body = "bad token tok-2"});
  r = post(w, R"({"refresh_token": "tok-2", "hmac_secret": "sec-2", "site_id": 4})");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("(HTTP 500)"), std::string::npos) << r.body;
  EXPECT_EQ(cloud_.Requests(kToken).size(), 2U);  // one attempt each

  // The entered URL is used as it is: a trailing slash doubles the path's.
  r = post(w, R"({"api_url": ")" + cloud_.BaseURL() +
                  R"(/", "refresh_token": "tok-3", "hmac_secret": "sec-3", "site_id": 4})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(cloud_.Requests().back().target, "//api/v1/gateway/token");

  const std::string nowhere = fmt::format("http://127.0.0.1:{}", testing::TestCloud::UnusedPort());
  r = post(w, R"({"api_url": ")" + nowhere +
                  R"(", "refresh_token": "tok-4", "hmac_secret": "sec-4", "site_id": 1})");
  // An unreachable API gives 502, and the error body does not echo the token.
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"cannot reach API at " + nowhere + ": ")) << r.body;
  EXPECT_EQ(r.body.find("tok-4"), std::string::npos) << r.body;

  // Never a token in clear to another machine: refused before anything is stored.
  r = post(w, R"({"api_url": "http://cloud.example", "refresh_token": "tok-5", "hmac_secret": )"
              R"("sec-5", "site_id": 1})");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("refused: an https URL is needed"), std::string::npos) << r.body;
  // tok-4 is still stored: the unreachable attempt stored it, and the refused http URL changed
  // nothing.
  EXPECT_EQ(store_.GetRefreshToken().value_or(""), "tok-4");
}

TEST_F(WizardTest, SuccessWritesAFreshConfigAndSignalsDone) {
  cloud_.Respond(kToken, Reply{.body = R"({"access_token":"a"})"});
  std::filesystem::create_directories(std::filesystem::path(iniPath()).parent_path());
  // An older INI with a printer section is already present; success must replace it and leave no
  // printers.
  testing::WriteFile(iniPath(), "[printer]\nip = 10.0.0.5\n");
  std::promise<void> done;
  Wizard w(store_, options(), [&] { done.set_value(); });
  const auto r = post(w, R"({"refresh_token": "t", "hmac_secret": "s", "site_id": 2})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"ok\"}\n");
  // The done callback may run after Handle returns, so the test waits up to 5 s for it.
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  const config::Config c = config::LoadFromINI(iniPath(), log_.logger);
  EXPECT_EQ(c.APIUrl, cloud_.BaseURL());  // the default, since none was entered
  EXPECT_TRUE(c.Printers.empty());
}

// The whole wizard on a real port: the "browser" submits the form.
TEST_F(WizardTest, RunWebWizardEndsOnSuccessOrTimeout) {
  cloud_.Respond(kToken, Reply{.body = "{}"});
  const std::uint16_t port = testing::TestCloud::UnusedPort();
  WizardOptions o = options();
  o.timeout = 20s;
  std::future<base::Result<httpclient::Response>> submitted;
  httpclient::Client browser({.maxRetries = 0}, log_.logger);
  // The form is posted from another thread because RunWebWizard holds this thread until setup
  // ends. The Origin header matches the wizard's own URL, and url is captured by value for that
  // thread.
  o.openBrowser = [&](const std::string& url) {
    EXPECT_EQ(url, fmt::format("http://127.0.0.1:{}", port));
    submitted = std::async(std::launch::async, [&, url] {
      return browser.Post(base::Context::Background(), url + "/api/setup",
                          {{"refresh_token", "t"}, {"hmac_secret", "s"}, {"site_id", 9}},
                          {{"Origin", {url}}});
    });
  };
  const auto started = base::SteadyClock::now();
  EXPECT_TRUE(RunWebWizard(store_, port, o));
  // Success ends the wizard well before its 20 s timeout.
  EXPECT_LT(base::SteadyClock::now() - started, 10s);
  auto answer = submitted.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(store_.GetSiteID().value_or(0), 9);

  // With nothing submitted, a 100 ms timeout makes RunWebWizard return false on the same port.
  o.timeout = 100ms;
  o.openBrowser = [](const std::string&) {};
  EXPECT_FALSE(RunWebWizard(store_, port, o));
}

}  // namespace
}  // namespace haldrix::setup
