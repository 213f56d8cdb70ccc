// The real executable as a user or an installer runs it: one-shot actions,
// option errors, the single-instance guard, stop signals and the log lines
// of an orderly shutdown. Each run gets a home of its own.
#include "support/process.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "httpclient/client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_cloud.h"

namespace haldrix::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kExe = HALDRIX_GATEWAY_EXE;

// The gateway, started with the given arguments and environment.
class Proc : public testing::Process {
 public:
  Proc(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : Process(kExe, args, env) {}
};

class ProcessTest : public testing::SandboxedTest {
 protected:
  std::vector<std::string> env() const {
    std::vector<std::string> e = {"HOME=" + sandbox_.Path().string(),
                                  "XDG_CONFIG_HOME=" + (sandbox_ / "config").string(),
                                  "PATH=/usr/bin:/bin"};
    return e;
  }
  std::string dataDir() const { return (sandbox_ / ".local" / "share" / "HALDRIX").string(); }

  int run(const std::vector<std::string>& args, std::string* out = nullptr,
          std::string* err = nullptr) {
    Proc p(args, env());
    const int code = p.Wait(20s);
    if (out != nullptr) {
      *out = p.Out();
    }
    if (err != nullptr) {
      *err = p.Err();
    }
    return code;
  }

  // A configuration that keeps the gateway on this machine: an unused cloud
  // port, a free dashboard port, the log in the sandbox.
  std::string writeConfig() {
    healthPort_ = testing::TestCloud::UnusedPort();
    const std::string path = (sandbox_ / "gw.ini").string();
    testing::WriteFile(path, fmt::format("[connection]\napi_url = http://127.0.0.1:{}\n"
                                         "[local]\nlog_file = {}\ncache_db = {}\n"
                                         "[health]\nport = {}\n",
                                         testing::TestCloud::UnusedPort(), logPath(),
                                         (sandbox_ / "gateway.db").string(), healthPort_));
    return path;
  }
  std::string logPath() const { return (sandbox_ / "gateway.log").string(); }

  // Whether the dashboard answers within a few seconds.
  bool dashboardUp() {
    httpclient::Client client({.attemptTimeout = 1s, .maxRetries = 0}, log_.logger);
    for (int i = 0; i < 100; ++i) {
      if (auto r = client.Get(base::Context::Background(),
                              fmt::format("http://127.0.0.1:{}/api/status", healthPort_),
                              {{"Host", {fmt::format("127.0.0.1:{}", healthPort_)}}});
          r && r->status == 200) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits up to ten seconds for a line in a log file. Signals are the
  // gateway's only once its connection loop runs, so tests wait for that.
  static bool logged(const std::string& path, std::string_view needle) {
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      if (std::filesystem::exists(path, ec) &&
          testing::ReadFile(path).find(needle) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::CapturedLogger log_;
  std::int64_t healthPort_ = 0;
};

TEST_F(ProcessTest, OneShotActions) {
  std::string out;
  std::string err;
  EXPECT_EQ(run({"--version", "--service"}, &out), 0);
  EXPECT_EQ(out, "haldrix-gateway 2.1.41\n");

  EXPECT_EQ(run({"--bogus"}, &out, &err), 2);
  EXPECT_TRUE(err.starts_with(
      fmt::format("flag provided but not defined: -bogus\nUsage of {}:\n  -config string\n", kExe)))
      << err;
  EXPECT_EQ(run({"-h"}, &out, &err), 0);
  EXPECT_TRUE(err.starts_with("Usage of ")) << err;

  EXPECT_EQ(run({"--install-service"}, &out), 0);
  EXPECT_EQ(out, fmt::format("To install as a Windows Service, use sc.exe:\n\n"
                             "  sc create HALDRIXGateway binPath= \"{} --service\" start= auto\n"
                             "  sc description HALDRIXGateway \"HALDRIX Edge Gateway - on-site "
                             "print and sync agent\"\n"
                             "  sc start HALDRIXGateway\n\nTo remove:\n"
                             "  sc stop HALDRIXGateway\n  sc delete HALDRIXGateway\n",
                             std::filesystem::canonical(kExe).string()));

  const auto entry = sandbox_ / "config" / "autostart" / "HALDRIXGateway.desktop";
  EXPECT_EQ(run({"--startup", "--no-startup"}, &out), 0);
  EXPECT_EQ(out, "Auto-start enabled. Gateway will start on Windows login.\n");
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(run({"--no-startup"}, &out), 0);
  EXPECT_EQ(out, "Auto-start disabled.\n");
  EXPECT_FALSE(std::filesystem::exists(entry));

  EXPECT_EQ(run({"--provision=tok", "--hmac", "sec", "--site-id=3"}, &out), 0);
  EXPECT_EQ(out, "Credentials stored. Edit config and run the gateway.\n");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dataDir()) / ".credentials"));

  // A store that cannot be written is reported, with a failing status.
  std::filesystem::remove_all(dataDir());
  std::filesystem::create_directories(std::filesystem::path(dataDir()) / ".credentials" / "x");
  EXPECT_EQ(run({"--provision=tok"}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("\nFailed to store credentials: "), std::string::npos) << err;

  // A data folder that is not one, or that others may write into, is never used.
  std::filesystem::remove_all(dataDir());
  testing::WriteFile(dataDir(), "not a folder");
  EXPECT_EQ(run({"--provision=tok"}, &out, &err), 1);
  EXPECT_EQ(err,
            "Cannot use the data folder: folder " + dataDir() + " is a link or not a folder\n");
  std::filesystem::remove(dataDir());
  std::filesystem::create_directories(dataDir());
  std::filesystem::permissions(dataDir(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(run({}, &out, &err), 1);
  EXPECT_EQ(err,
            "Cannot use the data folder: folder " + dataDir() + " may be written by other users\n");
  // Nor a credential key another user could have chosen.
  std::filesystem::permissions(dataDir(), std::filesystem::perms::owner_all);
  const auto key = sandbox_ / "config" / "haldrix" / "credentials.key";
  std::filesystem::permissions(key, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(run({"--provision=tok"}, &out, &err), 1);
  EXPECT_EQ(err, "Cannot use the credential key: " + key.string() +
                     ": not a private file of this user\n");
}

TEST_F(ProcessTest, ServiceRunsAloneAndStopsInOrder) {
  ASSERT_EQ(run({"--provision=tok", "--hmac=sec", "--site-id=3"}), 0);
  const std::string config = writeConfig();
  {
    Proc gateway({"--service", "--config=" + config}, env());
    // (A gateway already running on this machine holds the lock: see Out().)
    ASSERT_TRUE(dashboardUp()) << gateway.Out() << gateway.Err();
    std::string out;
    EXPECT_EQ(run({"--service", "--config=" + config}, &out), 0);
    EXPECT_EQ(out, "another HALDRIX Gateway instance is already running\n");

    ASSERT_TRUE(logged(logPath(), "connection state changed"));
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(15s), 0) << gateway.Err();
  }
  const std::string log = testing::ReadFile(logPath());
  const auto starting = log.find("msg=\"HALDRIX Edge Gateway starting\" version=2.1.41");
  const auto signal = log.find("msg=\"service stop signal received\"");
  const auto shutting = log.find("msg=\"shutting down\"");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(signal, std::string::npos) << log;
  ASSERT_NE(shutting, std::string::npos) << log;
  EXPECT_LT(starting, signal);
  EXPECT_LT(signal, shutting);

  // A gateway killed outright does not block the next start.
  {
    Proc killed({"--service", "--config=" + config}, env());
    ASSERT_TRUE(dashboardUp());
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Wait(10s), 128 + SIGKILL);
  }
  Proc again({"--config=" + config}, env());  // tray mode, but there is no display here
  ASSERT_TRUE(dashboardUp()) << again.Err();
  ASSERT_TRUE(logged(logPath(), "running headless"));
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(15s), 0);
  const std::string after = testing::ReadFile(logPath());
  EXPECT_NE(after.find("msg=\"tray unavailable, running headless until a stop signal\""),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("msg=\"stop signal received\""), std::string::npos);
}

TEST_F(ProcessTest, MissingConfigFileStartsWithDefaults) {
  ASSERT_EQ(run({"--provision=tok"}), 0);
  // Defaults put the dashboard on 9876 and the log in the data folder; use
  // the service mode and stop it at once.
  Proc gateway({"--service", "--config=" + (sandbox_ / "none.ini").string()}, env());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (gateway.Err().find("config file not found, using defaults") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(gateway.Err().find("level=WARN msg=\"config file not found, using defaults\" path=" +
                               (sandbox_ / "none.ini").string()),
            std::string::npos)
      << gateway.Err();
  ASSERT_TRUE(logged(dataDir() + "/gateway.log", "connection state changed"));
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(15s), 0);
}

// Before the gateway runs, a stop signal ends the process as usual.
TEST_F(ProcessTest, SignalBeforeTheGatewayRunsEndsTheProcess) {
  // No credentials: the wizard waits for a browser that never comes.
  Proc wizard({"--service"}, env());
  std::this_thread::sleep_for(300ms);
  wizard.Signal(SIGTERM);
  EXPECT_EQ(wizard.Wait(10s), 128 + SIGTERM);
}

}  // namespace
}  // namespace haldrix::app
