// The setup record of an installer package: what a downloaded package must
// know without a command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "release/manifest.h"

namespace zevrin::release {

struct SetupConfig {
  std::string Server;     // ws:// or wss:// (a web scheme is accepted)
  std::string EnrollKey;  // optional
  std::string Password;   // optional
  std::string Mode;       // optional; "quick" selects one-time support
  std::string Company;    // optional
  // The release manifest of the program bytes inside the package (optional).
  std::optional<release::Manifest> Manifest;
  bool operator==(const SetupConfig&) const = default;
};

// "server" always, the other keys only when set.
std::string encodeSetupConfig(const SetupConfig& c);
// Every key optional; unknown keys ignored, keys matched without regard to
// letter case.
Result<SetupConfig> decodeSetupConfig(std::string_view text);

}  // namespace zevrin::release
