#pragma once

#include <chrono>

namespace haldrix::base {

// A pseudo-random duration drawn uniformly from [0, limit); zero when the
// limit is not positive. Safe from any thread.
[[nodiscard]] std::chrono::nanoseconds RandomBelow(std::chrono::nanoseconds limit);

}  // namespace haldrix::base
