/*
 * Starts rundll32 from the system folder with url.dll's FileProtocolHandler and the target, hidden
 * and with no console window. It passes on no inherited handles and returns once the process has
 * started, without waiting for it.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <windows.h>

#include "base/open_url.h"
#include "base/wide.h"

namespace haldrix::base {

Status OpenURL(const std::string& target) {
  wchar_t system[MAX_PATH] = {};
  const UINT len = GetSystemDirectoryW(system, MAX_PATH);
  // Zero means failure; a value of MAX_PATH or more is the size needed, meaning the path did not
  // fit.
  if (len == 0 || len >= MAX_PATH) {
    return Fail(fmt::format("start rundll32: system folder not found ({})", GetLastError()));
  }
  const std::wstring exe = std::wstring(system) + L"\\rundll32.exe";
  // rundll32 takes the rest of its command line as the URL, quotes and all.
  std::wstring cmd = L"\"" + exe + L"\" url.dll,FileProtocolHandler " + Widen(target);
  // CreateProcessW may write to its command line, so it gets a writable, null-terminated copy.
  std::vector<wchar_t> line(cmd.begin(), cmd.end());
  line.push_back(L'\0');

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    return Fail(fmt::format("start rundll32: error {}", GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace haldrix::base
