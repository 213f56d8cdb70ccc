#include "health/http.h"

#include <charconv>

#include <fmt/format.h>

#include "base/json.h"

namespace haldrix::health {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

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
  const auto end = std::to_chars(buf, buf + sizeof buf, port).ptr;
  const std::string_view portText(buf, static_cast<std::size_t>(end - buf));
  if (!isLocal(request.host, "", portText)) {
    return ErrorResponse(403, "forbidden host");
  }
  const bool changes =
      request.method == "POST" || request.method == "PUT" || request.method == "DELETE";
  if (changes && request.origin && !isLocal(*request.origin, "http://", portText)) {
    return ErrorResponse(403, "forbidden origin");
  }
  return std::nullopt;
}

std::optional<Target> ParseTarget(std::string_view target) {
  const std::size_t q = target.find('?');
  auto path = unescape(target.substr(0, q), false);
  if (!path) {
    return std::nullopt;
  }
  return Target{std::move(*path),
                q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1))};
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const auto k = unescape(pair.substr(0, eq), true);
    if (!k || *k != key) {
      continue;
    }
    if (eq == std::string_view::npos) {
      return {};
    }
    return unescape(pair.substr(eq + 1), true).value_or(std::string());
  }
  return {};
}

}  // namespace haldrix::health
