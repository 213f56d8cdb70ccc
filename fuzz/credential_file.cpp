// The ".credentials" file as the store reads it. The first byte picks what
// the rest is:
//   bit 0 clear: the file's raw bytes (framing and the decrypt refusal);
//   bit 0 set:   the plain text, sealed with the store's own protection
//                first, so the member parsing behind the decryption is reached.
//   bit 1 set:   then store the site id and read back: the other members
//                must come back unchanged.
// Every file, however damaged, is an empty store at worst.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.h"
#include "credentials/protect.h"
#include "credentials/store.h"
#include "fuzz_support.h"

namespace {

using namespace haldrix;

struct Process {
  // The key of the protection lives under XDG_CONFIG_HOME, inside the sandbox.
  std::filesystem::path dir = fuzz::Sandbox::Path() / "credentials";
  credentials::Store store{dir.string(), fuzz::QuietLogger()};

  Process() { fuzz::Check(base::CreateDirs(dir).has_value(), "the sandbox takes folders"); }
};

Process& process() {
  static Process p;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  Process& p = process();
  const std::uint8_t mode = data[0];
  const std::string_view rest = fuzz::AsText(data + 1, size - 1);
  if ((mode & 1) != 0) {
    const auto sealed = credentials::dpapiEncrypt(rest);
    fuzz::Check(sealed.has_value(), "the protection seals any text");
    fuzz::WriteFile(p.store.Path(), *sealed);
  } else {
    fuzz::WriteFile(p.store.Path(), rest);
  }

  const auto token = p.store.GetRefreshToken();
  const auto secret = p.store.GetHMACSecret();
  (void)p.store.GetSiteID();  // its member goes through the number parse
  fuzz::Check(p.store.NeedsSetup() == !token.has_value(), "NeedsSetup is GetRefreshToken failing");

  if ((mode & 2) != 0) {
    // A store operation rewrites the whole file (and flushes it): only some inputs.
    fuzz::Check(p.store.StoreSiteID(4711).has_value(), "the store writes in the sandbox");
    const auto siteAfter = p.store.GetSiteID();
    fuzz::Check(siteAfter.has_value() && *siteAfter == 4711, "a stored site id reads back");
    fuzz::Check(fuzz::SameResult(token, p.store.GetRefreshToken()),
                "storing the site id keeps the token");
    fuzz::Check(fuzz::SameResult(secret, p.store.GetHMACSecret()),
                "storing the site id keeps the secret");
  }
  return 0;
}
