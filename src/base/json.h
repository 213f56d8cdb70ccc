#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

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

// Parses JSON text; no exception gets out. Invalid UTF-8 reads as U+FFFD, as
// the cloud's own readers take it. Nesting deeper than 64 levels is refused.
// Errors give the byte offset and never quote the text, which may carry
// secrets: "invalid JSON at byte 12". An escaped lone surrogate reads as
// U+FFFD too.
struct ParseOptions {
  // The number -0 as the double -0.0, as a signer that holds every number
  // as a double sees it. Off, it is the integer 0 that integer fields take.
  bool negativeZero = false;
};
[[nodiscard]] Result<nlohmann::json> ParseJSON(std::string_view text,
                                               const ParseOptions& options = {});

// A strict decoder's complaint: "<where>: cannot read a JSON <type> as <as>"
// (without the prefix when `where` is empty).
[[nodiscard]] Error JSONTypeError(std::string_view where, const nlohmann::json& value,
                                  std::string_view as);

// A whole JSON number within the int64 range, as a strict decoder wants it:
// "cannot read the number 1.5 as an integer", "cannot read a JSON string as
// an integer", "number out of range".
[[nodiscard]] Result<std::int64_t> JSONInt64(const nlohmann::json& v);

void AppendJSONString(std::string& out, std::string_view s);
void AppendJSONNumber(std::string& out, double v);

}  // namespace haldrix::base
