/*
 * Serves the local dashboard: Handle parses the request target, dispatches on the path to one
 * handler per route, and returns the embedded dashboard page for any other path. Handlers that
 * read or change configuration or credentials hold mu_ throughout; changes go through
 * SharedConfig::Update, then applyAndSave pushes the printer list to the registry, saves the
 * configuration and runs the onUpdate callback. The status document is written by hand through
 * ObjectWriter, and other responses are built through nlohmann::json.
 */
#include "health/api.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/unicase.h"
#include "config/printer_json.h"

namespace haldrix::embedded {
extern const std::string_view kDashboardHTML;
}

namespace haldrix::health {

namespace {

// Everything after this prefix, slashes included, is taken as the printer name.
constexpr std::string_view kPrinterPrefix = "/api/printers/";

// One JSON object written member by member, in the order given.
class ObjectWriter {
 public:
  // The opening brace is written at once; the caller must call End exactly once, and the string
  // must outlive the writer.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  // Writes a comma before every key but the first, then the quoted key and a colon; the value
  // follows unquoted. handleStatus calls it alone to put an array value straight into the string.
  ObjectWriter& Key(std::string_view key) {
    if (!first_) {
      out_ += ',';
    }
    first_ = false;
    base::AppendJSONString(out_, key);
    out_ += ':';
    return *this;
  }
  ObjectWriter& Text(std::string_view key, std::string_view value) {
    Key(key);
    base::AppendJSONString(out_, value);
    return *this;
  }
  ObjectWriter& Int(std::string_view key, std::int64_t value) {
    Key(key);
    out_ += std::to_string(value);
    return *this;
  }
  ObjectWriter& Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

HttpResponse methodNotAllowed() {
  // No headers and an empty body.
  return {405, {}, ""};
}

// The body as a printer: a known key of the wrong type is a failure.
bool readPrinter(const std::string& body, config::PrinterConfig& printer) {
  auto doc = base::ParseJSON(body);
  // Both a parse failure and a decode failure give false; printer may be partly filled either way.
  return doc && config::DecodePrinterJSON(*doc, printer).has_value();
}

// The body as a generic object; null counts as an empty one.
std::optional<nlohmann::json> readObject(const std::string& body) {
  auto doc = base::ParseJSON(body);
  // Arrays, strings and numbers are refused; a body of "null" becomes an empty object, which a
  // credentials PUT then answers with 422.
  if (!doc || !(doc->is_object() || doc->is_null())) {
    return std::nullopt;
  }
  return doc->is_null() ? nlohmann::json::object() : std::move(*doc);
}

const std::string* stringMember(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  // A member that is not text is treated as absent; the pointer stays valid only while object
  // lives.
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// First printer whose name equals `name` regardless of letter case.
std::vector<config::PrinterConfig>::iterator findByName(std::vector<config::PrinterConfig>& list,
                                                        std::string_view name) {
  // Only the first match counts: "Front" and "front" name the same printer.
  return std::find_if(list.begin(), list.end(), [&](const config::PrinterConfig& p) {
    return base::EqualFold(p.Name, name);
  });
}

}  // namespace

std::string_view DashboardPage() {
  return embedded::kDashboardHTML;
}

std::string MaskSecret(std::string_view value) {
  // Twelve bytes or fewer give the same eight bullets, even when empty, so short values reveal
  // neither content nor length; a 20-byte value shows its first 6 and last 6 bytes.
  if (value.size() <= 12) {
    return "••••••••";
  }
  return fmt::format("{}••••••{}", value.substr(0, 6), value.substr(value.size() - 6));
}

API::API(Deps deps) : d_(std::move(deps)) {
  // Tests may inject a clock; without one the steady clock is used.
  if (!d_.now) {
    d_.now = [] { return base::SteadyClock::now(); };
  }
}

void API::SetOnUpdate(std::function<void()> onUpdate) {
  // Separate from mu_ because applyAndSave reads onUpdate_ while holding mu_, and SetOnUpdate may
  // be called from another thread.
  std::lock_guard lock(onUpdateMu_);
  onUpdate_ = std::move(onUpdate);
}

HttpResponse API::Handle(const HttpRequest& request) {
  const auto target = ParseTarget(request.target);
  if (!target) {
    return ErrorResponse(400, "invalid request path");
  }
  const std::string& path = target->path;
  // Exact paths are tried first; any path left unmatched, including unknown /api/ paths and any
  // method, gets the dashboard page.
  if (path == "/health" || path == "/api/status") {
    return handleStatus();
  }
  if (path == "/api/test-printer") {
    return handleTestPrinter(target->query);
  }
  if (path == "/api/printers") {
    return handlePrinters(request);
  }
  if (path.starts_with(kPrinterPrefix)) {
    // "/api/printers" has already matched above; "/api/printers/" yields an empty name, which the
    // handler answers with 400.
    return handlePrinterByName(request, path.substr(kPrinterPrefix.size()));
  }
  if (path == "/api/settings") {
    return handleSettings(request);
  }
  if (path == "/api/credentials") {
    return handleCredentials(request);
  }
  return PageResponse(std::string(DashboardPage()));
}

HttpResponse API::handleStatus() {
  std::lock_guard lock(mu_);
  const cache::Stats stats = d_.cache.Stats();
  const std::vector<config::PrinterConfig> printers = d_.printers.List();
  // Whole seconds, truncated: 59.9 seconds after start reports 59.
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(d_.now() - d_.started).count();
  const std::string connection =
      d_.connectionState ? d_.connectionState() : std::string("disconnected");

  // Written member by member (the dashboard asks every five seconds), keys in
  // ascending byte order as writeJSON gives them.
  std::string body;
  body.reserve(512 + printers.size() * 160);
  ObjectWriter status(body);
  // The writer stays open after the callback; printer_count, printers, status, uptime_seconds and
  // version follow, keeping the keys in order.
  d_.config.Read([&](const config::Config& c) {
    status.Text("api_url", c.APIUrl)
        .Bool("auto_start", c.AutoStart)
        .Text("cache_last_sync", stats.LastSync)
        .Int("cache_roster", stats.RosterEntries)
        .Int("cache_visits", stats.VisitEntries)
        .Int("config_version", c.ConfigVersion)
        .Text("connection", connection)
        .Text("log_level", c.LogLevel);
  });
  // Key leaves the writer waiting for a value; the array below is written straight into body, and
  // the next key adds its comma.
  status.Int("printer_count", static_cast<std::int64_t>(printers.size())).Key("printers");
  body += '[';
  for (std::size_t i = 0; i < printers.size(); ++i) {
    const config::PrinterConfig& p = printers[i];
    if (i > 0) {
      body += ',';
    }
    // A temporary writer per printer, closed by End before the next comma.
    ObjectWriter(body)
        .Bool("enabled", p.Enabled)
        .Text("ip", p.IP)
        .Bool("is_default", p.IsDefault)
        .Text("label_size", p.LabelSize)
        .Text("model", p.Model)
        .Text("name", p.Name)
        .Int("port", p.Port)
        .Text("purpose", p.Purpose)
        .End();
  }
  body += ']';
  status.Text("status", "ok").Int("uptime_seconds", uptime).Text("version", d_.version).End();
  // A trailing newline, as the JSON responses carry.
  body += '\n';
  return {200, {{"Content-Type", "application/json"}}, std::move(body)};
}

HttpResponse API::handleTestPrinter(std::string_view query) {
  const std::string name = QueryValue(query, "name");
  // An absent name and an empty one are treated alike.
  if (name.empty()) {
    return ErrorResponse(400, "missing ?name=");
  }
  auto printer = d_.printers.Select(name, "");
  if (!printer) {
    // Unknown printers still answer with the reachable/message shape the test result uses.
    return JSONResponse(404, {{"reachable", false}, {"message", printer.error().Message()}});
  }
  return JSONResponse(200, d_.service.Test(*printer).ToJSON());
}

HttpResponse API::handlePrinters(const HttpRequest& request) {
  if (request.method == "GET") {
    std::lock_guard lock(mu_);
    nlohmann::json list = nlohmann::json::array();
    // The list comes from the configuration, not from the registry.
    for (const auto& p : d_.config.Read([](const config::Config& c) { return c.Printers; })) {
      list.push_back(config::PrinterToJSON(p));
    }
    return JSONResponse(200, list);
  }
  if (request.method != "POST") {
    return methodNotAllowed();
  }
  std::lock_guard lock(mu_);
  config::PrinterConfig p;
  if (!readPrinter(request.body, p)) {
    return ErrorResponse(400, "invalid JSON");
  }
  if (p.Name.empty() || p.IP.empty()) {
    return ErrorResponse(422, "name and ip_address are required");
  }
  if (auto st = printer::ValidateIP(p.IP); !st) {
    return ErrorResponse(422, st.error().Message());
  }
  // An absent port, read as 0, becomes 9100; a negative one is kept and refused below.
  if (p.Port == 0) {
    p.Port = 9100;
  }
  if (p.Model.empty()) {
    p.Model = "QL-820NWB";
  }
  if (p.LabelSize.empty()) {
    p.LabelSize = "62x29";
  }
  if (p.Purpose.empty()) {
    p.Purpose = "badge";
  }
  // A new printer is always enabled, whatever the body said.
  p.Enabled = true;
  if (p.Port < 1 || p.Port > 65535) {
    return ErrorResponse(422, fmt::format("invalid printer port {}", p.Port));
  }
  if (auto st = config::CheckSavable(p); !st) {
    return ErrorResponse(422, st.error().Message());
  }
  // The duplicate check runs inside Update, ignoring letter case; a new default clears every other
  // printer's default flag.
  const bool added = d_.config.Update([&](config::Config& c) {
    if (findByName(c.Printers, p.Name) != c.Printers.end()) {
      return false;
    }
    if (p.IsDefault) {
      for (auto& other : c.Printers) {
        other.IsDefault = false;
      }
    }
    c.Printers.push_back(p);
    return true;
  });
  if (!added) {
    return ErrorResponse(409, "printer with that name already exists");
  }
  applyAndSave();
  d_.logger.Info("printer added", {{"name", p.Name}, {"ip", p.IP}});
  return JSONResponse(201, {{"message", "printer added"}, {"name", p.Name}});
}

HttpResponse API::handlePrinterByName(const HttpRequest& request, const std::string& name) {
  std::lock_guard lock(mu_);
  if (name.empty()) {
    return ErrorResponse(400, "missing printer name");
  }
  // Looked up in a copy to answer 404 early; Update looks again because the list may change in
  // between.
  auto list = d_.config.Read([](const config::Config& c) { return c.Printers; });
  const auto found = findByName(list, name);
  if (found == list.end()) {
    return ErrorResponse(404, "printer not found");
  }

  if (request.method == "PUT") {
    config::PrinterConfig in;
    if (!readPrinter(request.body, in)) {
      return ErrorResponse(400, "invalid JSON");
    }
    if (!in.IP.empty()) {
      if (auto st = printer::ValidateIP(in.IP); !st) {
        return ErrorResponse(422, st.error().Message());
      }
    }
    config::PrinterConfig updated = *found;
    // Only non-empty fields from the body replace stored ones, so a PUT cannot clear a field to
    // empty.
    for (auto [value, field] : {std::pair{&in.Name, &updated.Name},
                                {&in.IP, &updated.IP},
                                {&in.Model, &updated.Model},
                                {&in.LabelSize, &updated.LabelSize},
                                {&in.Purpose, &updated.Purpose}}) {
      if (!value->empty()) {
        *field = *value;
      }
    }
    // Ports above 65535 are refused; 0 or less leaves the stored port unchanged.
    if (in.Port > 65535) {
      return ErrorResponse(422, fmt::format("invalid printer port {}", in.Port));
    }
    if (in.Port > 0) {
      updated.Port = in.Port;
    }
    if (auto st = config::CheckSavable(updated); !st) {
      return ErrorResponse(422, st.error().Message());
    }
    // This found shadows the iterator above and reports whether the printer was still there.
    const bool found = d_.config.Update([&](config::Config& c) {
      const auto target = findByName(c.Printers, name);
      if (target == c.Printers.end()) {
        return false;  // the cloud replaced the list meanwhile
      }
      // true makes this the only default; false keeps whatever the stored flag is, so a PUT cannot
      // unset the default.
      if (in.IsDefault) {
        for (auto& other : c.Printers) {
          other.IsDefault = false;
        }
        updated.IsDefault = true;
      } else {
        updated.IsDefault = target->IsDefault;
      }
      *target = updated;
      return true;
    });
    if (!found) {
      return ErrorResponse(404, "printer not found");
    }
    applyAndSave();
    d_.logger.Info("printer updated", {{"name", updated.Name}});
    return JSONResponse(200, {{"message", "printer updated"}});
  }

  if (request.method == "DELETE") {
    // Copied before erasing, for the log; a printer gone meanwhile still answers success.
    const std::string removed = found->Name;
    d_.config.Update([&](config::Config& c) {
      if (const auto target = findByName(c.Printers, name); target != c.Printers.end()) {
        c.Printers.erase(target);
      }
    });
    applyAndSave();
    d_.logger.Info("printer deleted", {{"name", removed}});
    return JSONResponse(200, {{"message", "printer deleted"}});
  }
  // Any other method on an existing printer; an unknown name already got 404 above.
  return methodNotAllowed();
}

HttpResponse API::handleSettings(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  if (request.method == "GET") {
    return JSONResponse(200, d_.config.Read([](const config::Config& c) {
      return nlohmann::json{
          {"log_level", c.LogLevel}, {"auto_start", c.AutoStart}, {"api_url", c.APIUrl}};
    }));
  }
  if (request.method != "PUT") {
    return methodNotAllowed();
  }
  const auto body = readObject(request.body);
  if (!body) {
    return ErrorResponse(400, "invalid JSON");
  }
  const std::string* level = stringMember(*body, "log_level");
  const std::string* url = stringMember(*body, "api_url");
  // Both strings are checked for savability even when empty.
  for (const std::string* v : {level, url}) {
    if (v != nullptr) {
      if (auto st = config::CheckSavable(*v); !st) {
        return ErrorResponse(422, st.error().Message());
      }
    }
  }
  // An empty URL skips validation and is ignored below.
  if (url != nullptr && !url->empty()) {
    if (auto st = config::CheckAPIURL(*url); !st) {
      return ErrorResponse(422, st.error().Message());
    }
  }
  d_.config.Update([&](config::Config& c) {
    if (level != nullptr && !level->empty()) {
      c.LogLevel = *level;
    }
    // auto_start is taken only when it is a JSON boolean; other types leave it unchanged.
    if (const auto it = body->find("auto_start"); it != body->end() && it->is_boolean()) {
      c.AutoStart = it->get<bool>();
    }
    if (url != nullptr && !url->empty()) {
      c.APIUrl = *url;
    }
  });
  // Runs even when the body changed nothing.
  applyAndSave();
  d_.logger.Info("settings updated");
  return JSONResponse(200, {{"message", "settings saved"}});
}

HttpResponse API::handleCredentials(const HttpRequest& request) {
  std::lock_guard lock(mu_);
  if (request.method == "GET") {
    // Missing credentials show as eight bullets and a missing or unparsable site ID as 0.
    return JSONResponse(200,
                        {{"refresh_token", MaskSecret(d_.creds.GetRefreshToken().value_or(""))},
                         {"hmac_secret", MaskSecret(d_.creds.GetHMACSecret().value_or(""))},
                         {"site_id", d_.creds.GetSiteID().value_or(0)}});
  }
  if (request.method != "PUT") {
    return methodNotAllowed();
  }
  const auto body = readObject(request.body);
  if (!body) {
    return ErrorResponse(400, "invalid JSON");
  }
  // Each credential is stored as soon as it is read, so a failure on a later one leaves the
  // earlier ones written.
  bool updated = false;
  if (const std::string* token = stringMember(*body, "refresh_token");
      token != nullptr && !token->empty()) {
    if (auto st = d_.creds.StoreRefreshToken(*token); !st) {
      return ErrorResponse(500, "failed to store refresh token: " + st.error().Message());
    }
    d_.logger.Info("refresh token updated via dashboard");
    updated = true;
  }
  if (const std::string* secret = stringMember(*body, "hmac_secret");
      secret != nullptr && !secret->empty()) {
    if (auto st = d_.creds.StoreHMACSecret(*secret); !st) {
      return ErrorResponse(500, "failed to store HMAC secret: " + st.error().Message());
    }
    d_.logger.Info("HMAC secret updated via dashboard");
    updated = true;
  }
  if (const auto it = body->find("site_id");
      it != body->end() && it->is_number() && it->get<double>() > 0) {
    const std::int64_t site = base::TruncateToInt64(it->get<double>());
    if (auto st = d_.creds.StoreSiteID(site); !st) {
      return ErrorResponse(500, "failed to store site ID: " + st.error().Message());
    }
    d_.logger.Info("site ID updated via dashboard", {{"site_id", site}});
    updated = true;
  }
  if (!updated) {
    return ErrorResponse(422, "no fields to update");
  }
  return JSONResponse(200, {{"message", "credentials updated — restart gateway to apply"}});
}

void API::applyAndSave() {
  d_.printers.Update(d_.config.Read([](const config::Config& c) { return c.Printers; }));
  // A failed save is only logged; the handler still reports success.
  if (auto st = d_.config.Save(); !st) {
    d_.logger.Error("failed to save config", {{"error", st.error()}});
  }
  // The callback is copied under its lock and run outside it, so it can call SetOnUpdate without
  // deadlocking.
  std::function<void()> onUpdate;
  {
    std::lock_guard lock(onUpdateMu_);
    onUpdate = onUpdate_;
  }
  if (onUpdate) {
    onUpdate();
  }
}

}  // namespace haldrix::health
