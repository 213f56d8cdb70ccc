// Linux stand-in for the Windows data-protection API.
//
// Blob layout (version 1): 0x01 | 12-byte nonce | ciphertext | 16-byte GCM tag,
// with the version byte as additional authenticated data. The key is
// HKDF-SHA256 over a random 32-byte per-user key (kept in a 0700 folder of
// the user's config directory, file mode 0600) salted with /etc/machine-id,
// so a blob copied to another user or machine does not open.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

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
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = fs::path(home) / ".config";
  } else {
    base = fs::temp_directory_path() / ("haldrix-" + std::to_string(geteuid()));
  }
  return base / "haldrix" / "credentials.key";
}

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

base::Status readKey(const fs::path& path, Key& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return base::Fail(errnoText("open " + path.string()));
  }
  const ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size())) {
    return base::Fail("read " + path.string() + ": key file is damaged");
  }
  return {};
}

// Creates the per-user key on first use. Concurrent first uses agree on one
// key: each writes a private temporary file and links it into place; the
// loser reads the winner's key.
base::Status loadOrCreateKey(Key& key) {
  const fs::path path = userKeyPath();
  if (readKey(path, key)) {
    return {};
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return base::Fail("generate credential key: random source failed");
  }
  const fs::path tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::Fail(errnoText("create " + tmp.string()));
  }
  const bool ok =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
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
  return readKey(path, key);
}

std::string machineID() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  return id;
}

base::Status deriveKey(Wiped& out) {
  Wiped userKey;
  if (auto st = loadOrCreateKey(userKey.bytes); !st) {
    return st;
  }
  std::string salt = machineID();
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

}  // namespace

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
  Wiped key;
  if (auto st = deriveKey(key); !st) {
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

}  // namespace haldrix::credentials
