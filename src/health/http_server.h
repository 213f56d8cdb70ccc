#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "health/http.h"

namespace haldrix::health {

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// A small HTTP/1.1 server on 127.0.0.1 only. One io thread does all socket
// work. Quick requests are answered right there; the others run on a few
// worker threads, so a slow request never holds up the rest. Bodies above
// the limit are answered with 413 before the handler sees them.
class HttpServer {
 public:
  struct Options {
    std::size_t bodyLimit = std::size_t{1024} * 1024;
    int workers = 4;
    // Requests cheap enough to answer on the io thread, saving two thread
    // hand-offs; everything else goes to the workers.
    std::function<bool(const HttpRequest&)> quick;
  };

  // A port outside 0..65535 makes Start fail; 0 picks a free one.
  HttpServer(std::int64_t port, HttpHandler handler, const Options& options);
  HttpServer(std::int64_t port, HttpHandler handler) : HttpServer(port, std::move(handler), {}) {}
  // Stops as Stop does, without waiting for running requests.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving in the background. The error says why the port
  // could not be had.
  [[nodiscard]] base::Status Start();
  // Stops accepting, closes idle connections and waits for running requests
  // until `ctx` ends; then closes whatever is left. Safe to call twice.
  base::Status Stop(const base::Context& ctx);
  // The bound port (useful with port 0); 0 before Start.
  [[nodiscard]] std::uint16_t Port() const;

  struct Impl;  // opaque; public only so the connections can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace haldrix::health
