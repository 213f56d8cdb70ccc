#pragma once

#include "base/context.h"

namespace haldrix::app {

// From here on the interrupt and terminate signals (console control events
// on Windows) stop the gateway through WaitForStopSignal instead of ending
// the process at once. Before it, they keep their default effect.
void SubscribeStopSignals();

// Blocks until a stop signal arrives (true) or `ctx` ends (false).
[[nodiscard]] bool WaitForStopSignal(const base::Context& ctx);

// Windows: a console being closed, a log-off or a shut-down ends the process
// as soon as its handler returns; the handler waits for this (a few seconds
// at most), so that the shutdown can finish. Nothing on Linux.
void StopSignalHandled();

}  // namespace haldrix::app
