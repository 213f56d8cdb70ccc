#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "app/signals.h"

namespace haldrix::app {

namespace {

// The handler only writes a byte: the one thing it may safely do.
int wakeFds[2] = {-1, -1};

void onSignal(int /*sig*/) {
  const int saved = errno;
  const char byte = 1;
  (void)::write(wakeFds[1], &byte, 1);
  errno = saved;
}

}  // namespace

void SubscribeStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

bool WaitForStopSignal(const base::Context& ctx) {
  if (wakeFds[0] < 0) {
    ctx.Wait();
    return false;
  }
  // The end of `ctx` wakes the wait through a pipe of its own, so an idle
  // gateway sleeps here without a timer.
  int done[2] = {-1, -1};
  if (::pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) {
    done[0] = done[1] = -1;
  }
  base::Registration wake;
  if (done[1] >= 0) {
    wake = ctx.OnDone([fd = done[1]](const base::Error&) {
      const char byte = 1;
      (void)!::write(fd, &byte, 1);
    });
  }
  bool signalled = false;
  while (!ctx.Done()) {
    pollfd p[2] = {{wakeFds[0], POLLIN, 0}, {done[0], POLLIN, 0}};
    // Without the pipe, the context is looked at every 100 ms instead.
    const int n = ::poll(p, done[0] >= 0 ? 2 : 1, done[0] >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) {
      (void)ctx.WaitFor(std::chrono::milliseconds(100));
      continue;
    }
    char byte = 0;
    if (n > 0 && (p[0].revents & POLLIN) != 0 && ::read(wakeFds[0], &byte, 1) == 1) {
      signalled = true;
      break;
    }
  }
  wake.Reset();
  for (const int fd : done) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  return signalled;
}

void StopSignalHandled() {}

}  // namespace haldrix::app
