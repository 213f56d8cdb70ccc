#pragma once

#include <string>

#include "base/error.h"

namespace haldrix::base {

// The certificate authorities a TLS peer is checked against. At most one
// member is set; with neither, the TLS library's own default store is used.
struct TrustRoots {
  // PEM certificates, when the platform keeps its store elsewhere than
  // OpenSSL looks (the Windows certificate store).
  std::string pem;
  // A PEM bundle file standing in for the default store (SSL_CERT_FILE).
  std::string file;
};

// POSIX: the system store OpenSSL and libcurl use, or the bundle named by
// SSL_CERT_FILE. Windows: the "ROOT" system store (machine and user roots).
[[nodiscard]] Result<TrustRoots> SystemTrustRoots();

}  // namespace haldrix::base
