#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/single_instance.h"
#include "base/error.h"

namespace haldrix::app {

void InstanceLock::Release() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

base::Result<InstanceLock> EnsureSingleInstance(std::string_view name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::Fail(fmt::format("failed to create mutex: {}", base::ErrnoText(errno)));
  }
  // An abstract address (leading NUL): no file to leave behind, and the
  // kernel frees the name when the last descriptor closes, crash or not.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), len);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) {
      return base::Fail("another HALDRIX Gateway instance is already running");
    }
    return base::Fail(fmt::format("failed to create mutex: {}", base::ErrnoText(err)));
  }
  return InstanceLock(fd);
}

}  // namespace haldrix::app
