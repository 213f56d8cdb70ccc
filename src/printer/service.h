#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"
#include "logging/logger.h"
#include "printer/registry.h"

namespace haldrix::printer {

// The outcome of a reachability test; JSON keys "reachable", "message", "latency_ms".
struct TestResult {
  bool Reachable = false;
  std::string Message;
  std::int64_t LatencyMs = 0;

  [[nodiscard]] nlohmann::json ToJSON() const;
};

// An open TCP connection to a printer; closed on destruction.
class Conn {
 public:
  virtual ~Conn() = default;
  // Writes all of `data`, failing once `deadline` passes.
  [[nodiscard]] virtual base::Status WriteAll(std::string_view data, base::SteadyTime deadline) = 0;
  // Makes a WriteAll in progress on another thread fail at once.
  virtual void Abort() = 0;
};

// Opens a TCP connection to `host` (an address literal) and `port` within
// `timeout`; cancelling `ctx` ends the attempt.
using Dialer = std::function<base::Result<std::unique_ptr<Conn>>(
    const base::Context& ctx, const std::string& host, std::int64_t port,
    std::chrono::nanoseconds timeout)>;

// The real TCP dialer of this platform.
[[nodiscard]] base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx,
                                                          const std::string& host,
                                                          std::int64_t port,
                                                          std::chrono::nanoseconds timeout);

// Prints badge jobs: selects and validates the printer, downloads the badge
// image, encodes it and writes it to the printer's raw TCP port.
class Service {
 public:
  // `registry` and `client` must outlive the service. The dialer is only
  // replaced by tests, to reach a loopback listener after validation.
  Service(const Registry& registry, const httpclient::Client& client, logging::Logger logger,
          std::chrono::nanoseconds writeTimeout, Dialer dialer = DialTCP);

  // {"printed": true, "message": "Badge printed", "printer_name": ...} or
  // {"printed": false, "error_code": ..., "error_message": ...}. Never fails otherwise.
  [[nodiscard]] nlohmann::json Print(const base::Context& ctx, const std::string& jobID,
                                     const std::string& printerName, const std::string& purpose,
                                     const std::string& baseURL,
                                     const httpclient::Headers& headers) const;

  // Whether the printer's port accepts a connection within 5 seconds.
  [[nodiscard]] TestResult Test(const config::PrinterConfig& printer) const;

 private:
  [[nodiscard]] nlohmann::json downloadAndPrint(const base::Context& ctx,
                                                const config::PrinterConfig& printer,
                                                const std::string& jobID,
                                                const std::string& baseURL,
                                                const httpclient::Headers& headers) const;

  const Registry& registry_;
  const httpclient::Client& client_;
  logging::Logger logger_;
  std::chrono::nanoseconds timeout_;
  Dialer dialer_;
};

// The job id as one URL path segment (RFC 3986): "/", "?", "#", "%", blanks
// and non-ASCII bytes become %XX; unreserved characters, sub-delims, ":" and
// "@" stay.
[[nodiscard]] std::string escapePathSegment(std::string_view segment);

}  // namespace haldrix::printer
