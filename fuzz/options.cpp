// The command line: the input split into arguments at NUL bytes and line
// feeds. Options that parse, written back in either spelling ("--name=value",
// or "-name" with the value as the next argument and booleans alone), parse
// to the same options. A refusal ends with the option list: alone for -h
// (status 0), after the complaint otherwise (status 2).

#include "app/options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

namespace {

using namespace haldrix;

constexpr std::string_view kProgram = "haldrix-gateway";

const std::string& defaultConfig() {
  static const std::string path = "/home/kiosk/.local/share/HALDRIX/haldrix-gateway.ini";
  return path;
}

std::vector<std::string> spelled(const app::Options& o, bool joined) {
  std::vector<std::string> args;
  const auto value = [&](const std::string& name, const std::string& v) {
    if (joined) {
      args.push_back("--" + name + "=" + v);
    } else {
      args.push_back("-" + name);
      args.push_back(v);
    }
  };
  const auto flag = [&](const std::string& name, bool on) {
    if (joined) {
      args.push_back("--" + name + (on ? "=true" : "=false"));
    } else if (on) {
      args.push_back("-" + name);
    }
  };
  value("provision", o.provision);
  value("hmac", o.hmac);
  value("site-id", std::to_string(o.siteID));
  value("config", o.config);
  flag("service", o.service);
  flag("install-service", o.installService);
  flag("startup", o.startup);
  flag("no-startup", o.noStartup);
  flag("version", o.version);
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string usage = app::Usage(kProgram, defaultConfig());
  const std::vector<std::string> args = fuzz::SplitArgs(fuzz::AsText(data, size));
  const app::ParsedOptions parsed = app::ParseOptions(kProgram, args, defaultConfig());
  if (parsed.exitCode) {
    const bool help = *parsed.exitCode == 0 && parsed.message == usage;
    const bool refused = *parsed.exitCode == 2 && parsed.message.ends_with("\n" + usage);
    fuzz::Check(help || refused, "-h prints the option list; errors end with it, status 2");
    return 0;
  }
  for (const bool joined : {true, false}) {
    const app::ParsedOptions again =
        app::ParseOptions(kProgram, spelled(parsed.options, joined), defaultConfig());
    fuzz::Check(!again.exitCode && again.options == parsed.options,
                "parsed options, written back as options, parse the same");
  }
  return 0;
}
