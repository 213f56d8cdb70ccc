#pragma once

#include <cstdint>
#include <string>

#include "logging/logger.h"

namespace haldrix::logging {

// Builds the gateway's logger. An empty path logs to standard error and
// ignores the rotation settings; otherwise the path's folder is created
// (failures ignored: the first write then fails) and lines go to a file
// rotated at maxSizeMB megabytes, keeping maxBackups gzipped copies for at
// most maxAgeDays days.
[[nodiscard]] Logger Setup(const std::string& path, std::string_view levelWord,
                           std::int64_t maxSizeMB, int maxBackups, int maxAgeDays);

}  // namespace haldrix::logging
