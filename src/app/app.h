#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "base/context.h"
#include "cache/cache.h"
#include "commands/dispatcher.h"
#include "commands/handlers.h"
#include "config/settings.h"
#include "config/shared_config.h"
#include "connection/connection.h"
#include "credentials/store.h"
#include "health/server.h"
#include "httpclient/client.h"
#include "logging/logger.h"
#include "printer/registry.h"
#include "printer/service.h"
#include "tray/tray.h"

namespace haldrix::app {

// The whole gateway: builds and wires every component from the
// configuration, runs in tray or service mode, and shuts down in order. It
// owns every long-lived thread and joins them when it is destroyed.
class App {
 public:
  App(const config::Config& config, std::string version, logging::Logger logger);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Returns when the tray has quit (or, without a tray to show an icon in,
  // after a stop signal).
  void RunTray();
  // Returns after a stop signal and the shutdown.
  void RunService();
  // Connection, cache, local API, then the application's context. Runs once.
  void Shutdown();

 private:
  void startup();
  void onConfigChange(const config::Config& merged);

  config::SharedConfig config_;
  logging::Logger logger_;
  std::string version_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  httpclient::Client client_;
  credentials::Store creds_;
  auth::Manager auth_;
  cache::LocalCache cache_;
  printer::Registry printers_;
  printer::Service service_;
  commands::Dispatcher dispatcher_;
  commands::Handlers handlers_;
  config::SettingsManager settings_;
  connection::Manager connection_;
  std::unique_ptr<health::Server> health_;
  std::unique_ptr<tray::Facility> facility_;
  std::unique_ptr<tray::UI> tray_;
  std::atomic<tray::UI*> trayForState_{nullptr};
  std::once_flag shutdownOnce_;
  // Joined first on destruction, before what they use goes away.
  std::jthread fetchTask_;
  std::jthread connectionTask_;
  std::jthread signalTask_;
};

}  // namespace haldrix::app
