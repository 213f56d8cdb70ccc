#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev-cloud/server.h"

namespace haldrix::devcloud {

// What the cloud issues for one gateway when it is installed at a site.
struct SiteCredentials {
  std::string refreshToken;
  std::string hmacSecret;  // 64 lower-case hex digits
  std::int64_t siteId = 1;
};

// One job-result report as the cloud received it.
struct JobResult {
  std::string jobID;
  std::string body;
};

struct CloudOptions {
  std::uint16_t port = 0;  // on 127.0.0.1; 0 picks a free one
  SiteCredentials site;    // empty token or secret: made up at random
  std::chrono::seconds accessTokenLifetime{3600};
  bool rotateRefreshTokens = true;
  // Keep every request and frame (tests); a long run leaves this off.
  bool record = false;
};

// A small believable site: two roster entries (Grace Hopper, Alan Turing)
// and one visit (Ada Lovelace of Analytical Engines).
[[nodiscard]] nlohmann::json SampleRoster();
[[nodiscard]] nlohmann::json SampleVisits();

// How a command is signed when it is sent.
enum class Signing { Valid, Tampered, Missing };

// A working stand-in for the cloud service of one site: token exchange with
// rotation, the settings document, roster and visits, badge images, job
// results, and the WebSocket endpoint that authenticates the gateway and
// sends it signed commands. Faults can be switched on for tests.
class DevCloud {
 public:
  explicit DevCloud(CloudOptions options = {});
  ~DevCloud();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  [[nodiscard]] std::string BaseURL() const;
  // The site's credentials; the refresh token is the current one.
  [[nodiscard]] SiteCredentials Site() const;
  // Every secret handed out so far: refresh tokens, access tokens, the HMAC
  // secret. None of them may ever show up in a log.
  [[nodiscard]] std::vector<std::string> Secrets() const;

  // The settings document served at /config and pushed by PushSettings.
  void SetSettings(nlohmann::json settings);
  void SetPrinters(nlohmann::json printers);
  [[nodiscard]] nlohmann::json SettingsDocument() const;
  void SetRoster(nlohmann::json entries);
  void SetVisits(nlohmann::json entries);

  // Whether a gateway is connected and authenticated right now, and how
  // many sessions were accepted so far.
  [[nodiscard]] bool Connected() const;
  [[nodiscard]] int Sessions() const;

  // Commands on the newest session. Each returns the job id it used, or ""
  // when no gateway is connected.
  std::string PrintBadge(std::string_view visitorName, const nlohmann::json& params = {},
                         Signing signing = Signing::Valid);
  std::string SyncRoster(Signing signing = Signing::Valid);
  std::string SyncVisits(Signing signing = Signing::Valid);
  // Pushes the settings document with a new version; false when no gateway
  // is connected.
  bool PushSettings();

  // Job results received, in order; and the badge downloads served.
  [[nodiscard]] std::vector<JobResult> Results() const;
  [[nodiscard]] int BadgeDownloads() const;
  // A callback for each job result as it arrives (on a server thread).
  void OnResult(std::function<void(const JobResult&)> callback);

  // Waits until `pred` holds, for at most `limit`.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) const;

  // Faults.
  void FailTokenRequests(int count, int status);          // the next `count` get `status`
  void BreakBadgeDownloads(int count);                    // half the body, then close
  void DelayBadgeDownloads(std::chrono::milliseconds d);  // before answering
  void SetBadgeRows(int rows);
  void DropConnection();  // closes the newest session's socket

  [[nodiscard]] Server& server();

  struct State;

 private:
  std::string send(std::string_view command, nlohmann::json params, Signing signing);

  std::unique_ptr<State> state_;
  Server server_;
};

}  // namespace haldrix::devcloud
