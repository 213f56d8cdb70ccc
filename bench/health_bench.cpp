// GET /api/status over one keep-alive connection on loopback, against a
// minimal synchronous Beast server answering a fixed body of the same size
// in the same run. Latency percentiles come out as counters (p50_us, p99_us).
#include <algorithm>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "health/server.h"
#include "support/test_cloud.h"

namespace {

using namespace std::chrono_literals;
using namespace haldrix;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// A keep-alive HTTP/1.1 client on a plain socket: the least a client can do.
class RawClient {
 public:
  // The connect result goes into ok_; TCP_NODELAY sends each small request at once instead of
  // letting Nagle's algorithm hold it, which would delay every round trip.
  explicit RawClient(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { ::close(fd_); }

  // Sends one GET and reads the whole answer; its body size, or -1.
  long Get(const std::string& path) {
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    // Anything short of the full request in a single send counts as a failure.
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
      return -1;
    }
    buf_.clear();
    std::size_t headerEnd = std::string::npos;
    long length = -1;
    char chunk[16384];
    for (;;) {
      // The answer is complete once the buffer holds the header, its four terminator bytes and
      // Content-Length body bytes; headerEnd 100 with length 50 needs 154 bytes.
      if (headerEnd != std::string::npos &&
          buf_.size() >= headerEnd + 4 + static_cast<std::size_t>(length)) {
        return length;
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return -1;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
      if (headerEnd == std::string::npos) {
        // The terminator is searched for only until it is found; after that, chunks just add body
        // bytes.
        headerEnd = buf_.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          const auto cl = buf_.find("Content-Length: ");
          // A missing Content-Length is read as an empty body, so Get returns 0, which measure
          // treats as a failed request.
          length = cl == std::string::npos ? 0 : std::stol(buf_.substr(cl + 16));
        }
      }
    }
  }
  [[nodiscard]] bool Ok() const { return ok_; }

 private:
  std::uint16_t port_;
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// The comparison: one thread per connection, read, write a fixed answer.
class MinimalBeastServer {
 public:
  MinimalBeastServer(std::uint16_t port, std::string body)
      : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), port}), body_(std::move(body)) {
    // The accept loop runs on its own thread, and each accepted socket gets a session thread that
    // serves request after request on that connection.
    thread_ = std::jthread([this] {
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) {
          return;
        }
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        sessions_.emplace_back([this, s = std::move(socket)]() mutable { serve(s); });
      }
    });
  }
  ~MinimalBeastServer() {
    // Wakes the blocked accept (closing alone would not on Linux).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The join comes after the shutdown, so accept returns an error and the loop exits before the
    // thread is joined.
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void serve(asio::ip::tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) {
        return;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = body_;
      // Echoes the request's keep-alive, which HTTP/1.1 assumes by default, so the connection
      // stays open between requests.
      res.keep_alive(req.keep_alive());
      // prepare_payload sets Content-Length from the body, and RawClient::Get relies on it to find
      // the end of each answer.
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec) {
        return;
      }
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string body_;
  std::vector<std::jthread> sessions_;
  std::jthread thread_;
};

void measure(benchmark::State& state, std::uint16_t port, const std::string& path) {
  RawClient client(port);
  if (!client.Ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> micros;
  // Reserves 65536 slots up front so push_back seldom reallocates inside the timed loop.
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Both -1 (error) and 0 (empty body) end the run as failed.
    if (client.Get(path) <= 0) {
      state.SkipWithError("request failed");
      return;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  // Index size / 2 picks the median; with 1000 samples, p99 is the value at index 990 of the
  // sorted list.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.SetItemsProcessed(state.iterations());
}

// Real components in a temporary folder, as the gateway builds them.
struct Gateway {
  Gateway() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // setenv with overwrite 1 changes XDG_CONFIG_HOME for the whole process, so config paths
    // resolved after this point fall under the bench folder.
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    (void)cache.Open();
    (void)cache.SyncRoster({{"staff", "Ann", "1", "t"}});
    (void)server.Start();
  }
  ~Gateway() {
    (void)server.Stop(base::Context::Background());
    fs::remove_all(dir);
  }

  // Default config plus three identical enabled printers, so the status answer has printers to
  // report.
  static config::Config initial() {
    config::Config c = config::Default();
    for (int i = 0; i < 3; ++i) {
      c.Printers.push_back({.Name = "Printer " + std::to_string(i),
                            .IP = "10.0.0.2",
                            .Port = 9100,
                            .Model = "QL-820NWB",
                            .LabelSize = "62x29",
                            .Purpose = "badge",
                            .Enabled = true});
    }
    return c;
  }

  // Members are built in declaration order, so dir comes before cache and creds, whose paths are
  // built from it, and config comes before registry, which reads its snapshot.
  fs::path dir = fs::temp_directory_path() / "haldrix-bench-health";
  logging::Logger logger{logging::Level::Error, logging::StderrWriter()};
  config::SharedConfig config{initial()};
  printer::Registry registry{config.Snapshot().Printers};
  httpclient::Client client{{}, logger};
  printer::Service service{registry, client, logger, 5s};
  cache::LocalCache cache{(dir / "gateway.db").string(), logger};
  credentials::Store creds{(dir / "data").string(), logger};
  // The port is chosen before server, which is built from it, and measure connects to this same
  // field.
  std::uint16_t port = testing::TestCloud::UnusedPort();
  health::Server server{port,
                        {.connectionState = [] { return std::string("connected"); },
                         .cache = cache,
                         .printers = registry,
                         .service = service,
                         .creds = creds,
                         .config = config,
                         .version = "2.1.41",
                         .started = base::SteadyClock::now(),
                         .logger = logger}};
};

void BM_StatusKeepAlive(benchmark::State& state) {
  // The gateway lives for the whole run, so every iteration reuses one server and one keep-alive
  // connection.
  Gateway gw;
  measure(state, gw.port, "/api/status");
}
BENCHMARK(BM_StatusKeepAlive)->MinTime(2.0)->UseRealTime();

// The handler alone, without sockets: what the request itself costs.
void BM_StatusHandlerOnly(benchmark::State& state) {
  Gateway gw;
  // The same request the socket path carries, with a Host header that names the server's port,
  // handed straight to Handle.
  const health::HttpRequest request{"GET", "/api/status", fmt::format("127.0.0.1:{}", gw.port),
                                    std::nullopt, ""};
  for (auto _ : state) {
    benchmark::DoNotOptimize(gw.server.Handle(request));
  }
}
BENCHMARK(BM_StatusHandlerOnly);

void BM_MinimalBeastKeepAlive(benchmark::State& state) {
  // The same number of bytes as a status answer.
  std::string body;
  {
    Gateway gw;
    RawClient c(gw.port);
    // Fetches one real status answer to size the comparison body; std::max turns a -1 failure into
    // an empty body, and the Gateway is destroyed at the end of the block before timing starts.
    body.assign(static_cast<std::size_t>(std::max(0L, c.Get("/api/status"))), 'x');
  }
  const std::uint16_t port = testing::TestCloud::UnusedPort();
  MinimalBeastServer server(port, body);
  measure(state, port, "/status");
}
BENCHMARK(BM_MinimalBeastKeepAlive)->MinTime(2.0)->UseRealTime();

}  // namespace
