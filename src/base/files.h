#pragma once

#include <string>

#include "base/error.h"

namespace haldrix::base {

// The whole file. A folder or an unreadable file is an error, never empty text.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace haldrix::base
