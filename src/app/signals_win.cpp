#include <atomic>
#include <chrono>

#include <windows.h>

#include "app/signals.h"

namespace haldrix::app {

namespace {

std::atomic<bool> signalled{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signalled = true;
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void PrepareStopSignals() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool WaitForStopSignal(const base::Context& ctx) {
  while (!ctx.WaitFor(std::chrono::milliseconds(100))) {
    if (signalled.exchange(false)) {
      return true;
    }
  }
  return false;
}

}  // namespace haldrix::app
