/*
 * Provides the POSIX TCP dialer and connection behind the printer service's Dialer and Conn.
 * DialTCP resolves a numeric address, opens a non-blocking socket with a bounded send buffer and
 * waits for the connect on poll; an eventfd wakes that wait when the context ends. It then hands
 * the descriptor to a TCPConn, which owns and closes it. TCPConn::WriteAll loops on non-blocking
 * send until all bytes are out or the deadline passes. Abort, called from another thread, shuts
 * the socket down so that a pending write fails.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/error.h"
#include "printer/registry.h"
#include "printer/service.h"

namespace haldrix::printer {

namespace {

constexpr int kSendBufferBytes = 256 * 1024;

std::string sysText(int err) {
  return base::ErrnoText(err);
}

// Gives poll the milliseconds left. With 1500.4 ms left, the cast truncates to 1500 and the
// function returns 1501; no time left gives 0. The cap of 60000 keeps the value in int range and
// makes long waits loop back every minute.
int millisUntil(base::SteadyTime deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyClock::now());
  // Round up so a wait never ends just before the deadline.
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
}

class TCPConn final : public Conn {
 public:
  TCPConn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~TCPConn() override { ::close(fd_); }
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  base::Status WriteAll(std::string_view data, base::SteadyTime deadline) override {
    std::size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a peer that has closed into an EPIPE error instead of a
      // SIGPIPE that would end the process.
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int wait = millisUntil(deadline);
        if (wait == 0) {
          return base::Fail(fmt::format("write tcp {}: i/o timeout", addr_));
        }
        // The poll result is not examined: the loop tries send again, and the deadline check above
        // ends it.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, wait);
        continue;
      }
      return base::Fail(fmt::format("write tcp {}: {}", addr_, sysText(errno)));
    }
    return {};
  }

  // Shutting down both directions makes the blocked send fail with an error, which WriteAll
  // returns; the descriptor stays open until destruction.
  void Abort() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::string addr_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& host,
                                            std::int64_t port, std::chrono::nanoseconds timeout) {
  const std::string addr = PrinterAddress(host, port);
  const std::string what = "dial tcp " + addr;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // No name lookup is done: host must be an address literal and the port a decimal number, or
  // getaddrinfo fails. Only the first result is used.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Fail(fmt::format("{}: {}", what, ::gai_strerror(rc)));
  }
  // The socket is non-blocking from the start, so connect returns EINPROGRESS instead of blocking
  // past the time-out.
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    ::freeaddrinfo(found);
    return base::Fail(fmt::format("{}: socket: {}", what, sysText(err)));
  }
  // A bounded send buffer: a job that a stalled printer does not take in
  // fails at the write deadline instead of vanishing into kernel memory.
  const int sendBuffer = kSendBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  const int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  // errno is saved before freeaddrinfo, which may change it.
  const int connectErr = errno;
  ::freeaddrinfo(found);
  auto fail = [&](std::string text) {
    ::close(fd);
    return base::Fail(std::move(text));
  };
  if (rc != 0 && connectErr != EINPROGRESS) {
    return fail(fmt::format("{}: connect: {}", what, sysText(connectErr)));
  }
  if (rc != 0) {
    // Wait for the connection, the time-out, or the end of the context
    // (an eventfd the context's done-callback writes to).
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    base::Registration reg = ctx.OnDone([wake](const base::Error&) {
      const std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    const auto deadline = base::SteadyClock::now() + timeout;
    int ready = 0;
    for (;;) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      const int wait = millisUntil(deadline);
      ready = ::poll(fds, wake >= 0 ? 2 : 1, wake >= 0 ? wait : std::min(wait, 50));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      // After a signal, poll restarts with a fresh remaining time; any readiness, a finished
      // context or a passed deadline ends the wait.
      if (ctx.Done() || ready != 0 || millisUntil(deadline) == 0) {
        break;
      }
    }
    // The registration is reset before wake is closed, since the callback writes to that
    // descriptor.
    reg.Reset();
    if (wake >= 0) {
      ::close(wake);
    }
    // The context is checked before readiness, so a cancelled dial reports the context's error
    // even when the socket became writable.
    if (auto err = ctx.Err()) {
      ::close(fd);
      return base::Fail(what, *err);
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (ready <= 0) {
      return fail(fmt::format("{}: i/o timeout", what));
    }
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      return fail(fmt::format("{}: connect: {}", what, sysText(soErr)));
    }
  }
  return std::unique_ptr<Conn>(std::make_unique<TCPConn>(fd, addr));
}

}  // namespace haldrix::printer
