/*
 * Keeps a site's credentials as a JSON object of text members in one protected file, and every
 * getter reads and decrypts that file whole. A write goes through storeMember, which takes the
 * in-process mutex, requires a private directory, takes the file lock beside the credential file,
 * then loads, changes one member and saves the whole map. saveStore encrypts the serialised map
 * and hands it to WritePrivateFileAtomic. loadStore turns any read, decrypt or parse failure into
 * an empty map, so getters report the member as missing and the next write replaces the file with
 * only what it holds.
 */
#include "credentials/store.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "credentials/file_ops.h"
#include "credentials/protect.h"

namespace haldrix::credentials {

namespace fs = std::filesystem;

namespace {

// Serialises store operations within the process; the file lock does the
// same across processes.
std::mutex& storeMutex() {
  // One mutex for the whole process, shared by every Store whatever its directory.
  static std::mutex mu;
  return mu;
}

}  // namespace

Store::Store(std::string dir, std::optional<logging::Logger> logger)
    : dir_(std::move(dir)),
      path_((fs::path(dir_) / ".credentials").string()),
      logger_(logger ? *logger : logging::Default()) {
  // Once per process, not per Store: only the first Store constructed logs the notice, through its
  // own logger.
  static std::once_flag noticed;
  std::call_once(noticed, [this] {
    if (const std::string notice = ProtectionNotice(); !notice.empty()) {
      logger_.Warn(notice);
    }
  });
}

Store::Members Store::loadStore() const {
  // Small, and never read through a link someone else may have planted.
  constexpr std::size_t kMaxCredentialFile = std::size_t{64} * 1024;
  const auto bytes = ReadPrivateFile(path_, kMaxCredentialFile);
  if (!bytes) {
    // A missing file is the normal state before setup and is not logged.
    if (!bytes.error().missing) {
      logger_.Warn("credential file refused, returning empty store",
                   {{"error", bytes.error().error}});
    }
    return {};
  }
  auto plain = dpapiDecrypt(*bytes);
  if (!plain) {
    logger_.Warn("credential decryption failed, returning empty store", {{"error", plain.error()}});
    return {};
  }
  // The parser's errors never quote the text it read, which holds secrets.
  const auto doc = base::ParseJSON(*plain);
  if (!doc) {
    logger_.Warn("credential parse failed", {{"error", doc.error()}});
    return {};
  }
  if (!doc->is_object()) {
    logger_.Warn("credential parse failed", {{"error", "credentials are not a JSON object"}});
    return {};
  }
  Members members;
  // One non-text member discards the whole store, not just that member.
  for (const auto& [name, value] : doc->items()) {
    if (!value.is_string()) {
      logger_.Warn("credential parse failed",
                   {{"error", fmt::format("member {} is not text", base::Quote(name))}});
      return {};
    }
    members[name] = value.get<std::string>();
  }
  return members;
}

base::Status Store::saveStore(const Members& members) const {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, value] : members) {
    doc[name] = value;
  }
  const std::string plain = base::WriteJSON(doc);
  auto blob = dpapiEncrypt(plain);
  if (!blob) {
    return base::Fail("encrypt credentials", blob.error());
  }
  // The encrypted blob, not the JSON text, is what reaches disk.
  return WritePrivateFileAtomic(path_, *blob);
}

base::Status Store::storeMember(const std::string& name, std::string value) const {
  std::lock_guard inProcess(storeMutex());
  // Another user's folder could swap the file under us: refuse it.
  if (auto st = base::EnsurePrivateDir(dir_); !st) {
    return st;
  }
  auto lock = FileLock::Acquire(path_ + ".lock");
  if (!lock) {
    return base::Fail(lock.error());
  }
  // The load runs under both locks, so a member another writer saved in between is read here and
  // kept in the save.
  Members members = loadStore();
  members[name] = std::move(value);
  return saveStore(members);
}

base::Result<std::string> Store::member(const std::string& name, const char* missing) const {
  const Members members = loadStore();
  const auto it = members.find(name);
  // An empty stored value is reported as missing, with the caller's message.
  if (it == members.end() || it->second.empty()) {
    return base::Fail(missing);
  }
  return it->second;
}

base::Result<std::string> Store::GetRefreshToken() const {
  return member("refresh_token", "no refresh token stored");
}

base::Result<std::string> Store::GetHMACSecret() const {
  return member("hmac_secret", "no HMAC secret stored");
}

base::Result<std::int64_t> Store::GetSiteID() const {
  auto text = member("site_id", "no site ID stored");
  if (!text) {
    return base::Fail(text.error());
  }
  // Stored as decimal text; a parse failure is returned as it is.
  return base::ParseInt64(*text);
}

bool Store::NeedsSetup() const {
  // Only the refresh token decides; a missing HMAC secret or site ID does not.
  return !GetRefreshToken().has_value();
}

base::Status Store::StoreRefreshToken(std::string_view token) const {
  return storeMember("refresh_token", std::string(token));
}

base::Status Store::StoreHMACSecret(std::string_view secret) const {
  return storeMember("hmac_secret", std::string(secret));
}

base::Status Store::StoreSiteID(std::int64_t siteID) const {
  // Written as decimal text because every member must be a JSON string.
  return storeMember("site_id", std::to_string(siteID));
}

}  // namespace haldrix::credentials
