#pragma once

#include <string>
#include <string_view>

namespace haldrix::base {

// UTF-8 <-> UTF-16 for the Windows API (defined in wide_win.cpp only).
[[nodiscard]] std::wstring Widen(std::string_view utf8);
[[nodiscard]] std::string Narrow(std::wstring_view utf16);

}  // namespace haldrix::base
