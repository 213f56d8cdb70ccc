#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace haldrix::base {

struct JSONWriteOptions {
  // Object members whose name this returns true for are left out, at every level.
  std::function<bool(std::string_view)> skipMember;
  // Write integers as the double they round to, as a peer that keeps every
  // number as a double would.
  bool integersAsDoubles = false;
};

// Compact JSON with object members in ascending byte order of their names,
// "<", ">" and "&" written as \u003c, \u003e and \u0026, U+2028 and U+2029
// escaped, invalid UTF-8 as \ufffd, and numbers in their shortest round-trip
// form (plain notation for magnitudes in [1e-6, 1e21), exponent otherwise).
[[nodiscard]] std::string WriteJSON(const nlohmann::json& value,
                                    const JSONWriteOptions& options = {});

void AppendJSONString(std::string& out, std::string_view s);
void AppendJSONNumber(std::string& out, double v);

}  // namespace haldrix::base
