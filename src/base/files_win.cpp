/*
 * Opens files on Windows only when the path names a regular disk file, not a symbolic link,
 * junction, folder or device, and hands them back as C stdio streams. Each open goes through
 * openRegular, which creates a Win32 handle, checks what it opened, then wraps it in a CRT
 * descriptor and a FILE*. The three OpenPrivateFile modes differ only in access rights,
 * disposition and stream mode. The folder helpers create a path and then refuse it if it is a
 * link, and errors carry the path and the Windows error code.
 */
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>
#include <windows.h>

#include "base/files.h"
#include "base/wide.h"

namespace haldrix::base {

namespace fs = std::filesystem;

namespace {

// Reads GetLastError, so it must run before any other Windows call can overwrite the code;
// OpenPrivateFile builds its message before fclose for that reason.
std::string lastError(const char* what, const fs::path& path) {
  return fmt::format("{} {}: Windows error {}", what, Narrow(path.wstring()), GetLastError());
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction as itself,
// which is then refused as not a regular file.
Result<std::FILE*> openRegular(const fs::path& path, DWORD access, DWORD disposition, int crtFlags,
                               const char* mode) {
  HANDLE h = CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(lastError("open", path));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // FILE_TYPE_DISK refuses devices and pipes, and a link opened as itself shows
  // FILE_ATTRIBUTE_REPARSE_POINT.
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return Fail(fmt::format("open {}: not a regular file", Narrow(path.wstring())));
  }
  // On success the descriptor owns the handle and fclose closes both; on failure the handle is
  // still ours to close.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return Fail(fmt::format("open {}: no file descriptor", Narrow(path.wstring())));
  }
  std::FILE* f = _fdopen(fd, mode);
  if (f == nullptr) {
    _close(fd);
    return Fail(fmt::format("open {}: no stream", Narrow(path.wstring())));
  }
  return f;
}

}  // namespace

Result<std::FILE*> OpenPrivateFile(const fs::path& path, OpenMode mode) {
  switch (mode) {
    case OpenMode::Append:
      return openRegular(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS,
                         _O_APPEND | _O_WRONLY, "ab");
    case OpenMode::CreateNew:
      return openRegular(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, CREATE_NEW, _O_WRONLY, "wb");
    case OpenMode::Truncate:
      break;
  }
  // Opened first and emptied once known to be a regular file.
  auto f = openRegular(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS, _O_WRONLY, "wb");
  if (f) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(*f)));
    if (!SetEndOfFile(h)) {
      const std::string err = lastError("truncate", path);
      std::fclose(*f);
      return Fail(err);
    }
  }
  return f;
}

Result<std::FILE*> OpenRegularFile(const fs::path& path) {
  return openRegular(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, "rb");
}

Status CreateDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return Fail(fmt::format("create folder {}: {}", Narrow(dir.wstring()), ec.message()));
  }
  return {};
}

Status EnsurePrivateDir(const fs::path& dir) {
  if (auto st = CreateDirs(dir); !st) {
    return st;
  }
  // This check runs after creation because create_directories accepts an existing link to a
  // folder, and that link shows the reparse-point attribute here.
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Fail(fmt::format("folder {} is a link or not a folder", Narrow(dir.wstring())));
  }
  return {};
}

std::string HomeDir() {
  // An unset USERPROFILE gives an empty string, not an error.
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  return profile != nullptr ? Narrow(profile) : std::string();
}

}  // namespace haldrix::base
