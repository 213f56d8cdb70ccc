#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace haldrix::base {

// The whole file. A folder or an unreadable file is an error, never empty text.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Files and folders of ours where other local users may also create things:
// never reached through a link another user planted, never readable by them.

enum class OpenMode {
  Append,     // created when missing
  Truncate,   // created when missing, emptied otherwise
  CreateNew,  // must not exist yet
};

// A regular file opened for writing without following a link at `path`
// (a link, a folder or a device is refused), created owner-only (0600).
[[nodiscard]] Result<std::FILE*> OpenPrivateFile(const std::filesystem::path& path, OpenMode mode);
// A regular file opened for reading without following a link at `path`.
[[nodiscard]] Result<std::FILE*> OpenRegularFile(const std::filesystem::path& path);

// Creates the missing folders of `dir` owner-only (0700 whatever the umask).
[[nodiscard]] Status CreateDirs(const std::filesystem::path& dir);

// CreateDirs, then refuses a folder that another user owns or may write
// into (on POSIX; Windows folders under the profile carry the user's ACL).
[[nodiscard]] Status EnsurePrivateDir(const std::filesystem::path& dir);

// The user's home folder: HOME, else the password database (USERPROFILE on
// Windows); empty when neither says.
[[nodiscard]] std::string HomeDir();

}  // namespace haldrix::base
