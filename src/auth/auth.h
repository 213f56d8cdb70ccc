#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/build_info.h"
#include "base/context.h"
#include "base/error.h"
#include "credentials/store.h"
#include "httpclient/client.h"
#include "logging/logger.h"

namespace haldrix::auth {

// Sent by AuthHeaders and in the WebSocket opening request.
inline constexpr std::string_view kUserAgent = base::kUserAgent;

// Turns the stored refresh token into short-lived access tokens: exchanges
// it at the cloud's token endpoint, keeps the access token in memory until
// five minutes before it expires (on the monotonic clock) and stores each
// rotated refresh token. Neither token is ever logged or put in an error.
class Manager {
 public:
  using Clock = std::function<base::SteadyTime()>;

  // `client` and `creds` must outlive the manager. `now` defaults to the
  // steady clock.
  Manager(std::string apiURL, const httpclient::Client& client, const credentials::Store& creds,
          logging::Logger logger, Clock now = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  [[nodiscard]] base::Result<std::string> GetAccessToken(const base::Context& ctx);
  // "Authorization: Bearer <token>" and "User-Agent: HALDRIX-EdgeGateway/2.0".
  [[nodiscard]] base::Result<httpclient::Headers> AuthHeaders(const base::Context& ctx);

 private:
  [[nodiscard]] base::Result<std::string> exchangeToken(const base::Context& ctx);
  [[nodiscard]] bool freshLocked() const;

  std::string apiURL_;
  const httpclient::Client& client_;
  const credentials::Store& creds_;
  std::string token_;
  base::SteadyTime expiresAt_;
  mutable std::shared_mutex mu_;
  logging::Logger logger_;
  Clock now_;
};

}  // namespace haldrix::auth
