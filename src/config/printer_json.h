#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "config/config.h"

namespace haldrix::config {

// The JSON form of a printer wherever one travels as JSON (cloud settings,
// local API): "uuid", "name", "ip_address", "port", "model", "label_size",
// "purpose", "is_default", "is_enabled". One table drives all three.
[[nodiscard]] nlohmann::json PrinterToJSON(const PrinterConfig& printer);

// Strict: a known key whose value has another JSON type (a port that is not
// a whole number) fails the whole object. Missing and null keys leave the
// field as it is; unknown keys are ignored; null leaves everything.
[[nodiscard]] base::Status DecodePrinterJSON(const nlohmann::json& value, PrinterConfig& printer);

// Lenient: a key with another JSON type is ignored, and the port takes any
// number, truncated toward zero.
void ApplyPrinterJSON(const nlohmann::json& object, PrinterConfig& printer);

}  // namespace haldrix::config
