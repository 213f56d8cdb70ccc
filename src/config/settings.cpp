/*
 * Fetches the cloud's gateway settings and merges them into the running Config. Fetch gets a
 * token, GETs the config document, decodes it strictly with DecodeCloudConfig and stores it as
 * current_ under mu_, but leaves the Config alone. ApplyPush builds the same CloudConfig from
 * pushed parts with lenient printer decoding, stores it, merges it into the shared Config and
 * reports the result to onChange_. MergeInto is the merge both paths use. It replaces the printers
 * only with valid ones and overrides only the settings that are present and valid.
 */
#include "config/settings.h"

#include <array>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/text.h"
#include "config/printer_json.h"

namespace haldrix::config {

namespace {

// Settings the cloud may set that hold a whole number of seconds: taken when
// above 0, truncated toward zero.
struct SecondsKey {
  std::string_view key;
  std::int64_t Config::*field;
};

// Only these three durations come from the cloud. CommandTimeoutS has no row, so MergeInto never
// changes it.
constexpr std::array<SecondsKey, 3> kSecondsKeys{{
    {"sync_interval_seconds", &Config::SyncIntervalSecs},
    {"connection_timeout_seconds", &Config::ConnectionTimeoutS},
    {"print_timeout_seconds", &Config::PrintTimeoutS},
}};

// A printer as pushed: missing keys keep the defaults of a configured printer.
PrinterConfig pushedPrinter(const nlohmann::json& object) {
  PrinterConfig p;
  // Pushed printers start from these values. Fetched ones start from zero values, so a fetched
  // printer without a port keeps 0, which MergeInto's range check lets through.
  p.Port = 9100;
  p.Model = "QL-820NWB";
  p.Purpose = "badge";
  p.Enabled = true;
  ApplyPrinterJSON(object, p);
  return p;
}

}  // namespace

base::Result<CloudConfig> DecodeCloudConfig(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc) {
    return base::Fail(doc.error());
  }
  CloudConfig out;
  // A JSON null body gives an empty document rather than an error.
  if (doc->is_null()) {
    return out;
  }
  if (!doc->is_object()) {
    return base::Fail(base::JSONTypeError("", *doc, "the settings document"));
  }
  if (const auto it = doc->find("settings"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) {
      return base::Fail(base::JSONTypeError("settings", *it, "an object"));
    }
    out.Settings = *it;
  }
  if (const auto it = doc->find("settings_version"); it != doc->end() && !it->is_null()) {
    auto version = base::JSONInt64(*it);
    if (!version) {
      return base::Fail("settings_version", version.error());
    }
    out.SettingsVersion = *version;
  }
  if (const auto it = doc->find("printers"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) {
      return base::Fail(base::JSONTypeError("printers", *it, "a list of printers"));
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
      PrinterConfig p;  // zero values: port 0, not enabled
      if (auto st = DecodePrinterJSON((*it)[i], p); !st) {
        // One bad printer fails the whole document, and the error names its index, for example
        // "printers[2]".
        return base::Fail(fmt::format("printers[{}]", i), st.error());
      }
      out.Printers.push_back(std::move(p));
    }
  }
  return out;
}

SettingsManager::SettingsManager(std::string apiURL, const httpclient::Client& client,
                                 TokenProvider getToken, ChangeCallback onChange,
                                 logging::Logger logger)
    : apiURL_(std::move(apiURL)),
      client_(client),
      getToken_(std::move(getToken)),
      onChange_(std::move(onChange)),
      logger_(std::move(logger)) {}

base::Result<CloudConfig> SettingsManager::Fetch(const base::Context& ctx) {
  // A token is requested on every call, and a failure stops Fetch before any request is sent.
  auto token = getToken_(ctx);
  if (!token) {
    return base::Fail(token.error());
  }
  const httpclient::Headers headers{{"Authorization", {"Bearer " + *token}}};
  auto response =
      client_.Get(ctx, fmt::format("{}/api/v1/gateway/config", base::TrimSlash(apiURL_)), headers);
  if (!response) {
    return base::Fail(response.error());
  }
  if (response->bodyError) {
    return base::Fail(*response->bodyError);
  }
  // Any answer below 500 is decoded; its status is not looked at.
  auto doc = DecodeCloudConfig(response->body);
  if (!doc) {
    return base::Fail(doc.error());
  }
  {
    std::unique_lock lock(mu_);
    // current_ is replaced only after a successful decode. A failed fetch keeps the previous
    // document, and Version goes on reporting its version.
    current_ = *doc;
  }
  logger_.Info("cloud config fetched",
               {{"version", doc->SettingsVersion}, {"printers", doc->Printers.size()}});
  // Fetch changes no Config; merging is left to the caller through MergeInto.
  return doc;
}

void SettingsManager::MergeInto(Config& target, const std::optional<CloudConfig>& document) const {
  if (!document) {
    return;
  }
  if (!document->Printers.empty()) {
    std::vector<PrinterConfig> printers;
    printers.reserve(document->Printers.size());
    for (const PrinterConfig& p : document->Printers) {
      // The INI file must be able to hold whatever the running list holds.
      if (auto st = CheckSavable(p); !st) {
        logger_.Warn("cloud printer skipped", {{"name", p.Name}, {"error", st.error()}});
        continue;
      }
      // 0 is what an absent port decodes to; beyond the TCP range is refused.
      if (p.Port < 0 || p.Port > 65535) {
        logger_.Warn("cloud printer skipped",
                     {{"name", p.Name}, {"error", fmt::format("invalid printer port {}", p.Port)}});
        continue;
      }
      printers.push_back(p);
    }
    // A list left empty by that is treated like an empty list: the local printers stay.
    if (!printers.empty()) {
      target.Printers = std::move(printers);
    }
  }
  // The version is set whenever a document is given, even when every printer and setting in it was
  // skipped.
  target.ConfigVersion = document->SettingsVersion;
  if (!document->Settings || !document->Settings->is_object()) {
    return;
  }
  const nlohmann::json& settings = *document->Settings;
  auto find = [&](std::string_view key) -> const nlohmann::json* {
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &*it;
  };

  // A present but empty level is ignored, and the name is not compared with any list of levels.
  if (const auto* v = find("log_level"); v != nullptr && v->is_string()) {
    const auto& level = v->get_ref<const std::string&>();
    if (auto st = CheckSavable(level); !st) {
      logger_.Warn("cloud setting skipped", {{"key", "log_level"}, {"error", st.error()}});
    } else if (!level.empty()) {
      target.LogLevel = level;
    }
  }
  for (const SecondsKey& k : kSecondsKeys) {
    // Example: 30.9 becomes 30. Zero, negative and non-numeric values leave the field as it was.
    if (const auto* v = find(k.key); v != nullptr && v->is_number() && v->get<double>() > 0) {
      target.*(k.field) = base::TruncateToInt64(v->get<double>());
    }
  }
  if (const auto* v = find("auto_start"); v != nullptr && v->is_boolean()) {
    target.AutoStart = v->get<bool>();
  }
  if (const auto* v = find("allowed_commands"); v != nullptr && v->is_array()) {
    std::vector<std::string> names;
    for (const auto& item : *v) {
      if (item.is_string()) {
        names.push_back(item.get<std::string>());
      }
    }
    // The list is checked joined with commas, as the single value it becomes; non-string items
    // were already dropped.
    if (auto st = CheckSavable(fmt::format("{}", fmt::join(names, ","))); !st) {
      logger_.Warn("cloud setting skipped", {{"key", "allowed_commands"}, {"error", st.error()}});
    } else if (!names.empty()) {
      target.AllowedCommands = std::move(names);
    }
  }
}

void SettingsManager::ApplyPush(SharedConfig& target, const std::optional<nlohmann::json>& settings,
                                const std::optional<nlohmann::json>& printers,
                                std::int64_t version) {
  // The version comes from the caller, not from the pushed settings.
  CloudConfig doc;
  doc.Settings = settings;
  doc.SettingsVersion = version;
  // Unlike Fetch, a non-array list or a non-object item is skipped without error, and printers get
  // pushedPrinter's defaults.
  if (printers && printers->is_array()) {
    for (const auto& item : *printers) {
      if (item.is_object()) {
        doc.Printers.push_back(pushedPrinter(item));
      }
    }
  }
  {
    std::unique_lock lock(mu_);
    // current_ is replaced before the merge, so Version already reports the pushed version while
    // the merge is still running.
    current_ = doc;
  }
  const Config merged = target.Update([&](Config& c) {
    // The lambda merges and returns the record, and that copy becomes merged, which is handed on
    // to onChange_.
    MergeInto(c, doc);
    return c;
  });
  logger_.Info("config push applied", {{"version", version}, {"printers", doc.Printers.size()}});
  // The callback is optional, and it runs after the update, outside mu_.
  if (onChange_) {
    onChange_(merged);
  }
}

std::int64_t SettingsManager::Version() const {
  std::shared_lock lock(mu_);
  // Returns 0 until the first successful fetch or push.
  return current_ ? current_->SettingsVersion : 0;
}

}  // namespace haldrix::config
