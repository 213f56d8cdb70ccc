#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace haldrix::app {

// The command line.
struct Options {
  std::string provision;
  std::string hmac;
  std::int64_t siteID = 0;
  std::string config;
  bool service = false;
  bool installService = false;
  bool startup = false;
  bool noStartup = false;
  bool version = false;

  bool operator==(const Options&) const = default;
};

// What parsing decided: run with the options, or end now with `exitCode`
// after printing `message` to standard error (errors: status 2, -h: 0).
struct ParsedOptions {
  Options options;
  std::optional<int> exitCode;
  std::string message;
};

// Options with one or two dashes, "=value" or the value as the next
// argument, booleans alone or "=true"/"=false"; parsing stops at the first
// argument that is not an option, or after "--". `defaultConfig` is the
// config option's default.
[[nodiscard]] ParsedOptions ParseOptions(std::string_view program,
                                         std::span<const std::string> args,
                                         const std::string& defaultConfig);

// "Usage of <program>:" and the options in alphabetical order.
[[nodiscard]] std::string Usage(std::string_view program, const std::string& defaultConfig);

}  // namespace haldrix::app
