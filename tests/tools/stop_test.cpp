// The developer tools end promptly on Ctrl-C and SIGTERM in every state a
// user can catch them in: idle, waiting for a connection, in the middle of
// one, or holding a connection they never read from.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dev-cloud/server.h"
#include "support/process.h"

namespace haldrix::tools {
namespace {

using namespace std::chrono_literals;

// A client connection to 127.0.0.1:`port` that sends `bytes` and stays open.
class Client {
 public:
  Client(std::uint16_t port, const std::string& bytes) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  [[nodiscard]] bool Connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

struct Case {
  std::string tool;  // "virtual-printer" or "dev-cloud"
  std::string mode;  // the printer's --mode, or "" for the cloud
  bool withClient;   // a connection is open, part of a request sent
  int signal;
};

class ToolsStopTest : public ::testing::TestWithParam<Case> {};

TEST_P(ToolsStopTest, EndsPromptlyOnAStopSignal) {
  const Case& c = GetParam();
  const std::uint16_t port = devcloud::Server::UnusedPort();
  std::unique_ptr<testing::Process> proc;
  if (c.tool == "virtual-printer") {
    proc = std::make_unique<testing::Process>(
        HALDRIX_VIRTUAL_PRINTER_EXE,
        std::vector<std::string>{"--listen", "127.0.0.1", "--port", std::to_string(port), "--out",
                                 ::testing::TempDir() + fmt::format("labels-{}", ::getpid()),
                                 "--mode", c.mode},
        std::vector<std::string>{});
    ASSERT_TRUE(proc->WaitForOutput("listening", 10s)) << proc->Err();
  } else {
    proc = std::make_unique<testing::Process>(
        HALDRIX_DEV_CLOUD_EXE, std::vector<std::string>{"--port", std::to_string(port)},
        std::vector<std::string>{});
    ASSERT_TRUE(proc->WaitForOutput("Type \"help\"", 10s)) << proc->Err();
  }
  std::unique_ptr<Client> client;
  if (c.withClient) {
    // Half a request, or the start of a label, never finished.
    client = std::make_unique<Client>(port, "GET /api/v1/gateway/config HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(client->Connected());
    std::this_thread::sleep_for(200ms);  // accepted and read, waiting for more
  }
  const auto sent = std::chrono::steady_clock::now();
  proc->Signal(c.signal);
  EXPECT_EQ(proc->Wait(5s), 0) << proc->Out() << proc->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const int sig : {SIGINT, SIGTERM}) {
    out.push_back({"virtual-printer", "normal", false, sig});
    out.push_back({"virtual-printer", "normal", true, sig});
    out.push_back({"virtual-printer", "stall", true, sig});
    out.push_back({"virtual-printer", "close-mid", true, sig});
    out.push_back({"virtual-printer", "refuse", false, sig});
    out.push_back({"dev-cloud", "", false, sig});
    out.push_back({"dev-cloud", "", true, sig});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolsStopTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           const Case& c = info.param;
                           std::string mode = c.mode.empty() ? "idle" : c.mode;
                           std::replace(mode.begin(), mode.end(), '-', '_');
                           return fmt::format("{}_{}{}_{}",
                                              c.tool == "dev-cloud" ? "DevCloud" : "Printer", mode,
                                              c.withClient ? "_connected" : "",
                                              c.signal == SIGINT ? "SIGINT" : "SIGTERM");
                         });

}  // namespace
}  // namespace haldrix::tools
