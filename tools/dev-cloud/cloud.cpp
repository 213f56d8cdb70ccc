/*
 * Runs a local imitation of the cloud API on a Server. All mutable data lives in one State object
 * behind its mutex, and the HTTP and WebSocket handlers registered in the constructor call into
 * it. The token endpoint swaps a refresh token for a short-lived access token and may rotate the
 * refresh token. That access token then gates /config, /roster, the /jobs routes and WebSocket
 * authentication. Commands go out through send, which numbers jobs and signs them with the site's
 * HMAC secret. A print_badge job is remembered by name so its raster can be rendered later, and
 * job results are stored and passed to a callback. Fault settings change the next replies.
 */
#include "dev-cloud/cloud.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "commands/dispatcher.h"
#include "dev-cloud/badge.h"

namespace haldrix::devcloud {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// jobs() strips this prefix plus "/jobs/" by length, so the two must agree.
constexpr std::string_view kAPI = "/api/v1/gateway";
// A long run remembers this many jobs, results and access tokens.
constexpr std::size_t kKept = 10000;

// Each byte becomes two hex digits, so 24 bytes give 48 characters. It throws rather than return
// predictable output when OpenSSL cannot supply randomness.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  std::string out;
  for (const unsigned char b : raw) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

// One path segment, percent-decoded; malformed escapes stay as they are.
std::string decodeSegment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two hex digits after '%'. "a%2Fb" becomes "a/b", while "%zz" and a trailing "%2" are
    // copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Reply jsonReply(int status, const json& body) {
  return Reply{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// Drops the oldest entries until at most kKept remain, so memory stays bounded in a long run.
template <typename T>
void keepLast(std::deque<T>& items) {
  while (items.size() > kKept) {
    items.pop_front();
  }
}

}  // namespace

// Every field is read and written under mu. The server handlers hold a reference to this object,
// so it must outlive the server's handler threads.
struct DevCloud::State {
  mutable std::mutex mu;
  SiteCredentials site;
  std::string previousRefreshToken;  // still honoured once, in case a rotation got lost
  // Every refresh token handed out, including the first, kept so Secrets can list it.
  std::deque<std::string> refreshTokensIssued;
  std::chrono::seconds accessLifetime;
  bool rotate = true;
  // Access token and its expiry. Expired entries are not removed here; they drop out only through
  // keepLast.
  std::deque<std::pair<std::string, Clock::time_point>> accessTokens;
  json settings = json::object();
  json printers = json::array();
  // Starts at 1 and rises by one on each PushSettings.
  std::int64_t settingsVersion = 1;
  json roster = json::array();
  json visits = json::array();
  std::map<std::string, std::string> jobNames;  // job id -> visitor name
  // Insertion order of jobNames, used to evict its oldest job once more than kKept are held.
  std::deque<std::string> jobOrder;
  int nextJob = 1;
  std::deque<JobResult> results;
  int badgeDownloads = 0;
  std::function<void(const JobResult&)> onResult;
  // Faults.
  int failTokens = 0;
  int failTokenStatus = 503;
  // Counts down: each raster reply while it is positive is cut short.
  int breakBadges = 0;
  std::chrono::milliseconds badgeDelay{0};
  int badgeRows = kBadgeRows;

  // Under mu.
  bool validAccessToken(std::string_view token) const {
    const auto now = Clock::now();
    // A token is valid while any stored entry matches it and has not expired.
    return std::ranges::any_of(accessTokens,
                               [&](const auto& t) { return t.first == token && t.second > now; });
  }
  bool authorized(const RecordedRequest& req) const {
    const auto values = req.Header("Authorization");
    // Exactly one Authorization header of the form "Bearer <token>" is accepted; substr(7) drops
    // the "Bearer " prefix. Two such headers are rejected even if both hold valid tokens.
    return values.size() == 1 && values[0].starts_with("Bearer ") &&
           validAccessToken(std::string_view(values[0]).substr(7));
  }

  json document() const {
    return json{
        {"settings", settings}, {"settings_version", settingsVersion}, {"printers", printers}};
  }

  Reply token(const RecordedRequest& req) {
    std::lock_guard lock(mu);
    // Checked before the body is read, so even a correct request fails and uses up one of the
    // counted failures.
    if (failTokens > 0) {
      --failTokens;
      return jsonReply(failTokenStatus, {{"error", "temporarily unavailable"}});
    }
    // Parses without throwing. A malformed body yields a non-object, which leaves refresh null and
    // leads to a 401.
    const json body = json::parse(req.body, nullptr, false);
    const auto* refresh =
        body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string()
            ? body["refresh_token"].get_ptr<const std::string*>()
            : nullptr;
    const bool siteOK = body.is_object() && body.contains("site_id") &&
                        body["site_id"].is_number_integer() &&
                        body["site_id"].get<std::int64_t>() == site.siteId;
    // The current refresh token is accepted, and so is the previous one when it is set. A wrong or
    // missing site id fails regardless.
    if (refresh == nullptr || !siteOK ||
        (*refresh != site.refreshToken &&
         (previousRefreshToken.empty() || *refresh != previousRefreshToken))) {
      return jsonReply(401, {{"error", "invalid_grant"}});
    }
    json out = {{"access_token", "at-" + randomHex(24)}, {"expires_in", accessLifetime.count()}};
    accessTokens.emplace_back(out["access_token"].get<std::string>(),
                              Clock::now() + accessLifetime);
    keepLast(accessTokens);
    // Without rotation, the same refresh token keeps working and the reply carries no
    // refresh_token.
    if (rotate) {
      // Worked case: the client sends current rt-A and receives rt-B, and previous becomes rt-A.
      // If rt-B is lost and rt-A is sent again, it is accepted, but because rt-A is no longer
      // current, previous is cleared and rt-C is issued. So an old token works only once.
      previousRefreshToken = *refresh == site.refreshToken ? site.refreshToken : std::string();
      site.refreshToken = "rt-" + randomHex(24);
      refreshTokensIssued.push_back(site.refreshToken);
      keepLast(refreshTokensIssued);
      out["refresh_token"] = site.refreshToken;
    }
    return jsonReply(200, out);
  }

  Reply config(const RecordedRequest& req) const {
    std::lock_guard lock(mu);
    if (!authorized(req)) {
      return jsonReply(401, {{"error", "unauthorized"}});
    }
    return jsonReply(200, document());
  }

  Reply rosterOrVisits(const RecordedRequest& req) const {
    std::lock_guard lock(mu);
    if (!authorized(req)) {
      return jsonReply(401, {{"error", "unauthorized"}});
    }
    // Matches anywhere in the raw target, query included; anything else returns the roster.
    if (req.target.find("type=visits") != std::string::npos) {
      return jsonReply(200, {{"visits", visits}});
    }
    return jsonReply(200, {{"roster", roster}});
  }

  // /jobs/<id>/raster and /jobs/<id>/result
  Reply jobs(const RecordedRequest& req) {
    // For ".../jobs/job-0001/raster", rest becomes "job-0001/raster". The id is everything before
    // the last slash.
    const std::string_view rest = std::string_view(req.path).substr(kAPI.size() + 6);
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) {
      return jsonReply(404, {{"error", "not found"}});
    }
    const std::string jobID = decodeSegment(rest.substr(0, slash));
    const std::string_view what = rest.substr(slash + 1);
    // A unique_lock is used because the result branch must release the lock before running the
    // callback.
    std::unique_lock lock(mu);
    if (!authorized(req)) {
      return jsonReply(401, {{"error", "unauthorized"}});
    }
    if (what == "raster" && req.method == "GET") {
      const auto it = jobNames.find(jobID);
      // Only print_badge jobs are known here, and only the newest kKept of them.
      if (it == jobNames.end()) {
        return jsonReply(404, {{"error", "unknown job"}});
      }
      // Counted before the fault check, so truncated downloads are counted too.
      ++badgeDownloads;
      Reply reply{.status = 200,
                  .headers = {{"Content-Type", "image/png"}},
                  .body = RenderBadge(it->second, jobID, badgeRows),
                  .delay = badgeDelay};
      if (breakBadges > 0) {
        --breakBadges;
        // The server closes after half the bytes, so the client receives a truncated image.
        reply.closeAfter = reply.body.size() / 2;
      }
      return reply;
    }
    if (what == "result" && req.method == "POST") {
      // Any job id is accepted, including unknown ones.
      JobResult result{jobID, req.body};
      results.push_back(result);
      keepLast(results);
      // The callback is copied and then called outside the lock. This lets it call DevCloud
      // methods that take mu without deadlocking.
      auto callback = onResult;
      lock.unlock();
      if (callback) {
        callback(result);
      }
      return Reply{.status = 204};
    }
    return jsonReply(404, {{"error", "not found"}});
  }

  // The first WebSocket message is parsed before the lock is taken. The reply must contain
  // "auth_ok" for the accepted predicate registered in the constructor to let the session through.
  std::optional<std::string> auth(const std::string& first) const {
    const json msg = json::parse(first, nullptr, false);
    std::lock_guard lock(mu);
    if (msg.is_object() && msg.contains("type") && msg["type"] == "auth" && msg.contains("token") &&
        msg["token"].is_string() && validAccessToken(msg["token"].get_ref<const std::string&>())) {
      return R"({"type":"auth_ok"})";
    }
    return R"({"type":"auth_error","error":"invalid token"})";
  }
};

nlohmann::json SampleRoster() {
  return json::array({{{"person_type", "employee"},
                       {"name", "Grace Hopper"},
                       {"badge_number", "E-100"},
                       {"signed_in_at", "2026-12-15T08:02:00Z"}},
                      {{"person_type", "contractor"},
                       {"name", "Alan Turing"},
                       {"badge_number", "C-207"},
                       {"signed_in_at", "2026-12-15T08:45:00Z"}}});
}

nlohmann::json SampleVisits() {
  return json::array({{{"visitor_name", "Ada Lovelace"},
                       {"company", "Analytical Engines"},
                       {"badge_number", "V-001"},
                       {"signed_in_at", "2026-12-15T09:10:00Z"},
                       {"signed_out_at", ""}}});
}

// state_ is built before server_ by declaration order, so the handlers below can capture a
// reference to it. A missing refresh token or HMAC secret is generated at random.
DevCloud::DevCloud(CloudOptions options)
    : state_(std::make_unique<State>()),
      server_(ServerOptions{.port = options.port, .record = options.record}) {
  State& st = *state_;
  st.site = std::move(options.site);
  if (st.site.refreshToken.empty()) {
    st.site.refreshToken = "rt-" + randomHex(24);
  }
  if (st.site.hmacSecret.empty()) {
    st.site.hmacSecret = randomHex(32);
  }
  // The first refresh token is recorded here, because only rotated tokens are added later.
  st.refreshTokensIssued.push_back(st.site.refreshToken);
  st.accessLifetime = options.accessTokenLifetime;
  st.rotate = options.rotateRefreshTokens;

  server_.Handle(std::string(kAPI) + "/token", [&st](const RecordedRequest& r) {
    // Only POST exchanges tokens; other methods get 405.
    return r.method == "POST" ? st.token(r) : jsonReply(405, {{"error", "method"}});
  });
  server_.Handle(std::string(kAPI) + "/config",
                 [&st](const RecordedRequest& r) { return st.config(r); });
  server_.Handle(std::string(kAPI) + "/roster",
                 [&st](const RecordedRequest& r) { return st.rosterOrVisits(r); });
  server_.HandlePrefix(std::string(kAPI) + "/jobs/",
                       [&st](const RecordedRequest& r) { return st.jobs(r); });
  server_.SetWebSocket(WebSocketBehavior{
      .onAuth = [&st](const std::string& first) { return st.auth(first); },
      .accepted =
          [](const std::string& reply) { return reply.find("auth_ok") != std::string::npos; },
  });
}

// The server is stopped first because its handlers reference *state_.
DevCloud::~DevCloud() {
  server_.Stop();
}

std::string DevCloud::BaseURL() const {
  return server_.BaseURL();
}

SiteCredentials DevCloud::Site() const {
  std::lock_guard lock(state_->mu);
  return state_->site;
}

// Lists every issued refresh token, every access token still stored and the HMAC secret, each
// subject to the kKept limits.
std::vector<std::string> DevCloud::Secrets() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out(state_->refreshTokensIssued.begin(),
                               state_->refreshTokensIssued.end());
  for (const auto& [token, expiry] : state_->accessTokens) {
    out.push_back(token);
  }
  out.push_back(state_->site.hmacSecret);
  return out;
}

void DevCloud::SetSettings(nlohmann::json settings) {
  std::lock_guard lock(state_->mu);
  state_->settings = std::move(settings);
}

void DevCloud::SetPrinters(nlohmann::json printers) {
  std::lock_guard lock(state_->mu);
  state_->printers = std::move(printers);
}

nlohmann::json DevCloud::SettingsDocument() const {
  std::lock_guard lock(state_->mu);
  return state_->document();
}

void DevCloud::SetRoster(nlohmann::json entries) {
  std::lock_guard lock(state_->mu);
  state_->roster = std::move(entries);
}

void DevCloud::SetVisits(nlohmann::json entries) {
  std::lock_guard lock(state_->mu);
  state_->visits = std::move(entries);
}

bool DevCloud::Connected() const {
  return server_.WsConnected();
}

int DevCloud::Sessions() const {
  return server_.WsAccepted();
}

// Returns "" without using a job id when no gateway is connected. A failed WsSend also returns "",
// but the id has been used by then.
std::string DevCloud::send(std::string_view command, nlohmann::json params, Signing signing) {
  if (!Connected()) {
    return {};
  }
  std::string jobID;
  std::string secret;
  {
    std::lock_guard lock(state_->mu);
    // Zero-padded to four digits: nextJob 12 gives "job-0012", and ids past 9999 simply grow
    // wider.
    jobID = fmt::format("job-{:04d}", state_->nextJob++);
    secret = state_->site.hmacSecret;
    if (command == "print_badge") {
      state_->jobNames[jobID] = params.value("visitor_name", "");
      state_->jobOrder.push_back(jobID);
      if (state_->jobOrder.size() > kKept) {
        state_->jobNames.erase(state_->jobOrder.front());
        state_->jobOrder.pop_front();
      }
    }
  }
  json object = {{"type", command}, {"job_id", jobID}, {"params", std::move(params)}};
  json message = {{"type", "command"}, {"command", object}};
  if (signing != Signing::Missing) {
    // The signature covers the canonical JSON of the inner command object only, not the outer
    // envelope.
    std::string signature = commands::hmacSHA256Hex(secret, commands::canonicalJSON(object));
    if (signing == Signing::Tampered) {
      // Flips the first hex digit, so the signature stays valid hex but no longer matches.
      signature[0] = signature[0] == '0' ? '1' : '0';
    }
    message["signature"] = signature;
  }
  return server_.WsSend(message.dump()) ? jobID : std::string();
}

std::string DevCloud::PrintBadge(std::string_view visitorName, const nlohmann::json& params,
                                 Signing signing) {
  // Non-object params are replaced by an empty object. The visitor_name argument always overrides
  // any given in params.
  json p = params.is_object() ? params : json::object();
  p["visitor_name"] = std::string(visitorName);
  return send("print_badge", std::move(p), signing);
}

std::string DevCloud::SyncRoster(Signing signing) {
  return send("sync_roster", json::object(), signing);
}

std::string DevCloud::SyncVisits(Signing signing) {
  return send("sync_visits", json::object(), signing);
}

bool DevCloud::PushSettings() {
  if (!Connected()) {
    return false;
  }
  json message;
  {
    std::lock_guard lock(state_->mu);
    // The version goes up before the send, so a failed send still uses up a version number.
    ++state_->settingsVersion;
    message = state_->document();
  }
  message["type"] = "config_update";
  return server_.WsSend(message.dump());
}

std::vector<JobResult> DevCloud::Results() const {
  std::lock_guard lock(state_->mu);
  return {state_->results.begin(), state_->results.end()};
}

int DevCloud::BadgeDownloads() const {
  std::lock_guard lock(state_->mu);
  return state_->badgeDownloads;
}

void DevCloud::OnResult(std::function<void(const JobResult&)> callback) {
  std::lock_guard lock(state_->mu);
  state_->onResult = std::move(callback);
}

bool DevCloud::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  return server_.WaitUntil(pred, limit);
}

// Replaces any earlier count rather than adding to it.
void DevCloud::FailTokenRequests(int count, int status) {
  std::lock_guard lock(state_->mu);
  state_->failTokens = count;
  state_->failTokenStatus = status;
}

void DevCloud::BreakBadgeDownloads(int count) {
  std::lock_guard lock(state_->mu);
  state_->breakBadges = count;
}

void DevCloud::DelayBadgeDownloads(std::chrono::milliseconds d) {
  std::lock_guard lock(state_->mu);
  state_->badgeDelay = d;
}

// Affects only raster downloads served after this call.
void DevCloud::SetBadgeRows(int rows) {
  std::lock_guard lock(state_->mu);
  state_->badgeRows = rows;
}

void DevCloud::DropConnection() {
  server_.WsDrop();
}

Server& DevCloud::server() {
  return server_;
}

}  // namespace haldrix::devcloud
