#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "health/api.h"
#include "health/http_server.h"

namespace haldrix::health {

// The local dashboard and JSON API on 127.0.0.1:<port>, refusing requests
// from other sites' pages (Host and Origin checks).
class Server {
 public:
  Server(std::int64_t port, API::Deps deps);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving in the background and returns at once; a port that
  // cannot be had is only logged ("dashboard server error").
  base::Status Start();
  // Waits for running requests until `ctx` ends. No error before Start.
  base::Status Stop(const base::Context& ctx);
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string URL() const;
  void SetOnUpdate(std::function<void()> onUpdate);

  // The whole request path, checks included: what the socket layer calls.
  [[nodiscard]] HttpResponse Handle(const HttpRequest& request);

 private:
  std::int64_t port_;
  logging::Logger logger_;
  API api_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace haldrix::health
