// Linux stand-in for the Windows data-protection API.
//
// Blob layout (version 1): 0x01 | 12-byte nonce | ciphertext | 16-byte GCM tag,
// with the version byte as additional authenticated data. The key is
// HKDF-SHA256 over a random 32-byte per-user key (kept in a 0700 folder of
// the user's config directory, file mode 0600) salted with /etc/machine-id
// (or, on a machine without one, a random salt kept beside the key), so a
// blob copied to another user or machine does not open.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/error.h"
#include "base/files.h"
#include "credentials/protect.h"

namespace haldrix::credentials {

namespace {

namespace fs = std::filesystem;

constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kInfo = "haldrix credentials v1";

using Key = std::array<unsigned char, kKeySize>;

// Wipes key material when it goes out of scope.
struct Wiped {
  Key bytes{};
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

fs::path userKeyPath() {
  const char* xdg = base::GetEnv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const std::string home = base::HomeDir(); !home.empty()) {
    base = fs::path(home) / ".config";
  } else {
    base = fs::temp_directory_path() / ("haldrix-" + std::to_string(geteuid()));
  }
  return base / "haldrix" / "credentials.key";
}

std::string errnoText(const std::string& what) {
  return what + ": " + base::ErrnoText(errno);
}

// A regular file of this user that nobody else may read or write.
bool privateToThisUser(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Reads exactly `out.size()` bytes of a file that must be ours alone, opened
// without following a link.
base::Status readPrivate(const fs::path& path, std::span<unsigned char> out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return base::Fail(errnoText("open " + path.string()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !privateToThisUser(st)) {
    ::close(fd);
    return base::Fail(path.string() + ": not a private file of this user");
  }
  const ssize_t n = ::read(fd, out.data(), out.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(out.size())) {
    return base::Fail("read " + path.string() + ": file is damaged");
  }
  return {};
}

bool missing(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Writes `data` to a private temporary file and links it into place; when
// the file already exists (a concurrent first use won), it is kept.
base::Status storePrivate(const fs::path& path, std::span<const unsigned char> data) {
  const fs::path tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Fail(errnoText("create " + tmp.string()));
  }
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                  ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return base::Fail(errnoText("write " + tmp.string()));
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && linkErr != EEXIST) {
    errno = linkErr;
    return base::Fail(errnoText("store " + path.string()));
  }
  return {};
}

// Creates the per-user key on first use. Concurrent first uses agree on one
// key: each writes a private temporary file and links it into place; the
// loser reads the winner's key.
base::Status loadOrCreate(const fs::path& path, std::span<unsigned char> out) {
  if (missing(path)) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      return base::Fail("generate " + path.string() + ": random source failed");
    }
    if (auto st = storePrivate(path, out); !st) {
      return st;
    }
  }
  return readPrivate(path, out);
}

std::string machineID() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The HKDF salt: /etc/machine-id, or a random salt kept beside the key when
// the machine has none. Once that salt exists it is used for good, so a
// machine-id that turns up later does not lock the credentials out.
base::Result<std::string> salt(const fs::path& keyPath) {
  const fs::path saltPath = keyPath.parent_path() / "credentials.salt";
  if (missing(saltPath)) {
    if (std::string id = machineID(); !id.empty()) {
      return id;
    }
  }
  std::array<unsigned char, kKeySize> bytes{};
  if (auto st = loadOrCreate(saltPath, bytes); !st) {
    return base::Fail(st.error());
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// `legacySalt`: the empty salt that earlier versions used on a machine
// without a machine-id, so what they stored still opens.
base::Status deriveKey(Wiped& out, bool legacySalt = false) {
  const fs::path path = userKeyPath();
  // Another user who could write in the folder could choose our key.
  if (auto st = base::EnsurePrivateDir(path.parent_path()); !st) {
    return base::Fail("credential key folder", st.error());
  }
  Wiped userKey;
  if (auto st = loadOrCreate(path, userKey.bytes); !st) {
    return st;
  }
  auto saltBytes = legacySalt ? base::Result<std::string>(std::string()) : salt(path);
  if (!saltBytes) {
    return base::Fail(saltBytes.error());
  }
  std::string& salt = *saltBytes;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (kctx == nullptr) {
    return base::Fail("derive credential key: HKDF unavailable");
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, userKey.bytes.data(),
                                        userKey.bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo.data()),
                                        kInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  const int rc = EVP_KDF_derive(kctx, out.bytes.data(), out.bytes.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (rc != 1) {
    return base::Fail("derive credential key: HKDF failed");
  }
  return {};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

base::Result<std::string> decryptWith(std::string_view blob, bool legacySalt) {
  Wiped key;
  if (auto st = deriveKey(key, legacySalt); !st) {
    return base::Fail(st.error());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  const std::size_t cipherSize = blob.size() - 1 - kNonceSize - kTagSize;
  std::string plain(cipherSize, '\0');
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), bytes + 1 + kNonceSize + cipherSize, kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  const bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), bytes + 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes, 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes + 1 + kNonceSize, static_cast<int>(cipherSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) ==
          1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::Fail("decrypt: data was protected by another user or computer, or is damaged");
  }
  return plain;
}

}  // namespace

base::Status CheckProtection() {
  const fs::path path = userKeyPath();
  if (auto st = base::EnsurePrivateDir(path.parent_path()); !st) {
    return base::Fail("credential key folder", st.error());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !privateToThisUser(st)) {
    return base::Fail(path.string() + ": not a private file of this user");
  }
  return {};
}

std::string ProtectionNotice() {
  if (!machineID().empty()) {
    return {};
  }
  return "no /etc/machine-id, credentials bound to a salt kept beside the key";
}

base::Result<std::string> dpapiEncrypt(std::string_view plain) {
  Wiped key;
  if (auto st = deriveKey(key); !st) {
    return base::Fail(st.error());
  }
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kVersion;
  if (RAND_bytes(bytes + 1, kNonceSize) != 1) {
    return base::Fail("encrypt: random source failed");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  const bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), bytes + 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes, 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), bytes + 1 + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), bytes + 1 + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          bytes + 1 + kNonceSize + plain.size()) == 1;
  if (!ok) {
    return base::Fail("encrypt: AES-GCM failed");
  }
  return out;
}

base::Result<std::string> dpapiDecrypt(std::string_view blob) {
  if (blob.empty()) {
    return base::Fail("decrypt: no data");
  }
  if (static_cast<unsigned char>(blob[0]) != kVersion) {
    return base::Fail(
        fmt::format("decrypt: unknown format version {}", static_cast<unsigned char>(blob[0])));
  }
  if (blob.size() < 1 + kNonceSize + kTagSize) {
    return base::Fail("decrypt: data too short");
  }
  auto plain = decryptWith(blob, false);
  if (!plain && machineID().empty()) {
    if (auto legacy = decryptWith(blob, true)) {
      return legacy;
    }
  }
  return plain;
}

}  // namespace haldrix::credentials
