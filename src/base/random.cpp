/*
 * Draws uniform nanosecond durations below a limit.
 */
#include "base/random.h"

#include <cstdint>
#include <random>

namespace haldrix::base {

std::chrono::nanoseconds RandomBelow(std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) {
    return std::chrono::nanoseconds(0);
  }
  // One engine per thread, seeded once, so threads share no state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::nanoseconds(
      std::uniform_int_distribution<std::int64_t>(0, limit.count() - 1)(rng));
}

}  // namespace haldrix::base
