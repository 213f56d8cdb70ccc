/*
 * Builds the responses the local handlers return and reads the parts of a request they need.
 * JSONResponse underlies ErrorResponse, and PageResponse adds anti-framing headers to HTML.
 * CheckLocal compares Host and Origin against the server's own port without allocating.
 * ParseTarget splits a target into a decoded path and a raw query, and QueryValue pulls one
 * parameter out of that raw query.
 */
#include "health/http.h"

#include <charconv>

#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

#include "base/json.h"

namespace haldrix::health {

// Scans in insertion order, so with a repeated header the earliest one wins; the name match is
// case-sensitive.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

HttpResponse JSONResponse(int status, const nlohmann::json& value) {
  return {status, {{"Content-Type", "application/json"}}, base::WriteJSON(value) + "\n"};
}

HttpResponse ErrorResponse(int status, std::string_view message) {
  return JSONResponse(status, {{"error", message}});
}

HttpResponse PageResponse(std::string html) {
  return {200,
          {{"Content-Type", "text/html; charset=utf-8"},
           {"X-Frame-Options", "DENY"},
           {"Content-Security-Policy", "frame-ancestors 'none'"},
           {"X-Content-Type-Options", "nosniff"}},
          std::move(html)};
}

namespace {

// Whether `s` is exactly "<prefix><name>:<port>"; no allocation, as it runs
// for every request.
bool isLocal(std::string_view s, std::string_view prefix, std::string_view portText) {
  if (!s.starts_with(prefix)) {
    return false;
  }
  s.remove_prefix(prefix.size());
  // Example with portText "8080": "localhost:8080" has 9 + 1 + 4 = 14 characters and passes, while
  // "localhostX8080" passes the length test but fails the colon test.
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (s.size() == name.size() + 1 + portText.size() && s.starts_with(name) &&
        s[name.size()] == ':' && s.ends_with(portText)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<HttpResponse> CheckLocal(const HttpRequest& request, std::uint16_t port) {
  char buf[8];
  // Eight bytes hold the text of any uint16_t, whose longest is "65535", so to_chars cannot run
  // out of room here.
  const auto end = std::to_chars(buf, buf + sizeof buf, port).ptr;
  const std::string_view portText(buf, static_cast<std::size_t>(end - buf));
  if (!isLocal(request.host, "", portText)) {
    return ErrorResponse(403, "forbidden host");
  }
  // Only these methods face the Origin test; GET and the rest pass on Host alone.
  const bool changes =
      request.method == "POST" || request.method == "PUT" || request.method == "DELETE";
  if (changes && request.origin && !isLocal(*request.origin, "http://", portText)) {
    return ErrorResponse(403, "forbidden origin");
  }
  return std::nullopt;
}

std::optional<Target> ParseTarget(std::string_view target) {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) {
    return std::nullopt;
  }
  try {
    return Target{std::string(url->path()), std::string(url->encoded_query())};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string QueryValue(std::string_view query, std::string_view key) {
  const auto parsed = boost::urls::parse_query(query);
  if (!parsed) {
    return {};
  }
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;  // form encoding, as browsers send queries
  for (const auto& param : boost::urls::params_view(*parsed, opt)) {
    if (param.key == key) {
      // A key with no "=" yields an empty string, as an absent key does, so callers cannot tell
      // the two apart.
      return param.has_value ? param.value : std::string();
    }
  }
  return {};
}

}  // namespace haldrix::health
