#pragma once

// What the fuzz targets share: a quiet logger, one private folder per run,
// and the property check that stops the fuzzer.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "logging/logger.h"

namespace haldrix::fuzz {

// Lines are formatted (that code sees fuzzed text too) and then dropped.
class DiscardWriter final : public logging::Writer {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

[[nodiscard]] inline logging::Logger QuietLogger() {
  return logging::Logger(logging::Level::Debug, std::make_shared<DiscardWriter>());
}

// A broken property: say which, then stop where the fuzzer records the input.
inline void Check(bool ok, const char* property) {
  if (!ok) {
    std::fprintf(stderr, "property broken: %s\n", property);
    __builtin_trap();
  }
}

// Both values and equal, or both errors with the same text.
template <typename T>
[[nodiscard]] bool SameResult(const base::Result<T>& a, const base::Result<T>& b) {
  if (a.has_value() != b.has_value()) {
    return false;
  }
  return a ? *a == *b : a.error().Message() == b.error().Message();
}

// The token provider of units that need one: no input may reach the cloud.
inline base::Result<std::string> NoToken(const base::Context&) {
  return base::Fail("no access token while fuzzing");
}

[[nodiscard]] inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One owner-only folder for the whole run, removed at exit. The credential
// key (XDG_CONFIG_HOME) and the default config folder (LOCALAPPDATA) are
// pointed into it before any unit reads them, so nothing lands in the
// user's real folders. Call it before starting anything that reads the
// environment from another thread.
class Sandbox {
 public:
  [[nodiscard]] static const std::filesystem::path& Path() {
    static const Sandbox sandbox;
    return sandbox.path_;
  }

  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

 private:
  Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "haldrix-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
    ::setenv("XDG_CONFIG_HOME", (path_ / "xdg").c_str(), 1);
    ::setenv("LOCALAPPDATA", (path_ / "appdata").c_str(), 1);
  }
  ~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  std::filesystem::path path_;
};

// Replaces the file's bytes (owner-only, no fsync: the run is thrown away).
inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  auto file = base::OpenPrivateFile(path, base::OpenMode::Truncate);
  Check(file.has_value(), "the sandbox takes files");
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), *file) == bytes.size();
  Check(std::fclose(*file) == 0 && written, "the sandbox takes files");
}

// The pieces between NUL bytes and line feeds, empty ones included: an
// argument vector that can hold any byte but those two.
[[nodiscard]] inline std::vector<std::string> SplitArgs(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) {
    return out;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0' || text[i] == '\n') {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace haldrix::fuzz
