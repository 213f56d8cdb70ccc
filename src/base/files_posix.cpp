/*
 * POSIX side of the private-file helpers. Files are opened with O_NOFOLLOW so a link as the last
 * component fails the open. Each opened descriptor is then checked with fstat for being a regular
 * file and owned by this user. Folders are created missing-parent-first at 0700, then checked with
 * lstat for type, owner and group or other write bits.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/error.h"
#include "base/files.h"

namespace haldrix::base {

namespace fs = std::filesystem;

namespace {

std::string sysError(const char* what, const fs::path& path, int err = errno) {
  return fmt::format("{} {}: {}", what, path.string(), ErrnoText(err));
}

Result<int> openRegular(const fs::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    return Fail(sysError("open", path));
  }
  struct stat st {};
  // fstat checks what was actually opened: a FIFO or a device passes open but fails S_ISREG here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("open {}: not a regular file", path.string()));
  }
  // A file another user made in a shared folder is theirs to read.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(fmt::format("open {}: belongs to another user", path.string()));
  }
  return fd;
}

}  // namespace

Result<std::FILE*> OpenPrivateFile(const fs::path& path, OpenMode mode) {
  int flags = O_WRONLY | O_CREAT;
  switch (mode) {
    case OpenMode::Append:
      flags |= O_APPEND;
      break;
    case OpenMode::Truncate:
      // Without O_TRUNC the open itself changes nothing, so a file that is refused keeps its
      // contents.
      break;  // emptied below, once the file is known to be a regular one
    case OpenMode::CreateNew:
      // With O_CREAT, O_EXCL fails on any existing file or link at path.
      flags |= O_EXCL;
      break;
  }
  auto fd = openRegular(path, flags, 0600);
  if (!fd) {
    return Fail(fd.error());
  }
  if (mode == OpenMode::Truncate && ::ftruncate(*fd, 0) != 0) {
    const int err = errno;
    ::close(*fd);
    return Fail(sysError("truncate", path, err));
  }
  // On success the FILE owns the descriptor and fclose closes it; only the failure paths close fd
  // directly.
  std::FILE* f = ::fdopen(*fd, mode == OpenMode::Append ? "ab" : "wb");
  if (f == nullptr) {
    const int err = errno;
    ::close(*fd);
    return Fail(sysError("open", path, err));
  }
  return f;
}

Result<std::FILE*> OpenRegularFile(const fs::path& path) {
  auto fd = openRegular(path, O_RDONLY, 0);
  if (!fd) {
    return Fail(fd.error());
  }
  std::FILE* f = ::fdopen(*fd, "rb");
  if (f == nullptr) {
    const int err = errno;
    ::close(*fd);
    return Fail(sysError("open", path, err));
  }
  return f;
}

Status CreateDirs(const fs::path& dir) {
  // The missing tail of the path, outermost first.
  std::vector<fs::path> missing;
  struct stat st {};
  // Any stat failure counts as missing. For /x/a/b where only /x exists, missing holds /x/a/b then
  // /x/a, and the reverse loop creates /x/a first.
  for (fs::path p = dir; !p.empty() && ::stat(p.c_str(), &st) != 0; p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) {
      break;
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) {
        continue;  // made by someone else meanwhile; judged by the caller if it matters
      }
      return Fail(sysError("create folder", *it));
    }
    ::chmod(it->c_str(), 0700);  // whatever the umask took away
  }
  return {};
}

Status EnsurePrivateDir(const fs::path& dir) {
  if (auto st = CreateDirs(dir); !st) {
    return st;
  }
  struct stat st {};
  // lstat, not stat, so a link at dir fails the S_ISDIR test even though CreateDirs followed it.
  if (::lstat(dir.c_str(), &st) != 0) {
    return Fail(sysError("check folder", dir));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("folder {} is a link or not a folder", dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(fmt::format("folder {} belongs to another user", dir.string()));
  }
  // Group or other write on a folder would let another user create or remove entries in it; read
  // bits are not checked.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(fmt::format("folder {} may be written by other users", dir.string()));
  }
  return {};
}

std::string HomeDir() {
  // An empty HOME counts as unset.
  if (const char* home = GetEnv("HOME"); home != nullptr && home[0] != '\0') {
    return home;
  }
  // The passwd strings must fit in 16 KiB; if the call fails, the result is empty text.
  std::vector<char> buf(std::size_t{16} * 1024);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace haldrix::base
