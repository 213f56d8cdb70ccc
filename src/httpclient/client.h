#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"

namespace haldrix::httpclient {

// Header name -> values, names in canonical form ("Content-Type").
using Headers = std::map<std::string, std::vector<std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent whole on every attempt
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // Set when the answer came but its body broke off, timed out or was over
  // the size limit; `body` is then empty. Such an answer is not retried.
  std::optional<base::Error> bodyError;
};

// A request to `url` once the URL parses; what every operation checks
// before anything is sent.
[[nodiscard]] base::Result<Request> NewRequest(std::string method, std::string url,
                                               std::string body = {});

// The first letter and every letter after a hyphen upper-case, the rest
// lower-case; a name holding a character not allowed in header names is
// returned unchanged.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

// Adds every value of `headers`, in order, under its canonical name after
// the values the request already has. Nothing is replaced.
void copyHeaders(Request& request, const Headers& headers);

// The HTTPS client for the cloud API: a time limit per attempt, and retries
// with exponential back-off and jitter for transport failures and statuses
// of 500 and above. Safe for concurrent use; connections are reused.
class Client {
 public:
  struct Options {
    // Covers connecting, redirects, sending and reading the whole body.
    std::chrono::milliseconds attemptTimeout{std::chrono::seconds(15)};
    int maxRetries = 3;
    std::chrono::nanoseconds baseDelay{std::chrono::seconds(1)};
    std::chrono::nanoseconds maxDelay{std::chrono::seconds(30)};
    // A response body beyond this is a transport failure, so a broken or
    // hostile server cannot exhaust memory.
    std::size_t maxBodyBytes = std::size_t{64} * 1024 * 1024;
    // Off: every answer comes back as a response, 5xx included, for callers
    // that judge statuses themselves.
    bool serverErrorsFail = true;
  };

  Client(Options options, logging::Logger logger);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Statuses below 500 come back as responses; the caller interprets them.
  [[nodiscard]] base::Result<Response> Do(const base::Context& ctx, const Request& request) const;
  [[nodiscard]] base::Result<Response> Get(const base::Context& ctx, const std::string& url,
                                           const Headers& headers = {}) const;
  // Sends `body` as compact JSON with "Content-Type: application/json".
  [[nodiscard]] base::Result<Response> Post(const base::Context& ctx, const std::string& url,
                                            const nlohmann::json& body,
                                            const Headers& headers = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace haldrix::httpclient
