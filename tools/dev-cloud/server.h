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

namespace haldrix::devcloud {

// A certificate and its private key, both PEM.
struct Identity {
  std::string certPEM;
  std::string keyPEM;
};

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
  // Whether that reply accepted the session; only accepted sessions count
  // as connected. Default: every reply does.
  std::function<bool(const std::string& reply)> accepted;
  // Answer each {"type":"ping"} with {"type":<pongType>}.
  bool answerPings = true;
  std::string pongType = "pong";
  // Close the TCP connection as soon as the upgrade is done.
  bool closeAfterUpgrade = false;
};

struct ServerOptions {
  std::uint16_t port = 0;            // on 127.0.0.1; 0 picks a free one
  std::optional<Identity> identity;  // speak only TLS, as this identity
  // Keep every request and WebSocket frame for Requests() and WsFrames().
  // A long-running cloud turns this off so memory stays flat.
  bool record = true;
};

// A real HTTP server on 127.0.0.1 standing in for the cloud: a handler per
// path, and every request it received (while recording). Paths without a
// handler answer 404.
class Server {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  Server();
  // Speaks only TLS, as this identity.
  explicit Server(const Identity& identity);
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::uint16_t Port() const;
  // "http://127.0.0.1:<port>", or with TLS "https://localhost:<port>"
  [[nodiscard]] std::string BaseURL() const;

  // With TLS: the server name of each completed handshake ("" without
  // SNI), and connections that did not start with a TLS record.
  [[nodiscard]] std::vector<std::string> ServerNames() const;
  [[nodiscard]] int PlaintextConnections() const;

  void Handle(const std::string& path, Handler handler);
  // For every path that starts with `prefix` and has no handler of its own;
  // the longest prefix wins.
  void HandlePrefix(const std::string& prefix, Handler handler);
  // Answers `reply` to every request for `path`.
  void Respond(const std::string& path, Reply reply);

  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  [[nodiscard]] std::vector<RecordedRequest> Requests(std::string_view path) const;
  // Requests received so far, recorded or not.
  [[nodiscard]] int RequestCount() const;
  // Number of TCP connections accepted so far.
  [[nodiscard]] int Connections() const;

  // The WebSocket endpoint. Every frame received, in every session, is kept.
  void SetWebSocket(WebSocketBehavior behavior);
  [[nodiscard]] std::vector<std::string> WsFrames() const;
  [[nodiscard]] int WsSessions() const;
  // Sessions whose auth reply accepted them, and those of them still open.
  [[nodiscard]] int WsAccepted() const;
  [[nodiscard]] bool WsConnected() const;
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

}  // namespace haldrix::devcloud
