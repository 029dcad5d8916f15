// The release manifest: version, SHA-256 and size of the program file, its
// name on the release server, and the Ed25519 signature over the first three.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace zevrin::release {

struct Manifest {
  std::string Version;
  std::string SHA256;  // hexadecimal, either letter case
  int64_t Size = 0;
  std::string File;  // not signed
  std::string Sig;   // standard base64 of the 64-byte signature
  bool operator==(const Manifest&) const = default;
};

// {"version","sha256","size","file","signature"}, every key always written.
std::string encodeManifest(const Manifest& m);
Result<Manifest> decodeManifest(std::string_view text);
// The manifest from a parsed JSON value: an object (unknown keys ignored,
// keys matched without regard to letter case) or null (an empty manifest).
Result<Manifest> manifestFromJson(const json::Value& v);

// The bytes the signature covers: "zevrin-agent\n<version>\n<sha256>\n<size>\n",
// the version as given, the digest in lowercase.
std::string signedMessage(std::string_view version, std::string_view sha256, int64_t size);

// Checks the manifest's signature with the base64 public key text (white
// space around it is ignored).
Error verify(std::string_view publicKeyText, const Manifest& m);

// The two failures of verify.
const Error& errBadPublicKey();  // "javni ključ za ažuriranja nije ispravan"
const Error& errBadSignature();  // "potpis ažuriranja nije ispravan"

}  // namespace zevrin::release
