/*
 * Drives the health API's request handler directly through Server::Handle, with no socket, over a
 * real cache, credential store, INI file and printer registry inside a sandbox directory. The
 * fixture members are built in declaration order, so each can take references to earlier ones: the
 * registry is seeded from the shared config's printer list, the printer service dials through a
 * closure that reads reachable_, and the server receives all of them plus a clock closure reading
 * now_. Each test issues calls, then checks the status and the exact body text, the config
 * snapshot, the INI file on disk and the captured log lines. Because the start time is fixed,
 * uptime in the answers is always the same.
 */
#include "health/api.h"

#include <atomic>

#include <gtest/gtest.h>

#include "health/server.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace haldrix::health {
namespace {

using namespace std::chrono_literals;
using config::PrinterConfig;

// kPort and kHost must agree: call sends kHost as the Host header by default, and the host check
// accepts only the server's own port, so changing one without the other turns every default call
// into a 403.
constexpr std::uint16_t kPort = 9876;
constexpr const char* kHost = "127.0.0.1:9876";

// Every printer built here is enabled, on port 9100, with the same model, label size and purpose,
// so tests can compare whole records against printer(...) and change only the fields a request
// should touch.
PrinterConfig printer(std::string name, std::string ip, bool isDefault = false) {
  return {.Name = std::move(name),
          .IP = std::move(ip),
          .Port = 9100,
          .Model = "QL-820NWB",
          .LabelSize = "62x29",
          .Purpose = "badge",
          .IsDefault = isDefault,
          .Enabled = true};
}

// The API behind its checks, over real components in a temporary folder;
// only the printer's TCP connection and the clock are stand-ins.
class APITest : public testing::SandboxedTest {
 protected:
  // Pointing XDG_CONFIG_HOME into the sandbox keeps any lookup of the user config folder inside
  // the temporary directory; ASSERT stops the test at once if the cache cannot open, since later
  // calls read its counts.
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", (sandbox_ / "config").string());
    ASSERT_TRUE(cache_.Open().has_value());
  }

  // ConfigPath lies in the sandbox, so config_.Save writes the file that iniText reads back. The
  // order of the two printers matters: tests index Front Desk as [0] (the only default) and Lobby
  // as [1].
  static config::Config initial(const std::filesystem::path& dir) {
    config::Config c = config::Default();
    c.ConfigPath = (dir / "haldrix-gateway.ini").string();
    c.CacheDB = "/data/gateway.db";
    c.LogFile = "/data/gateway.log";
    c.Printers = {printer("Front Desk", "192.168.1.20", true), printer("Lobby", "10.0.0.9")};
    return c;
  }

  // The request fields are passed in the order Handle expects: method, target, host, origin, body.
  // A nullopt origin models a request that carries no Origin header at all.
  HttpResponse call(std::string method, std::string target, std::string body = "",
                    std::optional<std::string> origin = std::nullopt, std::string host = kHost) {
    return server_.Handle({std::move(method), std::move(target), std::move(host), std::move(origin),
                           std::move(body)});
  }

  // Each JSON answer must carry the JSON content type and end with a newline after its closing
  // brace or bracket; nlohmann::json::parse throws on malformed text, which fails the test.
  nlohmann::json json(const HttpResponse& r) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.ends_with("}\n") || r.body.ends_with("]\n")) << r.body;
    return nlohmann::json::parse(r.body);
  }

  std::string iniText() { return testing::ReadFile(sandbox_ / "haldrix-gateway.ini"); }
  // Names come back in snapshot order, so the comparison also checks that refused requests left
  // the order alone.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : config_.Snapshot().Printers) {
      out.push_back(p.Name);
    }
    return out;
  }

  testing::EnvGuard env_;
  testing::CapturedLogger log_;
  // maxRetries 0 gives each client call a single attempt.
  httpclient::Client client_{{.maxRetries = 0}, log_.logger};
  cache::LocalCache cache_{(sandbox_ / "gateway.db").string(), log_.logger};
  config::SharedConfig config_{initial(sandbox_.Path())};
  printer::Registry registry_{config_.Snapshot().Printers};
  // Atomic because the dial closure reads it on whatever thread the service runs the check;
  // setting it to false makes the next dial fail.
  std::atomic<bool> reachable_{true};
  // The 5 s duration and the dial closure go to the service. When reachable_ is false the closure
  // returns the error text "dial tcp host:port: i/o timeout"; otherwise it returns an empty
  // connection pointer, which the test-printer route reports as reachable.
  printer::Service service_{
      registry_, client_, log_.logger, 5s,
      [this](const base::Context&, const std::string& host, std::int64_t port,
             std::chrono::nanoseconds) -> base::Result<std::unique_ptr<printer::Conn>> {
        if (!reachable_) {
          return base::Fail(fmt::format("dial tcp {}:{}: i/o timeout", host, port));
        }
        return std::unique_ptr<printer::Conn>();
      }};
  credentials::Store creds_{(sandbox_ / "data").string(), log_.logger};
  // started_ sits 1000 h past the steady clock's epoch and now_ 59,900 ms later; uptime is
  // reported in whole seconds, so 59.9 s shows as 59.
  base::SteadyTime started_ = base::SteadyTime{} + 1000h;
  std::atomic<base::SteadyTime> now_{started_ + 59900ms};
  // Tests reach this server only through Handle. The connectionState closure always yields
  // "connected", which the status answer reports under "connection".
  Server server_{kPort,
                 {.connectionState = [] { return std::string("connected"); },
                  .cache = cache_,
                  .printers = registry_,
                  .service = service_,
                  .creds = creds_,
                  .config = config_,
                  .version = "2.1.41",
                  .started = started_,
                  .logger = log_.logger,
                  .now = [this] { return now_.load(); }}};
};

// /api/status and /health answer alike, and POST is accepted as well as GET. One roster row gives
// cache_roster 1; only the length of cache_last_sync is checked, because its value depends on when
// SyncRoster ran.
TEST_F(APITest, Status) {
  ASSERT_TRUE(cache_.SyncRoster({{"staff", "Ann", "1", "t"}}).has_value());
  for (const char* path : {"/api/status", "/health"}) {
    const auto r = call("POST", path);
    ASSERT_EQ(r.status, 200);
    const auto body = json(r);
    EXPECT_EQ(body["uptime_seconds"], 59);
    EXPECT_EQ(body["cache_roster"], 1);
    EXPECT_EQ(body["cache_last_sync"].get<std::string>().size(), 19U);
  }
  // Keys come out in alphabetical order, so the raw body can be compared as fixed text:
  // cache_visits and config_version are 0 because nothing was recorded or changed, and
  // printer_count 2 matches the two printers from initial.
  const auto r = call("GET", "/api/status");
  EXPECT_TRUE(r.body.starts_with(
      R"({"api_url":"https://cloud.haldrix.com","auto_start":true,"cache_last_sync":")"))
      << r.body;
  EXPECT_NE(r.body.find(R"("cache_visits":0,"config_version":0,"connection":"connected",)"
                        R"("log_level":"INFO","printer_count":2,"printers":[{"enabled":true,)"
                        R"("ip":"192.168.1.20","is_default":true,"label_size":"62x29",)"
                        R"("model":"QL-820NWB","name":"Front Desk","port":9100,)"
                        R"("purpose":"badge"},)"),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(r.body.ends_with(R"("status":"ok","uptime_seconds":59,"version":"2.1.41"})"
                               "\n"))
      << r.body;
}

// Any method on "/" or on a path outside /api gets the dashboard page with status 200. A known API
// path with the wrong method gets 405 and an empty body. An empty printer name gets 400, an
// unknown one 404. A bad percent escape such as %zz fails decoding with 400. The test-printer 404
// body escapes the quotes around the name.
TEST_F(APITest, RoutesAndMethods) {
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: the page
  } cases[] = {
      {"GET", "/status.txt", 200, nullptr},
      {"DELETE", "/", 200, nullptr},
      {"GET", "/api/printers/", 400, "{\"error\":\"missing printer name\"}\n"},
      {"GET", "/api/printers/Lobby", 405, ""},
      {"POST", "/api/printers/Nowhere", 404, "{\"error\":\"printer not found\"}\n"},
      {"DELETE", "/api/printers", 405, ""},
      {"POST", "/api/settings", 405, ""},
      {"DELETE", "/api/credentials", 405, ""},
      {"GET", "/api/test-printer", 400, "{\"error\":\"missing ?name=\"}\n"},
      {"GET", "/api/test-printer?name=", 400, "{\"error\":\"missing ?name=\"}\n"},
      {"GET", "/api/test-printer?name=Back", 404,
       "{\"message\":\"printer \\\"Back\\\" not found or disabled\",\"reachable\":false}\n"},
      {"GET", "/api/%zz", 400, "{\"error\":\"invalid request path\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body == nullptr) {
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
      EXPECT_EQ(r.body, DashboardPage());
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The page is compared byte for byte above, so this only checks that it contains its title.
  EXPECT_NE(DashboardPage().find("HALDRIX Edge Gateway"), std::string_view::npos);
}

// The name parameter decodes "+" and "%20" to a space alike, and other query parameters are
// ignored. An unreachable printer still answers 200: the message joins "cannot reach ip:port: "
// with the dial error.
TEST_F(APITest, PrinterTest) {
  auto r = call("GET", "/api/test-printer?name=Front+Desk");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r)["reachable"], true);
  reachable_ = false;
  r = call("GET", "/api/test-printer?x=1&name=Front%20Desk");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(r)["message"],
            "cannot reach 192.168.1.20:9100: dial tcp 192.168.1.20:9100: i/o timeout");
}

// A port given as a string fails JSON decoding (400), not validation (422). A loopback address is
// refused. The name clash is checked without regard to letter case, since "LOBBY" hits Lobby. A
// name with a backtick, newlines and quotes is refused. A port out of range is refused with its
// number echoed.
TEST_F(APITest, AddPrinter) {
  const struct {
    const char* body;
    int status;
    const char* answer;
  } refused[] = {
      {"not json", 400, R"({"error":"invalid JSON"})"},
      {R"({"name": "X", "ip_address": "10.0.0.1", "port": "9100"})", 400,
       R"({"error":"invalid JSON"})"},
      {R"({"name": "X"})", 422, R"({"error":"name and ip_address are required"})"},
      {R"({"name": "", "ip_address": "10.0.0.1"})", 422,
       R"({"error":"name and ip_address are required"})"},
      {R"({"name": "X", "ip_address": "127.0.0.1"})", 422, nullptr},
      {R"({"name": "LOBBY", "ip_address": "10.0.0.1"})", 409,
       R"({"error":"printer with that name already exists"})"},
      {R"({"name": "a`\n\"\"\"\nb", "ip_address": "10.0.0.1"})", 422, nullptr},
      {R"({"name": "X", "ip_address": "10.0.0.1", "port": 70000})", 422,
       R"({"error":"invalid printer port 70000"})"},
      {R"({"name": "X", "ip_address": "10.0.0.1", "port": -2})", 422,
       R"({"error":"invalid printer port -2"})"},
  };
  // Saving first makes the INI file exist, so the text captured here lets the check after the loop
  // prove that no refused request wrote anything.
  ASSERT_TRUE(config_.Save().has_value());
  const std::string before = iniText();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const auto r = call("POST", "/api/printers", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.answer != nullptr) {
      EXPECT_EQ(r.body, std::string(c.answer) + "\n");
    }
  }
  EXPECT_EQ(iniText(), before);
  EXPECT_EQ(names(), (std::vector<std::string>{"Front Desk", "Lobby"}));

  // Defaults filled in, enabled whatever the body says, the only default.
  const auto r = call("POST", "/api/printers",
                      R"({"name": "<b>x</b>/1", "ip_address": "10.0.0.7", "is_enabled": false,
                          "is_default": true, "uuid": "u-9", "unknown": [1]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body,
            "{\"message\":\"printer added\",\"name\":\"\\u003cb\\u003ex\\u003c/b\\u003e/1\"}\n");
  const auto list = config_.Snapshot().Printers;
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[2], (PrinterConfig{.UUID = "u-9",
                                    .Name = "<b>x</b>/1",
                                    .IP = "10.0.0.7",
                                    .Port = 9100,
                                    .Model = "QL-820NWB",
                                    .LabelSize = "62x29",
                                    .Purpose = "badge",
                                    .IsDefault = true,
                                    .Enabled = true}));
  EXPECT_FALSE(list[0].IsDefault);
  EXPECT_EQ(registry_.List(), list);
  // The section header uses the name verbatim, lines end in CRLF, and keys are padded to one
  // column.
  EXPECT_NE(iniText().find("[printer.<b>x</b>/1]\r\nname       = <b>x</b>/1\r\nip         = "
                           "10.0.0.7\r\n"),
            std::string::npos)
      << iniText();
  EXPECT_EQ(log_.capture->Matching("msg=\"printer added\"").size(), 1U);

  const auto get = call("GET", "/api/printers");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(json(get)[2]["uuid"], "u-9");
}

// Printers are looked up by name in the path without regard to letter case. A refused update
// leaves the whole record unchanged, including the name sent in the same body.
TEST_F(APITest, UpdateAndDeletePrinter) {
  // A bad address changes nothing.
  auto r = call("PUT", "/api/printers/lobby", R"({"ip_address": "8.8.8.8", "name": "New"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(config_.Snapshot().Printers[1], printer("Lobby", "10.0.0.9"));

  r = call("PUT", "/api/printers/lobby", R"({"port": 70000})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "{\"error\":\"invalid printer port 70000\"}\n");

  // Port 0 or below, empty texts and is_enabled leave things as they are.
  r = call("PUT", "/api/printers/LOBBY",
           R"({"port": -3, "model": "", "is_enabled": false, "is_default": false,
               "label_size": "29x90"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"message\":\"printer updated\"}\n");
  PrinterConfig want = printer("Lobby", "10.0.0.9");
  want.LabelSize = "29x90";
  EXPECT_EQ(config_.Snapshot().Printers[1], want);

  // Renaming onto another printer's name is allowed; lookups find the first.
  r = call("PUT", "/api/printers/Lobby", R"({"name": "front desk", "is_default": true})");
  ASSERT_EQ(r.status, 200);
  auto list = config_.Snapshot().Printers;
  EXPECT_FALSE(list[0].IsDefault);
  EXPECT_TRUE(list[1].IsDefault);
  EXPECT_EQ(list[1].Name, "front desk");
  r = call("PUT", "/api/printers/FRONT%20DESK", R"({"port": 9200})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(config_.Snapshot().Printers[0].Port, 9200);

  // A lookup by name takes the first match regardless of letter case.
  r = call("DELETE", "/api/printers/front%20desk");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"printer deleted\"}\n");
  list = config_.Snapshot().Printers;
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].Name, "front desk");
  EXPECT_TRUE(list[0].IsDefault);
  r = call("DELETE", "/api/printers/front%20desk");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(config_.Snapshot().Printers.empty());
  EXPECT_TRUE(registry_.List().empty());
  EXPECT_EQ(iniText().find("[printer."), std::string::npos);
  // The first match by letter case went first.
  EXPECT_EQ(log_.capture->Matching("msg=\"printer deleted\" name=\"Front Desk\"").size(), 1U);
  EXPECT_EQ(log_.capture->Matching("msg=\"printer deleted\" name=\"front desk\"").size(), 1U);
}

// A body of null is accepted as no change, yet it is still saved and logged. An empty api_url
// keeps the old value and unknown keys are ignored. A body that is not an object, or is not valid
// JSON, is refused as invalid JSON. The two refused URLs leave APIUrl unchanged and write no log
// line, so exactly two "settings updated" lines remain.
TEST_F(APITest, Settings) {
  auto r = call("GET", "/api/settings");
  EXPECT_EQ(
      r.body,
      "{\"api_url\":\"https://cloud.haldrix.com\",\"auto_start\":true,\"log_level\":\"INFO\"}\n");
  r = call("PUT", "/api/settings", "null");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"settings saved\"}\n");
  EXPECT_NE(iniText().find("log_level = INFO"), std::string::npos);

  r = call("PUT", "/api/settings",
           R"({"log_level": "DEBUG", "auto_start": false, "api_url": "", "other": 1})");
  EXPECT_EQ(r.status, 200);
  auto c = config_.Snapshot();
  EXPECT_EQ(c.LogLevel, "DEBUG");
  EXPECT_FALSE(c.AutoStart);
  EXPECT_EQ(c.APIUrl, "https://cloud.haldrix.com");
  EXPECT_NE(iniText().find("log_level = DEBUG"), std::string::npos);

  for (const char* bad : {"[1]", "\"x\"", "{"}) {
    EXPECT_EQ(call("PUT", "/api/settings", bad).body, "{\"error\":\"invalid JSON\"}\n");
  }
  r = call("PUT", "/api/settings", R"({"api_url": "a`\n\"\"\"\nb"})");
  EXPECT_EQ(r.status, 422);
  r = call("PUT", "/api/settings", R"({"api_url": "http://cloud.example"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("refused: an https URL is needed"), std::string::npos) << r.body;
  EXPECT_EQ(config_.Snapshot().APIUrl, "https://cloud.haldrix.com");
  EXPECT_EQ(log_.capture->Matching("msg=\"settings updated\"").size(), 2U);
}

// MaskSecret shows eight bullets for any secret of 12 characters or fewer; longer ones keep the
// first 6 and last 6 characters around six bullets. For example, "abcdefghijklm" (13 characters)
// becomes "abcdef" + bullets + "hijklm".
TEST_F(APITest, Credentials) {
  const struct {
    const char* token;
    const char* shown;
  } masks[] = {
      {"", "••••••••"},
      {"abcdefghijkl", "••••••••"},
      {"abcdefghijklm", "abcdef••••••hijklm"},
      {"0123456789012345678901234567890123456789", "012345••••••456789"},
  };
  for (const auto& m : masks) {
    EXPECT_EQ(MaskSecret(m.token), m.shown);
  }
  auto r = call("GET", "/api/credentials");
  EXPECT_EQ(r.body,
            "{\"hmac_secret\":\"••••••••\",\"refresh_token\":\"••••••••\",\"site_id\":0}\n");

  // A site_id sent as a string is ignored. A null body, an empty token and site_id 0 all count as
  // no fields. An array is refused as invalid JSON. A site_id of 7.9 is stored as 7, so the
  // fractional part is dropped. A 20-character secret is masked to its first and last six.
  const struct {
    const char* body;
    int status;
    const char* answer;
  } puts[] = {
      {R"({"site_id": "7"})", 422, R"({"error":"no fields to update"})"},
      {"null", 422, R"({"error":"no fields to update"})"},
      {R"({"refresh_token": "", "site_id": 0})", 422, R"({"error":"no fields to update"})"},
      {"[]", 400, R"({"error":"invalid JSON"})"},
      {R"({"site_id": 7.9})", 200,
       "{\"message\":\"credentials updated \u2014 restart gateway to apply\"}"},
      {R"({"refresh_token": "0123456789012345678901234567890123456789",
           "hmac_secret": "s3cr3t-s3cr3t-s3cr3t"})",
       200, nullptr},
  };
  for (const auto& p : puts) {
    SCOPED_TRACE(p.body);
    r = call("PUT", "/api/credentials", p.body);
    EXPECT_EQ(r.status, p.status);
    if (p.answer != nullptr) {
      EXPECT_EQ(r.body, std::string(p.answer) + "\n");
    }
  }
  EXPECT_EQ(creds_.GetSiteID().value_or(0), 7);
  r = call("GET", "/api/credentials");
  EXPECT_EQ(r.body,
            "{\"hmac_secret\":\"s3cr3t••••••s3cr3t\",\"refresh_token\":\"012345••••••456789\","
            "\"site_id\":7}\n");
  EXPECT_EQ(log_.capture->Matching("msg=\"site ID updated via dashboard\" site_id=7").size(), 1U);
  // No captured log line may contain either raw secret, even though both were saved and the site
  // ID change was logged.
  for (const auto& line : log_.capture->Lines()) {
    EXPECT_EQ(line.find("0123456789012345678901234567890123456789"), std::string::npos);
    EXPECT_EQ(line.find("s3cr3t-s3cr3t-s3cr3t"), std::string::npos);
  }
}

// Requests from other sites' pages change nothing.
TEST_F(APITest, ForeignHostsAndOriginsAreRefused) {
  ASSERT_TRUE(config_.Save().has_value());
  const std::string ini = iniText();
  const struct {
    const char* method;
    const char* target;
    const char* host;
    std::optional<std::string> origin;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"GET", "/api/status", "evil.example:9876", std::nullopt, "forbidden host"},
      {"GET", "/", "127.0.0.1", std::nullopt, "forbidden host"},
      {"GET", "/", "", std::nullopt, "forbidden host"},
      {"PUT", "/api/credentials", "localhost:9876", "http://evil.example", "forbidden origin"},
      {"POST", "/api/printers", kHost, "http://127.0.0.1:9877", "forbidden origin"},
      {"DELETE", "/api/printers/Lobby", kHost, "null", "forbidden origin"},
      {"PUT", "/api/settings", kHost, "https://127.0.0.1:9876", "forbidden origin"},
      {"GET", "/api/credentials", kHost, "http://evil.example", nullptr},
      {"GET", "/api/status", "localhost:9876", "http://localhost:9876", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.host);
    const auto r = call(c.method, c.target,
                        R"({"refresh_token": "stolen", "name": "X", "ip_address": "10.0.0.1",
                            "log_level": "DEBUG"})",
                        c.origin, c.host);
    if (c.error != nullptr) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, fmt::format("{{\"error\":\"{}\"}}\n", c.error));
    } else {
      EXPECT_NE(r.status, 403);
    }
  }
  EXPECT_EQ(iniText(), ini);
  EXPECT_FALSE(creds_.GetRefreshToken().has_value());

  // The page's own requests (same origin) go through.
  const auto r = call("PUT", "/api/settings", R"({"log_level": "WARN"})",
                      std::string("http://127.0.0.1:9876"));
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace haldrix::health
