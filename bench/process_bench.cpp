// Figures of the gateway executable as a site runs it, against the
// development cloud on loopback and a printer on a private address:
//   - start to "connected", and idle RSS and threads after connecting;
//   - command sent -> last byte at the printer, less the badge download and
//     the decode + encode (each measured on its own), over 200 jobs;
//   - CPU time over an idle period (HALDRIX_BENCH_IDLE_SECONDS, default 600);
//   - the size of the stripped executable.
// The process moves into a network namespace of its own and puts the
// printer address on its loopback device, so it needs root.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/context.h"
#include "dev-cloud/badge.h"
#include "dev-cloud/cloud.h"
#include "httpclient/client.h"
#include "logging/logger.h"
#include "printer/image.h"
#include "printer/raster.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using haldrix::devcloud::DevCloud;
namespace fs = std::filesystem;

constexpr const char* kPrinterIP = "10.213.79.2";
constexpr int kPrinterPort = 9100;
constexpr int kJobs = 200;

// Converts a steady-clock span into fractional milliseconds for printing and percentiles.
double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sums user and system CPU ticks from /proc/<pid>/stat; rfind finds the last ')' because the
// command name may itself hold spaces or parentheses, and +2 skips ") " so the first token read is
// field 3.
long cpuTicks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name in parentheses: utime is the 14th, stime the 15th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) {
      utime = std::stol(field);
    } else if (i == 15) {
      stime = std::stol(field);
    }
  }
  return utime + stime;
}

// Takes the vector by value so sorting leaves the caller's order alone; the index p * (n - 1) is
// truncated, so 5 samples at 0.5 give index 2 and 200 samples at 0.99 give index 197.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// A printer that only reads: each connection is one job, and the time its
// last byte arrived is handed to the waiting bench.
class SinkPrinter {
 public:
  // Listens on the printer address inside the namespace; SO_REUSEADDR lets a rerun bind the port
  // while earlier connections linger in TIME_WAIT.
  SinkPrinter() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPrinterPort);
    ::inet_pton(AF_INET, kPrinterIP, &addr.sin_addr);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~SinkPrinter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above wakes the blocked accept, so run returns and this join finishes.
    thread_.join();
  }
  [[nodiscard]] bool Ok() const { return ok_; }

  // Waits for the next job's last byte.
  std::optional<Clock::time_point> Next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Waits up to limit for a finished job; times come out oldest first.
    if (!cv_.wait_for(lock, limit, [&] { return !done_.empty(); })) {
      return std::nullopt;
    }
    const auto t = done_.front();
    done_.erase(done_.begin());
    return t;
  }

 private:
  void run() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) {
        return;
      }
      Clock::time_point last{};
      ssize_t n = 0;
      // Reads until the gateway closes the connection, so last is the time of the final chunk; a
      // connection that sends nothing leaves last at the clock's epoch.
      while ((n = ::read(conn, buf.data(), buf.size())) > 0) {
        last = Clock::now();
      }
      ::close(conn);
      std::lock_guard lock(mu_);
      done_.push_back(last);
      cv_.notify_all();
    }
  }

  int fd_;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> done_;
};

}  // namespace

int main() {
  // Creating a network namespace and adding an address both need root.
  if (::geteuid() != 0) {
    std::puts("process figures: skipped (needs root for a network namespace of its own)");
    return 0;
  }
  // A new network namespace starts with loopback down, so it is brought up and the printer address
  // is added as a /32, keeping printer traffic inside the namespace.
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0 ||
      std::system(fmt::format("ip addr add {}/32 dev lo", kPrinterIP).c_str()) != 0) {
    std::puts("process figures: skipped (cannot set up a network namespace)");
    return 0;
  }
  const fs::path home = fs::temp_directory_path() / fmt::format("haldrix-bench-{}", ::getpid());
  fs::create_directories(home);
  // Owner-only permissions on the folder that holds the provisioned credentials.
  fs::permissions(home, fs::perms::owner_all);
  // A minimal environment, so the gateway finds its home and config only under the temporary
  // folder.
  const std::vector<std::string> env = {"HOME=" + home.string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "PATH=/usr/bin:/bin"};
  const std::string exe = HALDRIX_GATEWAY_EXE;

  DevCloud cloud;
  cloud.SetPrinters(nlohmann::json::array({{{"uuid", "p1"},
                                            {"name", "Front Desk"},
                                            {"ip_address", kPrinterIP},
                                            {"port", kPrinterPort},
                                            {"is_default", true},
                                            {"is_enabled", true}}}));
  const auto site = cloud.Site();
  {
    // Provisioning runs once in its own process, scoped so it has exited before the service runs.
    haldrix::testing::Process provision(
        exe,
        {"--provision=" + site.refreshToken, "--hmac=" + site.hmacSecret,
         fmt::format("--site-id={}", site.siteId)},
        env);
    if (provision.Wait(20s) != 0) {
      std::fprintf(stderr, "provisioning failed: %s\n", provision.Err().c_str());
      return 1;
    }
  }
  const fs::path config = home / "gw.ini";
  // The health port is a free one, so the gateway's own server cannot collide with one already
  // listening.
  std::ofstream(config) << fmt::format(
      "[connection]\napi_url = {}\n[printer.front_desk]\nname = Front Desk\nip = {}\nport = {}\n"
      "is_default = true\n[health]\nport = {}\n",
      cloud.BaseURL(), kPrinterIP, kPrinterPort, haldrix::devcloud::Server::UnusedPort());

  // Start to connected, five times.
  std::vector<double> starts;
  std::unique_ptr<haldrix::testing::Process> gateway;
  for (int i = 0; i < 5; ++i) {
    // Destroys the previous process, which was sent SIGTERM and waited on, before starting the
    // next; on the first pass this is empty.
    gateway.reset();
    // The start counts as connected when the cloud sees one session more than before launch.
    const int before = cloud.Sessions();
    const auto t0 = Clock::now();
    gateway = std::make_unique<haldrix::testing::Process>(
        exe, std::vector<std::string>{"--service", "--config=" + config.string()}, env);
    if (!cloud.WaitUntil([&] { return cloud.Sessions() > before; }, 30s)) {
      std::fprintf(stderr, "the gateway did not connect: %s\n", gateway->Err().c_str());
      return 1;
    }
    starts.push_back(ms(Clock::now() - t0));
    // The fifth gateway is left running for every measurement after this.
    if (i < 4) {
      gateway->Signal(SIGTERM);
      (void)gateway->Wait(15s);
    }
  }
  // Three seconds of settling before the idle memory and thread figures are read.
  std::this_thread::sleep_for(3s);
  const pid_t pid = gateway->Pid();
  std::printf("start -> connected (loopback, median of 5): %.1f ms (goal <= 200 ms)\n",
              percentile(starts, 0.5));
  std::printf("idle RSS after connecting: %s (goal <= 10 MB)\n",
              haldrix::testing::StatusField(pid, "VmRSS").c_str());
  std::string names;
  // Each entry under /proc/<pid>/task is a thread, and its comm file holds that thread's name.
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += (names.empty() ? "" : ", ") + name;
  }
  std::printf("threads when idle: %s (%s)\n", haldrix::testing::StatusField(pid, "Threads").c_str(),
              names.c_str());

  // Command -> last byte at the printer.
  SinkPrinter printer;
  if (!printer.Ok()) {
    std::puts("cannot listen as the printer");
    return 1;
  }
  std::vector<double> total;
  for (int i = 0; i < kJobs; ++i) {
    const auto t0 = Clock::now();
    const std::string job = cloud.PrintBadge(fmt::format("Visitor {}", i + 1));
    // Total time runs from asking the cloud to print until the sink saw the job's last byte.
    const auto last = printer.Next(20s);
    if (job.empty() || !last) {
      std::fprintf(stderr, "job %d did not reach the printer\n", i + 1);
      return 1;
    }
    total.push_back(ms(*last - t0));
    // Waits for the job's result report, so the next job does not overlap this one.
    cloud.WaitUntil([&] { return cloud.Results().size() >= static_cast<std::size_t>(i + 1); }, 20s);
  }
  // The parts that are not the gateway's own: the download as a client on
  // this machine sees it, and decode + encode of the same badge.
  const haldrix::logging::Logger quiet(haldrix::logging::Level::Error,
                                       haldrix::logging::StderrWriter());
  const haldrix::httpclient::Client client({.maxRetries = 0}, quiet);
  std::vector<double> download;
  std::vector<double> codec;
  // One badge is rendered for the codec timing; the download loop renders again each time so cloud
  // rendering counts as download.
  const std::string badge = haldrix::devcloud::RenderBadge("Visitor 100", "job-0100");
  haldrix::devcloud::Server images;
  images.Respond("/badge.png", haldrix::devcloud::Reply{.body = badge});
  for (int i = 0; i < kJobs; ++i) {
    // The cloud renders each badge when it is asked for: that is download.
    const auto t0 = Clock::now();
    (void)haldrix::devcloud::RenderBadge(fmt::format("Visitor {}", i + 1), "job-0100");
    (void)client.Get(haldrix::base::Context::Background(), images.BaseURL() + "/badge.png");
    download.push_back(ms(Clock::now() - t0));
    const auto t1 = Clock::now();
    const auto image = haldrix::printer::DecodeImage(badge);
    const std::string stream = haldrix::printer::BrotherQLRaster(*image);
    codec.push_back(ms(Clock::now() - t1));
  }
  std::vector<double> own;
  // Subtracts the median download and median decode + encode from every total; a job faster than
  // those medians can come out negative.
  const double less = percentile(download, 0.5) + percentile(codec, 0.5);
  for (const double t : total) {
    own.push_back(t - less);
  }
  std::printf(
      "command -> last byte at the printer, %d jobs: median %.3f ms, p99 %.3f ms\n"
      "  of which download with the cloud's rendering (median %.3f ms) and decode + encode (median "
      "%.3f ms)\n"
      "  the gateway's own part: median %.3f ms, p99 %.3f ms (goal <= 1 ms median)\n",
      kJobs, percentile(total, 0.5), percentile(total, 0.99), percentile(download, 0.5),
      percentile(codec, 0.5), percentile(own, 0.5), percentile(own, 0.99));
  std::printf("RSS after %d jobs: %s\n", kJobs,
              haldrix::testing::StatusField(pid, "VmRSS").c_str());

  // Idle CPU.
  const char* idleEnv = std::getenv("HALDRIX_BENCH_IDLE_SECONDS");
  // atoi returns 0 for text that is not a number, which makes the idle period zero seconds.
  const int idle = idleEnv != nullptr ? std::atoi(idleEnv) : 600;
  const long ticks0 = cpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  // Tick difference divided by ticks per second; 20 ticks at 100 per second is 0.2 s.
  const double cpu =
      static_cast<double>(cpuTicks(pid) - ticks0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("CPU time over %d idle seconds: %.2f s (goal <= 0.2 s per 600 s)\n", idle, cpu);
  gateway->Signal(SIGTERM);
  (void)gateway->Wait(15s);

  const fs::path stripped = home / "haldrix-gateway.stripped";
  // strip writes a separate copy, so the executable itself is left untouched, and the size is
  // printed only when strip succeeds.
  if (std::system(fmt::format("strip -o {} {}", stripped.string(), exe).c_str()) == 0) {
    std::printf("stripped executable: %ju bytes\n",
                static_cast<std::uintmax_t>(fs::file_size(stripped)));
  }
  fs::remove_all(home);
  return 0;
}
