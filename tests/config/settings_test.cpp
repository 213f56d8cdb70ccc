/*
 * Tests how the settings manager takes configuration from the cloud and applies it to the local
 * Config. DecodeCloudConfig parses a JSON body into a CloudConfig, checking types strictly and
 * prefixing each error with its path. Fetch requests that body with a bearer token from a callback
 * and keeps its version. MergeInto applies a decoded document to a Config, and ApplyPush does the
 * same to a SharedConfig, reports each result to a change callback, and skips values the INI file
 * could not hold. The fixture wires a local test cloud, a retrying HTTP client and a captured
 * logger into each manager.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include "config/printer_json.h"
#include "support/log_capture.h"
#include "support/test_cloud.h"

namespace haldrix::config {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::Reply;

constexpr const char* kConfigPath = "/api/v1/gateway/config";

// Fills the fields a typical local printer uses; UUID and IsDefault keep their default values.
PrinterConfig lobby() {
  return {.Name = "Lobby",
          .IP = "10.0.0.9",
          .Port = 9100,
          .Model = "QL-820NWB",
          .LabelSize = "62x29",
          .Purpose = "badge",
          .Enabled = true};
}

// Null or absent fields and unknown keys, such as error, decode to an empty document. A wrong type
// or a non-integral number fails with a path such as printers[1]: port. 9223372036854775808 is one
// past the largest signed 64-bit integer, so it is out of range.
TEST(CloudConfigDecodeTest, StrictAboutTypes) {
  const struct {
    std::string body;
    const char* error;  // empty: decodes
  } cases[] = {
      {R"({"settings_version": 4, "settings": {"a": [1]}, "printers": [{"name": "A"}]})", ""},
      {R"({"error": "not found"})", ""},
      {"null", ""},
      {R"({"settings": null, "printers": null, "settings_version": null})", ""},
      {R"({"settings_version": 1.5})",
       "settings_version: cannot read the number 1.5 as an integer"},
      {R"({"settings_version": "3"})", "settings_version: cannot read a JSON string as an integer"},
      {R"({"settings_version": 9223372036854775808})", "settings_version: number out of range"},
      {R"({"settings": []})", "settings: cannot read a JSON array as an object"},
      {R"({"printers": {}})", "printers: cannot read a JSON object as a list of printers"},
      {R"({"printers": [{"name": 7}]})", "printers[0]: name: cannot read a JSON number as text"},
      {R"({"printers": [{}, {"port": "9100"}]})",
       "printers[1]: port: cannot read a JSON string as an integer"},
      {R"({"printers": [{"port": 9100.0}]})",
       "printers[0]: port: cannot read the number 9100 as an integer"},
      {R"({"printers": [{"is_enabled": 1}]})",
       "printers[0]: is_enabled: cannot read a JSON number as a boolean"},
      {R"({"printers": [7]})", "printers[0]: cannot read a JSON number as a printer"},
      {"[]", "cannot read a JSON array as the settings document"},
      {"<html>", "invalid JSON at byte 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto doc = DecodeCloudConfig(c.body);
    if (*c.error == '\0') {
      EXPECT_TRUE(doc.has_value()) << doc.error().Message();
    } else {
      ASSERT_FALSE(doc.has_value());
      EXPECT_EQ(doc.error().Message(), c.error);
    }
  }

  // Missing printer keys are zero values: no port, not enabled.
  auto doc = DecodeCloudConfig(
      R"({"settings_version": 4, "printers": [{"name": "A", "ip_address": "10.0.0.1",
          "uuid": "u-1", "is_default": true, "unknown": {}}]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->SettingsVersion, 4);
  // When the body has no settings key, Settings is absent rather than an empty object.
  EXPECT_FALSE(doc->Settings.has_value());
  ASSERT_EQ(doc->Printers.size(), 1U);
  EXPECT_EQ(doc->Printers[0],
            (PrinterConfig{.UUID = "u-1", .Name = "A", .IP = "10.0.0.1", .IsDefault = true}));
}

// PrinterToJSON writes its keys in sorted order, and DecodePrinterJSON reads the same names back,
// so every field survives the round trip.
TEST(PrinterJSONTest, OneMappingBothWays) {
  const PrinterConfig p{.UUID = "u",
                        .Name = "N",
                        .IP = "10.1.1.1",
                        .Port = 9101,
                        .Model = "M",
                        .LabelSize = "L",
                        .Purpose = "P",
                        .IsDefault = true,
                        .Enabled = false};
  const nlohmann::json j = PrinterToJSON(p);
  EXPECT_EQ(j.dump(),
            R"({"ip_address":"10.1.1.1","is_default":true,"is_enabled":false,"label_size":"L",)"
            R"("model":"M","name":"N","port":9101,"purpose":"P","uuid":"u"})");
  PrinterConfig back;
  ASSERT_TRUE(DecodePrinterJSON(j, back).has_value());
  EXPECT_EQ(back, p);
}

class SettingsTest : public ::testing::Test {
 protected:
  // The token callback returns token_, or fails when token_ is empty, and every Config passed to
  // the change callback is recorded in changes_. An empty base selects the test cloud's URL.
  SettingsManager manager(std::string base = "") {
    return SettingsManager(
        base.empty() ? cloud_.BaseURL() : base, client_,
        [this](const Context&) -> base::Result<std::string> {
          if (token_.empty()) {
            return base::Fail("no refresh token");
          }
          return token_;
        },
        [this](const Config& c) { changes_.push_back(c); }, log_.logger);
  }

  // Merges into a copy of target, so each case starts from the same base; a body that fails to
  // decode is merged as no document.
  Config merged(const std::string& body, Config target = Default()) {
    auto doc = DecodeCloudConfig(body);
    EXPECT_TRUE(doc.has_value()) << body;
    manager().MergeInto(target, doc ? std::optional(*doc) : std::nullopt);
    return target;
  }

  testing::TestCloud cloud_;
  testing::CapturedLogger log_;
  // One retry with millisecond delays keeps the failure cases fast; the 503 case below reports two
  // attempts.
  httpclient::Client client_{{.maxRetries = 1, .baseDelay = 1ms, .maxDelay = 2ms}, log_.logger};
  std::string token_ = "tok";
  std::vector<Config> changes_;
};

TEST_F(SettingsTest, FetchSendsOnlyTheBearerTokenAndKeepsTheDocument) {
  cloud_.Respond(kConfigPath,
                 Reply{.body = R"({"settings_version": 12, "printers": [{"name": "A"}]})"});
  // Trailing slashes on the base URL must not show up in the request target checked below.
  SettingsManager m = manager(cloud_.BaseURL() + "//");
  auto doc = m.Fetch(Context::Background());
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(doc->SettingsVersion, 12);
  EXPECT_EQ(m.Version(), 12);

  const auto reqs = cloud_.Requests(kConfigPath);
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(reqs[0].target, "/api/v1/gateway/config");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_TRUE(reqs[0].Header("User-Agent").empty());
  EXPECT_EQ(log_.capture->Matching("msg=\"cloud config fetched\" version=12 printers=1").size(),
            1U);

  // Failures leave the current document as it was.
  const struct {
    Reply reply;
    std::string token;
    const char* error;
  } failures[] = {
      {Reply{.body = "not json"}, "tok", "invalid JSON at byte 2"},
      {Reply{.body = R"({"printers": 1})"}, "tok",
       "printers: cannot read a JSON number as a list of printers"},
      {Reply{.status = 503, .body = "x"}, "tok", "all 2 attempts failed: HTTP 503: x"},
      {Reply{}, "", "no refresh token"},
  };
  // The cases are a body that is not JSON, a wrong type, a 503 on both attempts, and a token
  // callback error, whose message comes through unchanged.
  for (const auto& f : failures) {
    cloud_.Respond(kConfigPath, f.reply);
    token_ = f.token;
    auto failed = m.Fetch(Context::Background());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), f.error);
    EXPECT_EQ(m.Version(), 12);
  }

  // Any status below 500 is decoded: a 404 with an error object is an empty document.
  token_ = "tok";
  cloud_.Respond(kConfigPath, Reply{.status = 404, .body = R"({"error":"not found"})"});
  auto empty = m.Fetch(Context::Background());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, CloudConfig{});
  // After merging the empty document, ConfigVersion equals Default()'s value instead of 5, while
  // the local printers stay because the document has no printer list.
  Config c = Default();
  c.ConfigVersion = 5;
  c.Printers = {lobby()};
  m.MergeInto(c, *empty);
  Config want = Default();
  want.Printers = {lobby()};
  EXPECT_EQ(c, want);
}

// Base sets SyncIntervalSecs to 300 so that changes show. An empty printer list keeps the local
// printers. Zero or negative intervals are ignored, but 0.5 passes and truncates to 0, 90.9 gives
// 90, and 1e30 clamps to INT64_MAX. An empty or non-string log_level and a string auto_start are
// skipped. With these values, command_timeout_seconds, max_retries and health_port leave base
// unchanged.
TEST_F(SettingsTest, MergeRules) {
  Config base = Default();
  base.Printers = {lobby()};
  base.SyncIntervalSecs = 300;
  const struct {
    const char* body;
    std::function<void(Config&)> change;  // applied to `base` to give the expectation
  } cases[] = {
      {R"({"settings": null, "settings_version": 7, "printers": [{"name": "A"}, {"name": "B"}]})",
       [](Config& c) {
         c.Printers = {{.Name = "A"}, {.Name = "B"}};
         c.ConfigVersion = 7;
       }},
      {R"({"printers": [], "settings_version": 2})", [](Config& c) { c.ConfigVersion = 2; }},
      {R"({"settings": {"sync_interval_seconds": 0}})", [](Config&) {}},
      {R"({"settings": {"sync_interval_seconds": -5}})", [](Config&) {}},
      {R"({"settings": {"sync_interval_seconds": 0.5}})",
       [](Config& c) { c.SyncIntervalSecs = 0; }},
      {R"({"settings": {"sync_interval_seconds": 90.9, "connection_timeout_seconds": 20,
           "print_timeout_seconds": 1e30}})",
       [](Config& c) {
         c.SyncIntervalSecs = 90;
         c.ConnectionTimeoutS = 20;
         c.PrintTimeoutS = INT64_MAX;
       }},
      {R"({"settings": {"log_level": ""}})", [](Config&) {}},
      {R"({"settings": {"log_level": 3}})", [](Config&) {}},
      {R"({"settings": {"log_level": "DEBUG", "auto_start": false, "command_timeout_seconds": 1,
           "max_retries": 9, "health_port": 1}})",
       [](Config& c) {
         c.LogLevel = "DEBUG";
         c.AutoStart = false;
       }},
      {R"({"settings": {"auto_start": "false"}})", [](Config&) {}},
      {R"({"settings": {"allowed_commands": ["print_badge", 7, "", "print_badge"]}})",
       [](Config& c) {
         c.AllowedCommands = {"print_badge", "", "print_badge"};
       }},
      {R"({"settings": {"allowed_commands": [7]}})", [](Config&) {}},
      {R"({"settings": {"allowed_commands": "print_badge"}})", [](Config&) {}},
  };
  // In allowed_commands, entries that are not strings are dropped while empty strings and
  // duplicates stay; a list with no strings, or a plain string, changes nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Config want = base;
    c.change(want);
    EXPECT_EQ(merged(c.body, base), want);
  }
  // Merging no document at all changes nothing, not even the version.
  Config untouched = base;
  manager().MergeInto(untouched, std::nullopt);
  EXPECT_EQ(untouched, base);
}

TEST_F(SettingsTest, PushAppliesEveryVersionWithPushDefaults) {
  Config start = Default();
  start.Printers = {lobby()};
  SharedConfig shared(start);
  SettingsManager m = manager();
  m.ApplyPush(shared, nlohmann::json{{"log_level", "WARN"}}, nlohmann::json::array(), 9);
  EXPECT_EQ(shared.Snapshot().ConfigVersion, 9);
  EXPECT_EQ(shared.Snapshot().Printers, start.Printers);  // an empty list keeps the local ones

  const nlohmann::json printers = nlohmann::json::parse(R"([
      {"name": "Lobby", "ip_address": "10.0.0.9", "model": ""},
      "not a printer",
      {"uuid": "u-2", "name": "Dock", "ip_address": "10.0.0.10", "port": 9101.7,
       "label_size": "29x90", "purpose": "report", "is_default": true, "is_enabled": false,
       "model": 5}
  ])");
  m.ApplyPush(shared, std::nullopt, printers, 3);
  const Config now = shared.Snapshot();
  EXPECT_EQ(now.ConfigVersion, 3);
  EXPECT_EQ(now.LogLevel, "WARN");
  EXPECT_EQ(m.Version(), 3);
  ASSERT_EQ(now.Printers.size(), 2U);
  EXPECT_EQ(now.Printers[0], (PrinterConfig{.Name = "Lobby",
                                            .IP = "10.0.0.9",
                                            .Port = 9100,
                                            .Model = "",
                                            .Purpose = "badge",
                                            .Enabled = true}));
  EXPECT_EQ(now.Printers[1], (PrinterConfig{.UUID = "u-2",
                                            .Name = "Dock",
                                            .IP = "10.0.0.10",
                                            .Port = 9101,
                                            .Model = "QL-820NWB",
                                            .LabelSize = "29x90",
                                            .Purpose = "report",
                                            .IsDefault = true,
                                            .Enabled = false}));
  // Each ApplyPush call reports once to the change callback, and the last report equals the
  // snapshot.
  ASSERT_EQ(changes_.size(), 2U);
  EXPECT_EQ(changes_.back(), now);
  EXPECT_EQ(log_.capture->Matching("msg=\"config push applied\" version=3 printers=2").size(), 1U);
}

// What the INI file could not hold never enters the running configuration.
TEST_F(SettingsTest, UnsavableValuesAreRefused) {
  SharedConfig shared(Default());
  SettingsManager m = manager();
  const nlohmann::json printers = nlohmann::json::array({
      {{"name", "Bad`\n\"\"\"\nName"}, {"ip_address", "10.0.0.1"}},
      {{"name", "Odd"}, {"ip_address", "10.0.0.2"}, {"model", "a`\n\"\"\"\nb"}},
      {{"name", "Fine"}, {"ip_address", "10.0.0.3"}},
      {{"name", "Far"}, {"ip_address", "10.0.0.4"}, {"port", 70000}},
  });
  // The first two printers hold a value with both a backquote line and a triple-quote line, which
  // QuoteValue cannot carry, and the fourth has port 70000. Each is skipped with its own log line.
  // The log_level value has the same problem, so the level stays at the default INFO.
  m.ApplyPush(shared, nlohmann::json{{"log_level", "x`\n\"\"\"\ny"}}, printers, 1);
  const Config now = shared.Snapshot();
  ASSERT_EQ(now.Printers.size(), 1U);
  EXPECT_EQ(now.Printers[0].Name, "Fine");
  EXPECT_EQ(now.LogLevel, "INFO");
  EXPECT_EQ(log_.capture->Matching("msg=\"cloud printer skipped\"").size(), 3U);
  EXPECT_EQ(log_.capture->Matching("name=Far error=\"invalid printer port 70000\"").size(), 1U);
  EXPECT_EQ(log_.capture->Matching("msg=\"cloud setting skipped\" key=log_level").size(), 1U);

  // A document whose every printer is refused leaves the running list alone.
  m.ApplyPush(shared, std::nullopt, nlohmann::json::array({printers[0]}), 2);
  // The only pushed printer is refused, so the list from version 1 stays as it was.
  ASSERT_EQ(shared.Snapshot().Printers.size(), 1U);
  EXPECT_EQ(shared.Snapshot().Printers[0].Name, "Fine");
}

}  // namespace
}  // namespace haldrix::config
