#include <csignal>
#include <ctime>

#include "app/signals.h"

namespace haldrix::app {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void PrepareStopSignals() {
  // Blocked here, inherited by every thread: the signals wait in the
  // process's queue until sigtimedwait takes them.
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForStopSignal(const base::Context& ctx) {
  const sigset_t set = stopSet();
  const timespec tick{0, 100'000'000};
  while (!ctx.Done()) {
    if (sigtimedwait(&set, nullptr, &tick) > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace haldrix::app
