/*
 * Enables and disables starting at login on Windows through a value, holding the executable's full
 * path, under the current user's Run registry key.
 */
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <windows.h>

#include "base/wide.h"
#include "startup/autostart.h"

namespace haldrix::startup {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"HALDRIXGateway";

std::wstring executableW() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    // When the path does not fit, GetModuleFileNameW truncates it and returns the buffer size, so
    // n < size means the path is complete; otherwise the buffer doubles, from 260 to 520 and so
    // on.
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return {};
    }
    if (n < buf.size()) {
      return std::wstring(buf.data(), n);
    }
    buf.resize(buf.size() * 2);
  }
}

// The system's own text, unchanged.
base::Error systemError(LSTATUS code) {
  return base::Error(std::system_category().message(static_cast<int>(code)));
}

}  // namespace

std::string ExecutablePath() {
  return base::Narrow(executableW());
}

std::string DesktopExec(std::string_view path) {
  return std::string(path);  // no desktop entries on Windows
}

base::Status Enable() {
  const std::wstring exe = executableW();
  if (exe.empty()) {
    return base::Fail(systemError(static_cast<LSTATUS>(GetLastError())));
  }
  HKEY key = nullptr;
  // Creates the Run key if it is absent, else opens it, with set-value access only.
  if (const LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                         nullptr, &key, nullptr);
      rc != ERROR_SUCCESS) {
    return base::Fail(systemError(rc));
  }
  // The REG_SZ size is in bytes and includes the terminating null: a 40-character path stores 82
  // bytes.
  const auto bytes = static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t));
  const LSTATUS rc =
      RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(exe.c_str()), bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    return base::Fail(systemError(rc));
  }
  return {};
}

base::Status Disable() {
  HKEY key = nullptr;
  // A Run key that cannot be opened is treated as holding no entry, so this reports success; the
  // result of the delete below is not checked either.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return {};
  }
  RegDeleteValueW(key, kValueName);
  RegCloseKey(key);
  return {};
}

}  // namespace haldrix::startup
