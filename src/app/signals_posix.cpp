#include <cerrno>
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
  while (!ctx.Done()) {
    pollfd p{wakeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char byte = 0;
      if (::read(wakeFds[0], &byte, 1) == 1) {
        return true;
      }
    }
  }
  return false;
}

void StopSignalHandled() {}

}  // namespace haldrix::app
