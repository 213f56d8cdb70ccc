#include <string>

#include <fmt/format.h>

// clang-format off
#include <windows.h>  // before wincrypt.h, which relies on its types
#include <wincrypt.h>
// clang-format on

#include "base/trust_roots.h"

namespace haldrix::base {

namespace {

void appendPEM(std::string& out, const BYTE* der, DWORD size) {
  DWORD chars = 0;
  const DWORD flags = CRYPT_STRING_BASE64HEADER | CRYPT_STRING_NOCR;
  if (!CryptBinaryToStringA(der, size, flags, nullptr, &chars) || chars == 0) {
    return;
  }
  std::string pem(chars, '\0');
  if (!CryptBinaryToStringA(der, size, flags, pem.data(), &chars)) {
    return;
  }
  pem.resize(chars);
  out += pem;
}

}  // namespace

// OpenSSL never reads the Windows store, so its roots are handed over as PEM.
Result<TrustRoots> SystemTrustRoots() {
  TrustRoots roots;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    return Fail(fmt::format("open the certificate store: error {}", GetLastError()));
  }
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) != 0) {
      appendPEM(roots.pem, cert->pbCertEncoded, cert->cbCertEncoded);
    }
  }
  CertCloseStore(store, 0);
  if (roots.pem.empty()) {
    return Fail("the certificate store holds no root certificate");
  }
  return roots;
}

}  // namespace haldrix::base
