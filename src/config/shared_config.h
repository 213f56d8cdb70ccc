#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "config/config.h"

namespace haldrix::config {

// The one running Config of the process, shared by every task that reads or
// changes it after start (cloud settings, local API, saves). All access goes
// through one lock, so nobody sees a half-applied update: read with Read or
// Snapshot, change with Update, which applies a whole change at once.
class SharedConfig {
 public:
  explicit SharedConfig(Config initial) : config_(std::move(initial)) {}
  SharedConfig(const SharedConfig&) = delete;
  SharedConfig& operator=(const SharedConfig&) = delete;

  [[nodiscard]] Config Snapshot() const {
    std::shared_lock lock(mu_);
    return config_;
  }

  // Runs fn(const Config&) under the shared lock. Keep it short and never
  // call back into this object or other components from it.
  template <typename Fn>
  auto Read(Fn&& fn) const -> std::invoke_result_t<Fn, const Config&> {
    std::shared_lock lock(mu_);
    return std::forward<Fn>(fn)(std::as_const(config_));
  }

  // Runs fn(Config&) under the exclusive lock; readers see all of it or none.
  template <typename Fn>
  auto Update(Fn&& fn) -> std::invoke_result_t<Fn, Config&> {
    std::unique_lock lock(mu_);
    return std::forward<Fn>(fn)(config_);
  }

  // Saves a consistent copy to `path`; saves run one at a time, so the file
  // always ends up holding the newer of two racing saves.
  [[nodiscard]] base::Status Save(const std::string& path) const;
  // Saves to the record's ConfigPath.
  [[nodiscard]] base::Status Save() const;

 private:
  mutable std::shared_mutex mu_;
  mutable std::mutex saveMu_;
  Config config_;
};

}  // namespace haldrix::config
