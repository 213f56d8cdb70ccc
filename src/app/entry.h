#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace haldrix::app {

// The process: parses the command line, then one of the one-shot actions
// (version, auto-start switch, credentials, service instructions) or the
// gateway itself, after the setup wizard when no credentials are stored.
// Returns the exit status.
[[nodiscard]] int Entry(const std::string& program, std::span<const std::string> args,
                        std::ostream& out, std::ostream& err);

}  // namespace haldrix::app
