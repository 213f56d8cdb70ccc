#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "cache/cache.h"
#include "config/shared_config.h"
#include "credentials/store.h"
#include "health/http.h"
#include "logging/logger.h"
#include "printer/registry.h"
#include "printer/service.h"

namespace haldrix::health {

// The local JSON API and the dashboard page, as a function from a request to
// its answer: routes, printers, settings and credentials. No sockets here;
// Server puts it on the network.
class API {
 public:
  using Clock = std::function<base::SteadyTime()>;
  // The connection's state word: "connected", "connecting", ...
  using StateSource = std::function<std::string()>;

  struct Deps {
    StateSource connectionState;
    cache::LocalCache& cache;
    printer::Registry& printers;
    const printer::Service& service;  // reachability tests
    const credentials::Store& creds;
    config::SharedConfig& config;
    std::string version;
    base::SteadyTime started;
    logging::Logger logger;
    Clock now;  // defaults to the steady clock
  };

  explicit API(Deps deps);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Routes the request; the Host and Origin checks are the caller's.
  [[nodiscard]] HttpResponse Handle(const HttpRequest& request);
  // Runs after every save; may be set at any time.
  void SetOnUpdate(std::function<void()> onUpdate);

 private:
  HttpResponse handleStatus();
  HttpResponse handleTestPrinter(std::string_view query);
  HttpResponse handlePrinters(const HttpRequest& request);
  HttpResponse handlePrinterByName(const HttpRequest& request, const std::string& name);
  HttpResponse handleSettings(const HttpRequest& request);
  HttpResponse handleCredentials(const HttpRequest& request);
  // The printer list to the registry, the record to its file, then onUpdate.
  // Called with mu_ held.
  void applyAndSave();

  Deps d_;
  // Taken for the whole of every handler that reads or changes the
  // configuration or the credentials, before any component's own lock.
  std::mutex mu_;
  std::mutex onUpdateMu_;
  std::function<void()> onUpdate_;
};

// A credential as the dashboard shows it: the first and last six bytes
// around six bullets, or eight bullets for twelve bytes or fewer.
[[nodiscard]] std::string MaskSecret(std::string_view value);

// The dashboard page.
[[nodiscard]] std::string_view DashboardPage();

}  // namespace haldrix::health
