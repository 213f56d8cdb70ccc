/*
 * Console control events become the stop signal: the handler, on a thread Windows starts, sets
 * `signalled` under the mutex and wakes WaitForStopSignal, which also checks its context every 100
 * ms. For a close, log-off or shut-down the handler then waits up to 4.5 seconds for
 * StopSignalHandled.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <windows.h>

#include "app/signals.h"

namespace haldrix::app {

namespace {

std::mutex mu;
std::condition_variable cv;
bool signalled = false;
bool handled = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::unique_lock lock(mu);
      signalled = true;
      cv.notify_all();
      // For these three the process ends when this returns: give the
      // shutdown its time (Windows allows about five seconds).
      if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        cv.wait_for(lock, std::chrono::milliseconds(4500), [] { return handled; });
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void SubscribeStopSignals() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool WaitForStopSignal(const base::Context& ctx) {
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(100), [] { return signalled; })) {
        // Cleared so that each event is reported once; later events set it again.
        signalled = false;
        return true;
      }
    }
    if (ctx.Done()) {
      return false;
    }
  }
}

void StopSignalHandled() {
  std::lock_guard lock(mu);
  handled = true;
  cv.notify_all();
}

}  // namespace haldrix::app
