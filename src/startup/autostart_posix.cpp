/*
 * Enables and disables starting at login on Linux through an XDG autostart desktop entry. Enable
 * reads the running executable from /proc and quotes its path for the Exec key with DesktopExec.
 * It writes the entry to a temporary file, which is then renamed over the final name.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/env.h"
#include "base/error.h"
#include "startup/autostart.h"

namespace haldrix::startup {

namespace fs = std::filesystem;

namespace {

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
fs::path autostartDir() {
  // A relative or empty XDG_CONFIG_HOME is ignored. When HOME is also unset, the result is the
  // relative path .config/autostart, resolved against the working directory.
  if (const char* xdg = base::GetEnv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / "autostart";
  }
  const char* home = base::GetEnv("HOME");
  return fs::path(home != nullptr ? home : "") / ".config" / "autostart";
}

fs::path entryPath() {
  return autostartDir() / "HALDRIXGateway.desktop";
}

}  // namespace

std::string ExecutablePath() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

// Example: /opt/my$app becomes "/opt/my\\$app", quotes included, and a 50% in a path becomes 50%%.
std::string DesktopExec(std::string_view path) {
  // Inside double quotes, " ` $ and \ take a backslash; the value's own
  // string escaping then doubles every backslash; % starts a field code.
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

base::Status Enable() {
  const std::string exe = ExecutablePath();
  if (exe.empty()) {
    return base::Fail("cannot find the running executable");
  }
  std::error_code ec;
  // A failure here is not reported directly; it shows up as the write of the temporary file
  // failing below.
  fs::create_directories(autostartDir(), ec);
  const fs::path path = entryPath();
  // Writing beside the entry and renaming over it leaves the entry either as the old file or as
  // the complete new one, never half written.
  const fs::path tmp = fs::path(path).concat(".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=HALDRIX Edge Gateway\n"
        << "Comment=On-site print and sync agent\n"
        << "Exec=" << DesktopExec(exe) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    out.close();
    // close flushes the stream, so this check also catches errors from writing the content.
    if (!out) {
      fs::remove(tmp, ec);
      return base::Fail(fmt::format("write {}: {}", path.string(), base::ErrnoText(errno)));
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return base::Fail(fmt::format("write {}: {}", path.string(), ec.message()));
  }
  return {};
}

base::Status Disable() {
  std::error_code ec;
  // Any removal error, a missing file included, is discarded and success is returned.
  fs::remove(entryPath(), ec);
  return {};
}

}  // namespace haldrix::startup
