/*
 * Lets a test change environment variables for one scope: Set records each prior value, present or
 * absent, and destruction restores them.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace haldrix::testing {

// Sets or clears environment variables and restores them on destruction.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // An absent variable is saved as nullopt, so it is unset again later.
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  ~EnvGuard() {
    // Restoring newest first means a name Set twice ends with its first record, which holds the
    // original value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace haldrix::testing
