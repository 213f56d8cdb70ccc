#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace haldrix::app {

inline constexpr std::string_view kInstanceName = "Global\\HALDRIXEdgeGateway";

// Held while the gateway runs; the system lets go of it when the process
// ends in any way, so a crashed gateway never blocks the next start.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}
  InstanceLock(InstanceLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
      Release();
      handle_ = other.handle_;
      other.handle_ = -1;
    }
    return *this;
  }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { Release(); }

  void Release();

 private:
  std::intptr_t handle_ = -1;
};

// "another HALDRIX Gateway instance is already running" while another
// process holds `name`; "failed to create mutex: %v" when the system refuses.
// Windows: a named mutex. Linux: an abstract Unix socket of that name.
[[nodiscard]] base::Result<InstanceLock> EnsureSingleInstance(
    std::string_view name = kInstanceName);

}  // namespace haldrix::app
