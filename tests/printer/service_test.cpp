/*
 * Drives Service end to end: it downloads a badge image from a TestCloud, decodes it, encodes it
 * with BrotherQLRaster and writes the stream to a printer reached through an injected Dialer. The
 * fixture's dialer records the address the service asked for but connects to a local FakePrinter
 * or a closed port instead. That lets printers with private or IPv6 addresses be tested on one
 * machine. The tests cover the successful print with its request and log lines, each error code,
 * the port and address checks, write time-outs against a printer that never reads, cancellation of
 * writes and connects, and the reachability probe Test.
 */
#include "printer/service.h"

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "printer/fixtures.h"
#include "printer/image.h"
#include "printer/raster.h"
#include "support/log_capture.h"
#include "support/test_cloud.h"

namespace haldrix::printer {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::Reply;

// A loopback TCP listener standing in for a printer: it keeps what it reads,
// or never reads at all.
class FakePrinter {
 public:
  // Binding with port zero lets the kernel pick a free port, which getsockname then reads back for
  // Port(). A non-reading printer gets no serve thread and asks for a small receive buffer, so a
  // writer's data backs up quickly.
  explicit FakePrinter(bool read = true, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!read) {
      int small = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (read) {
      thread_ = std::jthread([this] { serve(); });
    }
  }
  // The listener is shut down in this body, which runs before the jthread member's destructor
  // joins serve().
  ~FakePrinter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

  [[nodiscard]] int Port() const { return port_; }
  // Call this only on a reading printer. It blocks until the service closes its connection,
  // because serve() returns only at end of stream.
  [[nodiscard]] std::string Received() {
    thread_.join();  // one job per printer: serve() ends after the first connection
    return received_;
  }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      return;
    }
    char buf[65536];
    ssize_t n = 0;
    // Reads until the peer closes (read returns 0) or an error occurs, keeping every byte in
    // arrival order.
    while ((n = ::read(c, buf, sizeof buf)) > 0) {
      received_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::string received_;
  std::jthread thread_;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Sends every validated printer address to the loopback port instead, and
  // records what the service asked for.
  Dialer loopback(int port) {
    return [this, port](const Context& ctx, const std::string& host, std::int64_t p,
                        std::chrono::nanoseconds timeout) {
      dialed_ = PrinterAddress(host, p);
      return DialTCP(ctx, "127.0.0.1", port, timeout);
    };
  }

  void printer(std::string ip) {
    // Replaces the registry with a single enabled default badge printer on port 9100, so a Print
    // with no name or purpose picks it.
    registry_.Update({{.Name = "Front Desk",
                       .IP = std::move(ip),
                       .Port = 9100,
                       .Model = "QL-820NWB",
                       .LabelSize = "62x29",
                       .Purpose = "badge",
                       .IsDefault = true,
                       .Enabled = true}});
  }

  void serveImage(const std::string& job, Reply reply) {
    cloud_.Respond("/api/v1/gateway/jobs/" + job + "/raster", reply);
  }

  nlohmann::json print(const Service& s, const std::string& job,
                       const Context& ctx = Context::Background()) {
    // An empty printer name and purpose leave the choice to the registry. The Authorization header
    // lets tests check that it is forwarded to the cloud.
    return s.Print(ctx, job, "", "", cloud_.BaseURL(), {{"Authorization", {"Bearer t"}}});
  }

  testing::TestCloud cloud_;
  testing::CapturedLogger log_;
  // With no retries a failing download makes exactly one attempt, as the 503 case's "all 1
  // attempts" message shows.
  httpclient::Client client_{{.maxRetries = 0}, log_.logger};
  Registry registry_{{}};
  std::string dialed_;
};

// A port no TCP connection can have is never dialled (the system would take
// 70000 as 4464).
TEST_F(ServiceTest, PortsOutsideTheRangeAreNotDialled) {
  for (const std::int64_t port : {0LL, -1LL, 70000LL}) {
    registry_.Update({{.Name = "P", .IP = "10.0.0.5", .Port = port, .Enabled = true}});
    serveImage("j", Reply{.body = testing::BadgePNG(100, 10, 0, 0, 5, 5)});
    dialed_.clear();
    const Service s(registry_, client_, log_.logger, 5s, loopback(1));
    EXPECT_EQ(print(s, "j")["error_message"],
              fmt::format("cannot connect to printer 10.0.0.5:{}: invalid port", port));
    EXPECT_EQ(s.Test(registry_.List()[0]).Message,
              fmt::format("cannot reach 10.0.0.5:{}: invalid port", port));
    // No dial is attempted for any of these ports, through either Print or Test.
    EXPECT_EQ(dialed_, "");
  }
}

TEST_F(ServiceTest, PrintsTheEncodedBadge) {
  FakePrinter fake;
  printer("10.0.0.5");
  const std::string png = testing::BadgePNG(700, 40, 5, 5, 30, 10);
  // The job id "b/1 x" must reach the cloud as a single escaped path segment.
  serveImage("b%2F1%20x", Reply{.body = png});
  const Service s(registry_, client_, log_.logger, 5s, loopback(fake.Port()));
  const auto result = print(s, "b/1 x");
  EXPECT_EQ(result,
            (nlohmann::json{
                {"printed", true}, {"message", "Badge printed"}, {"printer_name", "Front Desk"}}));
  // Received() waits for the service to close the connection, so this also checks that the whole
  // stream arrived.
  EXPECT_EQ(fake.Received(), BrotherQLRaster(*DecodeImage(png)));
  EXPECT_EQ(dialed_, "10.0.0.5:9100");
  const auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/gateway/jobs/b%2F1%20x/raster?dpi=300");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::vector<std::string>{"Bearer t"});
  const auto lines = log_.capture->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(
      "msg=\"printing badge\" printer=\"Front Desk\" ip=10.0.0.5 job_id=\"b/1 x\"\n"));
  // 40 rows give 233 + 93 * 40 = 3953 bytes.
  EXPECT_TRUE(
      lines[1].ends_with("msg=\"badge printed\" printer=\"Front Desk\" addr=10.0.0.5:9100 bytes=" +
                         std::to_string(233 + 93 * 40) + "\n"))
      << lines[1];
}

TEST_F(ServiceTest, Failures) {
  printer("10.0.0.5");
  serveImage("missing", Reply{.status = 404, .body = "no such job"});
  serveImage("empty", Reply{.body = ""});
  serveImage("gif", Reply{.body = "GIF89a\x01\x00\x01\x00"});
  serveImage("broken", Reply{.body = testing::BadgePNG(10, 10, 0, 0, 1, 1).substr(0, 40)});
  serveImage("ok", Reply{.body = testing::BadgePNG(720, 10, 0, 0, 1, 1)});
  serveImage("cut", Reply{.body = testing::BadgePNG(720, 10, 0, 0, 1, 1), .closeAfter = 40});
  cloud_.Respond("/down/api/v1/gateway/jobs/ok/raster", Reply{.status = 503, .body = "busy"});
  // An unused port refuses connections, so the download succeeds and only the connect to the
  // printer fails.
  const int closed = testing::TestCloud::UnusedPort();
  const Service s(registry_, client_, log_.logger, 5s, loopback(closed));
  const struct {
    const char* job;
    std::string base;
    const char* code;
    std::string message;  // prefix
  } cases[] = {
      {"missing", cloud_.BaseURL(), "DOWNLOAD_HTTP_ERROR", "badge download returned HTTP 404"},
      {"empty", cloud_.BaseURL(), "EMPTY_IMAGE", "empty or unreadable badge image"},
      {"cut", cloud_.BaseURL(), "EMPTY_IMAGE", "empty or unreadable badge image"},
      {"gif", cloud_.BaseURL(), "IMAGE_DECODE_FAILED",
       "image decode failed: image: unknown format"},
      {"broken", cloud_.BaseURL(), "IMAGE_DECODE_FAILED", "image decode failed: png: "},
      {"ok", cloud_.BaseURL() + "/down", "DOWNLOAD_FAILED",
       "badge download failed: all 1 attempts failed: HTTP 503: busy"},
      {"ok", "http://[::1", "DOWNLOAD_FAILED", "badge download failed: parse "},
      {"ok", cloud_.BaseURL(), "PRINTER_UNREACHABLE",
       "cannot connect to printer 10.0.0.5:9100: dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": connect: "},
  };
  for (const auto& c : cases) {
    const auto r = s.Print(Context::Background(), c.job, "", "", c.base, {});
    EXPECT_EQ(r["printed"], false) << c.job;
    EXPECT_EQ(r["error_code"], c.code) << c.job;
    EXPECT_TRUE(r["error_message"].get<std::string>().starts_with(c.message)) << r.dump();
  }

  registry_.Update({});
  // An empty registry yields exactly these three fields.
  EXPECT_EQ(print(s, "ok"), (nlohmann::json{{"printed", false},
                                            {"error_code", "NO_PRINTER"},
                                            {"error_message", "no printers configured"}}));
  printer("8.8.8.8");
  // A public printer address is reported with its own code.
  EXPECT_EQ(print(s, "ok")["error_code"], "INVALID_PRINTER_IP");
}

TEST_F(ServiceTest, WriteDeadlineOnAPrinterThatNeverReadsAndCancellation) {
  FakePrinter stuck(false);
  printer("10.0.0.5");
  // A fully black 720 x 10000 badge encodes to 233 + 93 * 10000 = 930233 bytes, so the write to a
  // peer that never reads blocks until the 300 ms write timeout.
  serveImage("big", Reply{.body = testing::BadgePNG(720, 10000, 0, 0, 720, 10000)});
  const Service s(registry_, client_, log_.logger, 300ms, loopback(stuck.Port()));
  const auto r = print(s, "big");
  EXPECT_EQ(r["error_code"], "PRINT_WRITE_FAILED") << r.dump();
  EXPECT_EQ(r["error_message"], "write to printer failed: write tcp 127.0.0.1:" +
                                    std::to_string(stuck.Port()) + ": i/o timeout");

  // The command's deadline does not end the write; only the write time-out
  // does. The dialer hands the connection over only once that deadline has
  // passed, so the whole write runs after it.
  FakePrinter stuck2(false);
  const Dialer afterDeadline = [&](const Context& ctx, const std::string& host, std::int64_t port,
                                   std::chrono::nanoseconds timeout) {
    // Blocks until shortCtx's 1 s deadline has passed, then dials with a background context.
    ctx.Wait();
    return loopback(stuck2.Port())(Context::Background(), host, port, timeout);
  };
  const Service late(registry_, client_, log_.logger, 300ms, afterDeadline);
  auto [shortCtx, cancelShort] = Context::WithTimeout(Context::Background(), 1s);
  const auto timedOut = late.Print(shortCtx, "big", "", "", cloud_.BaseURL(), {});
  EXPECT_EQ(timedOut["error_message"], "write to printer failed: write tcp 127.0.0.1:" +
                                           std::to_string(stuck2.Port()) + ": i/o timeout");
  cancelShort();

  // Cancelling the command (the gateway stopping) ends it at once: here
  // 200 ms after the printer's connection is made.
  FakePrinter stuck3(false);
  // dialed is atomic because the stop thread polls it while Print runs on this thread.
  std::atomic<bool> dialed{false};
  const Dialer noteDial = [&](const Context& ctx, const std::string& host, std::int64_t port,
                              std::chrono::nanoseconds timeout) {
    auto conn = loopback(stuck3.Port())(ctx, host, port, timeout);
    dialed = true;
    return conn;
  };
  const Service patient(registry_, client_, log_.logger, 30s, noteDial);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread stop([&] {
    // Waits up to 1000 * 10 ms = 10 s for the connection, then 200 ms more, so the cancel lands
    // during the write.
    for (int i = 0; i < 1000 && !dialed; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto cancelled = patient.Print(ctx, "big", "", "", cloud_.BaseURL(), {});
  EXPECT_EQ(cancelled["error_code"], "PRINT_WRITE_FAILED");
  // With a 30 s write timeout, only the cancellation can end the write this soon.
  EXPECT_EQ(cancelled["error_message"], "write to printer failed: context canceled");
}

TEST_F(ServiceTest, CancelledCommandEndsTheConnect) {
  // A listener whose accept queue is full drops further SYNs: the connect hangs.
  FakePrinter full(false, 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(full.Port()));
  // The blocking filler connect must complete and occupies the queue. The four non-blocking
  // attempts below may stay pending, which is why their results are not checked.
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::vector<int> more;
  for (int i = 0; i < 4; ++i) {  // make sure the queue really is full
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    more.push_back(s);
  }
  printer("10.0.0.5");
  serveImage("ok", Reply{.body = testing::BadgePNG(720, 10, 0, 0, 1, 1)});
  const Service s(registry_, client_, log_.logger, 5s, loopback(full.Port()));
  // The 300 ms deadline, not the 5 s given to the Service, must end the connect; the elapsed-time
  // check below tells the two apart.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  const auto started = std::chrono::steady_clock::now();
  const auto r = print(s, "ok", ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(r["error_code"], "PRINTER_UNREACHABLE") << r.dump();
  EXPECT_TRUE(r["error_message"].get<std::string>().ends_with(": context deadline exceeded"))
      << r.dump();
  ::close(filler);
  for (int fd : more) {
    ::close(fd);
  }
}

TEST_F(ServiceTest, ReachabilityTest) {
  FakePrinter fake;
  const Service s(registry_, client_, log_.logger, 5s, loopback(fake.Port()));
  // Test takes a printer entry directly, without the registry, and the recorded dial shows the
  // IPv6 host in brackets.
  const auto ok = s.Test({.Name = "x", .IP = "fd00::20", .Port = 9100});
  EXPECT_TRUE(ok.Reachable);
  EXPECT_EQ(ok.Message, "connected in " + std::to_string(ok.LatencyMs) + "ms");
  EXPECT_EQ(dialed_, "[fd00::20]:9100");

  // The loopback address is refused by validation, and the latency is reported as 0.
  const auto refused = s.Test({.Name = "x", .IP = "127.0.0.1", .Port = 9100});
  EXPECT_EQ(refused.ToJSON(),
            (nlohmann::json{{"reachable", false},
                            {"message", "loopback address 127.0.0.1 is not a valid printer target"},
                            {"latency_ms", 0}}));

  const int closed = testing::TestCloud::UnusedPort();
  const Service c(registry_, client_, log_.logger, 5s, loopback(closed));
  // Dial failures through Test use the "cannot reach" prefix, where Print uses "cannot connect to
  // printer".
  const auto down = c.Test({.Name = "x", .IP = "192.168.1.20", .Port = 9100});
  EXPECT_FALSE(down.Reachable);
  EXPECT_TRUE(down.Message.starts_with("cannot reach 192.168.1.20:9100: dial tcp 127.0.0.1:"))
      << down.Message;
}

}  // namespace
}  // namespace haldrix::printer
