// The cloud's settings document, both ways it comes in: fetched at start
// (strict decode, then merge) and pushed later (the same members through
// ApplyPush). The merge skips what the INI file could not hold and ports no
// TCP connection can use, so the merged record must still save, with every
// printer port within 0..65535.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config/config.h"
#include "config/settings.h"
#include "config/shared_config.h"
#include "fuzz_support.h"
#include "httpclient/client.h"

namespace {

using namespace haldrix;

// The manager's own state (its last document) is never read back here, so
// one manager serves every input.
struct Process {
  std::filesystem::path fetchedPath = fuzz::Sandbox::Path() / "fetched.ini";
  std::filesystem::path pushedPath = fuzz::Sandbox::Path() / "pushed.ini";
  logging::Logger logger = fuzz::QuietLogger();
  httpclient::Client client{httpclient::Client::Options{}, logger};
  config::SettingsManager settings{"https://cloud.haldrix.test", client, fuzz::NoToken, nullptr,
                                   logger};
};

Process& process() {
  static Process p;
  return p;
}

// A local record with one printer from the INI file, which an empty cloud
// list leaves in place.
config::Config localRecord() {
  config::Config c;
  c.CacheDB = (fuzz::Sandbox::Path() / "gateway.db").string();
  c.LogFile = (fuzz::Sandbox::Path() / "gateway.log").string();
  c.Printers.push_back({.Name = "Front Desk",
                        .IP = "192.168.1.20",
                        .Port = 9100,
                        .Model = "QL-820NWB",
                        .LabelSize = "62x29",
                        .Purpose = "badge",
                        .IsDefault = true,
                        .Enabled = true});
  return c;
}

void checkMerged(const config::Config& merged, const std::filesystem::path& path) {
  for (const config::PrinterConfig& p : merged.Printers) {
    fuzz::Check(p.Port >= 0 && p.Port <= 65535, "merged printer ports are TCP ports or unset");
  }
  fuzz::Check(merged.Save(path.string()).has_value(), "the merged record saves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Process& p = process();
  const std::string_view body = fuzz::AsText(data, size);
  const auto document = config::DecodeCloudConfig(body);
  if (!document) {
    return 0;
  }

  config::Config fetched = localRecord();
  p.settings.MergeInto(fetched, *document);
  fuzz::Check(fetched.ConfigVersion == document->SettingsVersion,
              "the merge takes the document's version");
  checkMerged(fetched, p.fetchedPath);

  // A push carries the printers as the cloud wrote them, before any decoding.
  std::optional<nlohmann::json> printers;
  if (const auto parsed = base::ParseJSON(body); parsed && parsed->is_object()) {
    if (const auto it = parsed->find("printers"); it != parsed->end() && it->is_array()) {
      printers = *it;
    }
  }
  config::SharedConfig pushed(localRecord());
  p.settings.ApplyPush(pushed, document->Settings, printers, document->SettingsVersion);
  checkMerged(pushed.Snapshot(), p.pushedPath);
  return 0;
}
