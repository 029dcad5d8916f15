// Installer packages for the admin page: the agent program with a setup
// record for one company (its enrolment key and name) and this server.
#pragma once

#include <string>

#include "core/error.h"
#include "signal/config.h"

namespace zevrin::signal {

struct PackageOrder {
  std::string server;     // the address the agent connects to
  std::string enrollKey;  // one of the server's company keys
  std::string company;    // shown in one-time support (optional)
  std::string password;   // fixed password (optional)
  bool quick = false;     // one-time support instead of installation
};

// The order names no company key of this server.
const Error& errUnknownEnrollKey();  // "nepoznat ključ tvrtke"
// The server has no agent program to package.
const Error& errNoAgentProgram();  // "program agenta nije postavljen (-agent-program)"

// The package's bytes; its file name is kPackageFile.
Result<std::string> buildInstaller(const Config& cfg, const PackageOrder& order);
inline constexpr const char* kPackageFile = "zevrin-agent-setup";

}  // namespace zevrin::signal
