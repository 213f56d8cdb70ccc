// The local dashboard API as the socket layer calls it: Server::Handle, the
// Host and Origin checks included, over a fresh configuration per input.
// The input is a run of HTTP/1.1 requests as they come off a connection
// (request line, headers, blank line, Content-Length bytes of body; without
// a length the rest is the body). Properties:
//  - 403 exactly when the Host is not 127.0.0.1:<port> or localhost:<port>,
//    or a POST, PUT or DELETE has a foreign Origin (DNS rebinding, CSRF);
//  - every JSON answer is JSON;
//  - the stored refresh token and HMAC secret never appear unmasked;
//  - a change the API accepted always saves: it refuses what the INI file
//    could not hold.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicase.h"
#include "cache/cache.h"
#include "config/config.h"
#include "config/shared_config.h"
#include "credentials/store.h"
#include "fuzz_support.h"
#include "health/server.h"
#include "httpclient/client.h"
#include "printer/registry.h"
#include "printer/service.h"

namespace {

using namespace haldrix;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 9876;
constexpr std::size_t kMaxRequests = 16;
constexpr std::string_view kToken = "rt_9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1908";
constexpr std::string_view kSecret = "hs_0a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3";
const base::SteadyTime kStarted{};

// Notes a failed save in what the API logs. The message is matched with its
// key: attribute values that hold a double quote are escaped.
class SaveWatch final : public logging::Writer {
 public:
  base::Status Write(std::string_view line) override {
    failed = failed || line.find(" msg=\"failed to save config\"") != std::string_view::npos;
    return {};
  }
  bool failed = false;
};

// Printer tests never reach the network.
base::Result<std::unique_ptr<printer::Conn>> refuseDial(const base::Context&, const std::string&,
                                                        std::int64_t, std::chrono::nanoseconds) {
  return base::Fail("connection refused");
}

config::PrinterConfig printerOf(std::string name, std::string ip, std::string purpose,
                                bool isDefault, bool enabled) {
  return {.Name = std::move(name),
          .IP = std::move(ip),
          .Port = 9100,
          .Model = "QL-820NWB",
          .LabelSize = "62x29",
          .Purpose = std::move(purpose),
          .IsDefault = isDefault,
          .Enabled = enabled};
}

struct Process {
  Process() {
    record.ConfigPath = (sandbox / "gateway.ini").string();
    record.CacheDB = (sandbox / "gateway.db").string();
    record.LogFile = (sandbox / "gateway.log").string();
    record.Printers = {printerOf("Front Desk", "192.168.1.20", "badge", true, true),
                       printerOf("Back Office", "10.0.0.7", "visitor", false, true),
                       printerOf("Lobby", "fd00::20", "badge", false, false)};
    fuzz::Check(cache.Open().has_value(), "the cache opens in the sandbox");
    fuzz::Check(base::CreateDirs(credentialDir).has_value(), "the sandbox takes folders");
    fuzz::Check(creds.StoreRefreshToken(kToken) && creds.StoreHMACSecret(kSecret) &&
                    creds.StoreSiteID(4711),
                "the credential store writes in the sandbox");
    auto bytes = base::ReadFile(creds.Path());
    fuzz::Check(bytes.has_value(), "the credential file reads back");
    credentialFile = std::move(*bytes);
  }

  // First: the sandbox sets the environment the other members read.
  std::filesystem::path sandbox = fuzz::Sandbox::Path();
  std::shared_ptr<SaveWatch> watch = std::make_shared<SaveWatch>();
  logging::Logger apiLogger{logging::Level::Debug, watch};
  logging::Logger logger = fuzz::QuietLogger();
  httpclient::Client client{httpclient::Client::Options{}, logger};
  cache::LocalCache cache{(sandbox / "cache" / "gateway.db").string(), logger};
  std::filesystem::path credentialDir = sandbox / "credentials";
  credentials::Store creds{credentialDir.string(), logger};
  config::Config record;
  std::string credentialFile;
};

Process& process() {
  static Process p;
  return p;
}

// One line without its line end; the input loses it.
std::string_view takeLine(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The next request off the front of `in`, as the socket layer would hand it
// over: only the parts the handlers see.
health::HttpRequest nextRequest(std::string_view& in) {
  health::HttpRequest r;
  const std::string_view requestLine = takeLine(in);
  const std::size_t sp = requestLine.find(' ');
  r.method = requestLine.substr(0, sp);
  if (sp != std::string_view::npos) {
    const std::string_view target = requestLine.substr(sp + 1);
    r.target = target.substr(0, target.find(' '));
  }
  std::optional<std::size_t> length;
  while (!in.empty()) {
    const std::string_view header = takeLine(in);
    if (header.empty()) {
      break;
    }
    const std::size_t colon = header.find(':');
    const std::string_view name = header.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : trimBlanks(header.substr(colon + 1));
    if (base::EqualFold(name, "Host")) {
      r.host = value;
    } else if (base::EqualFold(name, "Origin")) {
      r.origin = std::string(value);
    } else if (base::EqualFold(name, "Content-Length")) {
      if (const auto n = base::ParseInt64(value); n && *n >= 0) {
        length = static_cast<std::size_t>(*n);
      }
    }
  }
  const std::size_t n = std::min(length.value_or(in.size()), in.size());
  r.body = in.substr(0, n);
  in.remove_prefix(n);
  return r;
}

bool refusedByRule(const health::HttpRequest& r) {
  const auto local = [](std::string_view s, std::string_view scheme) {
    for (std::string_view name : {"127.0.0.1", "localhost"}) {
      if (s.starts_with(scheme) &&
          s.substr(scheme.size()) == std::string(name) + ":" + std::to_string(kPort)) {
        return true;
      }
    }
    return false;
  };
  if (!local(r.host, "")) {
    return true;
  }
  const bool changes = r.method == "POST" || r.method == "PUT" || r.method == "DELETE";
  return changes && r.origin && !local(*r.origin, "http://");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Process& p = process();
  fuzz::WriteFile(p.creds.Path(), p.credentialFile);
  config::SharedConfig shared(p.record);
  printer::Registry registry(p.record.Printers);
  const printer::Service service(registry, p.client, p.logger, 5s, refuseDial);
  health::Server server(kPort, health::API::Deps{
                                   .connectionState = [] { return std::string("connected"); },
                                   .cache = p.cache,
                                   .printers = registry,
                                   .service = service,
                                   .creds = p.creds,
                                   .config = shared,
                                   .version = "2.1.41",
                                   .started = kStarted,
                                   .logger = p.apiLogger,
                                   .now = [] { return kStarted + 90s; },
                               });

  std::string_view rest = fuzz::AsText(data, size);
  // Text the input sent itself may come back in an error; only then.
  const bool secretsSent =
      rest.find(kToken) != std::string_view::npos || rest.find(kSecret) != std::string_view::npos;
  for (std::size_t n = 0; n < kMaxRequests && !rest.empty(); ++n) {
    const health::HttpRequest request = nextRequest(rest);
    p.watch->failed = false;
    const health::HttpResponse response = server.Handle(request);

    fuzz::Check((response.status == 403) == refusedByRule(request),
                "403 exactly for a foreign Host, or a foreign Origin on a change");
    fuzz::Check(!p.watch->failed, "what the API accepts, the INI file can hold");
    if (response.Header("Content-Type") == "application/json") {
      fuzz::Check(base::ParseJSON(response.body).has_value(), "JSON answers are JSON");
    }
    if (!secretsSent) {
      fuzz::Check(response.body.find(kToken) == std::string::npos &&
                      response.body.find(kSecret) == std::string::npos,
                  "stored secrets are never shown unmasked");
    }
  }
  return 0;
}
