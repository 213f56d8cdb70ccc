#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"

namespace haldrix::connection {

enum class State { Disconnected, Connecting, Authenticating, Connected };

// "disconnected", "connecting", "authenticating", "connected".
[[nodiscard]] std::string_view StateName(State state);

using TokenProvider = std::function<base::Result<std::string>(const base::Context& ctx)>;
using CommandCallback =
    std::function<void(const base::Context& ctx, const nlohmann::json& message)>;
using StateCallback = std::function<void(State state)>;
// settings (an object or absent), printers (an array or absent), settings version.
using ConfigCallback =
    std::function<void(const std::optional<nlohmann::json>& settings,
                       const std::optional<nlohmann::json>& printers, std::int64_t version)>;

// "https://" -> "wss://", "http://" -> "ws://", trailing "/" removed, then
// "/api/v1/gateway/ws" appended.
[[nodiscard]] std::string wsURL(std::string apiURL);

// Keeps the gateway's one WebSocket to the cloud: connect, authenticate,
// heartbeat, route messages to the callbacks, reconnect with back-off.
// While it runs, its connections share one event loop thread.
class Manager {
 public:
  struct Options {
    std::chrono::nanoseconds heartbeatPeriod = std::chrono::seconds(30);
    int missedPongLimit = 3;
    std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(15);
    std::chrono::nanoseconds authTimeout = std::chrono::seconds(15);
    std::chrono::nanoseconds backoffBase = std::chrono::seconds(1);
    std::chrono::nanoseconds backoffCap = std::chrono::seconds(60);
  };

  // onState and onConfig may be empty.
  Manager(const std::string& apiURL, TokenProvider getToken, CommandCallback onCommand,
          StateCallback onState, ConfigCallback onConfig, std::string version,
          logging::Logger logger);
  Manager(const std::string& apiURL, TokenProvider getToken, CommandCallback onCommand,
          StateCallback onState, ConfigCallback onConfig, std::string version,
          logging::Logger logger, Options options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  [[nodiscard]] connection::State State() const;
  void SetOnState(StateCallback callback);

  // The connect, listen and reconnect loop, on the calling thread, until
  // `ctx` ends or Stop is called.
  void Run(const base::Context& ctx);
  // Idempotent, from any thread: ends Run and closes the current connection.
  void Stop();

  [[nodiscard]] const std::string& URL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace haldrix::connection
