#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace haldrix::health {

// One HTTP request as the handlers see it.
struct HttpRequest {
  std::string method;                 // "GET", "POST", ...
  std::string target;                 // path and query as sent
  std::string host;                   // the Host header; empty when absent
  std::optional<std::string> origin;  // the Origin header, when sent
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, matched exactly; empty when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
};

// Compact JSON, keys in ascending byte order, "<", ">" and "&" escaped, one
// trailing newline, "Content-Type: application/json".
[[nodiscard]] HttpResponse JSONResponse(int status, const nlohmann::json& value);
// {"error": message}
[[nodiscard]] HttpResponse ErrorResponse(int status, std::string_view message);
// A page, with the headers that keep other sites from framing it.
[[nodiscard]] HttpResponse PageResponse(std::string html);

// Web pages in the user's browser can reach 127.0.0.1 too. Refuses a Host
// other than 127.0.0.1:<port> or localhost:<port> (DNS rebinding), and a
// POST, PUT or DELETE whose Origin is present and not one of those two
// (cross-site requests): 403 {"error":"forbidden host"} or
// {"error":"forbidden origin"}. Requests without Origin (scripts) pass.
[[nodiscard]] std::optional<HttpResponse> CheckLocal(const HttpRequest& request,
                                                     std::uint16_t port);

// The target split into its percent-decoded path and its raw query; an
// invalid escape gives no value.
struct Target {
  std::string path;
  std::string query;
};
[[nodiscard]] std::optional<Target> ParseTarget(std::string_view target);

// The first value of `key` in a query string ("+" is a blank), or empty.
[[nodiscard]] std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace haldrix::health
