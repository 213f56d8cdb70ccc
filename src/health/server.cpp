#include "health/server.h"

#include <fmt/format.h>

namespace haldrix::health {

Server::Server(std::int64_t port, API::Deps deps)
    : port_(port), logger_(deps.logger), api_(std::move(deps)) {}

Server::~Server() = default;

std::string Server::URL() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void Server::SetOnUpdate(std::function<void()> onUpdate) {
  api_.SetOnUpdate(std::move(onUpdate));
}

HttpResponse Server::Handle(const HttpRequest& request) {
  if (auto refused = CheckLocal(request, static_cast<std::uint16_t>(port_))) {
    return *refused;
  }
  return api_.Handle(request);
}

base::Status Server::Start() {
  const std::string addr = fmt::format("127.0.0.1:{}", port_);
  logger_.Info("dashboard server starting", {{"addr", addr}});
  // Status, settings and the page answer at once; tests of printers,
  // changes and credential reads (file locks, fsync) go to the workers.
  HttpServer::Options options;
  // Judged on the raw target: an escaped spelling only takes the slower path.
  options.quick = [](const HttpRequest& r) {
    return r.method == "GET" && !r.target.starts_with("/api/test-printer") &&
           !r.target.starts_with("/api/credentials");
  };
  http_ = std::make_unique<HttpServer>(
      port_, [this](const HttpRequest& request) { return Handle(request); }, std::move(options));
  if (auto st = http_->Start(); !st) {
    logger_.Warn("dashboard server error", {{"error", st.error()}});
  }
  return {};
}

base::Status Server::Stop(const base::Context& ctx) {
  if (!http_) {
    return {};
  }
  return http_->Stop(ctx);
}

}  // namespace haldrix::health
