// Proof that the program bytes of an installer package are the ones the
// company released.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "release/manifest.h"

namespace zevrin::release {

// "instalacija nema potpisa – preuzmite je ponovno s admin stranice"
const Error& errUnsignedPackage();
// "program u instalaciji ne odgovara potpisu"
const Error& errProgramMismatch();

// With the build's updatePublicKey: nothing is checked when it is empty;
// otherwise the manifest must be present and verify, and the program bytes
// must have its size and SHA-256 (either letter case). The errors above or
// those of verify, unchanged.
Error checkSigned(std::string_view program, const std::optional<Manifest>& manifest);
// The same with a given public key text (empty: nothing is checked).
Error checkSignedWith(std::string_view publicKeyText, std::string_view program,
                      const std::optional<Manifest>& manifest);

}  // namespace zevrin::release
