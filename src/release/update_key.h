// The build's release-signing key.
#pragma once

#include <string>

namespace zevrin::release {

// The base64 text of the 32-byte Ed25519 public key that signs release
// manifests and installer packages, chosen when the program is built (white
// space around it removed). Empty: no signature checks of installer
// packages and no automatic updates.
const std::string& updatePublicKey();

}  // namespace zevrin::release
