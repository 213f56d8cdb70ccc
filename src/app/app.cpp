/*
 * Builds every gateway component from one configuration, wires them together through lambdas that
 * capture the App, then runs either as a service or behind a tray icon. Members are initialized in
 * their declaration order in app.h, so each component handed to a later one (client, credentials,
 * auth, cache, registry, service) already exists when that one is built. startup opens the cache,
 * starts the local API and fetches cloud settings on a background thread; the run methods then
 * start the connection thread and wait for a stop signal or the tray's exit. Shutdown runs its
 * steps once, whoever calls it first, and ends by cancelling the shared context.
 */
#include "app/app.h"

#include "app/signals.h"
#include "config/config.h"

namespace haldrix::app {

namespace {

using std::chrono::seconds;

// The attempt timeout and retry count come from the configuration, while the retry delays are
// fixed between 1 and 30 seconds; ConnectionTimeoutS of 10 gives each attempt 10 seconds.
httpclient::Client::Options clientOptions(const config::Config& c) {
  return {.attemptTimeout = seconds(c.ConnectionTimeoutS),
          .maxRetries = static_cast<int>(c.MaxRetries),
          .baseDelay = seconds(1),
          .maxDelay = seconds(30)};
}

}  // namespace

// The dispatcher starts with the stored HMAC secret, or an empty string when none is stored; the
// connection hands each message to the dispatcher and each settings push to the settings manager,
// which applies it to config_.
App::App(const config::Config& cfg, std::string version, logging::Logger logger)
    : config_(cfg),
      logger_(std::move(logger)),
      version_(std::move(version)),
      client_(clientOptions(cfg), logger_),
      creds_(config::DefaultConfigDir(), logger_),
      auth_(cfg.APIUrl, client_, creds_, logger_),
      cache_(cfg.CacheDB, logger_),
      printers_(cfg.Printers),
      service_(printers_, client_, logger_, seconds(cfg.PrintTimeoutS)),
      dispatcher_(creds_.GetHMACSecret().value_or(""), cfg.AllowedCommands,
                  seconds(cfg.CommandTimeoutS), logger_),
      handlers_(cfg.APIUrl, auth_, cache_, service_, client_, logger_),
      settings_(
          cfg.APIUrl, client_,
          [this](const base::Context& ctx) { return auth_.GetAccessToken(ctx); },
          [this](const config::Config& merged) { onConfigChange(merged); }, logger_),
      connection_(
          cfg.APIUrl, [this](const base::Context& ctx) { return auth_.GetAccessToken(ctx); },
          [this](const base::Context& ctx, const nlohmann::json& message) {
            (void)dispatcher_.Dispatch(ctx, message);
          },
          nullptr,
          [this](const std::optional<nlohmann::json>& settings,
                 const std::optional<nlohmann::json>& printers, std::int64_t version) {
            settings_.ApplyPush(config_, settings, printers, version);
          },
          version_, logger_) {
  // The context is made here, after every member is built; the threads and the stop wait all run
  // on it until Shutdown calls cancel_.
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  // Each command name forwards the dispatcher's context, job and params unchanged to the matching
  // handler.
  dispatcher_.Register("print_badge", [this](const base::Context& ctx, const std::string& job,
                                             const nlohmann::json& params) {
    return handlers_.PrintBadge(ctx, job, params);
  });
  dispatcher_.Register("sync_roster", [this](const base::Context& ctx, const std::string& job,
                                             const nlohmann::json& params) {
    return handlers_.SyncRoster(ctx, job, params);
  });
  dispatcher_.Register("sync_visits", [this](const base::Context& ctx, const std::string& job,
                                             const nlohmann::json& params) {
    return handlers_.SyncVisits(ctx, job, params);
  });
  // The local API exists only when enabled; it asks for the connection state through a lambda each
  // time, and its start time is taken here.
  if (cfg.HealthEnabled) {
    health_ = std::make_unique<health::Server>(
        cfg.HealthPort,
        health::API::Deps{
            .connectionState =
                [this] { return std::string(connection::StateName(connection_.State())); },
            .cache = cache_,
            .printers = printers_,
            .service = service_,
            .creds = creds_,
            .config = config_,
            .version = version_,
            .started = base::SteadyClock::now(),
            .logger = logger_,
            .now = {}});
  }
}

// Shutdown is repeated here so a run that returned without it still stops the connection; the
// jthreads, declared last, are then destroyed first and joined before the members they use.
App::~App() {
  Shutdown();
}

// Called by the settings manager after a push has been merged: the live registry and dispatcher
// get the merged printers and allowed commands, with an empty first argument to UpdateConfig.
void App::onConfigChange(const config::Config& merged) {
  printers_.Update(merged.Printers);
  dispatcher_.UpdateConfig("", merged.AllowedCommands);
  logger_.Info("config updated from cloud", {{"printers", merged.Printers.size()}});
}

void App::startup() {
  // Cache failures are only logged, so the gateway keeps starting.
  if (auto st = cache_.Open(); !st) {
    logger_.Error("failed to open cache", {{"error", st.error()}});
  }
  if (auto [removed, st] = cache_.PurgeStale(); !st) {
    logger_.Warn("stale purge error", {{"error", st.error()}});
  }
  if (health_) {
    (void)health_->Start();
  }
  // The cloud settings are fetched off this thread, so the gateway starts on the local
  // configuration; on success the merge runs inside config_.Update and the result is applied as
  // onConfigChange applies a push.
  fetchTask_ = std::jthread([this] {
    auto doc = settings_.Fetch(ctx_);
    if (!doc) {
      logger_.Warn("cloud config fetch failed (using local)", {{"error", doc.error()}});
      return;
    }
    const config::Config merged = config_.Update([&](config::Config& c) {
      settings_.MergeInto(c, *doc);
      return c;
    });
    printers_.Update(merged.Printers);
    dispatcher_.UpdateConfig("", merged.AllowedCommands);
  });
  // The fetch thread runs concurrently, so this snapshot may be taken before or after its merge.
  const config::Config now = config_.Snapshot();
  logger_.Info("HALDRIX Edge Gateway starting",
               {{"version", version_}, {"api", now.APIUrl}, {"printers", now.Printers.size()}});
}

void App::RunService() {
  startup();
  SubscribeStopSignals();
  connectionTask_ = std::jthread([this] { connection_.Run(ctx_); });
  if (WaitForStopSignal(ctx_)) {
    logger_.Info("service stop signal received");
  }
  // Shutdown comes before StopSignalHandled, so on Windows the console handler lets the process
  // end only once the shutdown is done.
  Shutdown();
  StopSignalHandled();
}

void App::RunTray() {
  startup();
  SubscribeStopSignals();
  const config::Config now = config_.Snapshot();
  facility_ = tray::NewPlatformFacility(logger_);
  tray::UI::Options trayOptions;
  trayOptions.version = version_;
  // An empty URL when the local API is disabled.
  trayOptions.dashboardURL = health_ ? health_->URL() : "";
  trayOptions.autoStart = now.AutoStart;
  trayOptions.logFile = now.LogFile;
  trayOptions.onExit = [this] { Shutdown(); };
  tray_ =
      std::make_unique<tray::UI>(*facility_, logger_, std::move(trayOptions), tray::BuiltInIcons());
  // State changes reach the tray only through this atomic pointer, which is cleared when RunTray
  // ends.
  trayForState_ = tray_.get();
  connection_.SetOnState([this](connection::State state) {
    if (tray::UI* ui = trayForState_.load()) {
      ui->UpdateIcon(connection::StateName(state));
    }
  });
  connectionTask_ = std::jthread([this] { connection_.Run(ctx_); });
  // A stop signal ends the tray as Exit does.
  signalTask_ = std::jthread([this] {
    // On a stop signal this shuts down, quits the facility so tray_->Run returns, then releases
    // the Windows handler; if the context ends first, as after Exit, it does none of that.
    if (WaitForStopSignal(ctx_)) {
      logger_.Info("stop signal received");
      Shutdown();
      facility_->Quit();
      StopSignalHandled();
    }
  });
  // Without a tray the main thread blocks until Shutdown, called from the signal thread, cancels
  // the context.
  if (auto st = tray_->Run(); !st) {
    logger_.Warn("tray unavailable, running headless until a stop signal", {{"error", st.error()}});
    ctx_.Wait();
  }
  trayForState_ = nullptr;
}

// The connection stops before the cache closes and the local API stops; cancelling the context
// last releases WaitForStopSignal and the headless ctx_.Wait.
void App::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    logger_.Info("shutting down");
    connection_.Stop();
    (void)cache_.Close();
    if (health_) {
      (void)health_->Stop(base::Context::Background());
    }
    cancel_();
  });
}

}  // namespace haldrix::app
