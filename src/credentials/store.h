#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logger.h"

namespace haldrix::credentials {

// The credentials the cloud issues for a site (refresh token, HMAC secret,
// site id) in one protected file, "<dir>/.credentials": a JSON object of text
// members, protected for the current user. Nothing is cached: every getter
// reads and decrypts the file, every store operation rewrites it whole.
class Store {
 public:
  // Without a logger the process default logger is used.
  explicit Store(std::string dir, std::optional<logging::Logger> logger = std::nullopt);

  [[nodiscard]] base::Result<std::string> GetRefreshToken() const;
  [[nodiscard]] base::Result<std::string> GetHMACSecret() const;
  [[nodiscard]] base::Result<std::int64_t> GetSiteID() const;
  // True exactly when GetRefreshToken fails.
  [[nodiscard]] bool NeedsSetup() const;

  // Each loads the whole store, sets one member and saves it again, under a
  // lock that also excludes other processes, so concurrent writers never
  // lose each other's members.
  [[nodiscard]] base::Status StoreRefreshToken(std::string_view token) const;
  [[nodiscard]] base::Status StoreHMACSecret(std::string_view secret) const;
  [[nodiscard]] base::Status StoreSiteID(std::int64_t siteID) const;

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  using Members = std::map<std::string, std::string>;

  // Never fails: an unreadable, undecryptable or malformed file is an empty store.
  [[nodiscard]] Members loadStore() const;
  [[nodiscard]] base::Status saveStore(const Members& members) const;
  [[nodiscard]] base::Status storeMember(const std::string& name, std::string value) const;
  [[nodiscard]] base::Result<std::string> member(const std::string& name,
                                                 const char* missing) const;

  std::string dir_;
  std::string path_;
  logging::Logger logger_;
};

}  // namespace haldrix::credentials
