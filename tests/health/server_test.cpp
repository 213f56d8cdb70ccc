/*
 * Runs HttpServer on a free loopback port and talks to it with the gateway's own HTTP client, so
 * request parsing, the body limit, listen errors and stopping are tested over real sockets. The
 * handler counts its calls, answers 201 with the request body echoed, and reports method, target,
 * host and origin in an X-Seen header. For the target /slow it blocks on released_ until release_
 * is set, which lets the stop tests keep a request running. released_ is a shared_future so any
 * handler thread may wait on it.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "health/http_server.h"
#include "httpclient/client.h"
#include "support/log_capture.h"
#include "support/test_cloud.h"

namespace haldrix::health {
namespace {

using namespace std::chrono_literals;
using base::Context;

// The socket layer on a real loopback port, with the gateway's own client.
class HttpServerTest : public ::testing::Test {
 protected:
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  base::Result<httpclient::Response> send(std::string method, std::string_view path,
                                          std::string body = "", httpclient::Headers headers = {}) {
    auto request = httpclient::NewRequest(std::move(method), url(path), std::move(body));
    if (!request) {
      return base::Fail(request.error());
    }
    request->headers = std::move(headers);
    return client_.Do(Context::Background(), *request);
  }

  testing::CapturedLogger log_;
  // A 5 s limit per attempt and no retries make a closed or refused connection show up as one
  // failed call.
  httpclient::Client client_{{.attemptTimeout = 5s, .maxRetries = 0}, log_.logger};
  std::uint16_t port_ = testing::TestCloud::UnusedPort();
  std::atomic<int> calls_{0};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  // Declared last, so it is destroyed first, before the counter and promise its handler uses.
  HttpServer server_{port_, [this](const HttpRequest& r) {
                       ++calls_;
                       if (r.target == "/slow") {
                         released_.wait();
                       }
                       return HttpResponse{
                           201,
                           {{"X-Seen", fmt::format("{} {} {} {}", r.method, r.target, r.host,
                                                   r.origin.value_or("-"))}},
                           r.body};
                     }};
};

TEST_F(HttpServerTest, ServesRequestsAndLimitsBodies) {
  ASSERT_TRUE(server_.Start().has_value());
  EXPECT_EQ(server_.Port(), port_);
  // Without an Origin header the handler writes "-"; here the header is given, so it appears in
  // X-Seen.
  auto r = send("PUT", "/a/b?c=d", "payload", {{"Origin", {"http://x"}}});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "payload");
  EXPECT_EQ(r->headers["X-Seen"],
            std::vector<std::string>{fmt::format("PUT /a/b?c=d 127.0.0.1:{} http://x", port_)});

  // A body one byte over 1 MiB is answered with 413 before the handler runs, so calls_ stays at 1.
  r = send("POST", "/big", std::string(1024 * 1024 + 1, 'x'));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "{\"error\":\"request body too large\"}\n");
  EXPECT_EQ(calls_, 1);

  // The port is taken now: a second server says so.
  HttpServer second(port_, [](const HttpRequest&) { return HttpResponse{}; });
  auto st = second.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            fmt::format("listen tcp 127.0.0.1:{}: Address already in use", port_));
  HttpServer invalid(70000, [](const HttpRequest&) { return HttpResponse{}; });
  EXPECT_EQ(invalid.Start().error().Message(), "listen tcp 127.0.0.1:70000: invalid port");
}

// Stop lets a running request finish and answer, then refuses new ones.
TEST_F(HttpServerTest, StopWaitsForRunningRequests) {
  ASSERT_TRUE(server_.Start().has_value());
  auto slow = std::async(std::launch::async, [this] { return send("GET", "/slow"); });
  // Polls for up to 500 × 2 ms = 1 s until the slow request has reached the handler.
  for (int i = 0; i < 500 && calls_ == 0; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(calls_, 1);
  // An idle keep-alive connection does not hold the stop up.
  ASSERT_TRUE(send("GET", "/fast").has_value());

  // Stop gets a context with no deadline and must still be waiting after 100 ms, because /slow is
  // blocked; once it is released, both the stop and the slow request complete.
  auto stopped = std::async(std::launch::async, [this] { return server_.Stop(Context()); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  release_.set_value();
  EXPECT_TRUE(stopped.get().has_value());
  auto answer = slow.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(answer->status, 201);
  // After Stop, a new request fails to connect.
  EXPECT_FALSE(send("GET", "/after").has_value());
}

TEST_F(HttpServerTest, StopGivesUpAtItsDeadline) {
  ASSERT_TRUE(server_.Start().has_value());
  auto slow = std::async(std::launch::async, [this] { return send("GET", "/slow"); });
  for (int i = 0; i < 500 && calls_ == 0; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  // The 50 ms deadline runs out well before the releaser fires at 200 ms, so Stop returns the
  // context error and closes the blocked connection. The jthread joins at scope end, so the
  // promise is set before it is destroyed.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::jthread releaser([this] {
    std::this_thread::sleep_for(200ms);
    release_.set_value();
  });
  auto st = server_.Stop(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(slow.get().has_value());  // its connection was closed
}

}  // namespace
}  // namespace haldrix::health
