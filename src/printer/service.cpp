/*
 * Turns a print request into a badge on a networked label printer, and tests whether a printer
 * answers. Print picks a printer from the registry by name and purpose and checks its IP.
 * downloadAndPrint then fetches the job's raster image over HTTP, decodes it, encodes it with
 * BrotherQLRaster, dials the printer through the injected dialer and writes the whole job. Every
 * failure becomes a JSON object with "printed": false and an error code, not an exception or a
 * status. Test only dials, with a fixed time-out, and times the attempt.
 */
#include "printer/service.h"

#include <atomic>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <fmt/format.h>

#include "printer/image.h"
#include "printer/raster.h"

namespace haldrix::printer {

namespace {

using namespace std::chrono_literals;

// The dial limit when printing; Test uses the shorter kTestTimeout so that a check answers within
// five seconds.
constexpr auto kConnectTimeout = 10s;
constexpr auto kTestTimeout = 5s;

// A port a TCP connection can have; the system would quietly take 70000 as 4464.
bool validPort(std::int64_t port) {
  return port >= 1 && port <= 65535;
}

// Builds the failure shape of Print's answer; `code` is one of the fixed upper-case codes used
// below.
nlohmann::json failure(std::string_view code, std::string message) {
  return {{"printed", false}, {"error_code", code}, {"error_message", std::move(message)}};
}

}  // namespace

nlohmann::json TestResult::ToJSON() const {
  return {{"reachable", Reachable}, {"message", Message}, {"latency_ms", LatencyMs}};
}

std::string escapePathSegment(std::string_view segment) {
  // RFC 3986 pchar: unreserved, sub-delims, ":" and "@" stay as they are.
  return boost::urls::encode(segment, boost::urls::pchars);
}

Service::Service(const Registry& registry, const httpclient::Client& client, logging::Logger logger,
                 std::chrono::nanoseconds writeTimeout, Dialer dialer)
    : registry_(registry),
      client_(client),
      logger_(std::move(logger)),
      timeout_(writeTimeout),
      dialer_(std::move(dialer)) {}

nlohmann::json Service::Print(const base::Context& ctx, const std::string& jobID,
                              const std::string& printerName, const std::string& purpose,
                              const std::string& baseURL,
                              const httpclient::Headers& headers) const {
  // An empty purpose means a badge printer, so callers may leave it out.
  const std::string wanted = purpose.empty() ? "badge" : purpose;
  auto printer = registry_.Select(printerName, wanted);
  if (!printer) {
    return failure("NO_PRINTER", printer.error().Message());
  }
  // The IP is checked before any download, so a misconfigured printer fails at once with
  // INVALID_PRINTER_IP.
  if (auto st = ValidateIP(printer->IP); !st) {
    return failure("INVALID_PRINTER_IP", st.error().Message());
  }
  logger_.Info("printing badge",
               {{"printer", printer->Name}, {"ip", printer->IP}, {"job_id", jobID}});
  return downloadAndPrint(ctx, *printer, jobID, baseURL, headers);
}

nlohmann::json Service::downloadAndPrint(const base::Context& ctx,
                                         const config::PrinterConfig& printer,
                                         const std::string& jobID, const std::string& baseURL,
                                         const httpclient::Headers& headers) const {
  // The job id is escaped as one path segment, so an id such as "a/b?x" becomes "a%2Fb%3Fx" and
  // cannot change the path or add a query; baseURL is used as given.
  const std::string url =
      baseURL + "/api/v1/gateway/jobs/" + escapePathSegment(jobID) + "/raster?dpi=300";
  auto response = client_.Get(ctx, url, headers);
  if (!response) {
    return failure("DOWNLOAD_FAILED",
                   fmt::format("badge download failed: {}", response.error().Message()));
  }
  // Only 200 counts as success; a 204 or a redirect is reported as DOWNLOAD_HTTP_ERROR with its
  // status.
  if (response->status != 200) {
    return failure("DOWNLOAD_HTTP_ERROR",
                   fmt::format("badge download returned HTTP {}", response->status));
  }
  if (response->bodyError || response->body.empty()) {
    return failure("EMPTY_IMAGE", "empty or unreadable badge image");
  }
  auto image = DecodeImage(response->body);
  if (!image) {
    return failure("IMAGE_DECODE_FAILED",
                   fmt::format("image decode failed: {}", image.error().Message()));
  }
  const std::string job = BrotherQLRaster(*image);

  // The address string is built before the port check, so even the invalid-port message names the
  // configured address. The port is checked only after downloading and encoding, so a bad port
  // still costs one download.
  const std::string addr = PrinterAddress(printer.IP, printer.Port);
  if (!validPort(printer.Port)) {
    return failure("PRINTER_UNREACHABLE",
                   fmt::format("cannot connect to printer {}: invalid port", addr));
  }
  auto conn = dialer_(ctx, printer.IP, printer.Port, kConnectTimeout);
  if (!conn) {
    return failure("PRINTER_UNREACHABLE",
                   fmt::format("cannot connect to printer {}: {}", addr, conn.error().Message()));
  }
  // The write is bounded by the job's write time-out, not by the command's
  // deadline; but cancelling the command (the gateway shutting down) ends it
  // at once, so a printer that never reads cannot hold the shutdown.
  Conn& c = **conn;
  // Only the done-callback sets this, so after a failed write the message can tell a cancelled
  // command (ctx's error) from a socket error.
  std::atomic<bool> cancelled{false};
  // An expired deadline is ignored here; only other endings of the context abort the connection.
  // The callback captures c and cancelled by reference, and abort is declared after them, so abort
  // is destroyed first.
  const base::Registration abort = ctx.OnDone([&](const base::Error& err) {
    if (!err.Is(base::ErrDeadlineExceeded())) {
      cancelled = true;
      c.Abort();
    }
  });
  // The deadline is computed here from timeout_ and does not depend on ctx's deadline.
  if (auto st = c.WriteAll(job, base::SteadyClock::now() + timeout_); !st) {
    return failure("PRINT_WRITE_FAILED",
                   fmt::format("write to printer failed: {}",
                               cancelled ? ctx.Err()->Message() : st.error().Message()));
  }
  logger_.Info("badge printed", {{"printer", printer.Name}, {"addr", addr}, {"bytes", job.size()}});
  return {{"printed", true}, {"message", "Badge printed"}, {"printer_name", printer.Name}};
}

// Test takes no context: the dial runs under Background and only kTestTimeout bounds it.
TestResult Service::Test(const config::PrinterConfig& printer) const {
  if (auto st = ValidateIP(printer.IP); !st) {
    return {false, st.error().Message(), 0};
  }
  const std::string addr = PrinterAddress(printer.IP, printer.Port);
  if (!validPort(printer.Port)) {
    return {false, fmt::format("cannot reach {}: invalid port", addr), 0};
  }
  // Latency covers only the dial attempt and is reported on failure too. For example, a connection
  // refused after 3 ms gives latency_ms 3. The early validation failures report 0.
  const auto started = base::SteadyClock::now();
  auto conn = dialer_(base::Context::Background(), printer.IP, printer.Port, kTestTimeout);
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyClock::now() - started)
          .count();
  if (!conn) {
    return {false, fmt::format("cannot reach {}: {}", addr, conn.error().Message()), latency};
  }
  return {true, fmt::format("connected in {}ms", latency), latency};
}

}  // namespace haldrix::printer
