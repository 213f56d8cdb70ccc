/*
 * Exercises httpclient::Client against a local TestCloud server that records each request, answers
 * per path with a fixed reply or a handler, and counts connections. The tests cover how attempts
 * are counted and logged, which outcomes are retried (5xx and connection errors) and which are
 * returned (4xx answers, bodies that break off), how Context cancellation ends waits and attempts,
 * redirects within and across origins, trimming and redaction of error text, concurrent use, the
 * body size limit, TLS verification and header key canonicalization. makeClient keeps the waits at
 * a few milliseconds so retry tests finish quickly.
 */
#include "httpclient/client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_cloud.h"

namespace haldrix::httpclient {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::Reply;

class ClientTest : public ::testing::Test {
 protected:
  // maxDelay is 4 ms, or baseDelay when that is larger, so the cap never falls below the first
  // wait.
  Client makeClient(int maxRetries, std::chrono::nanoseconds base = 1ms,
                    std::chrono::milliseconds attempt = 5s) {
    Client::Options o;
    o.maxRetries = maxRetries;
    o.baseDelay = base;
    o.maxDelay = 4ms > base ? std::chrono::nanoseconds(4ms) : base;
    o.attemptTimeout = attempt;
    return Client(o, log_.logger);
  }

  std::vector<std::string> logLines(std::string_view needle) const {
    return log_.capture->Matching(needle);
  }

  testing::TestCloud cloud_;
  testing::CapturedLogger log_;
};

// maxRetries 3 gives 4 attempts. The final error quotes the last attempt's body ("boom 4") in
// full, newline included, and keeps the per-attempt error as its cause. Each 500 logs one WARN,
// but only three DEBUG "retrying request" lines appear, starting at attempt=2, since no wait
// follows the last attempt.
TEST_F(ClientTest, ServerErrorOnEveryAttempt) {
  std::atomic<int> n{0};
  cloud_.Handle("/x", [&](const testing::RecordedRequest&) {
    return Reply{.status = 500, .body = "boom " + std::to_string(++n) + "\nfull body kept"};
  });
  const Client client = makeClient(3);
  const std::string url = cloud_.BaseURL() + "/x";
  const auto r = client.Get(Context::Background(), url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "all 4 attempts failed: HTTP 500: boom 4\nfull body kept");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Message(), "HTTP 500: boom 4\nfull body kept");
  EXPECT_EQ(cloud_.Requests("/x").size(), 4u);

  const auto warns = logLines("msg=\"server error, will retry\"");
  ASSERT_EQ(warns.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(warns[i].ends_with(
        " level=WARN msg=\"server error, will retry\" status=500 attempt=" + std::to_string(i + 1) +
        " url=" + url + "\n"))
        << warns[i];
  }
  const auto debugs = logLines("msg=\"retrying request\"");
  ASSERT_EQ(debugs.size(), 3u);
  EXPECT_NE(debugs[0].find(" level=DEBUG msg=\"retrying request\" attempt=2 delay="),
            std::string::npos);
  EXPECT_TRUE(debugs[2].ends_with(" url=" + url + "\n")) << debugs[2];
}

TEST_F(ClientTest, PostRetriesWithTheSameBodyAndContentType) {
  std::atomic<int> n{0};
  cloud_.Handle("/token", [&](const testing::RecordedRequest&) {
    return ++n == 1 ? Reply{.status = 503, .body = "busy"} : Reply{.status = 200, .body = "{}"};
  });
  const Client client = makeClient(3);
  const nlohmann::json body = {{"site_id", 7}, {"refresh_token", "r<&>"}};
  const auto r = client.Post(Context::Background(), cloud_.BaseURL() + "/token", body,
                             {{"content-type", {"text/plain"}}, {"x-trace-ID", {"a", "b"}}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  const auto reqs = cloud_.Requests("/token");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, R"({"refresh_token":"r\u003c\u0026\u003e","site_id":7})");
    EXPECT_EQ(req.Header("Content-Type"),
              (std::vector<std::string>{"application/json", "text/plain"}));
    EXPECT_EQ(req.Header("X-Trace-Id"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(req.Header("Accept").empty()) << "no headers of our own";
    EXPECT_TRUE(req.Header("User-Agent").empty());
    EXPECT_TRUE(req.Header("Expect").empty());
  }
  // This scans the raw key list, because Header lookups may ignore case: the sent key must be
  // exactly "X-Trace-Id".
  bool canonical = false;
  for (const auto& [name, value] : reqs[0].headers) {
    canonical = canonical || name == "X-Trace-Id";
  }
  EXPECT_TRUE(canonical);
}

// Status codes 4xx come back as answers after one request each, with nothing logged. Response
// header keys that differ only in case are merged under the canonical key, with their values kept
// in order.
TEST_F(ClientTest, ClientErrorsComeBackAfterOneAttemptWithoutLogging) {
  cloud_.Respond("/missing", Reply{.status = 404,
                                   .headers = {{"x-request-id", "r1"}, {"X-REQUEST-ID", "r2"}},
                                   .body = "nope"});
  cloud_.Respond("/denied", Reply{.status = 401, .body = "bad token"});
  const Client client = makeClient(3);
  const auto r = client.Get(Context::Background(), cloud_.BaseURL() + "/missing");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
  EXPECT_EQ(r->headers.at("X-Request-Id"), (std::vector<std::string>{"r1", "r2"}));
  const auto d = client.Get(Context::Background(), cloud_.BaseURL() + "/denied");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->status, 401);
  EXPECT_EQ(cloud_.Requests().size(), 2u);
  EXPECT_TRUE(log_.capture->Lines().empty());
}

// An unused port refuses the connection. With no retries there is one attempt and no wait, hence
// no log line. With two retries there are three attempts and two retry lines, but no server-error
// lines, since no status was received.
TEST_F(ClientTest, RefusedConnectionsAreRetried) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing::TestCloud::UnusedPort()) + "/x";
  const auto once = makeClient(0).Get(Context::Background(), url);
  ASSERT_FALSE(once.has_value());
  EXPECT_TRUE(once.error().Message().starts_with("all 1 attempts failed: GET \"" + url + "\": "))
      << once.error().Message();
  EXPECT_TRUE(log_.capture->Lines().empty()) << "no wait, no line";

  const auto r = makeClient(2).Get(Context::Background(), url);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("all 3 attempts failed: ")) << r.error().Message();
  EXPECT_EQ(logLines("retrying request").size(), 2u);
  EXPECT_TRUE(logLines("server error").empty());
}

// The handler cancels during the second attempt; the wait after it ends at once, so there is no
// third request, and the error is the bare context error rather than an "all N attempts failed"
// summary.
TEST_F(ClientTest, CancelDuringSecondWaitEndsWithoutAnotherAttempt) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> n{0};
  cloud_.Handle("/x", [&, cancel = cancel](const testing::RecordedRequest&) {
    if (++n == 2) {
      cancel();  // the wait that follows this attempt ends at once
    }
    return Reply{.status = 502};
  });
  const Client client = makeClient(5, 1ms);
  const auto started = std::chrono::steady_clock::now();
  const auto r = client.Get(ctx, cloud_.BaseURL() + "/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
  EXPECT_EQ(n.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Cancelling 100 ms into a 30 s reply aborts the attempt; the wrapped error ends with ": context
// canceled" and still matches ErrCanceled through Is.
TEST_F(ClientTest, CancelAbortsAnAttemptInFlight) {
  cloud_.Respond("/slow", Reply{.body = "late", .delay = 30s});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto r = makeClient(0).Get(ctx, cloud_.BaseURL() + "/slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(": context canceled")) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // With repetitions left, the next wait returns the bare context error.
  auto [ctx2, cancel2] = Context::WithTimeout(Context::Background(), 100ms);
  const auto r2 = makeClient(3).Get(ctx2, cloud_.BaseURL() + "/slow");
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().Message(), "context deadline exceeded");
  EXPECT_EQ(cloud_.Requests("/slow").size(), 2u);

  // A context that has ended already sends nothing at all; the attempt
  // fails as a cancelled one.
  auto [ended, cancelEnded] = Context::WithCancel(Context::Background());
  cancelEnded();
  const auto r3 = makeClient(3).Post(ended, cloud_.BaseURL() + "/report", "{}");
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().Message(), "context canceled");
  const auto r4 = makeClient(0).Post(ended, cloud_.BaseURL() + "/report", "{}");
  ASSERT_FALSE(r4.has_value());
  EXPECT_EQ(r4.error().Message(),
            "all 1 attempts failed: POST \"" + cloud_.BaseURL() + "/report\": context canceled");
  EXPECT_TRUE(cloud_.Requests("/report").empty());
}

// The attempt limit is 200 ms. /stall stops after 10 body bytes and outlasts it, while /cut closes
// after 10 bytes. Both come back as status 200 with an empty body and a bodyError, and each is
// requested once although one retry is allowed.
TEST_F(ClientTest, ABodyThatBreaksOffIsAnAnswerNotARetry) {
  // Headers came, the body did not: once stalled past the attempt limit,
  // once cut off by the server. Neither is retried as "no response".
  cloud_.Respond("/stall", Reply{.body = std::string(1000, 'x'), .stallAfter = 10});
  cloud_.Respond("/cut", Reply{.body = std::string(1000, 'x'), .closeAfter = 10});
  const Client client = makeClient(1, 1ms, 200ms);
  const auto started = std::chrono::steady_clock::now();
  for (const auto& [path, what] :
       {std::pair{"/stall", "timed out"}, {"/cut", "reading the body"}}) {
    const auto r = client.Get(Context::Background(), cloud_.BaseURL() + path);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "") << "never part of a body taken for the whole";
    ASSERT_TRUE(r->bodyError.has_value()) << path;
    EXPECT_NE(r->bodyError->Message().find(what), std::string::npos) << r->bodyError->Message();
    EXPECT_EQ(cloud_.Requests(path).size(), 1u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// An unparseable URL fails before any request is made, and so does a JSON body holding NaN, which
// cannot be serialized.
TEST_F(ClientTest, MalformedURLSendsNothing) {
  const auto r = makeClient(3).Get(Context::Background(), "http://[::1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("parse \"http://[::1\": ")) << r.error().Message();
  const auto p =
      makeClient(3).Post(Context::Background(), cloud_.BaseURL() + "/x", {{"v", std::nan("")}});
  EXPECT_FALSE(p.has_value());
  EXPECT_TRUE(cloud_.Requests().empty());
}

// Each Get follows the 302, so three calls make six requests, all over one connection, and only
// the final response's headers are returned.
TEST_F(ClientTest, RedirectsFollowedAndConnectionsReused) {
  cloud_.Respond("/old", Reply{.status = 302, .headers = {{"Location", "/new"}}});
  cloud_.Respond("/new", Reply{.headers = {{"Content-Type", "text/plain"}}, .body = "here"});
  const Client client = makeClient(0);
  for (int i = 0; i < 3; ++i) {
    const auto r = client.Get(Context::Background(), cloud_.BaseURL() + "/old");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "here");
    EXPECT_EQ(r->headers.at("Content-Type"), std::vector<std::string>{"text/plain"});
    EXPECT_EQ(r->headers.count("Location"), 0u) << "headers of the final response only";
  }
  EXPECT_EQ(cloud_.Requests().size(), 6u);
  EXPECT_EQ(cloud_.Connections(), 1);
}

// The error text keeps a fixed prefix, then the first 200 characters of the body, then "...". The
// echoed Authorization value, "Bearer" included, is replaced by "[redacted]" before the cut, which
// is why the text reads "echo [redacted] ppp".
TEST_F(ClientTest, ServerErrorBodiesAreCutAndCredentialsLeftOut) {
  // A server that echoes the request's credentials in a long error page.
  cloud_.Handle("/x", [](const testing::RecordedRequest& req) {
    const auto auth = req.Header("Authorization");
    return Reply{.status = 502,
                 .body = "echo " + (auth.empty() ? "" : auth[0]) + " " + std::string(500, 'p')};
  });
  const auto r = makeClient(0).Get(Context::Background(), cloud_.BaseURL() + "/x",
                                   {{"Authorization", {"Bearer sekrit-access"}}});
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().Message();
  EXPECT_TRUE(text.starts_with("all 1 attempts failed: HTTP 502: echo [redacted] ppp")) << text;
  EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
  EXPECT_EQ(text.size(), std::string_view("all 1 attempts failed: HTTP 502: ").size() + 200 + 3);
  EXPECT_TRUE(text.ends_with("p...")) << text;
}

// A POST answered with a redirect to another origin (here another port) is not followed: the
// redirect itself is returned and a warning is logged. Within the origin, 308 repeats the POST
// with its body, while 303 turns into a GET with an empty body. A GET does follow a redirect to
// another origin, but without the Authorization header. Only http and https are accepted, both for
// redirect targets and for requested URLs, where other schemes fail with "unsupported scheme".
TEST_F(ClientTest, RedirectRules) {
  testing::TestCloud other;  // another origin: another port
  other.Respond("/steal", Reply{.body = "stolen"});
  const std::string elsewhere = other.BaseURL() + "/steal";
  cloud_.Respond("/to-other", Reply{.status = 307, .headers = {{"Location", elsewhere}}});
  cloud_.Respond("/to-ftp", Reply{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}});
  cloud_.Respond("/to-file", Reply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  cloud_.Respond("/moved", Reply{.status = 308, .headers = {{"Location", "/here"}}});
  cloud_.Respond("/see-other", Reply{.status = 303, .headers = {{"Location", "/here"}}});
  cloud_.Handle("/here", [](const testing::RecordedRequest& req) {
    return Reply{.body = req.method + " " + req.body};
  });
  const Client client = makeClient(0);
  const Context& bg = Context::Background();
  const nlohmann::json token = {{"refresh_token", "rt-secret"}};

  // A POST is never re-sent to another origin: the redirect comes back as it is.
  const auto toOther = client.Post(bg, cloud_.BaseURL() + "/to-other", token);
  ASSERT_TRUE(toOther.has_value()) << toOther.error().Message();
  EXPECT_EQ(toOther->status, 307);
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_EQ(logLines("msg=\"redirect to another origin not followed\" method=POST").size(), 1u);
  // Within the origin: 308 keeps the method and body, 303 turns into a GET.
  const auto moved = client.Post(bg, cloud_.BaseURL() + "/moved", token);
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->body, R"(POST {"refresh_token":"rt-secret"})");
  const auto seeOther = client.Post(bg, cloud_.BaseURL() + "/see-other", token);
  ASSERT_TRUE(seeOther.has_value()) << seeOther.error().Message();
  EXPECT_EQ(seeOther->body, "GET ");

  // A GET may go to another host, without the credentials.
  const auto get =
      client.Get(bg, cloud_.BaseURL() + "/to-other", {{"Authorization", {"Bearer sekrit-access"}}});
  ASSERT_TRUE(get.has_value()) << get.error().Message();
  EXPECT_EQ(get->body, "stolen");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_TRUE(other.Requests()[0].Header("Authorization").empty());

  // Only http and https, asked for or redirected to.
  for (const char* path : {"/to-ftp", "/to-file"}) {
    const auto r = client.Get(bg, cloud_.BaseURL() + path);
    EXPECT_FALSE(r.has_value()) << path;
  }
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    const auto r = client.Get(bg, url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_NE(r.error().Message().find("unsupported scheme"), std::string::npos)
        << r.error().Message();
  }
}

TEST_F(ClientTest, ConcurrentCallersAndBodyLimit) {
  cloud_.Respond("/x", Reply{.body = std::string(100, 'b')});
  const Client client = makeClient(0);
  std::atomic<int> ok{0};
  {
    // Six threads share one const Client for 10 calls each; all 60 must get the full 100-byte
    // body. The jthreads join when the block ends, before the count is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          const auto r = client.Get(Context::Background(), cloud_.BaseURL() + "/x");
          ok += r.has_value() && r->body.size() == 100 ? 1 : 0;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 60);

  // With maxBodyBytes 99, a 100-byte body still gives an answer, but with an empty body and a
  // bodyError naming the limit.
  Client::Options small;
  small.maxRetries = 0;
  small.maxBodyBytes = 99;
  const auto r = Client(small, log_.logger).Get(Context::Background(), cloud_.BaseURL() + "/x");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->bodyError.has_value());
  EXPECT_NE(r->bodyError->Message().find("response body exceeds 99 bytes"), std::string::npos);
  EXPECT_EQ(r->body, "");
}

// Certificates are checked against the trust roots (here only the test CA,
// named by SSL_CERT_FILE): a trusted server works and is sent its name; a
// wrong name or an unknown issuer is refused, and nothing goes out in clear.
TEST(ClientTLSTest, CertificatesAreVerified) {
  // EnvGuard restores SSL_CERT_FILE when the test ends. For the trusted case, ServerNames shows
  // that "localhost" was sent as the TLS server name. For each refused case no request reaches the
  // handler, and no case ever opens a plaintext connection.
  const auto& pki = testing::SharedTestPKI();
  testing::TempDir dir;
  testing::WriteFile(dir / "ca.pem", pki.caPEM);
  testing::EnvGuard env;
  env.Set("SSL_CERT_FILE", (dir / "ca.pem").string());
  const struct {
    const char* what;
    const testing::Identity& identity;
    const char* error;  // empty when it must work
  } cases[] = {
      {"trusted", pki.localhost, ""},
      {"wrong host name", pki.otherHost,
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"unknown issuer", pki.unknownIssuer,
       "SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TestCloud cloud(c.identity);
    cloud.Respond("/x", Reply{.body = "hello"});
    testing::CapturedLogger log;
    Client::Options o;
    o.maxRetries = 0;
    const Client client(o, log.logger);
    const std::string url = cloud.BaseURL() + "/x";
    ASSERT_TRUE(url.starts_with("https://localhost:"));
    const auto r = client.Get(Context::Background(), url);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->body, "hello");
      EXPECT_EQ(cloud.ServerNames(), std::vector<std::string>{"localhost"});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
      EXPECT_TRUE(cloud.Requests().empty());
    }
    EXPECT_EQ(cloud.PlaintextConnections(), 0);
  }
}

// CanonicalHeaderKey uppercases the first letter and each letter after a hyphen and lowercases the
// rest, so "x_y" becomes "X_y" because an underscore is not a break. A key with a space, or an
// empty key, comes back unchanged. copyHeaders appends values under the canonical key after the
// existing ones.
TEST(CanonicalHeaderKeyTest, Forms) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-TRACE-id", "X-Trace-Id"},
      {"user-agent", "User-Agent"},
      {"a--b", "A--B"},
      {"x_y", "X_y"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
  Request req;
  req.headers["Accept"] = {"one"};
  copyHeaders(req, {{"accept", {"two", "three"}}});
  EXPECT_EQ(req.headers["Accept"], (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace haldrix::httpclient
