// A stand-in cloud for the tray test: token exchange and the WebSocket
// endpoint on 127.0.0.1. Prints its base URL, then serves until standard
// input closes.
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>

#include "support/test_cloud.h"

int main() {
  haldrix::testing::TestCloud cloud;
  // The first token takes a while, so the tray shows "connecting" long
  // enough to be seen.
  std::atomic<int> tokens{0};
  cloud.Handle("/api/v1/gateway/token", [&](const haldrix::testing::RecordedRequest&) {
    return haldrix::testing::Reply{.body = R"({"access_token":"a","expires_in":3600})",
                                   .delay = std::chrono::milliseconds(tokens++ == 0 ? 4000 : 0)};
  });
  cloud.Respond("/api/v1/gateway/config", haldrix::testing::Reply{.body = "{}"});
  std::cout << cloud.BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
