#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace haldrix::connection {

// The largest message read from the cloud; a larger one ends the connection.
inline constexpr std::size_t kReadMessageMax = 1024 * 1024;

// One client WebSocket (ws:// or wss://) with all its I/O on a private io
// thread. Plain interface so that no other unit compiles Beast.
//
// Threads: WriteText from one task at a time; Read only from the reading
// task; Close from anywhere. Ping control frames are answered while a read
// is outstanding, also while a write is in progress.
class WebSocket {
 public:
  struct Message {
    bool text = true;
    std::string data;
  };

  virtual ~WebSocket() = default;

  // Opens the connection: resolve, connect, TLS with certificate and host
  // name verification for wss, and the upgrade request with exactly the
  // given extra headers. `handshakeTimeout` bounds all of it; cancelling
  // `ctx` aborts it.
  [[nodiscard]] static base::Result<std::unique_ptr<WebSocket>> Dial(
      const base::Context& ctx, const std::string& url,
      const std::vector<std::pair<std::string, std::string>>& headers,
      std::chrono::nanoseconds handshakeTimeout);

  [[nodiscard]] virtual base::Status WriteText(const base::Context& ctx, std::string_view text) = 0;

  // Reads one data message; with a deadline, fails with "i/o timeout" when
  // it passes (the connection is then closed).
  [[nodiscard]] virtual base::Result<Message> Read(std::optional<base::SteadyTime> deadline) = 0;

  // Closes the network connection at once, without a closing handshake.
  // Blocked reads and writes fail.
  virtual void Close() = 0;
};

}  // namespace haldrix::connection
