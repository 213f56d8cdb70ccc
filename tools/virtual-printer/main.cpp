// A stand-in for a networked Brother QL label printer: accepts raster jobs on
// a TCP port, checks each stream, and stores every label as a PNG (720 dots
// wide, one row per raster line) and as the raw bytes it received.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "stream.h"

namespace {

namespace fs = std::filesystem;

// A stop signal writes to this pipe; every wait polls it beside its own
// descriptor, so a signal ends the program wherever it waits.
int gStopPipe[2] = {-1, -1};

// Only write() runs here, and the pipe is non-blocking, so the handler cannot block when the pipe
// is full.
void onSignal(int) {
  const char byte = 1;
  (void)!::write(gStopPipe[1], &byte, 1);
}

// A zero-timeout poll. The stop byte is never read, so this stays true once a signal has come.
bool stopRequested() {
  pollfd p{gStopPipe[0], POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits until `fd` is readable (or, for -1, forever); false once a stop
// signal has come.
bool waitReadable(int fd) {
  for (;;) {
    pollfd fds[2] = {{gStopPipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    // With fd -1 only the stop pipe is polled, so the wait lasts until a signal arrives.
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, -1);
    // EINTR from the signal is retried, and the next pass sees the byte the handler wrote.
    if (n < 0 && errno != EINTR) {
      return false;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      return false;
    }
    // Any event counts, including POLLHUP and POLLERR, so the following read returns 0 or an error
    // and the caller's loop ends.
    if (n > 0 && fds[1].revents != 0) {
      return true;
    }
  }
}

void installStopHandlers() {
  (void)!::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A write to a closed peer then returns an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
}

struct Options {
  std::string listen = "0.0.0.0";
  std::string port = "9100";
  fs::path out = "labels";
  std::string mode = "normal";  // normal, refuse, stall, close-mid
  std::size_t closeAfter = 1000;
  bool once = false;
};

void usage() {
  std::fputs(
      "usage: virtual-printer [--listen ADDR] [--port N] [--out DIR] [--mode MODE] [--close-after "
      "BYTES] [--once]\n"
      "  --listen ADDR       address to listen on (default 0.0.0.0)\n"
      "  --port N            TCP port (default 9100)\n"
      "  --out DIR           where labels are written (default ./labels)\n"
      "  --mode MODE         normal | refuse (do not listen: connections are refused)\n"
      "                      | stall (accept, never read) | close-mid (close after --close-after "
      "bytes)\n"
      "  --once              exit after the first job\n",
      stderr);
}

// value() consumes the next argument. A flag given without its value falls through to the else
// branch, so a trailing "--port" makes parse fail and prints usage.
bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--once") {
      o.once = true;
    } else if (a == "--listen" && (v = value()) != nullptr) {
      o.listen = v;
    } else if (a == "--port" && (v = value()) != nullptr) {
      o.port = v;
    } else if (a == "--out" && (v = value()) != nullptr) {
      o.out = v;
    } else if (a == "--mode" && (v = value()) != nullptr) {
      o.mode = v;
    } else if (a == "--close-after" && (v = value()) != nullptr) {
      o.closeAfter = std::stoul(v);
    } else {
      return false;
    }
  }
  // Any mode outside the four known ones is rejected.
  return o.mode == "normal" || o.mode == "refuse" || o.mode == "stall" || o.mode == "close-mid";
}

int listenOn(const Options& o) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(o.listen.c_str(), o.port.c_str(), &hints, &found) != 0) {
    return -1;
  }
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set on the listening socket before listen(), so accepted connections inherit the small receive
  // buffer.
  if (o.mode == "stall") {
    // A small window, so a sender that is never read from fills it quickly.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  // A backlog of 8 queues further connections while one job is being handled.
  const bool ok =
      fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 8) == 0;
  ::freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  return fd;
}

// Connections are served one at a time; the next accept waits until this returns, and main closes
// conn afterwards.
void handle(int conn, int number, const Options& o) {
  if (o.mode == "stall") {
    std::printf("job %d: accepted, not reading (stall mode)\n", number);
    std::fflush(stdout);
    (void)waitReadable(-1);
    return;
  }
  std::string data;
  char buf[65536];
  ssize_t n = 0;
  bool stopped = false;
  // Reads until EOF, a read error or a stop signal; stopped records whether a signal ended it.
  while (!(stopped = !waitReadable(conn)) && (n = ::read(conn, buf, sizeof buf)) > 0) {
    data.append(buf, static_cast<std::size_t>(n));
    // The check runs after whole reads, so the byte count can exceed closeAfter. With 1000 and one
    // 4000-byte read, the connection closes after 4000 bytes.
    if (o.mode == "close-mid" && data.size() >= o.closeAfter) {
      std::printf("job %d: closed after %zu bytes (close-mid mode)\n", number, data.size());
      std::fflush(stdout);
      return;
    }
  }
  if (stopped) {
    std::printf("job %d: stopped after %zu bytes\n", number, data.size());
    std::fflush(stdout);
    return;
  }
  const auto job = haldrix::tools::ParseJob(data);
  // Job 7 becomes <out>/label-0007.bin and label-0007.png.
  const fs::path base = o.out / fmt::format("label-{:04d}", number);
  std::ofstream(base.string() + ".bin", std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
  // A PNG is written only when raster lines were parsed, while the raw bytes are always written.
  if (!job.lines.empty()) {
    const std::string png = haldrix::tools::LabelPNG(job);
    std::ofstream(base.string() + ".png", std::ios::binary)
        .write(png.data(), static_cast<std::streamsize>(png.size()));
  }
  std::printf("job %d: %zu bytes, %zu lines, %s -> %s.png\n", number, data.size(), job.lines.size(),
              job.Ok() ? "ok" : "MALFORMED", base.string().c_str());
  for (const auto& p : job.problems) {
    std::printf("  problem: %s\n", p.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    usage();
    return 2;
  }
  installStopHandlers();
  if (o.mode == "refuse") {
    std::printf("refuse mode: not listening on %s:%s\n", o.listen.c_str(), o.port.c_str());
    std::fflush(stdout);
    (void)waitReadable(-1);
    return 0;
  }
  std::error_code ec;
  fs::create_directories(o.out, ec);
  const int fd = listenOn(o);
  if (fd < 0) {
    std::fprintf(stderr, "cannot listen on %s:%s: %s\n", o.listen.c_str(), o.port.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("virtual printer listening on %s:%s, labels in %s\n", o.listen.c_str(),
              o.port.c_str(), o.out.string().c_str());
  std::fflush(stdout);
  int number = 0;
  // waitReadable() returns false on a stop signal, which ends the accept loop.
  while (waitReadable(fd)) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      continue;
    }
    // number counts every accepted connection, including stalled and cut ones, so file numbers
    // follow connection order.
    handle(conn, ++number, o);
    ::close(conn);
    // Checked after each job because handle() also returns when a stop arrives during a read.
    if (o.once || stopRequested()) {
      break;
    }
  }
  ::close(fd);
  return 0;
}
