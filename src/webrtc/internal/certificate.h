// The process's DTLS identity: one self-signed ECDSA P-256 certificate,
// created at first use and kept for the life of the process.
#pragma once

#ifndef ZEVRIN_WEBRTC_INTERNAL
#error "webrtc/internal/ is for the WebRTC stack, its tests and benchmarks only"
#endif

#include <string>

#include "core/error.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace zevrin::webrtc {

struct Certificate {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string fingerprint;  // sha-256, upper-case hex pairs with colons
};

// The process's certificate (created once, lazily; thread-safe).
Result<const Certificate*> processCertificate();

// The fingerprint of a certificate with a digest such as "sha-256"; empty
// when the digest is unknown.
std::string certificateFingerprint(X509* cert, const std::string& alg);

}  // namespace zevrin::webrtc
