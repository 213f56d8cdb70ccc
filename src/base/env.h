#pragma once

#include <cstdlib>

namespace haldrix::base {

// An environment variable, or null when it is not set. The gateway never
// changes its own environment, so reading it is safe from any thread.
[[nodiscard]] inline const char* GetEnv(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here calls setenv
}

}  // namespace haldrix::base
