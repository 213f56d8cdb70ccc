#pragma once

#include <string>

#include "base/error.h"

namespace haldrix::base {

// Hands a URL or file to the desktop's opener (Windows: rundll32
// url.dll,FileProtocolHandler, window hidden; Linux: xdg-open), started
// without a shell and not waited for. An error only when it cannot start.
[[nodiscard]] Status OpenURL(const std::string& target);

}  // namespace haldrix::base
