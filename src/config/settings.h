#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/shared_config.h"
#include "httpclient/client.h"
#include "logging/logger.h"

namespace haldrix::config {

// The cloud's settings document for this gateway.
struct CloudConfig {
  std::optional<nlohmann::json> Settings;  // "settings": an object, or absent
  std::int64_t SettingsVersion = 0;        // "settings_version"
  std::vector<PrinterConfig> Printers;     // "printers"

  bool operator==(const CloudConfig&) const = default;
};

// Decodes the settings answer strictly: a value of the wrong JSON type
// anywhere (a fractional version or port, a name that is not text, printers
// that are not an array) fails the whole document. Printers start from zero
// values: no port, not enabled.
[[nodiscard]] base::Result<CloudConfig> DecodeCloudConfig(std::string_view body);

// Holds the cloud's last settings document and merges it into the running
// Config: fetched once at start, pushed over the WebSocket at any time.
class SettingsManager {
 public:
  using TokenProvider = std::function<base::Result<std::string>(const base::Context& ctx)>;
  // Called with the merged configuration after every push, on the pushing task.
  using ChangeCallback = std::function<void(const Config& merged)>;

  // `client` must outlive the manager.
  SettingsManager(std::string apiURL, const httpclient::Client& client, TokenProvider getToken,
                  ChangeCallback onChange, logging::Logger logger);
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  // GET <api>/api/v1/gateway/config. Does not merge.
  [[nodiscard]] base::Result<CloudConfig> Fetch(const base::Context& ctx);

  // Printers (when the document has any), ConfigVersion and the settings
  // keys. Takes no lock: run it under the configuration's lock. A printer or
  // value that the INI file could not hold is skipped with a warning.
  void MergeInto(Config& target, const std::optional<CloudConfig>& document) const;

  // Applies a pushed document whatever its version: becomes the current one,
  // is merged into `target` under its lock, then onChange runs. Never fails;
  // malformed entries are skipped.
  void ApplyPush(SharedConfig& target, const std::optional<nlohmann::json>& settings,
                 const std::optional<nlohmann::json>& printers, std::int64_t version);

  // The version of the current document; 0 before the first.
  [[nodiscard]] std::int64_t Version() const;

 private:
  std::string apiURL_;
  const httpclient::Client& client_;
  TokenProvider getToken_;
  ChangeCallback onChange_;
  mutable std::shared_mutex mu_;
  std::optional<CloudConfig> current_;
  logging::Logger logger_;
};

}  // namespace haldrix::config
