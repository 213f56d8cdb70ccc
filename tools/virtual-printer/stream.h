#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace haldrix::tools {

// What a Brother QL raster job stream contained, and what was wrong with it.
struct ParsedJob {
  std::uint32_t declaredLines = 0;  // from the print information command
  std::vector<std::string> lines;   // 90-byte raster lines, top first
  bool printed = false;             // the stream ended with a print command
  std::vector<std::string> problems;

  [[nodiscard]] bool Ok() const { return printed && problems.empty(); }
};

// Checks a whole job against the command set the gateway sends: invalidate,
// initialize, raster mode, print information, mode settings, cut, margin,
// uncompressed raster lines and the final print command.
[[nodiscard]] ParsedJob ParseJob(std::string_view stream);

// The label as a 1-bit PNG, 720 dots wide, one row per raster line.
[[nodiscard]] std::string LabelPNG(const ParsedJob& job);

}  // namespace haldrix::tools
