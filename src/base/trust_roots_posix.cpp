#include <cstdlib>

#include "base/env.h"
#include "base/trust_roots.h"

namespace haldrix::base {

Result<TrustRoots> SystemTrustRoots() {
  TrustRoots roots;
  // OpenSSL reads the variable by itself; libcurl does not, so it is
  // passed on to both alike.
  if (const char* file = GetEnv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    roots.file = file;
  }
  return roots;
}

}  // namespace haldrix::base
