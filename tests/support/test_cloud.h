#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_pki.h"

namespace haldrix::testing {

// One request as the test cloud received it.
struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query
  std::string path;                                          // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;

  // Values of a header, matched without regard to case, in order.
  [[nodiscard]] std::vector<std::string> Header(std::string_view name) const;
};

// What a handler answers.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waited before answering (ended early when the server stops).
  std::chrono::milliseconds delay{0};
  // Announce the whole body but send only this many bytes of it, then stall
  // until the client goes away or the server stops.
  std::optional<std::size_t> stallAfter;
  // Announce the whole body but send only this many bytes of it, then close.
  std::optional<std::size_t> closeAfter;
  // Close the connection without answering.
  bool drop = false;
};

// How the WebSocket endpoint "/api/v1/gateway/ws" behaves.
struct WebSocketBehavior {
  // The reply to the first text message of a session (the auth message);
  // nothing is sent when it returns no value. Default: {"type":"auth_ok"}.
  std::function<std::optional<std::string>(const std::string& first)> onAuth;
  // Answer each {"type":"ping"} with {"type":<pongType>}.
  bool answerPings = true;
  std::string pongType = "pong";
  // Close the TCP connection as soon as the upgrade is done.
  bool closeAfterUpgrade = false;
};

// A real HTTP server on 127.0.0.1 (ephemeral port) standing in for the cloud:
// a test sets a handler per path and reads back every request it received.
// Paths without a handler answer 404.
class TestCloud {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  TestCloud();
  // Speaks only TLS, as this identity.
  explicit TestCloud(const Identity& identity);
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  [[nodiscard]] std::uint16_t Port() const;
  // "http://127.0.0.1:<port>", or with TLS "https://localhost:<port>"
  [[nodiscard]] std::string BaseURL() const;

  // With TLS: the server name of each completed handshake ("" without
  // SNI), and connections that did not start with a TLS record.
  [[nodiscard]] std::vector<std::string> ServerNames() const;
  [[nodiscard]] int PlaintextConnections() const;

  void Handle(const std::string& path, Handler handler);
  // Answers `reply` to every request for `path`.
  void Respond(const std::string& path, Reply reply);

  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  [[nodiscard]] std::vector<RecordedRequest> Requests(std::string_view path) const;
  // Number of TCP connections accepted so far.
  [[nodiscard]] int Connections() const;

  // The WebSocket endpoint. Every frame received, in every session, is kept.
  void SetWebSocket(WebSocketBehavior behavior);
  [[nodiscard]] std::vector<std::string> WsFrames() const;
  [[nodiscard]] int WsSessions() const;
  // Sends a text frame on the newest session; false when there is none.
  bool WsSend(const std::string& text);
  // Sends a ping control frame on the newest session.
  bool WsPingFrame();
  // Pong control frames received in answer.
  [[nodiscard]] int WsPongFrames() const;
  // Closes the newest session's TCP connection without a closing handshake.
  void WsDrop();
  // Waits until `pred` holds, re-checking whenever the cloud sees traffic,
  // for at most `limit`. Returns the last value of `pred`.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) const;

  // Stops accepting, ends stalls and delays, closes every connection.
  void Stop();

  // A loopback port that nothing listens on right now.
  [[nodiscard]] static std::uint16_t UnusedPort();

  struct Impl;  // opaque; public only so the server's sessions can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace haldrix::testing
