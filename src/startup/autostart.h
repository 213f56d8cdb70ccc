#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace haldrix::startup {

// Starts the gateway (in its default, tray mode) when the current user logs
// in: the Run key value "HALDRIXGateway" on Windows, the XDG autostart
// entry "HALDRIXGateway.desktop" on Linux. The entry names the running
// executable, with no arguments.
[[nodiscard]] base::Status Enable();
// Removes the entry; reports success also when there was none.
base::Status Disable();

// The full path of the running executable; empty when it cannot be found.
[[nodiscard]] std::string ExecutablePath();

// An Exec= value that runs exactly `path` (Desktop Entry quoting).
[[nodiscard]] std::string DesktopExec(std::string_view path);

}  // namespace haldrix::startup
