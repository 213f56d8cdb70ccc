#include "base/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/error.h"

namespace haldrix::base {

Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  }
  std::string text;
  char buf[16 * 1024];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
  }
  // A folder opens but does not read (EISDIR); that must not pass for an empty file.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  (void)std::fclose(f);  // read only: nothing is lost
  if (failed) {
    return Fail(fmt::format("read {}: {}", path, ErrnoText(err)));
  }
  return text;
}

}  // namespace haldrix::base
