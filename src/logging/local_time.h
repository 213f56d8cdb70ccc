#pragma once

#include <ctime>

namespace haldrix::logging {

// Local calendar fields of a time and the zone's offset from UTC in seconds.
struct LocalFields {
  std::tm fields{};
  long offsetSeconds = 0;
};

[[nodiscard]] LocalFields ToLocal(std::time_t t);

}  // namespace haldrix::logging
