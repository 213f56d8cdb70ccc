// The cloud's messages without the network. Each line of the input is one
// WebSocket message: read as the connection reads it, routed by its type,
// and handed to the dispatcher and the settings push wired as the
// application wires them (fixed HMAC secret, handlers that do nothing).
//
// A line that starts with "s" is signed first, with the project's canonical
// form and HMAC over the command object, so that inputs get past the
// signature check; such a command must never be refused as badly signed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "commands/dispatcher.h"
#include "config/config.h"
#include "config/settings.h"
#include "config/shared_config.h"
#include "fuzz_support.h"
#include "httpclient/client.h"
#include "printer/registry.h"

namespace {

using namespace haldrix;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kSecret =
    "5f2b8c3d4e6a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e";
// A connection reads one message at a time; a few are enough to reach the
// interplay of settings pushes and later commands.
constexpr std::size_t kMaxMessages = 16;

const std::vector<std::string>& commandNames() {
  static const std::vector<std::string> names{"print_badge", "sync_roster", "sync_visits"};
  return names;
}

// Outlives every input: the logger and a client that never sends (the
// settings manager only needs one to exist; no input reaches Fetch).
struct Process {
  logging::Logger logger = fuzz::QuietLogger();
  httpclient::Client client{httpclient::Client::Options{}, logger};
};

Process& process() {
  static Process p;
  return p;
}

commands::Result doNothing(const base::Context&, const std::string&, const json&) {
  return commands::Result::Ok();
}

// One connection's worth of gateway state, fresh for every input so that no
// input depends on the ones before it.
struct Gateway {
  explicit Gateway(Process& p)
      : record(config::Config{}),
        printers(std::vector<config::PrinterConfig>{}),
        dispatcher(std::string(kSecret), commandNames(), 10s, p.logger),
        settings(
            "https://cloud.haldrix.test", p.client, fuzz::NoToken,
            [this](const config::Config& merged) {
              // What the application does after a push.
              printers.Update(merged.Printers);
              dispatcher.UpdateConfig("", merged.AllowedCommands);
            },
            p.logger) {
    for (const std::string& name : commandNames()) {
      dispatcher.Register(name, doNothing);
    }
  }

  config::SharedConfig record;
  printer::Registry printers;
  commands::Dispatcher dispatcher;
  config::SettingsManager settings;
};

// The cloud signs the command object and sends the signature as the outer
// message's "signature", in both the flat and the nested shape.
void sign(json& message) {
  const auto nested = message.find("command");
  const json& command = nested != message.end() && nested->is_object() ? *nested : message;
  std::string signature = commands::hmacSHA256Hex(kSecret, commands::canonicalJSON(command));
  message["signature"] = std::move(signature);
}

// The connection unit keeps its routing private; this is its branch on
// "type" with the same member rules, calling what the application wires in.
void route(Gateway& gateway, const json& message, bool signedHere) {
  std::string type;
  if (const auto it = message.find("type"); it != message.end() && it->is_string()) {
    type = it->get<std::string>();
  }
  if (type == "command") {
    const commands::Result result =
        gateway.dispatcher.Dispatch(base::Context::Background(), message);
    if (signedHere) {
      fuzz::Check(result.ErrorCode != "HMAC_INVALID",
                  "a command signed over its canonical form verifies");
    }
    return;
  }
  if (type != "config_update") {
    return;
  }
  std::optional<json> settings;
  std::optional<json> printers;
  std::int64_t version = 0;
  if (const auto it = message.find("settings"); it != message.end() && it->is_object()) {
    settings = *it;
  }
  if (const auto it = message.find("printers"); it != message.end() && it->is_array()) {
    printers = *it;
  }
  if (const auto it = message.find("settings_version"); it != message.end() && it->is_number()) {
    version = base::TruncateToInt64(it->get<double>());
  }
  gateway.settings.ApplyPush(gateway.record, settings, printers, version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Gateway gateway(process());
  std::string_view rest = fuzz::AsText(data, size);
  for (std::size_t n = 0; n < kMaxMessages && !rest.empty(); ++n) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    const bool signHere = line.starts_with('s');
    if (signHere) {
      line.remove_prefix(1);
    }
    // As the connection parses cloud messages: -0 keeps its sign for the signer.
    auto message = base::ParseJSON(line, {.negativeZero = true});
    if (!message || !message->is_object()) {
      continue;  // "non-JSON message, ignoring"
    }
    if (signHere) {
      sign(*message);
    }
    route(gateway, *message, signHere);
  }
  return 0;
}
