#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/build_info.h"
#include "credentials/store.h"
#include "health/http.h"
#include "httpclient/client.h"
#include "logging/logger.h"

namespace haldrix::setup {

struct WizardOptions {
  // How long the wizard waits for a successful setup.
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);
  // Between the success answer and the done signal, so the page gets it.
  std::chrono::nanoseconds doneDelay = std::chrono::milliseconds(500);
  std::string defaultAPIUrl = std::string(base::kDefaultAPIUrl);
  // Opens the user's browser on the wizard.
  std::function<void(const std::string& url)> openBrowser;
  logging::Logger logger = logging::Default();
  // The one-attempt check of the entered credentials.
  httpclient::Client::Options verify{
      .attemptTimeout = std::chrono::seconds(15), .maxRetries = 0, .serverErrorsFail = false};
};

// The wizard's requests: the page for any path, and POST /api/setup, which
// stores the entered credentials, checks them once against the cloud's
// token endpoint and, when the cloud accepts them, writes a fresh
// configuration file and signals done shortly after answering. Submissions
// are handled one at a time.
class Wizard {
 public:
  Wizard(const credentials::Store& store, WizardOptions options, std::function<void()> onDone);
  ~Wizard();
  Wizard(const Wizard&) = delete;
  Wizard& operator=(const Wizard&) = delete;

  // The Host and Origin checks are the caller's.
  [[nodiscard]] health::HttpResponse Handle(const health::HttpRequest& request);

 private:
  health::HttpResponse setup(const health::HttpRequest& request);

  const credentials::Store& store_;
  WizardOptions options_;
  std::function<void()> onDone_;
  httpclient::Client verifier_;
  std::mutex submitMu_;
  std::jthread doneTask_;
};

// Serves the wizard on 127.0.0.1:<port>, opens the browser on it and waits
// until a setup succeeded (true) or the time ran out (false).
[[nodiscard]] bool RunWebWizard(const credentials::Store& store, std::int64_t port,
                                WizardOptions options = {});

// Starts the desktop's browser on `url`; a failure to start it is ignored.
void openBrowser(const std::string& url);

// The setup page, its Cloud URL field filled with `defaultAPIUrl`.
[[nodiscard]] std::string SetupPage(std::string_view defaultAPIUrl);

}  // namespace haldrix::setup
