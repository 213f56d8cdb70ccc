// The real gateway executable against the development cloud and virtual
// printers, as a site runs it, with the faults a site meets. Each test
// process first moves into a network namespace of its own (loopback only)
// and puts its printers in a second one, joined by a veth pair on a private
// /30: the gateway refuses loopback printers by design. Needs root.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include "dev-cloud/badge.h"
#include "dev-cloud/cloud.h"
#include "httpclient/client.h"
#include "logging/logger.h"
#include "printer/image.h"
#include "printer/raster.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace haldrix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kGateway = HALDRIX_GATEWAY_EXE;
constexpr const char* kVirtualPrinter = HALDRIX_VIRTUAL_PRINTER_EXE;
constexpr const char* kHostIP = "10.213.77.1";
constexpr const char* kPrinterIP = "10.213.77.2";
constexpr const char* kCompleted =
    R"({"error_code":null,"error_message":null,"status":"completed"})";

std::string findIP() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) {
      return p;
    }
  }
  return {};
}

// This process in a fresh network namespace, and a printer namespace joined
// to it; set up once, before any thread starts.
class Network : public ::testing::Environment {
 public:
  void SetUp() override {
    ip_ = findIP();
    if (::geteuid() != 0 || ip_.empty()) {
      error_ = "needs root and iproute2 to create network namespaces";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      error_ = fmt::format("cannot create a network namespace: {}", std::strerror(errno));
      return;
    }
    ns_ = fmt::format("hxe2e{}", ::getpid());
    const std::string ipq = ip_;
    for (const std::string& cmd :
         {fmt::format("{} link set lo up", ipq), fmt::format("{} netns add {}", ipq, ns_),
          fmt::format("{} link add hxa type veth peer name hxb", ipq),
          fmt::format("{} link set hxb netns {}", ipq, ns_),
          fmt::format("{} addr add {}/30 dev hxa", ipq, kHostIP),
          fmt::format("{} link set hxa up", ipq),
          fmt::format("{} netns exec {} {} addr add {}/30 dev hxb", ipq, ns_, ipq, kPrinterIP),
          fmt::format("{} netns exec {} {} link set hxb up", ipq, ns_, ipq),
          fmt::format("{} netns exec {} {} link set lo up", ipq, ns_, ipq)}) {
      if (std::system(cmd.c_str()) != 0) {
        error_ = "network set-up failed: " + cmd;
        return;
      }
    }
    ready_ = true;
  }
  void TearDown() override {
    if (!ns_.empty()) {
      (void)std::system(fmt::format("{} netns del {} 2>/dev/null", ip_, ns_).c_str());
    }
  }

  static Network* instance;
  bool ready_ = false;
  std::string error_;
  std::string ip_;
  std::string ns_;
};

Network* Network::instance = nullptr;

// A virtual printer in the printer namespace.
class Printer {
 public:
  Printer(const fs::path& out, int port, const std::string& mode)
      : out_(out),
        proc_(Network::instance->ip_,
              {"netns", "exec", Network::instance->ns_, kVirtualPrinter, "--listen", kPrinterIP,
               "--port", std::to_string(port), "--out", out.string(), "--mode", mode},
              {"PATH=/usr/bin:/bin"}) {}

  // "virtual printer listening on …", or in refuse mode "… not listening …".
  bool Ready() { return proc_.WaitForOutput("listening", 10s); }
  // Waits (up to ten seconds) until `n` labels are written, then counts them:
  // the printer writes a label after the gateway has closed the connection.
  int Labels(int n) {
    for (int i = 0; i < 200 && Labels() < n; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return Labels();
  }
  // Labels received whole, in order.
  [[nodiscard]] int Labels() const {
    int n = 0;
    while (fs::exists(Label(n + 1))) {
      ++n;
    }
    return n;
  }
  [[nodiscard]] fs::path Label(int n) const { return out_ / fmt::format("label-{:04d}.bin", n); }
  testing::Process& Proc() { return proc_; }

 private:
  fs::path out_;
  testing::Process proc_;
};

json printerEntry(const std::string& name, int port, bool isDefault) {
  return {{"uuid", "uuid-" + name},   {"name", name},
          {"ip_address", kPrinterIP}, {"port", port},
          {"model", "QL-820NWB"},     {"label_size", "62mm"},
          {"purpose", "badge"},       {"is_default", isDefault},
          {"is_enabled", true}};
}

class GatewayE2E : public testing::SandboxedTest {
 protected:
  void SetUp() override {
    if (Network::instance == nullptr || !Network::instance->ready_) {
      GTEST_SKIP() << "skipped: "
                   << (Network::instance != nullptr ? Network::instance->error_ : "no network");
    }
    cloud_ = std::make_unique<devcloud::DevCloud>(devcloud::CloudOptions{.record = true});
    cloud_->SetPrinters(json::array({printerEntry("Front Desk", 9100, true)}));
    cloud_->SetRoster(devcloud::SampleRoster());
    cloud_->SetVisits(devcloud::SampleVisits());
    const auto site = cloud_->Site();
    testing::Process provision(kGateway,
                               {"--provision=" + site.refreshToken, "--hmac=" + site.hmacSecret,
                                fmt::format("--site-id={}", site.siteId)},
                               env());
    ASSERT_EQ(provision.Wait(20s), 0) << provision.Err();
    healthPort_ = devcloud::Server::UnusedPort();
    testing::WriteFile(
        configPath(), fmt::format("[connection]\napi_url = {}\n"
                                  "[printer.front_desk]\nname = Front Desk\nip = {}\nport = 9100\n"
                                  "is_default = true\n"
                                  "[local]\nlog_file = {}\ncache_db = {}\n"
                                  "[health]\nport = {}\n",
                                  cloud_->BaseURL(), kPrinterIP, logPath(), dbPath(), healthPort_));
  }

  // After every run: no secret the cloud handed out shows in any log.
  void TearDown() override {
    if (!cloud_ || !gateway_) {
      return;
    }
    gateway_->Signal(SIGKILL);
    (void)gateway_->Wait(5s);
    std::string logs = gateway_->Out() + gateway_->Err();
    for (const auto& entry : fs::recursive_directory_iterator(sandbox_.Path())) {
      if (entry.is_regular_file() && entry.path().extension() == ".log") {
        logs += testing::ReadFile(entry.path());
      }
    }
    EXPECT_FALSE(logs.empty());
    for (const auto& secret : cloud_->Secrets()) {
      EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret is in the log";
    }
  }

  std::vector<std::string> env() const {
    return {"HOME=" + sandbox_.Path().string(), "XDG_CONFIG_HOME=" + (sandbox_ / "config").string(),
            "PATH=/usr/bin:/bin"};
  }
  std::string configPath() const { return (sandbox_ / "gw.ini").string(); }
  std::string logPath() const { return (sandbox_ / "gateway.log").string(); }
  std::string dbPath() const { return (sandbox_ / "gateway.db").string(); }
  std::string log() const { return testing::ReadFile(logPath()); }

  std::unique_ptr<Printer> startPrinter(int port, const std::string& mode,
                                        const std::string& name = "labels") {
    auto p = std::make_unique<Printer>(sandbox_ / name, port, mode);
    EXPECT_TRUE(p->Ready()) << p->Proc().Out() << p->Proc().Err();
    return p;
  }

  // Starts the gateway in service mode and waits until the cloud has it.
  void startGateway() {
    const int before = cloud_->Sessions();
    gateway_ = std::make_unique<testing::Process>(
        kGateway, std::vector<std::string>{"--service", "--config=" + configPath()}, env());
    ASSERT_TRUE(cloud_->WaitUntil([&] { return cloud_->Sessions() > before; }, 30s))
        << gateway_->Err() << log();
  }

  // The job's results as the cloud received them, waiting up to `limit`
  // for the first.
  std::vector<std::string> resultsFor(const std::string& job, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    cloud_->WaitUntil(
        [&] {
          out.clear();
          for (const auto& r : cloud_->Results()) {
            if (r.jobID == job) {
              out.push_back(r.body);
            }
          }
          return !out.empty();
        },
        limit);
    return out;
  }
  std::string resultOf(const std::string& job) {
    auto all = resultsFor(job, 30s);
    EXPECT_EQ(all.size(), 1U) << job;
    return all.empty() ? std::string() : all.front();
  }

  json dashboard(const std::string& path) {
    const logging::Logger quiet(logging::Level::Error, logging::StderrWriter());
    httpclient::Client client({.attemptTimeout = 5s, .maxRetries = 0}, quiet);
    const auto r = client.Get(base::Context::Background(),
                              fmt::format("http://127.0.0.1:{}{}", healthPort_, path),
                              {{"Host", {fmt::format("127.0.0.1:{}", healthPort_)}}});
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  }

  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }
  bool waitForRows(const std::string& sql, const std::vector<std::string>& want) {
    for (int i = 0; i < 200; ++i) {
      if (column(sql) == want) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<devcloud::DevCloud> cloud_;
  std::unique_ptr<testing::Process> gateway_;
  std::int64_t healthPort_ = 0;
};

TEST_F(GatewayE2E, PrintsSyncsTakesSettingsAndStopsInOrder) {
  auto device = startPrinter(9100, "normal");
  // The token endpoint fails twice before it answers: the client retries.
  cloud_->FailTokenRequests(2, 503);
  startGateway();
  EXPECT_EQ(cloud_->server().Requests("/api/v1/gateway/token").size(), 3U);

  // A badge, byte for byte as the printer must receive it.
  const std::string job = cloud_->PrintBadge("Ada Lovelace");
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(resultOf(job), kCompleted);
  ASSERT_EQ(device->Labels(1), 1);
  const auto image = printer::DecodeImage(devcloud::RenderBadge("Ada Lovelace", job));
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(testing::ReadFile(device->Label(1)) == printer::BrotherQLRaster(*image));
  EXPECT_TRUE(device->Proc().WaitForOutput("job 1: ", 5s));
  EXPECT_NE(device->Proc().Out().find(" ok -> "), std::string::npos) << device->Proc().Out();

  // Roster and visits land in gateway.db.
  ASSERT_FALSE(cloud_->SyncRoster().empty());
  ASSERT_FALSE(cloud_->SyncVisits().empty());
  EXPECT_TRUE(
      waitForRows("SELECT name FROM roster ORDER BY name", {"Alan Turing", "Grace Hopper"}));
  EXPECT_TRUE(waitForRows("SELECT visitor_name || '/' || company FROM visits",
                          {"Ada Lovelace/Analytical Engines"}));

  // A settings push replaces the printer list.
  cloud_->SetPrinters(json::array({printerEntry("Lobby", 9100, true)}));
  ASSERT_TRUE(cloud_->PushSettings());
  const std::string lobby = cloud_->PrintBadge("Grace Hopper", {{"printer_name", "Lobby"}});
  EXPECT_EQ(resultOf(lobby), kCompleted);
  const std::string gone = cloud_->PrintBadge("Alan Turing", {{"printer_name", "Front Desk"}});
  EXPECT_EQ(
      resultOf(gone),
      R"({"error_code":"NO_PRINTER","error_message":"printer \"Front Desk\" not found or disabled","status":"failed"})");
  EXPECT_EQ(device->Labels(2), 2);

  const json status = dashboard("/api/status");
  EXPECT_EQ(status.value("connection", ""), "connected") << status.dump();
  const json printers = dashboard("/api/printers");
  EXPECT_NE(printers.dump().find("\"Lobby\""), std::string::npos) << printers.dump();

  gateway_->Signal(SIGTERM);
  EXPECT_EQ(gateway_->Wait(15s), 0) << gateway_->Err();
  const std::string text = log();
  const auto signal = text.find("msg=\"service stop signal received\"");
  const auto shutting = text.find("msg=\"shutting down\"");
  ASSERT_NE(signal, std::string::npos) << text;
  ASSERT_NE(shutting, std::string::npos) << text;
  EXPECT_LT(signal, shutting);

  // The refresh token was rotated and stored: the next start uses the new one.
  const std::string rotated = cloud_->Site().refreshToken;
  startGateway();
  const auto tokens = cloud_->server().Requests("/api/v1/gateway/token");
  EXPECT_EQ(json::parse(tokens.back().body).value("refresh_token", ""), rotated);
}

TEST_F(GatewayE2E, ACommandOutlivesTheConnectionAndIsReportedOnce) {
  auto device = startPrinter(9100, "normal");
  startGateway();
  cloud_->DelayBadgeDownloads(1500ms);
  const std::string job = cloud_->PrintBadge("Ada Lovelace");
  ASSERT_TRUE(cloud_->WaitUntil([&] { return cloud_->BadgeDownloads() == 1; }, 10s));
  cloud_->DropConnection();
  EXPECT_EQ(resultOf(job), kCompleted);
  // Back-off after a connected attempt: about a second.
  EXPECT_TRUE(
      cloud_->WaitUntil([&] { return cloud_->Sessions() >= 2 && cloud_->Connected(); }, 15s));
  cloud_->DelayBadgeDownloads(0ms);
  const std::string next = cloud_->PrintBadge("Grace Hopper");
  EXPECT_EQ(resultOf(next), kCompleted);
  EXPECT_EQ(resultsFor(job, 0ms).size(), 1U);
  EXPECT_EQ(device->Labels(2), 2);
}

TEST_F(GatewayE2E, PrinterAndCloudFaultsAreReportedAndNothingUnsignedRuns) {
  auto device = startPrinter(9100, "normal");
  cloud_->SetPrinters(json::array(
      {printerEntry("Front Desk", 9100, true), printerEntry("Switched Off", 9101, false)}));
  startGateway();

  // Nothing listens on the second printer's port.
  const json refused =
      json::parse(resultOf(cloud_->PrintBadge("Ada", {{"printer_name", "Switched Off"}})));
  EXPECT_EQ(refused.value("status", ""), "failed");
  EXPECT_EQ(refused.value("error_code", ""), "PRINTER_UNREACHABLE");
  EXPECT_TRUE(refused.value("error_message", "")
                  .starts_with(fmt::format("cannot connect to printer {}:9101: ", kPrinterIP)))
      << refused.dump();

  // The badge download breaks off in the middle of the body.
  cloud_->BreakBadgeDownloads(1);
  EXPECT_EQ(
      resultOf(cloud_->PrintBadge("Grace")),
      R"({"error_code":"EMPTY_IMAGE","error_message":"empty or unreadable badge image","status":"failed"})");

  // Tampered and unsigned commands do nothing: the valid command after them
  // is the only one downloaded, printed and reported.
  const int downloads = cloud_->BadgeDownloads();
  const std::string tampered = cloud_->PrintBadge("Mallory", {}, devcloud::Signing::Tampered);
  const std::string unsigned_ = cloud_->PrintBadge("Mallory", {}, devcloud::Signing::Missing);
  const std::string roster = cloud_->SyncRoster(devcloud::Signing::Tampered);
  const std::string valid = cloud_->PrintBadge("Alan");
  EXPECT_EQ(resultOf(valid), kCompleted);
  EXPECT_TRUE(resultsFor(tampered, 0ms).empty());
  EXPECT_TRUE(resultsFor(unsigned_, 0ms).empty());
  EXPECT_EQ(cloud_->BadgeDownloads(), downloads + 1);
  EXPECT_EQ(device->Labels(1), 1);
  EXPECT_TRUE(column("SELECT name FROM roster").empty());
  const std::string text = log();
  std::size_t rejected = 0;
  for (auto at = text.find("HMAC verification failed"); at != std::string::npos;
       at = text.find("HMAC verification failed", at + 1)) {
    ++rejected;
  }
  EXPECT_EQ(rejected, 3U) << text;
}

// A printer that accepts and never reads. The job's write runs into the
// print time-out (60 s) while the command's own time limit (also 60 s, from
// the command's start) ends the command first, so the report of such a job
// is lost, logged, and nothing reaches the printer. A stop signal in the
// middle of such a write ends the gateway at once.
TEST_F(GatewayE2E, AStalledPrinterEndsTheJobAndDoesNotHoldTheStop) {
#if defined(__SANITIZE_ADDRESS__)
  // A minute of waiting, with nothing in it the plain run does not check.
  GTEST_SKIP() << "run by the plain build only";
#endif
  auto device = startPrinter(9100, "stall");
  cloud_->SetBadgeRows(4000);  // larger than every socket buffer on the way
  startGateway();
  const std::string job = cloud_->PrintBadge("Ada Lovelace");
  ASSERT_TRUE(cloud_->WaitUntil(
      [&] { return log().find("msg=\"failed to report job result\"") != std::string::npos; }, 90s))
      << log();
  const std::string text = log();
  EXPECT_NE(text.find("msg=\"command timed out\" command=print_badge timeout=1m0s"),
            std::string::npos)
      << text;
  EXPECT_TRUE(resultsFor(job, 0ms).empty());
  EXPECT_EQ(device->Labels(), 0);

  cloud_->PrintBadge("Grace Hopper");
  ASSERT_TRUE(cloud_->WaitUntil([&] { return cloud_->BadgeDownloads() == 2; }, 10s));
  std::this_thread::sleep_for(500ms);  // the job is now writing into the stalled printer
  const auto stop = std::chrono::steady_clock::now();
  gateway_->Signal(SIGTERM);
  EXPECT_EQ(gateway_->Wait(10s), 0) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s);
}

// Two hundred jobs sent at once: every one printed and reported exactly
// once, and the gateway's memory stays where it was after the first few.
TEST_F(GatewayE2E, ACommandFloodLosesNothingAndMemoryStaysFlat) {
  auto device = startPrinter(9100, "normal");
  startGateway();
  std::vector<std::string> jobs;
  auto sendAndWait = [&](int count) {
    for (int i = 0; i < count; ++i) {
      jobs.push_back(cloud_->PrintBadge(fmt::format("Visitor {}", jobs.size() + 1)));
    }
    return cloud_->WaitUntil([&] { return cloud_->Results().size() >= jobs.size(); }, 120s);
  };
  ASSERT_TRUE(sendAndWait(20));
  const std::int64_t before = std::stoll(testing::StatusField(gateway_->Pid(), "VmRSS"));
  ASSERT_TRUE(sendAndWait(180)) << cloud_->Results().size() << " results\n" << log();
  const std::int64_t after = std::stoll(testing::StatusField(gateway_->Pid(), "VmRSS"));

  std::map<std::string, std::vector<std::string>> byJob;
  for (const auto& r : cloud_->Results()) {
    byJob[r.jobID].push_back(r.body);
  }
  ASSERT_EQ(byJob.size(), 200U);
  for (const auto& job : jobs) {
    ASSERT_EQ(byJob[job], std::vector<std::string>{kCompleted}) << job;
  }
  EXPECT_EQ(device->Labels(200), 200);
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer keeps freed memory in quarantine: no figure there.)
  EXPECT_LT(after - before, 4096) << "RSS " << before << " kB -> " << after << " kB";
#endif
  std::printf("gateway RSS after 20 jobs %lld kB, after 200 jobs %lld kB\n",
              static_cast<long long>(before), static_cast<long long>(after));
}

}  // namespace
}  // namespace haldrix::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  haldrix::e2e::Network::instance = new haldrix::e2e::Network;
  ::testing::AddGlobalTestEnvironment(haldrix::e2e::Network::instance);
  return RUN_ALL_TESTS();
}
