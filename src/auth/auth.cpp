/*
 * Exchanges the stored refresh token for an access token and caches it behind a reader-writer
 * lock. GetAccessToken checks the cache under the shared lock. On a miss, exchangeToken takes the
 * exclusive lock, checks again and posts the refresh token and site ID. It then parses the JSON
 * reply, stores any rotated refresh token and sets the new expiry. Failure texts that may carry
 * server output pass through redaction against the refresh token, the previous access token and
 * the HMAC secret.
 */
#include "auth/auth.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace haldrix::auth {

namespace {

using namespace std::chrono_literals;

// Tokens count as stale this long before their stated expiry: with expires_in 3600, the cached
// token is reused only during its first 55 minutes.
constexpr auto kRefreshMargin = 5min;

struct TokenResponse {
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresIn = 0;
};

// Missing and null members read as empty or 0; a member of the wrong type
// is an error. Messages never quote the body: it carries tokens.
base::Result<TokenResponse> parseTokenResponse(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) {
    return base::Fail(parsed.error());
  }
  const nlohmann::json& doc = *parsed;
  TokenResponse out;
  // A body that is the JSON literal null gives an empty response: no tokens and expiresIn 0.
  if (doc.is_null()) {
    return out;
  }
  if (!doc.is_object()) {
    return base::Fail(fmt::format("cannot read a JSON {} as the token response", doc.type_name()));
  }
  auto text = [&](const char* name, std::string& field) -> base::Status {
    const auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) {
      return {};
    }
    if (!it->is_string()) {
      return base::Fail(fmt::format("{}: cannot read a JSON {} as text", name, it->type_name()));
    }
    field = it->get<std::string>();
    return {};
  };
  if (auto st = text("access_token", out.accessToken); !st) {
    return base::Fail(st.error());
  }
  if (auto st = text("refresh_token", out.refreshToken); !st) {
    return base::Fail(st.error());
  }
  if (const auto it = doc.find("expires_in"); it != doc.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      out.expiresIn = it->get<std::int64_t>();
    } else if (it->is_number_unsigned()) {
      return base::Fail("expires_in: number out of range");
    } else {
      return base::Fail(
          fmt::format("expires_in: cannot read {} as an integer",
                      it->is_number() ? "a fraction" : std::string("a JSON ") + it->type_name()));
    }
  }
  return out;
}

}  // namespace

Manager::Manager(std::string apiURL, const httpclient::Client& client,
                 const credentials::Store& creds, logging::Logger logger, Clock now)
    : apiURL_(std::move(apiURL)),
      client_(client),
      creds_(creds),
      logger_(std::move(logger)),
      now_(now ? std::move(now) : Clock([] { return base::SteadyClock::now(); })) {}

bool Manager::freshLocked() const {
  // An empty token is never fresh, so a reply without access_token makes the next call exchange
  // again.
  return !token_.empty() && now_() < expiresAt_ - kRefreshMargin;
}

base::Result<std::string> Manager::GetAccessToken(const base::Context& ctx) {
  {
    // The shared lock lets readers run in parallel. It is dropped before exchangeToken takes the
    // exclusive one, because a shared_mutex cannot be upgraded in place.
    std::shared_lock lock(mu_);
    if (freshLocked()) {
      return token_;
    }
  }
  return exchangeToken(ctx);
}

base::Result<std::string> Manager::exchangeToken(const base::Context& ctx) {
  // Held across the request and its retries: one exchange at a time, and
  // callers that waited get the token it produced.
  std::unique_lock lock(mu_);
  // Another thread may have finished an exchange while this one waited for the exclusive lock.
  if (freshLocked()) {
    return token_;
  }
  auto refresh = creds_.GetRefreshToken();
  if (!refresh) {
    return base::Fail("no refresh token", refresh.error());
  }
  auto siteID = creds_.GetSiteID();
  if (!siteID) {
    return base::Fail("no site ID", siteID.error());
  }

  // What a server may echo back into an error text.
  const auto hmac = creds_.GetHMACSecret();
  // token_ still holds the previous access token here; it is replaced only after a reply parses.
  const std::string_view secrets[] = {*refresh, token_, hmac ? std::string_view(*hmac) : ""};

  const nlohmann::json body = {{"refresh_token", *refresh}, {"site_id", *siteID}};
  auto response =
      client_.Post(ctx, std::string(base::TrimSlash(apiURL_)) + "/api/v1/gateway/token", body);
  if (!response) {
    return base::Fail("token exchange failed", base::RedactError(response.error(), secrets));
  }
  // A 200 whose body failed to read is reported as such. For any other status, the status is the
  // reported failure.
  if (response->bodyError && response->status == 200) {
    return base::Fail("read token response", base::RedactError(*response->bodyError, secrets));
  }
  if (response->status != 200) {  // a body that could not be read is empty here
    return base::Fail(fmt::format("token exchange HTTP {}: {}", response->status,
                                  base::Redact(response->body, secrets, base::kEchoedTextMax)));
  }
  auto parsed = parseTokenResponse(response->body);
  if (!parsed) {
    return base::Fail("parse token response", parsed.error());
  }
  // A reply without refresh_token keeps the stored one. A failed store is only logged, and the new
  // access token is still returned.
  if (!parsed->refreshToken.empty()) {
    if (auto st = creds_.StoreRefreshToken(parsed->refreshToken); !st) {
      logger_.Error("failed to store rotated refresh token", {{"error", st.error()}});
    } else {
      logger_.Debug("refresh token rotated");
    }
  }
  token_ = std::move(parsed->accessToken);
  // Bounded so that an absurd lifetime cannot overflow the clock.
  constexpr std::int64_t kTenYears = 10LL * 365 * 24 * 3600;
  // With expiresIn 3600, expiresAt_ becomes now plus one hour. A zero or negative value puts
  // expiresAt_ at or before now, so only this caller gets the token and the next call exchanges
  // again.
  expiresAt_ = now_() + std::chrono::seconds(std::clamp(parsed->expiresIn, -kTenYears, kTenYears));
  logger_.Info("access token obtained", {{"expires_in", parsed->expiresIn}});
  return token_;
}

base::Result<httpclient::Headers> Manager::AuthHeaders(const base::Context& ctx) {
  auto token = GetAccessToken(ctx);
  if (!token) {
    return base::Fail(token.error());
  }
  return httpclient::Headers{{"Authorization", {"Bearer " + *token}},
                             {"User-Agent", {std::string(kUserAgent)}}};
}

}  // namespace haldrix::auth
