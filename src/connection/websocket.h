#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
inline constexpr std::size_t kReadMessageMax = std::size_t{1024} * 1024;

// One io_context and the one thread that runs it, for as long as this
// object lives; every WebSocket dialled on it does its I/O there.
class EventLoop {
 public:
  EventLoop();
  // Ends the thread. What is still pending is dropped, but a name lookup
  // in progress is waited for: Asio cannot stop one.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  struct Impl;
  [[nodiscard]] Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One client WebSocket (ws:// or wss://) living on a strand of an event
// loop. Plain interface so that no other unit compiles Beast.
//
// Threads: WriteText from one task at a time; Read only before
// StartReading; Close from anywhere. Ping control frames are answered while
// a read is outstanding, also while a write is in progress.
class WebSocket {
 public:
  struct Message {
    bool text = true;
    std::string data;
  };
  // Gets each message read, or the error that ends reading, on the event
  // loop's thread; returning false pauses reading until ResumeReading.
  using Sink = std::function<bool(base::Result<Message> result)>;

  virtual ~WebSocket() = default;

  // Opens the connection: resolve, connect, TLS with certificate and host
  // name verification for wss, and the upgrade request with exactly the
  // given extra headers. `handshakeTimeout` bounds all of it; cancelling
  // `ctx` aborts it. The loop must outlive the connection.
  [[nodiscard]] static base::Result<std::unique_ptr<WebSocket>> Dial(
      EventLoop& loop, const base::Context& ctx, const std::string& url,
      const std::vector<std::pair<std::string, std::string>>& headers,
      std::chrono::nanoseconds handshakeTimeout);

  [[nodiscard]] virtual base::Status WriteText(const base::Context& ctx, std::string_view text) = 0;

  // Reads one data message and waits for it; with a deadline, fails with
  // "i/o timeout" when it passes (the connection is then closed).
  [[nodiscard]] virtual base::Result<Message> Read(std::optional<base::SteadyTime> deadline) = 0;

  // Reads message after message into `sink` until an error, which is the
  // last thing it gets. No deadline applies.
  virtual void StartReading(Sink sink) = 0;
  virtual void ResumeReading() = 0;

  // Closes the network connection at once, without a closing handshake.
  // Pending reads and writes fail.
  virtual void Close() = 0;
};

}  // namespace haldrix::connection
