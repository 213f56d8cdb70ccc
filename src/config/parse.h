#pragma once

// Pieces of the INI loading that are internal to the config unit.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/ini.h"

namespace haldrix::config {

// Reads one printer section (keys it lacks come from its parent sections),
// starting from the printer defaults and `name`.
[[nodiscard]] PrinterConfig parsePrinterSection(const ini::File& file, const ini::Section& section,
                                                const std::string& name);

// Splits at every ",", trims each item, drops empty ones; order and
// duplicates are kept.
[[nodiscard]] std::vector<std::string> parseCSV(std::string_view text);

}  // namespace haldrix::config
