/*
 * Serves a local setup web page that collects the cloud credentials and hands them to the
 * credentials store. Wizard::Handle sends every path except /api/setup to the page. setup decodes
 * and checks the submitted JSON and stores the token, HMAC secret and site id. It then asks the
 * cloud's token endpoint once whether they are accepted. On success it saves a configuration with
 * the chosen API URL and starts a one-time timer thread that calls onDone after doneDelay.
 * RunWebWizard wires a Wizard into a local HTTP server, opens the browser and blocks until onDone
 * fires or the time-out passes.
 */
#include "setup/wizard.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/open_url.h"
#include "base/text.h"
#include "config/config.h"
#include "health/http_server.h"

namespace haldrix::embedded {
extern const std::string_view kSetupHTML;
}

namespace haldrix::setup {

namespace {

health::HttpResponse writeErr(int status, std::string_view message) {
  return health::ErrorResponse(status, message);
}

// Escapes the five HTML-special characters, so `a"<b` becomes `a&quot;&lt;b`; the result fits in
// text or in a quoted attribute.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct SetupRequest {
  std::string apiURL;
  std::string refreshToken;
  std::string hmacSecret;
  std::int64_t siteID = 0;
};

// Strict: a key of the wrong type (a quoted or fractional site id) fails.
std::optional<SetupRequest> decodeSetup(const std::string& body) {
  // Accepts an object or a JSON null. Null, or an object lacking the keys, yields empty fields and
  // site id 0, which setup then rejects with 422. A non-null value of the wrong type gives nullopt
  // and so a 400; unknown keys are ignored.
  auto doc = base::ParseJSON(body);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    return std::nullopt;
  }
  SetupRequest out;
  if (doc->is_null()) {
    return out;
  }
  // Each pair binds a key to the member it fills, so the three string keys share one type check.
  for (auto [key, field] : {std::pair{"api_url", &out.apiURL},
                            {"refresh_token", &out.refreshToken},
                            {"hmac_secret", &out.hmacSecret}}) {
    if (const auto it = doc->find(key); it != doc->end() && !it->is_null()) {
      if (!it->is_string()) {
        return std::nullopt;
      }
      *field = it->get<std::string>();
    }
  }
  if (const auto it = doc->find("site_id"); it != doc->end() && !it->is_null()) {
    auto id = base::JSONInt64(*it);
    if (!id) {
      return std::nullopt;
    }
    out.siteID = *id;
  }
  return out;
}

}  // namespace

std::string SetupPage(std::string_view defaultAPIUrl) {
  std::string page(embedded::kSetupHTML);
  constexpr std::string_view kSlot = "{{DEFAULT_API_URL}}";
  // Only the first occurrence of the slot is filled; a page without the slot is served unchanged.
  if (const auto at = page.find(kSlot); at != std::string::npos) {
    page.replace(at, kSlot.size(), escapeHTML(defaultAPIUrl));
  }
  return page;
}

void openBrowser(const std::string& url) {
  (void)base::OpenURL(url);
}

Wizard::Wizard(const credentials::Store& store, WizardOptions options, std::function<void()> onDone)
    : store_(store),
      options_(std::move(options)),
      onDone_(std::move(onDone)),
      verifier_(options_.verify, options_.logger) {}

Wizard::~Wizard() = default;

// A target that does not parse, any other path, and any method on those paths all get the setup
// page.
health::HttpResponse Wizard::Handle(const health::HttpRequest& request) {
  const auto target = health::ParseTarget(request.target);
  if (target && target->path == "/api/setup") {
    return setup(request);
  }
  return health::PageResponse(SetupPage(options_.defaultAPIUrl));
}

health::HttpResponse Wizard::setup(const health::HttpRequest& request) {
  if (request.method != "POST") {
    return {405, {}, ""};
  }
  // One submission at a time, so the stored values always come from one.
  std::lock_guard lock(submitMu_);
  const auto req = decodeSetup(request.body);
  if (!req) {
    return writeErr(400, "invalid JSON");
  }
  // A site id of 0 or below counts as missing, as does an empty token or secret; only the API URL
  // is optional.
  if (req->refreshToken.empty() || req->hmacSecret.empty() || req->siteID <= 0) {
    return writeErr(422, "all fields are required");
  }
  // The token is sent there next: never in clear to another machine.
  if (!req->apiURL.empty()) {
    if (auto st = config::CheckAPIURL(req->apiURL); !st) {
      return writeErr(422, st.error().Message());
    }
  }
  // The credentials are stored before the cloud check, so values the cloud then rejects stay in
  // the store until a later submission overwrites them.
  if (auto st = store_.StoreRefreshToken(req->refreshToken); !st) {
    return writeErr(500, "failed to store token: " + st.error().Message());
  }
  if (auto st = store_.StoreHMACSecret(req->hmacSecret); !st) {
    return writeErr(500, "failed to store HMAC: " + st.error().Message());
  }
  if (auto st = store_.StoreSiteID(req->siteID); !st) {
    return writeErr(500, "failed to store site ID: " + st.error().Message());
  }

  const std::string base = req->apiURL.empty() ? options_.defaultAPIUrl : req->apiURL;
  // The verifier client is built from options_.verify; with the defaults that is one attempt of at
  // most 15 seconds. Only the refresh token and site id are sent; the HMAC secret is not sent.
  auto response = verifier_.Post(base::Context::Background(), base + "/api/v1/gateway/token",
                                 {{"refresh_token", req->refreshToken}, {"site_id", req->siteID}});
  if (!response) {
    // The error may echo what the server sent; never the entered secrets.
    return writeErr(502, fmt::format("cannot reach API at {}: {}", base,
                                     base::Redact(response.error().Message(),
                                                  {req->refreshToken, req->hmacSecret})));
  }
  // Any status other than 200, a server error included, is answered to the page as 401.
  if (response->status != 200) {
    return writeErr(401, fmt::format("credentials rejected by API (HTTP {}). Check your token "
                                     "and site ID.",
                                     response->status));
  }
  // Starts from the defaults, so the saved file takes only the API URL from this submission; the
  // result of Save is discarded.
  config::Config cfg = config::Default();
  cfg.APIUrl = base;
  (void)cfg.Save(config::DefaultConfigPath());
  // Only the first successful submission starts the timer; later ones answer 200 without a second
  // onDone.
  if (!doneTask_.joinable()) {
    doneTask_ = std::jthread([this](const std::stop_token& stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is always false, so wait_for returns only on time-out or a stop request. The
      // jthread's destructor requests stop, so onDone_ is skipped when the Wizard is destroyed
      // before doneDelay passes.
      if (!cv.wait_for(lock, stop, options_.doneDelay, [] { return false; })) {
        if (!stop.stop_requested()) {
          onDone_();
        }
      }
    });
  }
  return health::JSONResponse(200, {{"message", "ok"}});
}

bool RunWebWizard(const credentials::Store& store, std::int64_t port, WizardOptions options) {
  if (!options.openBrowser) {
    options.openBrowser = openBrowser;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // These are copied out because options is moved into the Wizard on the next lines.
  const auto openBrowserFn = options.openBrowser;
  const auto timeout = options.timeout;
  // mu, cv and done are declared before the Wizard, so the Wizard and its timer thread are
  // destroyed before them.
  Wizard wizard(store, std::move(options), [&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  health::HttpServer server(port, [&](const health::HttpRequest& request) {
    // A request that fails the local check gets its refusal and never reaches the wizard.
    if (auto refused = health::CheckLocal(request, static_cast<std::uint16_t>(port))) {
      return *refused;
    }
    return wizard.Handle(request);
  });
  (void)server.Start();  // a port that cannot be had leaves the wizard waiting out its time
  openBrowserFn(fmt::format("http://127.0.0.1:{}", port));
  bool succeeded = false;
  {
    std::unique_lock lock(mu);
    // True only if done was set before the time-out; the server is stopped in both cases.
    succeeded = cv.wait_for(lock, timeout, [&] { return done; });
  }
  (void)server.Stop(base::Context::Background());
  return succeeded;
}

}  // namespace haldrix::setup
