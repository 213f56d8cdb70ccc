/*
 * Builds a small certificate set in memory with OpenSSL: EC P-256 keys, two self-signed CAs, and
 * server certificates with alternative names, all as PEM text. issue pairs a fresh key with a
 * certificate signed by a given CA. make assembles the set that SharedTestPKI builds on first use.
 * Any failure throws through check, while the owning pointers free what was made so far.
 */
#include "support/test_pki.h"

#include <memory>
#include <stdexcept>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace haldrix::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test PKI: ") + what);
  }
}

Key newKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are set in the context so extensions that refer to them can be built.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// Self-signed when `issuer` is null.
Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
             const char* altNames, long serial) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  // Version fields count from zero, so 2 makes a v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from 24 hours before now to 365 days after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate names itself as issuer and is signed with its own key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  }
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The memory buffer is copied by length before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // With no cipher and no password, the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Identity issue(X509* ca, EVP_PKEY* caKey, const char* commonName, const char* altNames,
               long serial) {
  Key key = newKey();
  Cert cert = newCert(key.get(), commonName, ca, caKey, altNames, serial);
  return {pem(cert.get()), pem(key.get())};
}

TestPKI make() {
  Key caKey = newKey();
  Cert ca = newCert(caKey.get(), "HALDRIX Test CA", nullptr, nullptr, nullptr, 1);
  Key otherKey = newKey();
  Cert other = newCert(otherKey.get(), "Unrelated Test CA", nullptr, nullptr, nullptr, 1);
  TestPKI pki;
  pki.caPEM = pem(ca.get());
  pki.localhost = issue(ca.get(), caKey.get(), "localhost", "DNS:localhost,IP:127.0.0.1", 2);
  pki.otherHost = issue(ca.get(), caKey.get(), "other.example", "DNS:other.example", 3);
  // Same names and serial as localhost, but chained to the unrelated CA instead of the test CA.
  pki.unknownIssuer =
      issue(other.get(), otherKey.get(), "localhost", "DNS:localhost,IP:127.0.0.1", 2);
  return pki;
}

}  // namespace

const TestPKI& SharedTestPKI() {
  // A function-local static is initialised once, thread-safely, on the first call, and later calls
  // return the same set.
  static const TestPKI pki = make();
  return pki;
}

}  // namespace haldrix::testing
