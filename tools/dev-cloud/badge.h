#pragma once

#include <string>
#include <string_view>

namespace haldrix::devcloud {

// Badge images as the cloud renders them for a 62 mm label at 300 dpi: an
// opaque 8-bit grey PNG, 720 dots wide, with the visitor's name and the job
// id drawn in a blocky capital font. `rows` sets the height (at least 120).
inline constexpr int kBadgeWidth = 720;
inline constexpr int kBadgeRows = 300;

[[nodiscard]] std::string RenderBadge(std::string_view name, std::string_view jobID,
                                      int rows = kBadgeRows);

}  // namespace haldrix::devcloud
