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
  // Close the connection without answering.
  bool drop = false;
};

// A real HTTP server on 127.0.0.1 (ephemeral port) standing in for the cloud:
// a test sets a handler per path and reads back every request it received.
// Paths without a handler answer 404.
class TestCloud {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  TestCloud();
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  [[nodiscard]] std::uint16_t Port() const;
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string BaseURL() const;

  void Handle(const std::string& path, Handler handler);
  // Answers `reply` to every request for `path`.
  void Respond(const std::string& path, Reply reply);

  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  [[nodiscard]] std::vector<RecordedRequest> Requests(std::string_view path) const;
  // Number of TCP connections accepted so far.
  [[nodiscard]] int Connections() const;

  // Stops accepting, ends stalls and delays, closes every connection.
  void Stop();

  // A loopback port that nothing listens on right now.
  [[nodiscard]] static std::uint16_t UnusedPort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace haldrix::testing
