// Serves the dashboard and the setup wizard over real components in a
// temporary folder, for the browser tests: prints one JSON line with the
// addresses and paths, then runs until standard input closes.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "config/shared_config.h"
#include "credentials/store.h"
#include "health/http_server.h"
#include "health/server.h"
#include "printer/registry.h"
#include "printer/service.h"
#include "setup/wizard.h"
#include "support/temp_dir.h"
#include "support/test_cloud.h"

namespace {

using namespace std::chrono_literals;
using namespace haldrix;
namespace fixtures = haldrix::testing;

// Printers answer instantly; no packet leaves the machine.
class NullConn final : public printer::Conn {
 public:
  // Every write succeeds at once and nothing is sent, so print jobs complete without a printer.
  base::Status WriteAll(std::string_view, base::SteadyTime) override { return {}; }
  void Abort() override {}
};

}  // namespace

// Builds each component on files under the temporary folder, starts both servers and prints their
// addresses. It then blocks on stdin, so the test driver controls the lifetime by closing the
// pipe.
int main() {
  fixtures::TempDir dir;
  // Points the config home into the temporary folder, overwriting any existing value, so the
  // user's own config is neither read nor written.
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  const logging::Logger logger(logging::Level::Warn, logging::StderrWriter());

  fixtures::TestCloud cloud;
  // The wizard's token exchange with the fake cloud gets a fixed access token back.
  cloud.Respond("/api/v1/gateway/token", fixtures::Reply{.body = R"({"access_token":"a"})"});
  // Another site's page: it tries to change the gateway's printers and
  // credentials behind the user's back.
  cloud.Handle("/evil", [](const fixtures::RecordedRequest& r) {
    // The gateway address is taken from after the to= query parameter. The page sends three
    // cross-site no-cors requests and sets its title to done once all have settled, so a test can
    // wait for that and then check that nothing changed.
    const std::string target = r.target.substr(r.target.find("?to=") + 4);
    // Doubled braces are literal braces for fmt::format; the single {} receives the gateway
    // address.
    return fixtures::Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                           .body = fmt::format(R"JS(<!doctype html><title>evil</title><script>
const gw = "{}";
Promise.allSettled([
  fetch(gw + "/api/printers", {{method: "POST", mode: "no-cors",
    headers: {{"Content-Type": "text/plain"}},
    body: JSON.stringify({{name: "Evil", ip_address: "10.6.6.6"}})}}),
  fetch(gw + "/api/credentials", {{method: "PUT", mode: "no-cors",
    body: JSON.stringify({{refresh_token: "stolen-token"}})}}),
  fetch(gw + "/api/printers/Front%20Desk", {{method: "DELETE", mode: "no-cors"}}),
]).then(() => {{ document.title = "done"; }});
</script>)JS",
                                               target)};
  });

  config::Config cfg = config::Default();
  // Save writes this config to the temporary ini path, which is reported to the test in the JSON
  // line.
  cfg.ConfigPath = (dir / "haldrix-gateway.ini").string();
  cfg.Printers = {{.Name = "Front Desk",
                   .IP = "192.168.1.20",
                   .Port = 9100,
                   .Model = "QL-820NWB",
                   .LabelSize = "62x29",
                   .Purpose = "badge",
                   .IsDefault = true,
                   .Enabled = true}};
  config::SharedConfig config(cfg);
  (void)config.Save();
  printer::Registry registry(cfg.Printers);
  httpclient::Client client({.maxRetries = 0}, logger);
  // The dial function ignores host, port and timeout and returns a NullConn.
  printer::Service service(
      registry, client, logger, 5s,
      [](const base::Context&, const std::string&, std::int64_t, std::chrono::nanoseconds)
          -> base::Result<std::unique_ptr<printer::Conn>> { return std::make_unique<NullConn>(); });
  cache::LocalCache cache((dir / "gateway.db").string(), logger);
  (void)cache.Open();
  (void)cache.SyncRoster({{"staff", "Ann", "1", "t"}, {"staff", "Bo", "2", "t"}});
  credentials::Store creds((dir / "data").string(), logger);

  const std::uint16_t dashboardPort = fixtures::TestCloud::UnusedPort();
  health::Server server(dashboardPort, {.connectionState = [] { return std::string("connected"); },
                                        .cache = cache,
                                        .printers = registry,
                                        .service = service,
                                        .creds = creds,
                                        .config = config,
                                        .version = "2.1.41-test",
                                        .started = base::SteadyClock::now() - 3661s,
                                        .logger = logger});
  (void)server.Start();

  // The wizard keeps its own store, so its success does not touch the dashboard's.
  credentials::Store wizardCreds((dir / "wizard").string(), logger);
  // The completion callback does nothing, so a finished wizard leaves the fixture running.
  setup::Wizard wizard(wizardCreds, {.defaultAPIUrl = cloud.BaseURL(), .logger = logger}, [] {});
  const std::uint16_t wizardPort = fixtures::TestCloud::UnusedPort();
  health::HttpServer wizardServer(wizardPort, [&](const health::HttpRequest& request) {
    // When CheckLocal produces a reply, it is returned in place of the wizard's.
    if (auto refused = health::CheckLocal(request, wizardPort)) {
      return *refused;
    }
    return wizard.Handle(request);
  });
  (void)wizardServer.Start();

  // The test reads this one JSON line, flushed by endl, to find both servers, the fake cloud and
  // the ini path.
  std::cout << nlohmann::json{{"dashboard", server.URL()},
                              {"dashboardPort", dashboardPort},
                              {"wizard", fmt::format("http://127.0.0.1:{}", wizardPort)},
                              {"cloud", cloud.BaseURL()},
                              {"ini", cfg.ConfigPath}}
                   .dump()
            << std::endl;
  std::string line;
  // Drains stdin until end of file. Only then are the servers stopped, the wizard's before the
  // dashboard's.
  while (std::getline(std::cin, line)) {
  }
  (void)wizardServer.Stop(base::Context::Background());
  (void)server.Stop(base::Context::Background());
  return 0;
}
