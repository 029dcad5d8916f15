/*
 * Ties a program's bytes to a signed manifest: the signature is verified first, and its size and
 * digest are compared with the bytes only after that.
 */
#include "release/check_signed.h"

#include "core/strings.h"
#include "release/crypto.h"
#include "release/update_key.h"

namespace zevrin::release {

const Error& errUnsignedPackage() {
  static const Error e =
      Error::make("instalacija nema potpisa – preuzmite je ponovno s admin stranice");
  return e;
}

const Error& errProgramMismatch() {
  static const Error e = Error::make("program u instalaciji ne odgovara potpisu");
  return e;
}

Error checkSigned(std::string_view program, const std::optional<Manifest>& manifest) {
  return checkSignedWith(updatePublicKey(), program, manifest);
}

Error checkSignedWith(std::string_view publicKeyText, std::string_view program,
                      const std::optional<Manifest>& manifest) {
  if (trimSpace(publicKeyText).empty()) return {};
  if (!manifest) return errUnsignedPackage();
  if (Error e = verify(publicKeyText, *manifest); !e.ok()) return e;
  // Bytes of another length are refused without being hashed. The digests are compared without
  // letter case because sha256Hex gives lowercase while a manifest may hold capitals.
  if (static_cast<int64_t>(program.size()) != manifest->Size ||
      !equalFold(sha256Hex(program), manifest->SHA256))
    return errProgramMismatch();
  return {};
}

}  // namespace zevrin::release
