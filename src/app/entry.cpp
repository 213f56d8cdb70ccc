#include "app/entry.h"

#include <ostream>

#include "app/app.h"
#include "app/options.h"
#include "app/single_instance.h"
#include "base/build_info.h"
#include "base/files.h"
#include "config/config.h"
#include "credentials/protect.h"
#include "credentials/store.h"
#include "logging/setup.h"
#include "setup/wizard.h"
#include "startup/autostart.h"

namespace haldrix::app {

namespace {

constexpr std::int64_t kWizardPort = 9876;

void printServiceInstructions(std::ostream& out) {
  out << "To install as a Windows Service, use sc.exe:\n"
      << "\n"
      << "  sc create HALDRIXGateway binPath= \"" << startup::ExecutablePath()
      << " --service\" start= auto\n"
      << "  sc description HALDRIXGateway \"HALDRIX Edge Gateway - on-site print and sync "
         "agent\"\n"
      << "  sc start HALDRIXGateway\n"
      << "\n"
      << "To remove:\n"
      << "  sc stop HALDRIXGateway\n"
      << "  sc delete HALDRIXGateway\n";
}

// Stores what --provision, --hmac and --site-id give, each attempted; the
// first failure is the answer.
base::Status provision(const credentials::Store& store, const Options& o) {
  base::Status result = store.StoreRefreshToken(o.provision);
  if (!o.hmac.empty()) {
    if (auto st = store.StoreHMACSecret(o.hmac); !st && result) {
      result = st;
    }
  }
  if (o.siteID > 0) {
    if (auto st = store.StoreSiteID(o.siteID); !st && result) {
      result = st;
    }
  }
  return result;
}

}  // namespace

int Entry(const std::string& program, std::span<const std::string> args, std::ostream& out,
          std::ostream& err) {
  const ParsedOptions parsed = ParseOptions(program, args, config::DefaultConfigPath());
  if (parsed.exitCode) {
    err << parsed.message;
    return *parsed.exitCode;
  }
  const Options& o = parsed.options;
  if (o.version) {
    out << "haldrix-gateway " << base::kVersion << "\n";
    return 0;
  }

  // One-shot runs may run beside a running gateway; everything else may not.
  InstanceLock lock;
  if (o.provision.empty() && !o.startup && !o.noStartup && !o.installService) {
    auto held = EnsureSingleInstance();
    if (!held) {
      out << held.error().Message() << "\n";
      return 0;
    }
    lock = std::move(*held);
  }

  if (o.startup) {
    if (auto st = startup::Enable(); !st) {
      out << "Failed to enable auto-start: " << st.error().Message() << "\n";
    } else {
      out << "Auto-start enabled. Gateway will start on Windows login.\n";
    }
    return 0;
  }
  if (o.noStartup) {
    (void)startup::Disable();
    out << "Auto-start disabled.\n";
    return 0;
  }

  // Credentials, the cache and the log live here: a folder another user owns
  // or may write into could hand the gateway their files, so it is refused.
  if (auto st = base::EnsurePrivateDir(config::DefaultConfigDir()); !st) {
    err << "Cannot use the data folder: " << st.error().Message() << "\n";
    return 1;
  }
  if (auto st = credentials::CheckProtection(); !st) {
    err << "Cannot use the credential key: " << st.error().Message() << "\n";
    return 1;
  }
  // The default logger serves the store until the gateway's own exists.
  const credentials::Store store(config::DefaultConfigDir());
  if (!o.provision.empty()) {
    // A failed store is reported, never announced as success.
    if (auto st = provision(store, o); !st) {
      err << "Failed to store credentials: " << st.error().Message() << "\n";
      return 1;
    }
    out << "Credentials stored. Edit config and run the gateway.\n";
    return 0;
  }
  if (o.installService) {
    printServiceInstructions(out);
    return 0;
  }

  if (store.NeedsSetup() && !setup::RunWebWizard(store, kWizardPort)) {
    return 0;
  }

  const logging::Logger bootstrap = logging::Setup("", "INFO", 50, 3, 30);
  const config::Config cfg = config::LoadFromINI(o.config, bootstrap);
  const logging::Logger logger = logging::Setup(cfg.LogFile, cfg.LogLevel, cfg.LogMaxSizeMB,
                                                static_cast<int>(cfg.LogMaxBackups), 30);
  App app(cfg, base::kVersion, logger);
  if (o.service) {
    app.RunService();
  } else {
    app.RunTray();
  }
  return 0;
}

}  // namespace haldrix::app
