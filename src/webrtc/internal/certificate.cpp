/*
 * Creates the self-signed certificate for DTLS and formats certificate digests as fingerprints.
 * processCertificate() builds it on the first call, under a mutex, and hands out the same pointer
 * afterwards. The fingerprint stored with it comes from the function that also serves for other
 * certificates.
 */
#include "webrtc/internal/certificate.h"

#include <mutex>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace zevrin::webrtc {
namespace {

Result<Certificate*> makeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Error::make("DTLS: ključ ECDSA P-256 nije stvoren");
  X509* x = X509_new();
  if (!x) {
    EVP_PKEY_free(key);
    return Error::make("DTLS: certifikat nije stvoren");
  }
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the number positive in eight bytes of DER: ff becomes 7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  // Starting a day back tolerates a peer whose clock runs behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zevrin"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_sign(x, key, EVP_sha256()) == 0) {
    X509_free(x);
    EVP_PKEY_free(key);
    return Error::make("DTLS: certifikat nije potpisan");
  }
  // The digest covers the signature too, so it is taken after signing. x and key now belong to the
  // Certificate.
  auto* c = new Certificate{x, key, certificateFingerprint(x, "sha-256")};
  return c;
}

}  // namespace

std::string certificateFingerprint(X509* cert, const std::string& alg) {
  const EVP_MD* md = nullptr;
  if (alg == "sha-1")
    md = EVP_sha1();
  else if (alg == "sha-224")
    md = EVP_sha224();
  else if (alg == "sha-256")
    md = EVP_sha256();
  else if (alg == "sha-384")
    md = EVP_sha384();
  else if (alg == "sha-512")
    md = EVP_sha512();
  if (!md || !cert) return {};
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, md, buf, &n)) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    // High half first: byte 0x4F gives "4F", and the 32 bytes of SHA-256 give 95 characters.
    out += hex[buf[i] >> 4];
    out += hex[buf[i] & 15];
  }
  return out;
}

Result<const Certificate*> processCertificate() {
  static std::mutex mu;
  static Certificate* cert = nullptr;
  std::lock_guard<std::mutex> lk(mu);
  if (!cert) {
    auto c = makeCertificate();
    // A failure is not kept, so the next call tries again.
    if (!c.ok()) return c.error();
    cert = *c;
  }
  return static_cast<const Certificate*>(cert);
}

}  // namespace zevrin::webrtc
