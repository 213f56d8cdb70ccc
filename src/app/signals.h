#pragma once

#include "base/context.h"

namespace haldrix::app {

// Call at the very start of main, before any thread exists, so that the
// interrupt and terminate signals (console control events on Windows) reach
// only WaitForStopSignal.
void PrepareStopSignals();

// Blocks until a stop signal arrives (true) or `ctx` ends (false).
[[nodiscard]] bool WaitForStopSignal(const base::Context& ctx);

}  // namespace haldrix::app
