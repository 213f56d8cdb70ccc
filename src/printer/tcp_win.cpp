/*
 * Provides the Winsock TCP dialer and connection behind the printer service's Dialer and Conn.
 * DialTCP starts Winsock once per process and resolves a numeric address. It switches the socket
 * to non-blocking and waits for the connect with WSAPoll in short slices, checking the context
 * between them. TCPConn owns the socket and writes against a deadline in the same way; Abort shuts
 * the socket down from another thread.
 */
#include <fmt/format.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "printer/registry.h"
#include "printer/service.h"

namespace haldrix::printer {

namespace {

// Same rounding as on POSIX: 1500.4 ms left returns 1501, no time left returns 0, and the result
// never exceeds 60000.
int millisUntil(base::SteadyTime deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyClock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
}

// Gives only the numeric code, for example "Winsock error 10061".
std::string wsaText(int err) {
  return "Winsock error " + std::to_string(err);
}

bool startWinsock() {
  // A function-local static runs WSAStartup once, on the first dial, even with concurrent callers.
  // Its result is kept, so a failed start also fails every later dial.
  static const bool kStarted = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return kStarted;
}

class TCPConn final : public Conn {
 public:
  TCPConn(SOCKET s, std::string addr) : s_(s), addr_(std::move(addr)) {}
  ~TCPConn() override { closesocket(s_); }
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  base::Status WriteAll(std::string_view data, base::SteadyTime deadline) override {
    std::size_t done = 0;
    while (done < data.size()) {
      // send takes an int length, so at most 1 MiB (1 << 20 bytes) goes to each call; a 3 MiB job
      // needs at least three sends.
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20));
      const int n = ::send(s_, data.data() + done, chunk, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      const int err = WSAGetLastError();
      // Winsock has no EINTR case here; any error other than WSAEWOULDBLOCK ends the write,
      // including the one Abort causes.
      if (err != WSAEWOULDBLOCK) {
        return base::Fail(fmt::format("write tcp {}: {}", addr_, wsaText(err)));
      }
      const int wait = millisUntil(deadline);
      if (wait == 0) {
        return base::Fail(fmt::format("write tcp {}: i/o timeout", addr_));
      }
      WSAPOLLFD p{s_, POLLWRNORM, 0};
      // The poll result is ignored; the loop retries send, and the deadline check ends it.
      WSAPoll(&p, 1, wait);
    }
    return {};
  }

  void Abort() override { ::shutdown(s_, SD_BOTH); }

 private:
  SOCKET s_;
  std::string addr_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& host,
                                            std::int64_t port, std::chrono::nanoseconds timeout) {
  const std::string addr = PrinterAddress(host, port);
  const std::string what = "dial tcp " + addr;
  if (!startWinsock()) {
    return base::Fail(what + ": Winsock unavailable");
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    return base::Fail(fmt::format("{}: {}", what, wsaText(WSAGetLastError())));
  }
  SOCKET s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    freeaddrinfo(found);
    return base::Fail(fmt::format("{}: socket: {}", what, wsaText(WSAGetLastError())));
  }
  // A bounded send buffer, as on POSIX: a stalled printer shows at the write deadline.
  const int sendBuffer = 256 * 1024;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer),
             sizeof sendBuffer);
  // Sockets start out blocking on Windows; FIONBIO makes connect return at once with
  // WSAEWOULDBLOCK.
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  const int rc = connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
  freeaddrinfo(found);
  if (rc != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
    const int err = WSAGetLastError();
    closesocket(s);
    return base::Fail(fmt::format("{}: connect: {}", what, wsaText(err)));
  }
  if (rc != 0) {
    // Short slices keep the wait responsive to the context.
    const auto deadline = base::SteadyClock::now() + timeout;
    int ready = 0;
    // With no event handle for the context, the wait runs in slices of at most 50 ms, so a
    // cancelled context is noticed within about that time. A negative WSAPoll result also ends the
    // loop.
    while (!ctx.Done() && ready == 0 && millisUntil(deadline) > 0) {
      WSAPOLLFD p{s, POLLWRNORM, 0};
      ready = WSAPoll(&p, 1, std::min(millisUntil(deadline), 50));
    }
    // Cancellation takes precedence over a finished or failed connect.
    if (auto err = ctx.Err()) {
      closesocket(s);
      return base::Fail(what, *err);
    }
    int soErr = 0;
    int len = sizeof soErr;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
    // Once the socket is writable, SO_ERROR holds the connect's outcome; a wait that ended without
    // readiness is reported as a time-out.
    if (ready <= 0 || soErr != 0) {
      closesocket(s);
      return base::Fail(ready <= 0 ? fmt::format("{}: i/o timeout", what)
                                   : fmt::format("{}: connect: {}", what, wsaText(soErr)));
    }
  }
  return std::unique_ptr<Conn>(std::make_unique<TCPConn>(s, addr));
}

}  // namespace haldrix::printer
