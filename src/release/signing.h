// The signer's side of release signatures: Ed25519 key pairs, private key
// files and signed manifests. Only the package tool and tests use this; the
// agent itself only verifies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "release/manifest.h"

namespace zevrin::release {

struct KeyPair {
  std::string seed;       // the 32-byte private key
  std::string publicKey;  // the 32-byte public key
};

Result<KeyPair> generateKeyPair();
// The key pair of a 32-byte private key.
Result<KeyPair> keyPairFromSeed(std::string_view seed);
// A private key file: PEM ("-----BEGIN PRIVATE KEY-----", PKCS #8, as
// `openssl genpkey -algorithm ed25519` writes it) or exactly 32 raw bytes.
Result<KeyPair> parsePrivateKey(std::string_view fileBytes);
// The private key as unencrypted PKCS #8 PEM.
Result<std::string> privateKeyPem(const KeyPair& key);

// The 64-byte Ed25519 signature of message.
Result<std::string> sign(const KeyPair& key, std::string_view message);

// The signed manifest of a program file.
Result<Manifest> signProgram(const KeyPair& key, std::string_view version, std::string_view program,
                             std::string_view fileName);

}  // namespace zevrin::release
