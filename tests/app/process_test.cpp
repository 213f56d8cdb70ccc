// The real executable as a user or an installer runs it: one-shot actions,
// option errors, the single-instance guard, stop signals and the log lines
// of an orderly shutdown. Each run gets a home of its own.
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "httpclient/client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_cloud.h"

extern char** environ;

namespace haldrix::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kExe = HALDRIX_GATEWAY_EXE;

// A child process with its output captured.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv = {kExe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (auto& s : argv) {
      a.push_back(s.data());
    }
    a.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> e;
    for (auto& s : envCopy) {
      e.push_back(s.data());
    }
    e.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, kExe, &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Proc() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      (void)Wait(5s);
    }
    ::close(out_);
    ::close(err_);
  }

  // The exit status, or -1 when the process is still running after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      drain();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  const std::string& Out() {
    drain();
    return outText_;
  }
  const std::string& Err() {
    drain();
    return errText_;
  }

 private:
  void drain() {
    for (auto [fd, text] : {std::pair{out_, &outText_}, {err_, &errText_}}) {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        text->append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string outText_;
  std::string errText_;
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
