#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_info.h"
#include "base/error.h"
#include "logging/logger.h"

namespace haldrix::config {

// One configured label printer. JSON keys where it travels as JSON: uuid,
// name, ip_address, port, model, label_size, purpose, is_default, is_enabled.
struct PrinterConfig {
  std::string UUID;  // given by the cloud; empty for printers from the INI file
  std::string Name;
  std::string IP;
  std::int64_t Port = 0;
  std::string Model;
  std::string LabelSize;
  std::string Purpose;
  bool IsDefault = false;
  bool Enabled = false;

  bool operator==(const PrinterConfig&) const = default;
};

// The running configuration: built-in defaults, then the INI file, then the
// cloud's settings. Durations are whole seconds.
struct Config {
  std::string APIUrl = base::kDefaultAPIUrl;
  std::string CacheDB;     // Default(): <dir>/gateway.db
  std::string ConfigPath;  // the INI file this record came from; saves go there
  std::vector<PrinterConfig> Printers;
  std::string LogLevel = "INFO";
  std::string LogFile;  // Default(): <dir>/gateway.log
  std::int64_t LogMaxSizeMB = 50;
  std::int64_t LogMaxBackups = 3;
  std::int64_t SyncIntervalSecs = 300;  // stored only
  std::int64_t ConnectionTimeoutS = 15;
  std::int64_t PrintTimeoutS = 60;
  std::int64_t CommandTimeoutS = 60;
  bool AutoStart = true;
  std::vector<std::string> AllowedCommands{"print_badge", "sync_roster", "sync_visits"};
  std::int64_t HealthPort = 9876;
  bool HealthEnabled = true;
  std::int64_t MaxRetries = 3;
  std::int64_t ConfigVersion = 0;

  bool operator==(const Config&) const = default;

  // Writes the record as an INI file at `path`, replacing the whole file.
  // Only the INI-backed settings are written; [health] and comments are not.
  [[nodiscard]] base::Status Save(const std::string& path) const;
};

// The per-user data folder: <LOCALAPPDATA>/HALDRIX, else
// <home>/.local/share/HALDRIX (HOME, or the password database's home
// folder), else <temp>/haldrix. Not created here.
[[nodiscard]] std::string DefaultConfigDir();
// DefaultConfigDir()/haldrix-gateway.ini
[[nodiscard]] std::string DefaultConfigPath();

[[nodiscard]] Config Default();

// Whether Save can write the printer, or a setting's value, so that it reads
// back the same: the dialect has no form for a few values (a multi-line value
// holding both "`" and three double quotes on an inner line). Callers refuse
// such values where they come in.
[[nodiscard]] base::Status CheckSavable(const PrinterConfig& printer);
[[nodiscard]] base::Status CheckSavable(std::string_view value);

// A cloud base URL the gateway may send its credentials to: https, or plain
// http to this machine only (localhost, 127.0.0.0/8, ::1).
[[nodiscard]] base::Status CheckAPIURL(std::string_view url);

// Never fails: a missing or malformed file gives the defaults and a log line.
[[nodiscard]] Config LoadFromINI(const std::string& path, const logging::Logger& logger);

}  // namespace haldrix::config
