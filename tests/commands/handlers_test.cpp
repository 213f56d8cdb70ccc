/*
 * Drives the command handlers against a fake cloud server and a fake printer dialer, and checks
 * four things: each returned Result, the job-result reports posted back, the local cache contents
 * and the log lines. SetUp stores a refresh token and site ID, opens the cache and answers the
 * token endpoint, so every Handlers built by handlers() can get an access token before it talks to
 * the cloud. Printing goes through service_, whose dialer either refuses or hands back a SinkConn
 * that appends to the shared Sink. Sync tests replace the roster endpoint's reply before each call
 * and then read the cache's counts.
 */
#include "commands/handlers.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "printer/fixtures.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_cloud.h"

namespace haldrix::commands {

// Shows a failed comparison of results as their JSON.
std::ostream& operator<<(std::ostream& os, const Result& r) {
  // Living in Result's own namespace, not the anonymous one, lets gtest find this printer by
  // argument-dependent lookup when an EXPECT_EQ on two Results fails.
  return os << r.ToJSON().dump();
}

namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::Reply;

// SetUp answers the token path. The roster path serves both syncs, and visits add a query string
// to it, as VisitsBodies checks at its end.
constexpr const char* kToken = "/api/v1/gateway/token";
constexpr const char* kRoster = "/api/v1/gateway/roster";

// A printer connection that keeps what is written to it.
struct Sink {
  // Guards bytes and dials, which both the dialer and WriteAll update while holding it.
  std::mutex mu;
  std::string bytes;
  // Counts every dial attempt, refused ones included, so a test can prove no printer was contacted
  // at all.
  int dials = 0;
};

// WriteAll ignores its deadline and never fails, and Abort does nothing, so in these tests a print
// goes wrong only at the dial or before it.
class SinkConn final : public printer::Conn {
 public:
  explicit SinkConn(Sink& sink) : sink_(sink) {}
  base::Status WriteAll(std::string_view data, base::SteadyTime /*deadline*/) override {
    std::lock_guard lock(sink_.mu);
    sink_.bytes.append(data);
    return {};
  }
  void Abort() override {}

 private:
  // Refers to the fixture's Sink, so a connection must not outlive the fixture.
  Sink& sink_;
};

class HandlersTest : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", (sandbox_ / "config").string());
    // auth_ exchanges this refresh token at kToken. The reply below makes access-1 the bearer
    // token that the report headers later carry.
    ASSERT_TRUE(store_.StoreRefreshToken("refresh-1").has_value());
    ASSERT_TRUE(store_.StoreSiteID(7).has_value());
    ASSERT_TRUE(cache_.Open().has_value());
    cloud_.Respond(kToken, Reply{.body = R"({"access_token":"access-1","expires_in":3600})"});
  }

  // The dialer: an address that refuses, or a sink standing in for the printer.
  base::Result<std::unique_ptr<printer::Conn>> dial(const std::string& host, std::int64_t port) {
    // The count goes up before the refuse check, so refused attempts are counted too. The error
    // text is the one the PRINTER_UNREACHABLE case expects inside its message.
    std::lock_guard lock(sink_.mu);
    ++sink_.dials;
    if (refuse_) {
      return base::Fail(fmt::format("dial tcp {}:{}: connect: connection refused", host, port));
    }
    return std::make_unique<SinkConn>(sink_);
  }

  // Builds a fresh Handlers for the given base URL over the fixture's shared auth, cache, service,
  // client and logger, so tokens and cached rows carry over from one call to the next.
  Handlers handlers(const std::string& base) {
    return Handlers(base, auth_, cache_, service_, client_, log_.logger);
  }

  // Keeps only requests whose path ends with /result, which are the job-result posts.
  std::vector<testing::RecordedRequest> reports() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : cloud_.Requests()) {
      if (r.path.ends_with("/result")) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  testing::EnvGuard env_;
  testing::TestCloud cloud_;
  testing::CapturedLogger log_;
  // Two retries make three attempts in all, matching the "all 3 attempts failed" messages below;
  // the 1-2 ms delays keep the retry tests quick.
  httpclient::Client client_{{.maxRetries = 2, .baseDelay = 1ms, .maxDelay = 2ms}, log_.logger};
  credentials::Store store_{(sandbox_ / "data").string(), log_.logger};
  auth::Manager auth_{cloud_.BaseURL(), client_, store_, log_.logger};
  cache::LocalCache cache_{(sandbox_ / "data" / "gateway.db").string(), log_.logger};
  printer::Registry registry_{{config::PrinterConfig{.Name = "Front",
                                                     .IP = "192.168.1.20",
                                                     .Port = 9100,
                                                     .Model = "QL-820NWB",
                                                     .LabelSize = "62x29",
                                                     .Purpose = "badge",
                                                     .Enabled = true}}};
  Sink sink_;
  bool refuse_ = false;
  // The dial lambda drops the context and timeout and forwards only host and port to dial().
  printer::Service service_{registry_, client_, log_.logger, 5s,
                            [this](const Context&, const std::string& host, std::int64_t port,
                                   std::chrono::nanoseconds) { return dial(host, port); }};
};

TEST_F(HandlersTest, PrintBadgePrintsAndReportsCompletion) {
  // The slash in job ID "a/b" is escaped to %2F in both the raster path and the result path.
  cloud_.Respond("/api/v1/gateway/jobs/a%2Fb/raster",
                 Reply{.body = testing::BadgePNG(720, 200, 10, 10, 50, 50)});
  cloud_.Respond("/api/v1/gateway/jobs/a%2Fb/result", Reply{.status = 204});

  // The report body has null error fields and the completed status. Its headers carry JSON content
  // type, the access token from SetUp and the gateway's user agent.
  const Result r = handlers(cloud_.BaseURL())
                       .PrintBadge(Context::Background(), "a/b", {{"printer_name", "Front"}});
  EXPECT_EQ(r, Result::Ok(nlohmann::json{
                   {"printed", true}, {"message", "Badge printed"}, {"printer_name", "Front"}}));
  // Only checks that something reached the printer, not which bytes.
  EXPECT_FALSE(sink_.bytes.empty());

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/v1/gateway/jobs/a%2Fb/result");
  EXPECT_EQ(sent[0].body, R"({"error_code":null,"error_message":null,"status":"completed"})");
  EXPECT_EQ(sent[0].Header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(sent[0].Header("Authorization"), std::vector<std::string>{"Bearer access-1"});
  EXPECT_EQ(sent[0].Header("User-Agent"), std::vector<std::string>{"HALDRIX-EdgeGateway/2.0"});
}

TEST_F(HandlersTest, PrintFailuresAreReportedAndReturned) {
  // All three cases share this raster reply. No reply is set for j1/result, so the reports
  // themselves get the fake server's default answer.
  cloud_.Respond("/api/v1/gateway/jobs/j1/raster",
                 Reply{.body = testing::BadgePNG(100, 100, 0, 0, 10, 10)});
  const struct {
    const char* what;
    std::string base;
    bool refuse;
    nlohmann::json params;
    const char* code;
    const char* message;
    // downloads is false for the unknown printer, which shows that the printer is looked up before
    // the raster is fetched, so that case sends only its report.
    bool downloads;
  } cases[] = {
      {"printer unreachable", cloud_.BaseURL(), true, nlohmann::json::object(),
       "PRINTER_UNREACHABLE",
       "cannot connect to printer 192.168.1.20:9100: dial tcp 192.168.1.20:9100: connect: "
       "connection refused",
       true},
      {"no such printer",
       cloud_.BaseURL(),
       false,
       {{"printer_name", "Back"}},
       "NO_PRINTER",
       "printer \"Back\" not found or disabled",
       false},
      // The download takes the base URL as configured, the report without its slashes.
      {"trailing slashes", cloud_.BaseURL() + "//", false, nullptr, "DOWNLOAD_HTTP_ERROR",
       "badge download returned HTTP 404", true},
  };
  // Token exchanges are left out, so the difference taken around each case counts only the
  // command's own download and report.
  auto cloudRequests = [&] {
    std::size_t n = 0;
    for (const auto& req : cloud_.Requests()) {
      n += req.path == kToken ? 0 : 1;
    }
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = cloudRequests();
    // Set per case, so the dialer refuses only in the first case and connects in the later ones.
    refuse_ = c.refuse;
    const Result r = handlers(c.base).PrintBadge(Context::Background(), "j1", c.params);
    EXPECT_EQ(r, Result::Failure(c.code, c.message));
    const auto sent = reports();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().target, "/api/v1/gateway/jobs/j1/result");
    // base::WriteJSON sorts keys the same way the report body does, and error_message repeats the
    // text of the returned Result word for word.
    EXPECT_EQ(sent.back().body,
              base::WriteJSON(
                  {{"error_code", c.code}, {"error_message", c.message}, {"status", "failed"}}));
    // Only the report (and a download, when a printer was found) went out.
    EXPECT_EQ(cloudRequests() - before, c.downloads ? 2U : 1U);
  }
  // The report's 404 answer ends it quietly.
  EXPECT_TRUE(log_.capture->Matching("failed to report").empty());
}

TEST_F(HandlersTest, NoTokenMeansNothingPrintedOrReported) {
  // With the token exchange answered 401, the handler returns AUTH_FAILED with the status and body
  // in its message. It never dials, posts no report, and both syncs fail the same way without
  // fetching the roster.
  cloud_.Respond(kToken, Reply{.status = 401, .body = R"({"error":"bad token"})"});
  const Result r = handlers(cloud_.BaseURL()).PrintBadge(Context::Background(), "j1", nullptr);
  EXPECT_EQ(r.ErrorCode, "AUTH_FAILED");
  EXPECT_EQ(r.ErrorMessage, R"(token exchange HTTP 401: {"error":"bad token"})");
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(sink_.dials, 0);
  EXPECT_EQ(handlers(cloud_.BaseURL()).SyncRoster(Context::Background(), "", nullptr).ErrorCode,
            "AUTH_FAILED");
  EXPECT_EQ(handlers(cloud_.BaseURL()).SyncVisits(Context::Background(), "", nullptr).ErrorCode,
            "AUTH_FAILED");
  EXPECT_TRUE(cloud_.Requests(kRoster).empty());
}

TEST_F(HandlersTest, ReportFailuresAreLoggedOnly) {
  // The refused dial makes the print fail, so a failed report is posted. The result endpoint's 503
  // then sets off the client's retries.
  refuse_ = true;
  cloud_.Respond("/api/v1/gateway/jobs/j2/raster",
                 Reply{.body = testing::BadgePNG(100, 100, 0, 0, 10, 10)});
  cloud_.Respond("/api/v1/gateway/jobs/j2/result", Reply{.status = 503, .body = "down"});
  const Result r = handlers(cloud_.BaseURL()).PrintBadge(Context::Background(), "j2", nullptr);
  EXPECT_EQ(r.ErrorCode, "PRINTER_UNREACHABLE");
  EXPECT_EQ(reports().size(), 3U);  // the client's retries, never a repeat of ours
  // The report failure is logged exactly once, carrying the client's final error after three
  // attempts, while the command still returns the print error.
  const auto lines = log_.capture->Matching("msg=\"failed to report job result\"");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("all 3 attempts failed: HTTP 503: down"), std::string::npos);

  // A base URL that cannot make a request sends nothing.
  const auto before = cloud_.Requests().size();
  // The unclosed IPv6 bracket means no request can be built. The download fails as DOWNLOAD_FAILED
  // and the report is only logged, so the fake server's request count stays the same.
  const Result bad = handlers("http://[::1").PrintBadge(Context::Background(), "j3", nullptr);
  EXPECT_EQ(bad.ErrorCode, "DOWNLOAD_FAILED");
  EXPECT_EQ(cloud_.Requests().size(), before);
  EXPECT_EQ(log_.capture->Matching("msg=\"failed to create job result request\"").size(), 1U);
}

TEST_F(HandlersTest, RosterBodies) {
  // Each case first reseeds the cache with two rows. A failed parse must leave both rows, and a
  // success must replace them with exactly count rows; null entries in a list count as rows.
  const struct {
    std::string body;
    std::int64_t count;  // -1: ROSTER_PARSE_FAILED
    const char* error;
  } cases[] = {
      {"[]", 0, ""},
      {R"({"roster": []})", 0, ""},
      {"{}", 0, ""},
      {"null", 0, ""},
      {R"({"roster": null, "other": 1})", 0, ""},
      {R"({"roster": [{"name": "Ann", "badge_number": "7", "extra": 1}, null]})", 2, ""},
      {R"([{"person_type": "staff", "name": null}])", 1, ""},
      {R"({"roster": "x"})", -1, "roster: cannot read a JSON string as a list of entries"},
      {R"({"roster": [{"name": 7}]})", -1, "roster[0].name: cannot read a JSON number as text"},
      {R"([{"name": 7}])", -1, "cannot read a JSON array as the roster object"},
      {"[1]", -1, "cannot read a JSON array as the roster object"},
      {R"("text")", -1, "cannot read a JSON string as the roster object"},
      {"{not json", -1, "invalid JSON at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(
        cache_.SyncRoster({{"staff", "Old", "1", "t"}, {"staff", "Older", "2", "t"}}).has_value());
    cloud_.Respond(kRoster, Reply{.body = c.body});
    const Result r = handlers(cloud_.BaseURL()).SyncRoster(Context::Background(), "", nullptr);
    if (c.count < 0) {
      EXPECT_EQ(r, Result::Failure("ROSTER_PARSE_FAILED", c.error));
      EXPECT_EQ(cache_.Stats().RosterEntries, 2);
    } else {
      EXPECT_EQ(r, Result::Ok(nlohmann::json{{"synced", true}, {"count", c.count}}));
      EXPECT_EQ(cache_.Stats().RosterEntries, c.count);
    }
  }
  // Five of the cases sync zero rows: [], {"roster": []}, {}, null, and a null roster beside
  // another key.
  EXPECT_EQ(log_.capture->Matching("msg=\"roster synced\" count=0").size(), 5U);
}

TEST_F(HandlersTest, VisitsBodies) {
  // Visits fetch the same endpoint, but unlike the roster a bare [] is refused. Each case reseeds
  // one visit row so a refusal can be seen to leave it.
  const struct {
    std::string body;
    std::int64_t count;
    const char* error;
  } cases[] = {
      {"{}", 0, ""},
      {"null", 0, ""},
      {R"({"visits": [{"visitor_name": "Bo", "signed_out_at": ""}]})", 1, ""},
      {"[]", -1, "cannot read a JSON array as the visits object"},
      {R"({"visits": [{"company": false}]})", -1,
       "visits[0].company: cannot read a JSON boolean as text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(cache_.SyncVisits({{"Old", "", "", "", ""}}).has_value());
    cloud_.Respond("/api/v1/gateway/roster", Reply{.body = c.body});
    const Result r = handlers(cloud_.BaseURL()).SyncVisits(Context::Background(), "", nullptr);
    if (c.count < 0) {
      EXPECT_EQ(r, Result::Failure("VISITS_PARSE_FAILED", c.error));
      EXPECT_EQ(cache_.Stats().VisitEntries, 1);
    } else {
      EXPECT_EQ(r, Result::Ok(nlohmann::json{{"synced", true}, {"count", c.count}}));
      EXPECT_EQ(cache_.Stats().VisitEntries, c.count);
    }
  }
  const auto sent = cloud_.Requests("/api/v1/gateway/roster");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().target, "/api/v1/gateway/roster?type=visits");
}

TEST_F(HandlersTest, SyncFailureCodes) {
  // Trailing slashes on the base URL never double the path's slash.
  const std::string base = cloud_.BaseURL() + "//";
  cloud_.Respond(kRoster, Reply{.status = 404, .body = "no"});
  EXPECT_EQ(handlers(base).SyncRoster(Context::Background(), "", nullptr),
            Result::Failure("ROSTER_HTTP_ERROR", "HTTP 404"));
  EXPECT_EQ(handlers(base).SyncVisits(Context::Background(), "", nullptr),
            Result::Failure("VISITS_HTTP_ERROR", "HTTP 404"));
  // The first roster request went to the path with a single slash, despite the doubled slashes on
  // the base URL.
  EXPECT_EQ(cloud_.Requests(kRoster).front().target, "/api/v1/gateway/roster");

  // The body breaks off: one download, and the read error's own code.
  cloud_.Respond(kRoster, Reply{.body = R"({"roster":[{"name":"A"}]})", .closeAfter = 5});
  const Result cut = handlers(base).SyncRoster(Context::Background(), "", nullptr);
  EXPECT_EQ(cut.ErrorCode, "ROSTER_READ_FAILED");
  EXPECT_NE(cut.ErrorMessage.find("reading the body"), std::string::npos) << cut.ErrorMessage;
  EXPECT_EQ(handlers(base).SyncVisits(Context::Background(), "", nullptr).ErrorCode,
            "VISITS_READ_FAILED");

  cloud_.Respond(kRoster, Reply{.status = 503, .body = "busy"});
  EXPECT_EQ(handlers(base).SyncRoster(Context::Background(), "", nullptr),
            Result::Failure("ROSTER_FETCH_FAILED", "all 3 attempts failed: HTTP 503: busy"));
  EXPECT_EQ(handlers(base).SyncVisits(Context::Background(), "", nullptr).ErrorCode,
            "VISITS_FETCH_FAILED");

  cloud_.Respond(kRoster, Reply{.body = "[]"});
  // The cache is closed after a valid reply is set, so the failure can only come from the cache
  // step, not from the network or the parse.
  ASSERT_TRUE(cache_.Close().has_value());
  EXPECT_EQ(handlers(base).SyncRoster(Context::Background(), "", nullptr),
            Result::Failure("CACHE_SYNC_FAILED", "begin roster sync: cache database is not open"));
  // Failures travel in the result only.
  EXPECT_TRUE(log_.capture->Matching("level=ERROR").empty());
}

TEST(JobResultBodyTest, KeysSortedAndNullsForMissingMembers) {
  EXPECT_EQ(jobResultBody({{"printed", true}, {"message", "Badge printed"}}),
            R"({"error_code":null,"error_message":null,"status":"completed"})");
  EXPECT_EQ(
      jobResultBody(
          {{"printed", false}, {"error_code", "EMPTY_IMAGE"}, {"error_message", "a <b> & c"}}),
      R"({"error_code":"EMPTY_IMAGE","error_message":"a \u003cb\u003e \u0026 c",)"
      R"("status":"failed"})");
}

}  // namespace
}  // namespace haldrix::commands
